// A call whose sound devices cannot be opened, or stop working in it, still sends RTP, so
// that a peer that ends silent calls keeps it: the phone in this process answers a call
// from a peer on loopback whose media port is a plain UDP socket, which counts the voice
// packets that reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/e2e/support/E2EVoice.h"

namespace
{

using namespace std::chrono_literals;

// A peer that calls the phone with an offer of PCMU to its media socket.
class MediaPeer
{
  public:
    explicit MediaPeer(uint16_t phonePort) : m_phonePort(phonePort) {}

    // Calls and acknowledges the answer; the answer's status (0: none in time).
    int Call()
    {
        const std::string sdp =
            "v=0\r\no=carol 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio " +
            std::to_string(m_media.Port()) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        m_sip.Send(m_phonePort, Request("INVITE", "", "Content-Type: application/sdp\r\n", sdp));
        const auto end = std::chrono::steady_clock::now() + kE2EBound;
        while (std::chrono::steady_clock::now() < end) {
            const std::string message = m_sip.ReceiveFor(kCallId, 1s);
            const int status = E2EStatusCode(message);
            if (status < 200 || E2EHeaderValue(message, "CSeq") != "1 INVITE")
                continue;
            m_sip.Send(m_phonePort, Request("ACK", E2EHeaderValue(message, "To"), "", "", "-ack"));
            return status;
        }
        return 0;
    }

    // Waits for n voice packets (RTP version 2, payload type 0, 160 samples); false when
    // they did not all come in time.
    bool VoicePackets(size_t n)
    {
        for (size_t got = 0; got < n;) {
            const std::string datagram = m_media.Receive(kE2EBound);
            if (datagram.empty())
                return false;
            if (datagram.size() == 12 + 160 && (static_cast<uint8_t>(datagram[0]) >> 6) == 2 &&
                (static_cast<uint8_t>(datagram[1]) & 0x7F) == 0)
                ++got;
        }
        return true;
    }

  private:
    static constexpr const char* kCallId = "device-loss-call";

    std::string Request(const std::string& method, const std::string& to, const std::string& headers,
                        const std::string& body, const std::string& branch = "")
    {
        const std::string target = "sip:alice@127.0.0.1:" + std::to_string(m_phonePort);
        const std::string peer = "127.0.0.1:" + std::to_string(m_sip.Port());
        return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + peer + ";branch=z9hG4bK-loss" +
               branch + "\r\nFrom: <sip:carol@" + peer +
               ">;tag=carol\r\nTo: " + (to.empty() ? "<" + target + ">" : to) + "\r\nCall-ID: " + kCallId +
               "\r\nCSeq: 1 " + method + "\r\nContact: <sip:carol@" + peer + ">\r\nMax-Forwards: 70\r\n" +
               headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    uint16_t m_phonePort;
    E2ESipSocket m_sip;
    E2ESipSocket m_media;
};

TEST(DeviceLoss, ACallWithoutItsSoundDevicesStillSendsVoicePackets)
{
    struct Case {
        const char* name;
        bool missingAtStart;
    };
    for (const Case c : {Case{"the microphone's file missing from the call's start", true},
                         Case{"the microphone's file removed in the call", false}}) {
        SCOPED_TRACE(c.name);
        E2EInProcessPhone phone;
        const std::string microphone = (phone.Dir().Path() / "microphone.wav").string();
        const std::string speaker = (phone.Dir().Path() / "speaker.wav").string();
        ASSERT_TRUE(E2EWriteTone(microphone, 1000, 60));
        E2EVoiceSettings(phone, "g711u",
                         c.missingAtStart ? (phone.Dir().Path() / "missing.wav").string() : microphone,
                         speaker);
        ASSERT_TRUE(phone.Start());
        phone.Face().Protocol()->RequestAutoAnswer(1);
        MediaPeer peer(phone.SipPort());
        ASSERT_EQ(peer.Call(), 200);
        if (!c.missingAtStart) {
            ASSERT_TRUE(peer.VoicePackets(10));
            ASSERT_EQ(std::remove(microphone.c_str()), 0);
        }
        // Told on the face; the packets counted from here on are the ones sent without it.
        EXPECT_NE(phone.Face().WaitFor("NotifyAudioState 3", kE2EBound), "");
        EXPECT_TRUE(peer.VoicePackets(50)) << "the call went silent on the wire";
        EXPECT_EQ(phone.Stop(), 0);
    }
}

} // namespace
