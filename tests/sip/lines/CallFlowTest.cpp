// Calls placed and answered end to end against a scripted peer: the messages that go
// out, the SDP offer and answer, the states each line passes and what the media
// components are told.
#include <algorithm>

#include "tests/sip/lines/LineFixture.h"
#include "tests/support/QzTextSearch.h"

using namespace linetest;

class CallFlow : public LineFixture
{
};

TEST_F(CallFlow, APlacedCallOffersSdpConnectsOnTheAnswerAndEndsWithBye)
{
    Start();
    m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
    Pump();
    EXPECT_EQ(StateOf(1), 8u);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"INVITE"}));
    const TSent invite = LastRequest("INVITE");
    EXPECT_STREQ(invite.destination.ToString(true).GetString(), "127.0.0.1:5070");
    EXPECT_EQ(invite.parsed.m_requestURI.ToString(), CQzString("sip:bob@127.0.0.1:5080"));
    // The offer carries the port the RTP manager reported and the codecs in their order.
    EXPECT_TRUE(invite.parsed.m_sdpBody);
    const std::string offer = invite.parsed.m_body.GetString();
    EXPECT_TRUE(Contains(offer, "m=audio 40002 RTP/AVP 0 ")) << offer;
    EXPECT_TRUE(Contains(offer, " 101\r\n")) << offer;
    EXPECT_TRUE(Contains(offer, "a=rtpmap:101 telephone-event/8000\r\n")) << offer;
    const Journal placed = Take();
    EXPECT_EQ(Only(placed, {"ui State", "ui CallRequested"}),
              (Journal{"ui State 1 0 1 0", "ui CallRequested 1 0 sip:bob@127.0.0.1:5080", "ui State 1 0 6 0",
                       "ui State 1 0 7 0", "ui State 1 0 8 0"}));
    // The peer may send before its answer comes: with the offer the decoders run and
    // every offered codec is received under our number, while nothing is sent.
    const std::string none = std::to_string(kZelNoCodec);
    EXPECT_EQ(Only(placed, {"codec", "rtp Payload"}),
              (Journal{"codec Stop 1", "codec Stop 1", "codec Stop 1", "codec Start 1 " + none + " 0",
                       "rtp Payload 1 " + none + " 0 0", "rtp Payload 1 " + none + " 8 8",
                       "rtp Payload 1 " + none + " 3 3", "rtp Payload 1 " + none + " 98 98",
                       "rtp Payload 1 " + none + " 97 97"}));

    Deliver(Answer(invite, 100));
    EXPECT_EQ(StateOf(1), 9u);
    Deliver(Answer(invite, 180));
    EXPECT_EQ(StateOf(1), 11u);
    EXPECT_EQ(Only(Take(), {"codec"}),
              (Journal{"codec Start 1 " + none + " 0", "codec Start 1 " + none + " 0"}));
    // The answer lists GSM first: GSM is chosen, and started once the call stands.
    Deliver(Answer(invite, 200, "", PeerSdp("3 0 101", 7002)));
    EXPECT_EQ(StateOf(1), 16u);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK"}));
    const Journal media = Only(Take(), {"rtp Peer", "rtp Preferred", "ui Codec", "codec Start", "ui State"});
    EXPECT_EQ(media, (Journal{"rtp Peer 1 127.0.0.1:7002", "rtp Preferred 1 3", "ui Codec 1 3",
                              "codec Start 1 3 0", "ui State 1 0 16 0", "codec Start 1 3 0"}));

    m_sip->RequestLineHangup(1);
    Pump();
    EXPECT_EQ(StateOf(1), 23u);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"BYE"}));
    Deliver(Answer(LastRequest("BYE"), 200));
    // The line number is free at once; the record lives on under a hidden id.
    EXPECT_EQ(m_sip->FindLine(1), nullptr);
    EXPECT_NE(m_sip->FindLine(kZelFirstHiddenLineId), nullptr);
    EXPECT_EQ(Only(Take(), {"ui HungUp", "ui Message"}), (Journal{"ui Message 1 4 Hung up", "ui HungUp 1"}));
    Tick(CZelSIPProtocol::kReleasedLineLifeMs + 500);
    EXPECT_TRUE(m_sip->Lines().empty());
}

TEST_F(CallFlow, AnIncomingCallRingsIsAnsweredBySelectionAndEndsWithThePeersBye)
{
    Start();
    Deliver(PeerRequest("INVITE", "in-1", 1, "", PeerSdp("8 0 101", 7004)));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "180 INVITE"}));
    EXPECT_EQ(StateOf(1), 4u);
    EXPECT_EQ(Only(Take(), {"ui State", "ui CallerID", "rtp Peer"}),
              (Journal{"ui State 1 0 3 1", "rtp Peer 1 127.0.0.1:7004", "ui CallerID 1 Bob bob@127.0.0.1",
                       "ui State 1 0 4 1"}));
    Tick();
    EXPECT_EQ(StateOf(1), 5u);
    m_sip->RequestLineSelect(1);
    Pump();
    EXPECT_EQ(StateOf(1), 16u);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 INVITE"}));
    // The answer holds only what was offered, under the offerer's numbers, A-law first.
    const std::string answer = LastResponse(200, "INVITE").parsed.m_body.GetString();
    EXPECT_TRUE(Contains(answer, "m=audio 40002 RTP/AVP 8 0 101\r\n")) << answer;
    EXPECT_FALSE(Contains(answer, "a=rtpmap:3 ")) << answer;
    EXPECT_TRUE(Contains(answer, "c=IN IP4 127.0.0.1\r\n")) << answer;

    Deliver(PeerRequest("ACK", "in-1", 1));
    Deliver(PeerRequest("BYE", "in-1", 2));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 BYE"}));
    EXPECT_EQ(m_sip->FindLine(1), nullptr);
}

TEST_F(CallFlow, AnOfferWithoutACommonCodecIsRefusedWith488AndNoLineRings)
{
    Start();
    const std::string offer = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 7000 RTP/AVP 18 101\r\na=rtpmap:18 G729/8000\r\n";
    Deliver(PeerRequest("INVITE", "no-codec", 1, "", offer));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "488 INVITE"}));
    EXPECT_TRUE(m_sip->Lines().empty());
    EXPECT_TRUE(Only(Take(), {"ui State"}).empty());
}

TEST_F(CallFlow, ANewOfferWithoutACommonCodecInACallIsRefusedWith488AndTheCallGoesOn)
{
    Start();
    const uint32_t line = ConnectIncoming("reoffer");
    TakeSent();
    Take();
    const std::string offer = "v=0\r\no=bob 1 2 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
                              "m=audio 9000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n";
    Deliver(PeerRequest("INVITE", "reoffer", 2, "", offer));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "488 INVITE"}));
    Deliver(PeerRequest("ACK", "reoffer", 2));
    EXPECT_EQ(StateOf(line), 16u);
    EXPECT_EQ(m_sip->FindLine(line)->remoteMedia.ToString(true), CQzString("127.0.0.1:7000"));
    EXPECT_TRUE(Only(Take(), {"rtp Peer", "codec"}).empty());
    // The next acceptable offer is answered as before.
    Deliver(PeerRequest("INVITE", "reoffer", 3, "", PeerSdp("0 101", 7010)));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "200 INVITE"}));
    EXPECT_EQ(m_sip->FindLine(line)->remoteMedia.ToString(true), CQzString("127.0.0.1:7010"));
}

TEST_F(CallFlow, ClosingHangsUpEveryCallAndReportsShutDownOnceTheyEnded)
{
    Start();
    ConnectOutgoing(1);                                                  // in a call: BYE
    Deliver(PeerRequest("INVITE", "ringing-here", 1, "", PeerSdp("0"))); // ringing: refused
    m_sip->RequestCall(3, "carol@127.0.0.1:5090", 0, "");                // calling: CANCEL
    Pump();
    const TSent calling = LastRequest("INVITE");
    Deliver(Answer(calling, 180));
    TakeSent();
    Take();
    m_sip->NotifyApplicationClose();
    Pump();
    std::vector<std::string> sent = TakeSent();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"486 INVITE", "BYE", "CANCEL"}));
    Tick();
    EXPECT_EQ(Only(Take(), {"ui ShutdownOk"}), Journal{});
    Deliver(Answer(LastRequest("BYE"), 200));
    Deliver(Answer(LastRequest("CANCEL"), 200));
    Deliver(Answer(calling, 487));
    Tick();
    EXPECT_EQ(Only(Take(), {"ui ShutdownOk"}), Journal{"ui ShutdownOk"});
}
