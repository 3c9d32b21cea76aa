// SDP: our offers written whole, our answers to a table of peer offers, and what we read
// from the peer's SDP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/ZelSIPSdp.h"

namespace
{

// The codec table of the settings resource: payload, internal number, rtpmap, order.
std::vector<TZelSDPCodec> Table(std::vector<int32_t> allowed)
{
    struct Row {
        int32_t payload;
        const char* rtpmap;
        uint32_t order;
    } rows[] = {{0, "pcmu/8000", 1},  {8, "pcma/8000", 2},   {3, "gsm/8000", 3},  {4, "G723/8000", 4},
                {98, "iLBC/8000", 5}, {97, "speex/8000", 6}, {18, "G729/8000", 7}};
    std::vector<TZelSDPCodec> codecs;
    for (const Row& row : rows) {
        TZelSDPCodec codec;
        codec.payload = row.payload;
        codec.internal = row.payload;
        codec.rtpmap = row.rtpmap;
        codec.order = row.order;
        for (int32_t a : allowed)
            codec.allowed = codec.allowed || a == row.payload;
        codecs.push_back(codec);
    }
    return codecs;
}

TZelSDPLocal Local()
{
    TZelSDPLocal local;
    local.user = "alice";
    local.session = 123456;
    local.address = "192.0.2.10";
    local.port = 8000;
    return local;
}

std::string Offer(const std::string& mLine, const std::string& attributes)
{
    return "v=0\r\no=bob 1 1 IN IP4 198.51.100.7\r\ns=call\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n" + mLine +
           "\r\n" + attributes;
}

} // namespace

TEST(Sdp, OffersListAllowedCodecsByOrderThenTelephoneEvent)
{
    TZelSDPLocal local = Local();
    EXPECT_EQ(std::string(ZelWriteSDPOffer(local, Table({0, 3}))),
              "v=0\r\n"
              "o=alice 123456 123456 IN IP4 192.0.2.10\r\n"
              "s=Tolvane Kestrun\r\n"
              "c=IN IP4 192.0.2.10\r\n"
              "t=0 0\r\n"
              "m=audio 8000 RTP/AVP 0 3 101\r\n"
              "a=rtpmap:0 pcmu/8000\r\n"
              "a=rtpmap:3 gsm/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\n");

    // The line's codec first, rtpmap lines still in table order; hold; an empty user.
    local.chosen = 3;
    local.hold = true;
    local.user = "";
    EXPECT_EQ(std::string(ZelWriteSDPOffer(local, Table({0, 3}))), "v=0\r\n"
                                                                   "o=- 123456 123456 IN IP4 192.0.2.10\r\n"
                                                                   "s=Tolvane Kestrun\r\n"
                                                                   "c=IN IP4 0.0.0.0\r\n"
                                                                   "t=0 0\r\n"
                                                                   "m=audio 8000 RTP/AVP 3 0 101\r\n"
                                                                   "a=rtpmap:0 pcmu/8000\r\n"
                                                                   "a=rtpmap:3 gsm/8000\r\n"
                                                                   "a=rtpmap:101 telephone-event/8000\r\n"
                                                                   "a=fmtp:101 0-15\r\n");

    // Basic: one codec, no events. Nothing allowed: mu-law stands in.
    local = Local();
    local.basic = true;
    EXPECT_EQ(std::string(ZelWriteSDPOffer(local, Table({8, 3}))),
              "v=0\r\no=alice 123456 123456 IN IP4 192.0.2.10\r\ns=Tolvane Kestrun\r\nc=IN IP4 192.0.2.10\r\n"
              "t=0 0\r\nm=audio 8000 RTP/AVP 8\r\na=rtpmap:8 pcma/8000\r\n");
    local.basic = false;
    EXPECT_NE(std::string(ZelWriteSDPOffer(local, Table({}))).find("m=audio 8000 RTP/AVP 0 101\r\n"),
              std::string::npos);
}

TEST(Sdp, AnswersHoldOnlyCommonCodecsUnderTheOfferersNumbers)
{
    struct Case {
        const char* name;
        std::vector<int32_t> allowed;
        std::string offer;
        int32_t chosen;     // expected choice
        std::string answer; // expected text after the "m=audio 8000 RTP/AVP" head; "" for none
    } cases[] = {
        {"common codec in the offerer's order",
         {0, 8, 3},
         Offer("m=audio 4000 RTP/AVP 3 0 101", "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"),
         3,
         " 3 0 101\r\na=rtpmap:3 gsm/8000\r\na=rtpmap:0 pcmu/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"},
        {"dynamic numbers of the offerer, and no events when none were offered",
         {98, 0},
         Offer("m=audio 4000 RTP/AVP 111 0", "a=rtpmap:111 iLBC/8000\r\na=fmtp:111 mode=30\r\n"),
         98,
         " 111 0\r\na=rtpmap:111 iLBC/8000\r\na=rtpmap:0 pcmu/8000\r\n"},
        {"the offerer's telephone-event number",
         {0},
         Offer("m=audio 4000 RTP/AVP 0 96", "a=rtpmap:96 telephone-event/8000\r\n"),
         0,
         " 0 96\r\na=rtpmap:0 pcmu/8000\r\na=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n"},
        {"sendonly is answered recvonly",
         {0},
         Offer("m=audio 4000 RTP/AVP 0", "a=sendonly\r\n"),
         0,
         " 0\r\na=rtpmap:0 pcmu/8000\r\na=recvonly\r\n"},
        {"inactive is answered inactive",
         {0},
         Offer("m=audio 4000 RTP/AVP 0", "a=inactive\r\n"),
         0,
         " 0\r\na=rtpmap:0 pcmu/8000\r\na=inactive\r\n"},
        {"no common codec", {0, 8}, Offer("m=audio 4000 RTP/AVP 3 18", ""), -1, ""},
        {"G.729 is never taken",
         {0, 8},
         Offer("m=audio 4000 RTP/AVP 18", "a=rtpmap:18 G729/8000\r\n"),
         -1,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TZelSDPCodec> codecs = Table(c.allowed);
        const TZelSDPRemote remote = ZelReadSDP(c.offer.c_str(), codecs);
        const int32_t chosen = ZelChooseSDPCodec(remote, codecs);
        EXPECT_EQ(chosen, c.chosen);
        TZelSDPLocal local = Local();
        local.chosen = chosen;
        local.hold = true; // an answer never carries the hold address
        CQzString text;
        const bool answered = ZelWriteSDPAnswer(local, codecs, remote, text);
        EXPECT_EQ(answered, !c.answer.empty());
        if (answered)
            EXPECT_EQ(std::string(text),
                      "v=0\r\no=alice 123456 123456 IN IP4 192.0.2.10\r\ns=Tolvane Kestrun\r\n"
                      "c=IN IP4 192.0.2.10\r\nt=0 0\r\nm=audio 8000 RTP/AVP" +
                          c.answer);
        else
            EXPECT_TRUE(text.IsEmpty());
    }
}

TEST(Sdp, ReadsThePeersAddressPortNumbersAndFrames)
{
    const std::vector<TZelSDPCodec> codecs = Table({0, 3, 98});
    const std::string sdp =
        Offer("m=audio 4000 RTP/AVP 97 3 0 101", "a=rtpmap:97 iLBC/8000\r\na=fmtp:97 mode=30;frame=30\r\n"
                                                 "a=rtpmap:101 telephone-event/8000\r\n");
    const TZelSDPRemote remote = ZelReadSDP(sdp.c_str(), codecs);
    EXPECT_TRUE(remote.hasAddress);
    EXPECT_EQ(std::string(remote.address), "198.51.100.7");
    EXPECT_EQ(remote.port, 4000);
    EXPECT_EQ(remote.telephoneEvent, 101);
    // iLBC by its rtpmap at 97 (not our 98), GSM and mu-law by their static numbers.
    EXPECT_EQ(remote.matches[4].payload, 97);
    EXPECT_EQ(remote.matches[4].frame, 30u);
    EXPECT_TRUE(remote.matches[2].offered);
    EXPECT_TRUE(remote.matches[0].offered);
    EXPECT_FALSE(remote.matches[5].offered) << "speex is not in the m line";
    EXPECT_EQ(ZelChooseSDPCodec(remote, codecs), 98);

    EXPECT_FALSE(ZelReadSDP("v=0\r\nm=audio 4000 RTP/AVP 0\r\n", codecs).hasAddress);
    EXPECT_EQ(ZelFindRtpmapPayload("v=0\r\na=rtpmap: 96 telephone-event/8000\r\n", "telephone-event/8000"),
              96);
    EXPECT_EQ(ZelFindRtpmapPayload("a=rtpmap:96 telephone-event/8000\r\n", "telephone-event/8000"), -1)
        << "a name on the first line has no line start before it";
    EXPECT_EQ(ZelFindFmtpFrame("v=0\r\na=fmtp:97 frame=20\r\n", 9, 7), 7u) << "fmtp:97 is not fmtp:9";
    EXPECT_EQ(ZelFindFmtpFrame("v=0\r\na=fmtp:9 Frame=20;x=1\r\n", 9, 7), 20u);
}

TEST(Sdp, ThePortWrittenIsAlwaysAKnownOne)
{
    struct Case {
        bool sendInternal;
        uint16_t local, external, expected;
    } cases[] = {
        {true, 8000, 40000, 8000},
        {false, 8000, 40000, 40000},
        {false, 8000, 0, 8000}, // no mapping known yet: never port 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZelSDPPort(c.sendInternal, c.local, c.external), c.expected)
            << c.sendInternal << " " << c.local << " " << c.external;
}
