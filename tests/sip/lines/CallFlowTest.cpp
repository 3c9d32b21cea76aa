// Calls placed and answered end to end against a scripted peer: the messages that go
// out, the SDP offer and answer, the states each line passes and what the media
// components are told.
#include <algorithm>
#include <sstream>
#include <utility>

#include "tests/sip/lines/LineFixture.h"
#include "tests/support/QzTextSearch.h"

using namespace linetest;

// Adds nothing to LineFixture; the tests drive the protocol and read what it sent and journaled
// through LineFixture's helpers.
class CallFlow : public LineFixture
{
};

TEST_F(CallFlow, APlacedCallOffersSdpConnectsOnTheAnswerAndEndsWithBye)
{
    Start();
    m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
    Pump();
    EXPECT_EQ(StateOf(1), LineConnecting);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"INVITE"}));
    const TSent invite = LastRequest("INVITE");
    EXPECT_STREQ(invite.destination.ToString(true).GetString(), "127.0.0.1:5070");
    EXPECT_EQ(invite.parsed.m_requestURI.ToString(), CQzString("sip:bob@127.0.0.1:5080"));
    // The offer carries the port the RTP manager reported and the codecs in their order.
    EXPECT_TRUE(invite.parsed.m_sdpBody);
    const std::string offer = invite.parsed.m_body.GetString();
    // Payload 0 must come first and 101 last on the m line; the trailing space and the CRLF pin
    // the two ends.
    EXPECT_TRUE(Contains(offer, "m=audio 40002 RTP/AVP 0 ")) << offer;
    EXPECT_TRUE(Contains(offer, " 101\r\n")) << offer;
    EXPECT_TRUE(Contains(offer, "a=rtpmap:101 telephone-event/8000\r\n")) << offer;
    const Journal placed = Take();
    // After the call request is announced, the line passes these states in order, from DialTone to
    // Connecting.
    EXPECT_EQ(Only(placed, {"ui State", "ui CallRequested"}),
              (Journal{"ui State 1 0 DialTone 0", "ui CallRequested 1 0 sip:bob@127.0.0.1:5080",
                       "ui State 1 0 OutgoingStarting 0", "ui State 1 0 OutgoingReady 0",
                       "ui State 1 0 Connecting 0"}));
    // The peer may send before its answer comes: with the offer the decoders run and
    // every offered codec is received under our number, while nothing is sent.
    const std::string none = std::to_string(kZelNoCodec);
    // Three stops, then one start with no codec chosen, then one payload entry for each offered
    // number in offer order: 0, 8, 3, 98 and 97.
    EXPECT_EQ(Only(placed, {"codec", "rtp Payload"}),
              (Journal{"codec Stop 1", "codec Stop 1", "codec Stop 1", "codec Start 1 " + none + " 0",
                       "rtp Payload 1 " + none + " 0 0", "rtp Payload 1 " + none + " 8 8",
                       "rtp Payload 1 " + none + " 3 3", "rtp Payload 1 " + none + " 98 98",
                       "rtp Payload 1 " + none + " 97 97"}));

    // 100 moves the line to Trying and 180 to RemoteRinging. Each of them restarts the codec with
    // none chosen.
    Deliver(Answer(invite, 100));
    EXPECT_EQ(StateOf(1), LineTrying);
    Deliver(Answer(invite, 180));
    EXPECT_EQ(StateOf(1), LineRemoteRinging);
    EXPECT_EQ(Only(Take(), {"codec"}),
              (Journal{"codec Start 1 " + none + " 0", "codec Start 1 " + none + " 0"}));
    // The answer lists GSM first: GSM is chosen, and started once the call stands.
    Deliver(Answer(invite, 200, "", PeerSdp("3 0 101", 7002)));
    EXPECT_EQ(StateOf(1), LineConnected);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK"}));
    // The peer address takes the answer's media port, 7002. Payload 3 is preferred and reported
    // before Connected, and the codec is started with it both before and after that state.
    const Journal media = Only(Take(), {"rtp Peer", "rtp Preferred", "ui Codec", "codec Start", "ui State"});
    EXPECT_EQ(media, (Journal{"rtp Peer 1 127.0.0.1:7002", "rtp Preferred 1 3", "ui Codec 1 3",
                              "codec Start 1 3 0", "ui State 1 0 Connected 0", "codec Start 1 3 0"}));

    m_sip->RequestLineHangup(1);
    Pump();
    EXPECT_EQ(StateOf(1), LineHangingUp);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"BYE"}));
    Deliver(Answer(LastRequest("BYE"), 200));
    // The line number is free at once; the record lives on under a hidden id.
    EXPECT_EQ(m_sip->FindLine(1), nullptr);
    EXPECT_NE(m_sip->FindLine(kZelFirstHiddenLineId), nullptr);
    EXPECT_EQ(Only(Take(), {"ui HungUp", "ui Message"}), (Journal{"ui Message 1 4 Hung up", "ui HungUp 1"}));
    // 500 ms past the released line's life, the hidden record is gone too and no line remains.
    Tick(CZelSIPProtocol::kReleasedLineLifeMs + 500);
    EXPECT_TRUE(m_sip->Lines().empty());
}

TEST_F(CallFlow, AnIncomingCallRingsIsAnsweredBySelectionAndEndsWithThePeersBye)
{
    Start();
    // The peer's offer lists 8 0 101 with media on port 7004, and 100 and 180 go out at once.
    Deliver(PeerRequest("INVITE", "in-1", 1, "", PeerSdp("8 0 101", 7004)));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "180 INVITE"}));
    EXPECT_EQ(StateOf(1), LineIncomingReady);
    // The rtp peer is set from the offer before the caller is announced.
    EXPECT_EQ(Only(Take(), {"ui State", "ui CallerID", "rtp Peer"}),
              (Journal{"ui State 1 0 IncomingStarting 1", "rtp Peer 1 127.0.0.1:7004",
                       "ui CallerID 1 Bob bob@127.0.0.1", "ui State 1 0 IncomingReady 1"}));
    // One Tick takes the line from IncomingReady to Ringing; selecting the line then answers the
    // call.
    Tick();
    EXPECT_EQ(StateOf(1), LineRinging);
    m_sip->RequestLineSelect(1);
    Pump();
    EXPECT_EQ(StateOf(1), LineConnected);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 INVITE"}));
    // The answer holds only what was offered, under the offerer's numbers, A-law first.
    const std::string answer = LastResponse(200, "INVITE").parsed.m_body.GetString();
    // Our answer uses port 40002, as our offers do, with the payloads in the offerer's order 8 0
    // 101. Payload 3 is absent because it was not offered.
    EXPECT_TRUE(Contains(answer, "m=audio 40002 RTP/AVP 8 0 101\r\n")) << answer;
    EXPECT_FALSE(Contains(answer, "a=rtpmap:3 ")) << answer;
    EXPECT_TRUE(Contains(answer, "c=IN IP4 127.0.0.1\r\n")) << answer;

    Deliver(PeerRequest("ACK", "in-1", 1));
    Deliver(PeerRequest("BYE", "in-1", 2));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 BYE"}));
    EXPECT_EQ(m_sip->FindLine(1), nullptr);
}

// A peer may open a new dialog under the Call-ID of a call that ended: the released
// record of the old call, kept for late messages, must not swallow the new call.
TEST_F(CallFlow, ANewCallUnderTheCallIdOfAnEndedOneRingsAndIsAnsweredOnALineOfItsOwn)
{
    Start();
    // ConnectIncoming returns the line number of the connected call.
    const uint32_t first = ConnectIncoming("reused");
    Deliver(PeerRequest("BYE", "reused", 2));
    EXPECT_EQ(TakeSent().back(), "200 BYE");
    // Linger plus two housekeeping passes: after this the dialog under "reused" must be gone,
    // while its line record stays.
    Tick(CZelSIPCall::kLingerMs + 2 * CZelSIPCall::kHousekeepingMs);
    ASSERT_EQ(m_sip->Dialogs().Find("reused"), nullptr);
    ASSERT_EQ(m_sip->Lines().size(), 1u); // the released record only

    // PeerRequest's sixth argument is the peer's tag, so "newtag" opens a new dialog under the old
    // Call-ID.
    Deliver(PeerRequest("INVITE", "reused", 1, "", PeerSdp("8 0 101", 7004), "newtag"));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "180 INVITE"}));
    Tick();
    // The new call rings on the same number as the first one, which the ended call had freed.
    EXPECT_EQ(StateOf(first), LineRinging);
    m_sip->RequestLineSelect(first);
    Pump();
    EXPECT_EQ(StateOf(first), LineConnected);
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 INVITE"}));
    // ACK and BYE carry the new tag, so they reach the new dialog and not the released record.
    Deliver(PeerRequest("ACK", "reused", 1, "", "", "newtag"));
    Deliver(PeerRequest("BYE", "reused", 2, "", "", "newtag"));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 BYE"}));
    EXPECT_EQ(m_sip->FindLine(first), nullptr);
}

TEST_F(CallFlow, AnOfferWithoutACommonCodecIsRefusedWith488AndNoLineRings)
{
    Start();
    // Besides 101, the only payload offered is 18, which none of our codecs matches.
    const std::string offer = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 7000 RTP/AVP 18 101\r\na=rtpmap:18 G729/8000\r\n";
    Deliver(PeerRequest("INVITE", "no-codec", 1, "", offer));
    // No 180 goes out: the 488 follows the 100 directly, no line is made and no state reaches the
    // UI.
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
    // A new address with port 9000 and payload 18 only, under a raised o= version.
    const std::string offer = "v=0\r\no=bob 1 2 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
                              "m=audio 9000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n";
    Deliver(PeerRequest("INVITE", "reoffer", 2, "", offer));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "488 INVITE"}));
    // The ACK for the 488 uses the same CSeq; the call is still Connected afterwards.
    Deliver(PeerRequest("ACK", "reoffer", 2));
    EXPECT_EQ(StateOf(line), LineConnected);
    // The media address stays the one from the first offer, port 7000, and nothing is told to RTP
    // or the codecs.
    EXPECT_EQ(m_sip->FindLine(line)->remoteMedia.ToString(true), CQzString("127.0.0.1:7000"));
    EXPECT_TRUE(Only(Take(), {"rtp Peer", "codec"}).empty());
    // The next acceptable offer is answered as before.
    Deliver(PeerRequest("INVITE", "reoffer", 3, "", PeerSdp("0 101", 7010)));
    // The re-INVITE is answered without ringing, 100 and then 200 at once, and the media address
    // moves to port 7010.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "200 INVITE"}));
    EXPECT_EQ(m_sip->FindLine(line)->remoteMedia.ToString(true), CQzString("127.0.0.1:7010"));
}

TEST_F(CallFlow, ClosingHangsUpEveryCallAndReportsShutDownOnceTheyEnded)
{
    Start();
    // Three calls in three states; the trailing comments name what closing must send for each one.
    ConnectOutgoing(1);                                                  // in a call: BYE
    Deliver(PeerRequest("INVITE", "ringing-here", 1, "", PeerSdp("0"))); // ringing: refused
    m_sip->RequestCall(3, "carol@127.0.0.1:5090", 0, "");                // calling: CANCEL
    Pump();
    const TSent calling = LastRequest("INVITE");
    Deliver(Answer(calling, 180));
    // Clears what the setup sent and journaled, so only the effects of closing are compared.
    TakeSent();
    Take();
    m_sip->NotifyApplicationClose();
    Pump();
    std::vector<std::string> sent = TakeSent();
    // Sorted because the test fixes no order across the calls.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"486 INVITE", "BYE", "CANCEL"}));
    Tick();
    // No ShutdownOk is reported while the BYE, the CANCEL and the INVITE still wait for answers.
    EXPECT_EQ(Only(Take(), {"ui ShutdownOk"}), Journal{});
    Deliver(Answer(LastRequest("BYE"), 200));
    Deliver(Answer(LastRequest("CANCEL"), 200));
    // 200 for the BYE, 200 for the CANCEL and 487 for the cancelled INVITE; after the next Tick,
    // ShutdownOk is reported once.
    Deliver(Answer(calling, 487));
    Tick();
    EXPECT_EQ(Only(Take(), {"ui ShutdownOk"}), Journal{"ui ShutdownOk"});
}

TEST_F(CallFlow, ASecondForksAnswerIsAcknowledgedAndEndedInItsOwnDialog)
{
    Start();
    m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
    Pump();
    const TSent invite = LastRequest("INVITE");
    // Answer's fifth argument is the To tag: fork-a rings and answers first, and the call connects
    // with it.
    Deliver(Answer(invite, 180, "", "", "fork-a"));
    Deliver(Answer(invite, 200, "", PeerSdp("0 101"), "fork-a"));
    ASSERT_EQ(StateOf(1), LineConnected);
    TakeSent();
    // The INVITE forked: carol's phone answers too.
    std::string second = Answer(invite, 200, "", PeerSdp("0 101", 7100), "fork-b");
    // The second answer, from tag fork-b with media port 7100, is given carol's Contact in place
    // of bob's.
    const std::string bobContact = "Contact: <sip:bob@127.0.0.1:5080>";
    // find relies on Answer having written bob's Contact line exactly; on npos
    // std::string::replace would throw out_of_range.
    second.replace(second.find(bobContact), bobContact.size(), "Contact: <sip:carol@127.0.0.1:5090>");
    // Delivered from carol's address, which is where that Contact points.
    Deliver(second, "127.0.0.1:5090");
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK", "BYE"}));
    for (const char* method : {"ACK", "BYE"}) {
        SCOPED_TRACE(method);
        const TSent& sent = LastRequest(method);
        // Both requests belong to fork-b's dialog: they carry its tag, take its Contact as the
        // request URI and go to its address.
        EXPECT_STREQ(sent.parsed.To()->m_tag.GetString(), "fork-b");
        EXPECT_EQ(sent.parsed.m_requestURI.ToString(), CQzString("sip:carol@127.0.0.1:5090"));
        EXPECT_STREQ(sent.destination.ToString(true).GetString(), "127.0.0.1:5090");
    }
    // The ACK of a 2xx reuses the INVITE's CSeq number, while the BYE is a new request in that
    // dialog and takes a higher one.
    EXPECT_EQ(LastRequest("ACK").parsed.m_cseq, invite.parsed.m_cseq);
    EXPECT_GT(LastRequest("BYE").parsed.m_cseq, invite.parsed.m_cseq);
    // Its resent 2xx is acknowledged again, and ended once.
    Deliver(second, "127.0.0.1:5090");
    // The resent 200 gets another ACK but no second BYE.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"ACK"}));
    Deliver(Answer(LastRequest("BYE"), 200), "127.0.0.1:5090");
    EXPECT_EQ(StateOf(1), LineConnected);
    EXPECT_TRUE(Only(Take(), {"ui HungUp", "ui Message"}).empty());

    // The call itself stays with the first fork.
    m_sip->RequestLineHangup(1);
    Pump();
    // The user's hang-up sends one BYE, to fork-a's tag and bob's URI.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"BYE"}));
    EXPECT_STREQ(LastRequest("BYE").parsed.To()->m_tag.GetString(), "fork-a");
    EXPECT_EQ(LastRequest("BYE").parsed.m_requestURI.ToString(), CQzString("sip:bob@127.0.0.1:5080"));
}

TEST_F(CallFlow, AnAnswerToOurAckIsDroppedNotAcknowledged)
{
    Start();
    m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
    Pump();
    TakeSent();
    Deliver(Answer(LastRequest("INVITE"), 200, "", PeerSdp("0 101")));
    // The first ACK, for the real 200.
    ASSERT_EQ(TakeSent(), (std::vector<std::string>{"ACK"}));
    // A peer that "answers" the ACK would otherwise get an ACK back for each, without end.
    for (int i = 0; i < 3; ++i)
        Deliver(Answer(LastRequest("ACK"), 200));
    // None of the three answers to the ACK drew a message, and the call still stands.
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_EQ(StateOf(1), LineConnected);
}

TEST_F(CallFlow, OnlyAResentFinalAnswerIsAcknowledgedAgain)
{
    // The cases run in order against the one connected call, after its first 200 was acknowledged.
    struct Case {
        const char* name;
        uint32_t status;
        std::vector<std::string> sent;
    } const cases[] = {
        {"a 180 delivered after the 200", 180, {}},
        {"a 183 delivered after the 200", 183, {}},
        {"the 200 resent", 200, {"ACK"}},
    };
    Start();
    m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
    Pump();
    TakeSent();
    const auto invite = LastRequest("INVITE");
    Deliver(Answer(invite, 200, "", PeerSdp("0 101")));
    ASSERT_EQ(TakeSent(), (std::vector<std::string>{"ACK"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the resent 200 carries SDP, like the original answer; the provisionals have no
        // body.
        Deliver(Answer(invite, c.status, "", c.status == 200 ? PeerSdp("0 101") : ""));
        // A late provisional sends nothing, and the resent 200 sends exactly one ACK.
        EXPECT_EQ(TakeSent(), c.sent);
        EXPECT_EQ(StateOf(1), LineConnected);
    }
}

TEST_F(CallFlow, OffersAreAnsweredLineForLineOrRefusedWith488)
{
    // Session head with an IPv4 connection address. The audio line offers 0 and 101 on port 7000,
    // and the video line offers H264 on port 7002.
    const std::string head = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    const std::string audio =
        "m=audio 7000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    const std::string video = "m=video 7002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    struct Case {
        const char* name;
        std::string offer;
        std::vector<std::string> mLines; // of our answer in order; empty: refused with 488
    } const cases[] = {
        {"IPv6 only", "v=0\r\no=bob 1 1 IN IP6 ::1\r\ns=-\r\nc=IN IP6 ::1\r\nt=0 0\r\n" + audio, {}},
        {"video only", head + video, {}},
        {"audio then video", head + audio + video, {"m=audio PORT RTP/AVP 0 101", "m=video 0 RTP/AVP 96"}},
        {"video then two audio",
         head + video + audio + audio,
         {"m=video 0 RTP/AVP 96", "m=audio PORT RTP/AVP 0 101", "m=audio 0 RTP/AVP 0 101"}},
    };
    // Each case uses a Call-ID of its own, offer-0 to offer-3, and ends its call before the next
    // case starts.
    Start();
    int call = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string callId = "offer-" + std::to_string(call++);
        Deliver(PeerRequest("INVITE", callId, 1, "", c.offer));
        // A refused case expects a 488 with the reason "Not Acceptable Here" and no line for its
        // Call-ID.
        if (c.mLines.empty()) {
            EXPECT_EQ(TakeSent(), (std::vector<std::string>{"100 INVITE", "488 INVITE"}));
            EXPECT_STREQ(LastResponse(488, "INVITE").parsed.m_reasonPhrase.GetString(),
                         "Not Acceptable Here");
            EXPECT_EQ(m_sip->FindLineByCallId(CQzString(callId.c_str())), nullptr);
            continue;
        }
        // Tick lets the line ring; selecting it then sends the 200 whose body is read.
        const uint32_t line = m_sip->FindLineByCallId(CQzString(callId.c_str()))->id;
        Tick();
        m_sip->RequestLineSelect(line);
        Pump();
        const std::string answer = LastResponse(200, "INVITE").parsed.m_body.GetString();
        // Our m lines, the port of the one we take written "PORT".
        std::vector<std::string> mLines;
        // Walks every m line of the answer, from each "m=" to its CRLF.
        for (size_t at = answer.find("m="); at != std::string::npos; at = answer.find("m=", at + 1)) {
            std::string mLine = answer.substr(at, answer.find("\r\n", at) - at);
            // The port starts after the first space; a port of 0 is kept and any other is
            // replaced. In "m=audio 40002 RTP/AVP 0 101" the port starts at index 8 and the next
            // space is at 13, so five characters give way to "PORT".
            const size_t port = mLine.find(' ') + 1;
            if (mLine.compare(port, 2, "0 ") != 0)
                mLine.replace(port, mLine.find(' ', port) - port, "PORT");
            mLines.push_back(mLine);
        }
        // The answer keeps one m line per offered line, in order. It takes the first audio line
        // and refuses every other line with port 0.
        EXPECT_EQ(mLines, c.mLines) << answer;
        m_sip->RequestLineHangup(line);
        Pump();
        TakeSent();
    }
}

TEST_F(CallFlow, OurSdpKeepsOneSessionIdAndRaisesItsVersionOnlyWhenItChanges)
{
    Start();
    // Returns the o= line of a sent body, without its CRLF.
    auto origin = [](const TSent& sent) {
        const std::string body = sent.parsed.m_body.GetString();
        const size_t at = body.find("o=");
        return body.substr(at, body.find("\r\n", at) - at);
    };
    auto numbers = [&](const TSent& sent) {
        // "o=alice <session> <version> IN IP4 ..."
        std::istringstream words(origin(sent));
        std::string user;
        uint64_t session = 0, version = 0;
        // Reads the user name, then the session id and the version as numbers.
        words >> user >> session >> version;
        return std::make_pair(session, version);
    };
    m_sip->RequestLineSelect(1);
    m_sip->RequestCall(1, "bob@127.0.0.1:5080", 0, "");
    Pump();
    const TSent offer = LastRequest("INVITE");
    // 2000 ms without an answer gives at least one resend, which must carry the same body.
    Tick(2000); // resent unanswered: the same body
    ASSERT_GT(m_sent.size(), 1u);
    EXPECT_EQ(LastRequest("INVITE").parsed.m_body.Compare(offer.parsed.m_body), 0);
    Deliver(Answer(offer, 200, "", PeerSdp("0 101")));
    ASSERT_EQ(StateOf(1), LineConnected);
    // Session id and version of the first offer, the base for every check below.
    const auto first = numbers(offer);

    // Hold changes the description: the same session, the next version; resent as it is.
    m_sip->RequestLineSelect(2);
    Pump();
    const TSent hold = LastRequest("INVITE");
    EXPECT_EQ(numbers(hold), std::make_pair(first.first, first.second + 1));
    Tick(2000);
    EXPECT_EQ(LastRequest("INVITE").parsed.m_body.Compare(hold.parsed.m_body), 0);
    Deliver(Answer(hold, 200, "", PeerSdp("0 101")));
    m_sip->RequestLineSelect(1);
    Pump();
    EXPECT_EQ(numbers(LastRequest("INVITE")), std::make_pair(first.first, first.second + 2));

    // A peer's re-INVITE that changes nothing of ours gets our description unchanged,
    // and its resent 200 the same body.
    Deliver(Answer(LastRequest("INVITE"), 200, "", PeerSdp("0 101")));
    // The 200 for that re-INVITE has arrived; next the peer sends a re-INVITE of its own.
    TakeSent();
    // The dialog's local tag becomes PeerRequest's seventh argument, so the re-INVITE with CSeq
    // 900 from bobtag falls inside our dialog.
    CZelSIPCall* dialog = m_sip->Dialogs().Find(CQzString(CallIdOf(1).c_str()));
    ASSERT_NE(dialog, nullptr);
    const std::string tag = dialog->LocalParty().m_tag.GetString();
    std::string reinvite = PeerRequest("INVITE", CallIdOf(1), 900, "", "", "bobtag", tag);
    Deliver(reinvite);
    const TSent ours = LastResponse(200, "INVITE");
    // Our 200 keeps the session id, and the same re-INVITE delivered again must get a 200 with an
    // identical body.
    EXPECT_EQ(numbers(ours).first, first.first);
    Deliver(reinvite);
    EXPECT_EQ(LastResponse(200, "INVITE").parsed.m_body.Compare(ours.parsed.m_body), 0);
}

TEST_F(CallFlow, TheRouteSetIsFixedWhenTheDialogIsMade)
{
    const std::string proxy = "Record-Route: <sip:proxy.test:5070;lr>\r\n";
    const std::string elsewhere = "Record-Route: <sip:elsewhere.test:5099;lr>\r\n";
    // Joins the route URLs of the last BYE with no separator, so equality with one URL means
    // exactly one route.
    auto routesOfBye = [&] {
        std::string routes;
        for (const CZelContact* route : LastRequest("BYE").parsed.m_routes)
            routes += route->m_url.ToString().GetString();
        return routes;
    };
    Start();
    // Incoming through a proxy: a later re-INVITE's Record-Route changes nothing.
    Deliver(PeerRequest("INVITE", "routed-in", 1, proxy, PeerSdp("0 101")));
    // The INVITE carried the proxy's Record-Route as extra header text; it is answered after one
    // Tick.
    Tick();
    m_sip->RequestLineSelect(1);
    Pump();
    ASSERT_EQ(StateOf(1), LineConnected);
    const std::string tag = m_sip->Dialogs().Find(CQzString("routed-in"))->LocalParty().m_tag.GetString();
    Deliver(PeerRequest("ACK", "routed-in", 1, "", "", "bobtag", tag));
    // A re-INVITE in the dialog brings a different Record-Route, yet the BYE below still routes
    // through the proxy only.
    Deliver(PeerRequest("INVITE", "routed-in", 2, elsewhere, PeerSdp("0 101"), "bobtag", tag));
    Deliver(PeerRequest("ACK", "routed-in", 2, "", "", "bobtag", tag));
    m_sip->RequestLineHangup(1);
    Pump();
    EXPECT_EQ(routesOfBye(), "sip:proxy.test:5070;lr");
    Deliver(Answer(LastRequest("BYE"), 200));

    // Outgoing: the answer to our re-INVITE does not change it either.
    m_sip->RequestLineSelect(2);
    m_sip->RequestCall(2, "bob@127.0.0.1:5080", 0, "");
    Pump();
    Deliver(Answer(LastRequest("INVITE"), 200, proxy, PeerSdp("0 101")));
    ASSERT_EQ(StateOf(2), LineConnected);
    m_sip->RequestLineSelect(3);
    Pump();
    ASSERT_EQ(StateOf(2), LinePlacingOnHold);
    Deliver(Answer(LastRequest("INVITE"), 200, elsewhere, PeerSdp("0 101")));
    ASSERT_EQ(StateOf(2), LineOnHold);
    m_sip->RequestLineHangup(2);
    Pump();
    EXPECT_EQ(routesOfBye(), "sip:proxy.test:5070;lr");
}

TEST_F(CallFlow, ACancelTooLateGets200AndOneThatCancelsNothing481)
{
    Start();
    const uint32_t line = ConnectIncoming("late-cancel");
    TakeSent();
    // The INVITE was answered already: 200 for the CANCEL, and the call stays.
    Deliver(PeerRequest("CANCEL", "late-cancel", 1));
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"200 CANCEL"}));
    EXPECT_EQ(StateOf(line), LineConnected);
    // No transaction of that CSeq: 481.
    Deliver(PeerRequest("CANCEL", "late-cancel", 77));
    // CSeq 77 matches no transaction, and the 481 echoes that CSeq.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"481 CANCEL"}));
    EXPECT_EQ(StateOf(line), LineConnected);
    EXPECT_EQ(LastResponse(481, "CANCEL").parsed.m_cseq, 77);
}

// RFC 3261 18.2.1 and RFC 3581: the top Via gains the source's address whenever its
// sent-by names another host (or a name), and the port when it asked for rport.
TEST_F(CallFlow, AnswersTellTheSourceInTheTopVia)
{
    Start();
    struct Case {
        const char* sentBy;
        const char* rportParameter; // "" when it does not ask
        bool received;
    } cases[] = {
        {"127.0.0.1:5080", ";rport", true},   {"127.0.0.1:5080", "", false},
        {"127.0.0.2:5080", "", true},         {"bob.example:5080", "", true},
        {"bob.example:5080", ";rport", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sentBy) + c.rportParameter);
        const std::string callId = "opt-via-" + std::to_string(index++);
        std::string options = PeerRequest("OPTIONS", callId, 1);
        const std::string via = "127.0.0.1:5080;branch";
        options.replace(options.find(via), via.size(), std::string(c.sentBy) + c.rportParameter + ";branch");
        Deliver(options, "127.0.0.1:5999");
        const TSent& answer = LastResponse(200, "OPTIONS");
        const size_t at = answer.text.find("Via: ");
        ASSERT_NE(at, std::string::npos);
        // The value of the answer's first Via header, from after "Via: " up to the CRLF.
        const std::string top = answer.text.substr(at + 5, answer.text.find("\r\n", at) - at - 5);
        EXPECT_EQ(Contains(top, "rport=5999"), *c.rportParameter != 0) << top;
        EXPECT_EQ(Contains(top, "received=127.0.0.1"), c.received) << top;
        EXPECT_TRUE(Contains(top, std::string("SIP/2.0/UDP ") + c.sentBy)) << top;
        // The branch must come back unchanged. With rport the answer goes to source port 5999;
        // without it, it goes to the source address at the Via's port 5080, even when sent-by is a
        // name.
        EXPECT_TRUE(Contains(top, "branch=z9hG4bK-" + callId + "-1")) << top;
        // The answer goes where the source and the Via say.
        EXPECT_STREQ(answer.destination.ToString(true).GetString(),
                     *c.rportParameter != 0 ? "127.0.0.1:5999" : "127.0.0.1:5080");
    }
}

TEST_F(CallFlow, ARequiredExtensionWeLackIsRefusedWith420NamingIt)
{
    Start();
    // Two Require headers name 100rel, timer and replaces between them.
    Deliver(PeerRequest("INVITE", "needs-100rel", 1, "Require: 100rel\r\nRequire: timer, replaces\r\n",
                        PeerSdp("0 101")));
    // Only the 420 goes out, with no 100 before it.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"420 INVITE"}));
    // Unsupported names 100rel and timer but not replaces.
    EXPECT_TRUE(Contains(LastResponse(420, "INVITE").text, "\r\nUnsupported: 100rel, timer\r\n"))
        << LastResponse(420, "INVITE").text;
    EXPECT_TRUE(m_sip->Lines().empty());

    // In a call: the re-INVITE is refused and the call goes on as it was.
    const uint32_t line = ConnectIncoming("re-100rel");
    TakeSent();
    // Our tag is needed so the re-INVITE matches the connected dialog.
    const std::string tag = m_sip->Dialogs().Find(CQzString("re-100rel"))->LocalParty().m_tag.GetString();
    Deliver(
        PeerRequest("INVITE", "re-100rel", 2, "Require: 100rel\r\n", PeerSdp("0 101", 7100), "bobtag", tag));
    // The re-INVITE requiring 100rel gets a 420. The call stays connected, and its media stays on
    // port 7000 rather than the 7100 just offered.
    EXPECT_EQ(TakeSent(), (std::vector<std::string>{"420 INVITE"}));
    EXPECT_EQ(StateOf(line), LineConnected);
    EXPECT_EQ(m_sip->FindLine(line)->remoteMedia.ToString(true), CQzString("127.0.0.1:7000"));
}
