// The phone's own face, headless, in this process, with a scripted caller on loopback:
// do not disturb and auto-answer as a person sets them in the menu take effect at once and
// after a restart, from the stored settings; and a dial handed over by a second start while
// a call comes in is placed on a line of its own, never answering that call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "QzUtils/CQzProxy.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "app/ZelSettings.h"
#include "app/interfaces/IZelSIPUI.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/support/QzDrivenClock.h"
#include "tests/support/QzTextSearch.h"
#include "ui/face/CZelSIPUI.h"

namespace
{

using namespace std::chrono_literals;

// A peer on loopback that calls alice at the phone, one call per Call-ID.
class Caller
{
  public:
    explicit Caller(uint16_t phonePort) : m_phonePort(phonePort) {}

    // Sends an INVITE with an offer of PCMU; its Call-ID.
    std::string Call()
    {
        const std::string callId =
            "call-" + std::to_string(++m_calls) + "-" + std::to_string(m_socket.Port());
        const std::string sdp =
            "v=0\r\no=carol 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio " +
            std::to_string(20000 + 2 * m_calls) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        m_socket.Send(m_phonePort,
                      Request("INVITE", callId, "", 1, "Content-Type: application/sdp\r\n", sdp));
        return callId;
    }

    // The next answer to that call's INVITE from 180 on (from 200 on when final), or 0
    // when none came in time; a 100 is passed over. A final answer is acknowledged.
    int Answer(const std::string& callId, bool final = false)
    {
        const auto end = std::chrono::steady_clock::now() + kE2EBound;
        while (std::chrono::steady_clock::now() < end) {
            const std::string message = m_socket.ReceiveFor(callId, 1s);
            const int status = E2EStatusCode(message);
            if (status < (final ? 200 : 180) || E2EHeaderValue(message, "CSeq") != "1 INVITE")
                continue;
            m_lastTo = E2EHeaderValue(message, "To");
            if (status >= 200)
                Acknowledge(callId, status);
            return status;
        }
        return 0;
    }

    // Ends a call that rings: the CANCEL is answered and the INVITE ends with 487, which
    // only a call nobody answered does.
    bool CancelRinging(const std::string& callId) { return Cancel(callId) == 487; }
    // The INVITE's final answer after a CANCEL.
    int Cancel(const std::string& callId)
    {
        m_socket.Send(m_phonePort, Request("CANCEL", callId, "", 1, "", ""));
        return Answer(callId, true);
    }

    // Ends an answered call.
    void HangUp(const std::string& callId)
    {
        m_socket.Send(m_phonePort, Request("BYE", callId, m_lastTo, 2, "", ""));
        m_socket.ReceiveFor(callId, kE2EBound);
    }

  private:
    void Acknowledge(const std::string& callId, int status)
    {
        // A 2xx is acknowledged in a transaction of its own, any other in the INVITE's.
        m_socket.Send(m_phonePort, Request("ACK", callId, m_lastTo, 1, "", "", status < 300 ? "-ack" : ""));
    }
    std::string Request(const std::string& method, const std::string& callId, const std::string& to, int cseq,
                        const std::string& headers, const std::string& body, const std::string& branch = "")
    {
        const std::string target = "sip:alice@127.0.0.1:" + std::to_string(m_phonePort);
        const std::string peer = "127.0.0.1:" + std::to_string(m_socket.Port());
        return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer + ";branch=z9hG4bK-" + callId +
               branch + (method == "BYE" ? "-bye" : "") + "\r\nFrom: <sip:carol@" + peer +
               ">;tag=carol\r\nTo: " + (to.empty() ? "<" + target + ">" : to) + "\r\nCall-ID: " + callId +
               "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:carol@" + peer +
               ">\r\nMax-Forwards: 70\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    uint16_t m_phonePort;
    E2ESipSocket m_socket;
    uint32_t m_calls = 0;
    std::string m_lastTo;
};

// The phone silent (no sound devices) with its proxy at proxy, started.
::testing::AssertionResult StartBehind(E2EInProcessPhone& phone, const E2ESipSocket& proxy)
{
    phone.SetString("audio_devices:Output", "null");
    phone.SetString("audio_devices:Input", "null");
    phone.SetString("general:ProxyServer", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    if (phone.Start())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the phone did not start";
}

// Holds the face's queue: the face takes nothing from it until released.
struct QueueHold {
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    ~QueueHold() { released = true; }
};

// then: what a person does on the face once the hold lets go, before the face hears of
// anything that came meanwhile.
class HoldStub final : public CQzStubBase
{
  public:
    explicit HoldStub(QueueHold& hold, std::function<void()> then = {})
        : m_hold(hold), m_then(std::move(then))
    {
    }
    int32_t Execute(void*) override
    {
        m_hold.holding = true;
        QzPollUntil([&] { return m_hold.released.load(); });
        if (m_then)
            m_then();
        delete this;
        return 0;
    }
    void Discard(void*) override { delete this; }

  private:
    QueueHold& m_hold;
    std::function<void()> m_then;
};

// Runs on the face's thread, in the order of its queue.
class FaceStub final : public CQzStubBase
{
  public:
    explicit FaceStub(std::function<void()> act) : m_act(std::move(act)) {}
    int32_t Execute(void*) override
    {
        m_act();
        delete this;
        return 0;
    }
    void Discard(void*) override { delete this; }

  private:
    std::function<void()> m_act;
};

// Asks the face, on its thread, until the answer is yes (a minute at most).
bool FaceComesTo(CZelSIPUI& face, std::function<bool()> question)
{
    return QzPollUntil([&] {
        auto answer = std::make_shared<std::atomic<int>>(0);
        face.PostToQueue(new FaceStub([question, answer] { *answer = question() ? 1 : 2; }));
        QzPollUntil([&] { return answer->load() != 0; });
        return answer->load() == 1;
    });
}

// Runs on the face's thread once everything posted to it before has run.
class MarkStub final : public CQzStubBase
{
  public:
    explicit MarkStub(std::atomic<bool>& reached) : m_reached(reached) {}
    int32_t Execute(void*) override
    {
        m_reached = true;
        delete this;
        return 0;
    }
    void Discard(void*) override { delete this; }

  private:
    std::atomic<bool>& m_reached;
};

// As the menu's User Settings item does: the setting written, then the face told that a
// setting changed, which reloads everything. Returns once the face has done so: what it
// asked of the SIP component is then queued there before any datagram sent after.
void MenuSets(E2EInProcessPhone& phone, const char* key, uint32_t value)
{
    ASSERT_TRUE(SetSettingInt(key, value, false)) << key;
    IZelSIPUI* face = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
    ASSERT_NE(face, nullptr);
    face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    QzReleasePeer(face);
    std::atomic<bool> reached{false};
    phone.PhoneFace().PostToQueue(new MarkStub(reached));
    ASSERT_TRUE(QzPollUntil([&] { return reached.load(); }));
}

class HeadlessFace : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        m_phone.SetString("audio_devices:Output", "null");
        m_phone.SetString("audio_devices:Input", "null");
        // Auto-answer answers at the next pass of the call timers.
        m_phone.SetDword("settings:MillisecondsUntilAutoAnswer", 0);
    }
    void TearDown() override { m_phone.Stop(); }

    E2EInProcessPhone m_phone{true};
};

// The menu's switch reaches the SIP component while the phone runs, and the stored value
// at the next start.
TEST_F(HeadlessFace, DoNotDisturbRefusesCallsWhenSwitchedOnAndAfterARestartAndOffLetsThemRing)
{
    ASSERT_TRUE(m_phone.Start());
    {
        Caller caller(m_phone.SipPort());
        SCOPED_TRACE("off: a call rings");
        const std::string call = caller.Call();
        ASSERT_EQ(caller.Answer(call), 180);
        EXPECT_TRUE(caller.CancelRinging(call));
        SCOPED_TRACE("on from the menu: calls are refused busy");
        MenuSets(m_phone, "settings:DNDEnabled", 1);
        EXPECT_EQ(caller.Answer(caller.Call()), 486);
    }
    EXPECT_EQ(m_phone.Stop(), 0);
    for (const uint32_t dnd : {1u, 0u}) {
        SCOPED_TRACE(dnd != 0 ? "stored on, after a restart: refused busy"
                              : "stored off, after a restart: rings");
        m_phone.SetDword("settings:DNDEnabled", dnd);
        ASSERT_TRUE(m_phone.Start());
        Caller caller(m_phone.SipPort());
        const std::string call = caller.Call();
        ASSERT_EQ(caller.Answer(call), dnd != 0 ? 486 : 180);
        if (dnd == 0) {
            EXPECT_TRUE(caller.CancelRinging(call));
        } else {
            SCOPED_TRACE("off from the menu: calls ring");
            MenuSets(m_phone, "settings:DNDEnabled", 0);
            const std::string next = caller.Call();
            ASSERT_EQ(caller.Answer(next), 180);
            EXPECT_TRUE(caller.CancelRinging(next));
        }
        EXPECT_EQ(m_phone.Stop(), 0);
    }
}

// Stored on, the headless phone answers by itself; switched on from the menu, the call
// that rings is answered at once.
TEST_F(HeadlessFace, AutoAnswerMakesTheHeadlessPhoneAnswerStoredOrSwitchedOn)
{
    for (const uint32_t stored : {1u, 0u}) {
        SCOPED_TRACE(stored != 0 ? "stored on" : "stored off, then switched on from the menu");
        m_phone.SetDword("settings:AutoAnswerEnabled", stored);
        ASSERT_TRUE(m_phone.Start());
        Caller caller(m_phone.SipPort());
        const std::string call = caller.Call();
        ASSERT_EQ(caller.Answer(call), 180);
        if (stored == 0)
            MenuSets(m_phone, "settings:AutoAnswerEnabled", 1);
        EXPECT_EQ(caller.Answer(call, true), 200);
        caller.HangUp(call);
        EXPECT_EQ(m_phone.Stop(), 0);
    }
}

// The soak's collision made certain: the hand-over waits in the face's queue behind a hold
// while the SIP component gives line 1 to an INVITE; the driven clock then moves by the
// offset (the call starting, ringing, ringing a while) before the face takes the dial with
// line 1 still free in its eyes.
TEST(HeadlessFaceRace, AHandedOverDialIsPlacedOnAFreeLineAndNeverAnswersTheCallThatCameMeanwhile)
{
    for (const uint64_t offsetMs : {0u, 250u, 750u, 3000u}) {
        SCOPED_TRACE("offset " + std::to_string(offsetMs) + " ms");
        E2EInProcessPhone phone(true);
        E2ESipSocket proxy;
        ASSERT_TRUE(StartBehind(phone, proxy));
        Caller caller(phone.SipPort());
        {
            QzDrivenClockScope clock;
            QueueHold hold;
            phone.PhoneFace().PostToQueue(new HoldStub(hold));
            ASSERT_TRUE(QzPollUntil([&] { return hold.holding.load(); }));
            // A second start hands its target over; the face's share waits behind the hold.
            ASSERT_EQ(phone.StartSecond("sip:bob@example.test"), 255);
            const std::string call = caller.Call();
            ASSERT_EQ(caller.Answer(call), 180);
            for (uint64_t moved = 0; moved < offsetMs; moved += 250) {
                QzPlatformClockAdvance(250);
                std::this_thread::sleep_for(20ms); // lets the SIP component's pass run at each step
            }
            hold.released = true;

            // The dial leaves, on a line of its own, as the phone's time moves on.
            bool invited = false;
            for (int step = 0; step < 100 && !invited; ++step) {
                for (std::string text = proxy.Receive(step == 0 ? 2s : 50ms); !text.empty() && !invited;
                     text = proxy.Receive(20ms))
                    invited = text.rfind("INVITE sip:bob@example.test", 0) == 0;
                QzPlatformClockAdvance(100);
            }
            EXPECT_TRUE(invited) << "the handed-over dial was lost";
            // Time for a selected ringing call to be answered, had the dial selected it.
            for (int step = 0; step < 8; ++step) {
                QzPlatformClockAdvance(250);
                std::this_thread::sleep_for(20ms);
            }
            // Still ringing: nobody answered it.
            EXPECT_TRUE(caller.CancelRinging(call)) << "the dial answered the call that came in";
        }
        EXPECT_EQ(phone.Stop(), 0);
    }
}

// A person starts dialing on the line the face shows free just after an INVITE took it:
// the key is pressed before the face hears of the call, which the SIP component already
// rings. The call rings on unanswered (no 200 leaves), and the number typed is dialed on
// another line.
TEST(HeadlessFaceRace, TheFirstKeyOnALineACallJustTookNeitherAnswersItNorLosesTheNumber)
{
    E2EInProcessPhone phone(true);
    E2ESipSocket proxy;
    ASSERT_TRUE(StartBehind(phone, proxy));
    CZelSIPUI& face = phone.PhoneFace();
    Caller caller(phone.SipPort());
    auto key = [&face](uint32_t element) {
        return [&face, element] { face.OnElementEvent(element, kZelElementDown); };
    };
    {
        QueueHold hold;
        face.PostToQueue(new HoldStub(hold, key(ZEL_EL_BUTTON0 + 5)));
        ASSERT_TRUE(QzPollUntil([&] { return hold.holding.load(); }));
        const std::string call = caller.Call();
        // The 180 left: the SIP component has the call's line ringing.
        ASSERT_EQ(caller.Answer(call), 180);
        hold.released = true;

        // The key's line is a dialing line holding the key, not the ringing call's.
        int32_t dialingOn = -1;
        const bool dialing = FaceComesTo(face, [&face, &dialingOn] {
            const CZelSIPUI::TLineInfo* record =
                face.Lines().Find(static_cast<uint32_t>(face.Lines().Current()));
            if (face.Lines().Current() < 1 || record == nullptr || !record->dialing ||
                std::string(record->dial.GetString()) != "5")
                return false;
            dialingOn = face.Lines().Current();
            return true;
        });
        EXPECT_TRUE(dialing) << "the key's digit did not reach a line of its own";
        if (dialing) {
            EXPECT_NE(dialingOn, 1) << "the ringing call's line";
            for (const uint32_t element :
                 {uint32_t{ZEL_EL_BUTTON0 + 5}, uint32_t{ZEL_EL_BUTTON0 + 5}, uint32_t{ZEL_EL_DIAL}})
                face.PostToQueue(new FaceStub(key(element)));
            bool invited = false;
            const auto end = std::chrono::steady_clock::now() + kE2EBound;
            while (!invited && std::chrono::steady_clock::now() < end)
                invited = proxy.Receive(1s).rfind("INVITE sip:555@", 0) == 0;
            EXPECT_TRUE(invited) << "the number typed was not dialed";
        }
        EXPECT_TRUE(caller.CancelRinging(call)) << "the key answered the call that came in";
    }
    EXPECT_EQ(phone.Stop(), 0);
}

} // namespace
