// The SIP socket is bound as configured, through the real connection server on loopback:
// to the address the user gave when auto-detection is off, to every address otherwise;
// an address that is not this machine's falls back to every address on the same port,
// and a port another socket holds is said in the diagnostics. Whether the socket holds
// every address is seen by binding a third address on its port beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/ZelSettings.h"
#include "tests/sip/lines/LineFixture.h"
#include "tests/sip/lines/LoopbackUdpPeer.h"

using namespace linetest;

namespace
{

constexpr uint32_t kSecondAddress = 0x7F000302; // 127.0.3.2
// An address no socket of the test holds: a socket bound to every address holds its port.
constexpr uint32_t kThirdAddress = 0x7F000305;

// Whether a fresh socket can bind the address and port (it is let go at once).
bool CanBind(uint32_t ip, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return bound;
}

std::string Joined(const Journal& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line;
    return all;
}

} // namespace

class ListenAddress : public LineFixture
{
  protected:
    // Runs posted work until the condition holds (bounded by real time: the socket thread
    // answers at its own pace).
    bool RunUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // The clock is driven: a wait for a message would never time out.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Pump();
        }
        return true;
    }
};

TEST_F(ListenAddress, TheSocketIsBoundToTheConfiguredAddressOrToEveryAddress)
{
    struct Case {
        const char* name;
        const char* configured; // nullptr: auto-detection on
        uint32_t holder;        // an address whose port another socket holds first; 0: none
        bool listens;
        bool everyAddress; // the socket holds every address
        const char* tried; // the address of the diagnostics' line, then what it says of it
        const char* said;
    };
    const Case cases[] = {
        {"detected address", nullptr, 0, true, true, "0.0.0.0", "Established SIP protocol listen on: "},
        {"configured second address", "127.0.3.2", 0, true, false, "127.0.3.2",
         "Established SIP protocol listen on: "},
        {"configured address, port held on another address", "127.0.3.2", INADDR_LOOPBACK, true, false,
         "127.0.3.2", "Established SIP protocol listen on: "},
        {"configured address not this machine's", "192.0.2.7", 0, true, true, "192.0.2.7",
         "failed: the address is not one of this machine's; listening on all addresses instead"},
        {"configured address, its port held", "127.0.3.2", kSecondAddress, false, false, "127.0.3.2",
         "failed: the port is taken by another socket"},
        {"detected address, port held on one address", nullptr, INADDR_LOOPBACK, false, false, "0.0.0.0",
         "failed: the port is taken by another socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = LoopbackUdpPeer().Port(); // free on every address
        ASSERT_NE(port, 0);
        std::unique_ptr<LoopbackUdpPeer> holder;
        if (c.holder != 0) {
            holder = std::make_unique<LoopbackUdpPeer>(c.holder, port);
            ASSERT_EQ(holder->Port(), port);
        }
        ASSERT_TRUE(SetSettingInt("hosts:AutoDetectNetworkSettings", c.configured != nullptr ? 0 : 1, true));
        ASSERT_TRUE(
            SetSettingString("hosts:ListenSIPAddress", c.configured != nullptr ? c.configured : "", true));
        ASSERT_TRUE(SetSettingInt("hosts:ListenSIPPort", port, true));
        ASSERT_TRUE(m_module->InitNetworkSettings());
        ASSERT_TRUE(m_module->GetConnectionServer()->Start(0));
        Start(true);
        const std::string tried = std::string(c.tried) + ":" + std::to_string(port);
        ASSERT_TRUE(RunUntil([&] {
            for (const std::string& line : m_listenLines) {
                if (line.find(c.said) != std::string::npos && line.find(tried) != std::string::npos)
                    return true;
            }
            return false;
        })) << Joined(m_listenLines)
            << " listening " << m_sip->IsListening();
        if (c.listens) {
            ASSERT_TRUE(RunUntil([&] { return m_sip->IsListening(); })) << Joined(m_listenLines);
            // The same port, whatever happened on the way.
            EXPECT_EQ(m_sip->GetListenAddress().GetPort(), port);
            EXPECT_EQ(CanBind(kThirdAddress, port), !c.everyAddress);
            // A request to the configured address is answered from it, and the Contact names it.
            const uint32_t to = c.everyAddress ? INADDR_LOOPBACK : kSecondAddress;
            LoopbackUdpPeer peer;
            std::string options = PeerRequest("OPTIONS", "listen-probe", 1);
            const std::string at = "127.0.0.1:" + std::to_string(peer.Port());
            for (size_t i = options.find("127.0.0.1:5080"); i != std::string::npos;
                 i = options.find("127.0.0.1:5080"))
                options.replace(i, 14, at);
            peer.SendTo(port, options, to);
            TSent answer;
            std::pair<uint32_t, uint16_t> from{0, 0};
            ASSERT_TRUE(RunUntil([&] { return peer.Receive(answer, 0, &from); }));
            EXPECT_EQ(answer.parsed.m_statusCode, 200u) << answer.text;
            EXPECT_EQ(from, std::make_pair(to, port));
            EXPECT_STREQ(answer.parsed.GetFirstContactURL().GetHost().GetString(),
                         CQzIPAddress(to, 0).ToString(false).GetString())
                << answer.text;
        } else {
            EXPECT_FALSE(m_sip->IsListening());
        }
        TearDownComponent();
        m_module->GetConnectionServer()->Stop();
        Pump();
    }
}
