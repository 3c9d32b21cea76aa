// The SIP listener through the real connection server: a port that is taken is tried
// again on the retry timer, eight times, then the next port is listened on. The timer
// service runs on the driven clock and the component's events are run on this thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "QzUtils/CQzProxy.h"
#include "QzUtils/CQzTimer.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelCommandLine.h"
#include "app/ZelSettings.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/time/QzPlatformTime.h"
#include "sip/CZelSIPProtocol.h"
#include "tests/program/ModuleFixture.h"

namespace
{

// A UDP socket holding a port on every interface; 0 when none could be had.
class PortHolder
{
  public:
    PortHolder()
    {
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            socklen_t size = sizeof(any);
            if (bind(m_socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
                getsockname(m_socket, reinterpret_cast<sockaddr*>(&any), &size) == 0) {
                m_port = ntohs(any.sin_port);
                // The next port must be free for the component.
                int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in next = any;
                next.sin_port = htons(static_cast<uint16_t>(m_port + 1));
                const bool nextFree =
                    m_port < 65535 && bind(probe, reinterpret_cast<sockaddr*>(&next), sizeof(next)) == 0;
                close(probe);
                if (nextFree)
                    break;
            }
            close(m_socket);
            m_port = 0;
        }
    }
    ~PortHolder()
    {
        if (m_port != 0)
            close(m_socket);
    }
    uint16_t Port() const { return m_port; }

  private:
    int m_socket = -1;
    uint16_t m_port = 0;
};

} // namespace

class SIPListener : public ModuleWithPrivateRegistry
{
  protected:
    SIPListener() : ModuleWithPrivateRegistry(ZEL_DEFAULT_REGISTRY_ROOT) {}

    // Runs this thread's posted work until the condition holds (bounded by real time:
    // the socket thread answers at its own pace).
    bool RunUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QzMsgWaitMessage(20);
            QzMsg msg{};
            while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE))
                QzDispatchWork(&msg);
        }
        return true;
    }
};

TEST_F(SIPListener, ATakenPortIsTriedEightTimesThenTheNextOne)
{
    PortHolder taken;
    ASSERT_NE(taken.Port(), 0);
    ASSERT_TRUE(SetSettingInt("hosts:ListenSIPPort", taken.Port(), true));
    ASSERT_TRUE(m_module->InitNetworkSettings());
    ASSERT_TRUE(m_module->GetConnectionServer()->Start(0));
    ASSERT_TRUE(QzMsgEnsureQueue());
    QzPlatformClockDrive(5000000);

    auto* protocol = new CZelSIPProtocol(*m_module);
    ASSERT_TRUE(protocol->RegisterProxies(nullptr, QzMsgCurrentThreadId()));
    protocol->Init(2);
    CQzTimer* timer = QzGetTimer();
    for (int attempt = 1; attempt <= 8; ++attempt) {
        SCOPED_TRACE(attempt);
        // The failed listen ends in a close, which sets the retry timer: the component's
        // only timer, as nothing else is due while it does not listen.
        ASSERT_TRUE(RunUntil([&] { return timer->GetTimerCount() >= 1; }));
        EXPECT_FALSE(protocol->IsListening());
        EXPECT_EQ(protocol->GetListenAddress().GetPort(), attempt < 8 ? taken.Port() : taken.Port() + 1);
        // Not before its time.
        QzPlatformClockAdvance(CZelSIPProtocol::kListenRetryMs - 1);
        timer->Check();
        QzMsgWaitMessage(20);
        EXPECT_EQ(timer->GetTimerCount(), 1u);
        QzPlatformClockAdvance(1);
        timer->Check();
        if (attempt < 8) {
            ASSERT_TRUE(RunUntil([&] { return timer->GetTimerCount() == 0 && !protocol->IsListening(); }));
        }
    }
    ASSERT_TRUE(RunUntil([&] { return protocol->IsListening(); }));
    EXPECT_EQ(protocol->GetListenAddress().GetPort(), taken.Port() + 1);
    // Settings read again that still name the taken port leave the listener where it is:
    // what it names to peers is where it listens.
    protocol->NotifyReloadSettings();
    protocol->NotifySettingsChanged();
    EXPECT_TRUE(protocol->IsListening());
    EXPECT_EQ(protocol->GetListenAddress().GetPort(), taken.Port() + 1);
    EXPECT_EQ(timer->GetTimerCount(), 0u);

    protocol->Done(5);
    RunUntil([&] { return timer->GetTimerCount() == 0; });
    m_module->GetConnectionServer()->Stop();
    RunUntil([] { return true; });
    protocol->UnregisterProxies();
    protocol->Release();
    QzPlatformClockRelease();
}
