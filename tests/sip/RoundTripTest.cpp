// What the phone reads it writes back so that it reads the same again: each case is a
// datagram, what its record must hold, and the text our writer must give for it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sip/CZelSIPMessage.h"
#include "tests/sip/SIPRecordDiff.h"

namespace
{

using sip_record_diff::S;

const std::string kDialog = "From: <sip:b@h>;tag=f\r\nTo: <sip:a@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n";

struct Case {
    const char* name;
    std::string text;
    std::function<void(const CZelSIPMessage&)> check;
    std::string written; // a piece our text must hold
};

template <class T> const T& Head(const CQzList<T>& list)
{
    return *list.begin();
}

template <class T> const T& Tail(const CQzList<T>& list)
{
    const T* last = nullptr;
    for (const T& entry : list)
        last = &entry;
    return *last;
}

std::string Written(const CZelSIPMessage& m)
{
    std::string text;
    m.FormatTo(text);
    return text;
}

} // namespace

TEST(SIPRoundTrip, ReadWriteReadKeepsTheRecord)
{
    const Case cases[] = {
        {"escaped URI parameters are read unescaped",
         "INVITE sip:a@h;x=%41%2525 SIP/2.0\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) { EXPECT_EQ(S(m.m_requestURI.Parameters().Get("x")), "A%25"); },
         "INVITE sip:a@h;x=A%2525 SIP/2.0\r\n"},
        {"a Via branch goes back exactly as it came",
         "INVITE sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK+a$b|c;rport\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) {
             ASSERT_EQ(m.m_via.GetCount(), 1u);
             EXPECT_EQ(S(Head(m.m_via).Parameters().Get("branch")), "z9hG4bK+a$b|c");
         },
         "Via: SIP/2.0/UDP h;branch=z9hG4bK+a$b|c;rport\r\n"},
        {"a GRUU request URI is read",
         "INVITE sip:a@h;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6 SIP/2.0\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) {
             EXPECT_EQ(S(m.m_requestURI.Parameters().Get("gr")),
                       "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
         },
         "INVITE sip:a@h;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6 SIP/2.0\r\n"},
        {"':' in a Record-Route parameter keeps the parameters after it",
         "SIP/2.0 200 OK\r\nRecord-Route: <sip:p1;ftag=a:b;lr>,<sip:p2;v=/[1]/;lr>\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) {
             ASSERT_EQ(m.m_recordRoutes.GetCount(), 2u);
             EXPECT_EQ(S(Head(m.m_recordRoutes)->m_url.Parameters().Get("ftag")), "a:b");
             EXPECT_TRUE(Head(m.m_recordRoutes)->m_url.Parameters().Has("lr", true));
         },
         "Record-Route: <sip:p1;ftag=a:b;lr>,"},
        {"':' in a Contact URI parameter keeps its expires",
         "SIP/2.0 200 OK\r\nContact: <sip:a@h;ob;pub-gruu=urn:x>;expires=60\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) {
             uint32_t expires = 0;
             EXPECT_TRUE(m.GetContactExpires(expires));
             EXPECT_EQ(expires, 60u);
         },
         "Contact: <sip:a@h;ob;pub-gruu=urn:x>;expires=60\r\n"},
        {"a quoted tag is written in quotes",
         "INVITE sip:a@h SIP/2.0\r\nFrom: <sip:b@h>;tag=\"a b,c\"\r\nTo: <sip:a@h>\r\nCall-ID: c\r\n\r\n",
         [](const CZelSIPMessage& m) { EXPECT_EQ(S(m.From()->m_tag), "a b,c"); },
         "From: <sip:b@h>;tag=\"a b,c\"\r\n"},
        {"quoted Subscription-State values are written in quotes",
         "NOTIFY sip:a@h SIP/2.0\r\nSubscription-State: terminated;reason=\"no resource\";retry-after=\"x "
         "y\"\r\n" +
             kDialog + "\r\n",
         [](const CZelSIPMessage& m) {
             EXPECT_EQ(S(m.m_subscriptionState.reason), "no resource");
             EXPECT_EQ(S(m.m_subscriptionState.retryAfterText), "x y");
         },
         "Subscription-State: terminated; reason=\"no resource\"; retry-after=\"x y\"\r\n"},
        {"a display name with quotes is written quoted",
         "INVITE sip:a@h SIP/2.0\r\nFrom: \"Say \\\"hi\\\" \\\\o/\" <sip:b@h>;tag=f\r\nTo: <sip:a@h>\r\n\r\n",
         [](const CZelSIPMessage& m) { EXPECT_EQ(S(m.From()->m_displayName), "Say \"hi\" \\o/"); },
         "From: \"Say \\\"hi\\\" \\\\o/\" <sip:b@h>;tag=f\r\n"},
        {"a header parameter without a value does not hide the tag",
         "SIP/2.0 180 Ringing\r\nTo: <sip:a@h>;foo;tag=x9\r\nFrom: <sip:b@h>;tag=f;lr\r\n\r\n",
         [](const CZelSIPMessage& m) {
             EXPECT_EQ(S(m.To()->m_tag), "x9");
             EXPECT_EQ(S(m.From()->m_tag), "f");
         },
         "To: <sip:a@h>;tag=x9\r\n"},
        {"bare URLs in a Contact list are separate entries",
         "SIP/2.0 302 Moved\r\nContact: sip:a@x,sip:b@y, sip:c,sip:d?h=1\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) {
             ASSERT_EQ(m.m_contacts.GetCount(), 4u);
             EXPECT_EQ(S(Head(m.m_contacts)->m_url.GetHost()), "x");
             EXPECT_EQ(S(Tail(m.m_contacts)->m_url.GetHost()), "d");
         },
         "Contact: sip:a@x,\r\n    sip:b@y,\r\n    sip:c,\r\n    sip:d?h=1\r\n"},
        {"a bare URL that holds a ',' is written in brackets",
         "SIP/2.0 302 Moved\r\nContact: <sip:a,b@x?h=1,2>\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) { EXPECT_EQ(S(Head(m.m_contacts)->m_url.GetUser()), "a,b"); },
         "Contact: <sip:a,b@x?h=1%2c2>\r\n"},
        {"a Replaces URL that would read as another once stripped keeps its \"sip:\"",
         "INVITE sip:a@h SIP/2.0\r\nReplaces: sip:sip:5060;tip\r\n" + kDialog + "\r\n",
         [](const CZelSIPMessage& m) { EXPECT_EQ(S(m.m_replaces.GetHost()), "sip"); },
         "Replaces: sip:sip:5060;tip\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZelSIPMessage first;
        first.Parse(c.text.data(), c.text.size());
        ASSERT_FALSE(first.m_invalid) << first.GetParseError();
        c.check(first);
        const std::string text = Written(first);
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        CZelSIPMessage second;
        second.Parse(text.data(), text.size());
        ASSERT_FALSE(second.m_invalid) << second.GetParseError() << "\n" << text;
        EXPECT_EQ(sip_record_diff::Diff(first, second), "") << text;
        c.check(second);
        EXPECT_EQ(Written(second), text) << "a second pass changes nothing";
    }
}

// Quoted pairs lose their backslash exactly once, whichever reader takes the value, and
// the writer puts it back.
TEST(SIPRoundTrip, QuotedPairsAreUnescapedOnce)
{
    struct Text {
        const char* header;
        CQzString CZelSIPMessage::*field;
    };
    const Text plain[] = {
        {"Subject", &CZelSIPMessage::m_subject}, {"Organization", &CZelSIPMessage::m_organization},
        {"Call-ID", &CZelSIPMessage::m_callID},  {"Allow", &CZelSIPMessage::m_allow},
        {"Event", &CZelSIPMessage::m_event},
    };
    const std::string value = "\"a \\\"b\\\" \\\\ c\" d \\ \"e\"";
    for (const Text& t : plain) {
        SCOPED_TRACE(t.header);
        const std::string text =
            std::string("OPTIONS sip:a@h SIP/2.0\r\n") + t.header + ": " + value + "\r\n\r\n";
        CZelSIPMessage m;
        m.Parse(text.data(), text.size());
        ASSERT_FALSE(m.m_invalid);
        EXPECT_EQ(S(m.*t.field), "\"a \"b\" \\ c\" d \\ \"e\"");
        const std::string written = Written(m);
        CZelSIPMessage again;
        again.Parse(written.data(), written.size());
        EXPECT_EQ(S(again.*t.field), S(m.*t.field)) << written;
    }
    // The common shapes go out as they came.
    CZelSIPMessage simple;
    const std::string subject = "OPTIONS sip:a@h SIP/2.0\r\nSubject: \"x \\\"y\\\"\" z\r\n\r\n";
    simple.Parse(subject.data(), subject.size());
    EXPECT_EQ(S(simple.m_subject), "\"x \"y\"\" z");
    EXPECT_NE(Written(simple).find("Subject: \"x \\\"y\\\"\" z\r\n"), std::string::npos) << Written(simple);

    // A display name: the contact reader unescapes it, the header reader leaves it alone.
    const std::string from = "INVITE sip:a@h SIP/2.0\r\nFrom: \"x \\\"y\\\" \\\\\" <sip:b@h>;tag=1\r\n\r\n";
    CZelSIPMessage m;
    m.Parse(from.data(), from.size());
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(S(m.From()->m_displayName), "x \"y\" \\");
    EXPECT_NE(Written(m).find("From: \"x \\\"y\\\" \\\\\" <sip:b@h>;tag=1\r\n"), std::string::npos);
}

// Shapes the fuzzer found whose second reading differed from the first: a zero byte after a
// blank, a quote left open (with a pair after it, or blanks), an IPv6 reference that is no
// address. Each reads the same once written back; the 3-colon address of an old ABNF is
// still taken as a host.
TEST(SIPRoundTrip, ZerosOpenQuotesAndLooseAddressesReadTheSameWrittenBack)
{
    const struct {
        const char* name;
        std::string header;
    } cases[] = {
        {"blank before a zero", std::string("Subject: DP \0\0x", 15)},
        {"open quote, pair after", "Subject: \"z\"\"\\yx"},
        {"open quote, escaped quote", "Subject: \"x\\\"y  z"},
        {"open quote, blanks", "Subject: \"x]\"y\"pl  Example  "},
        {"Call-ID with an open quote and a pair", "Call-ID: a=\"b\\\\c"},
        {"IPv6 reference with a port inside", "Contact: <sip:bob@[93.0.0.2:]5>"},
        {"IPv6 reference of digits and dots", "Via: SIP/2.0/UDP [0.0.0.2:506]0;branch=z9hG4bK1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "OPTIONS sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK0\r\n" +
                                 c.header + (c.header.rfind("Call-ID", 0) == 0 ? "" : "\r\nCall-ID: c") +
                                 "\r\nCSeq: 1 OPTIONS\r\n\r\n";
        CZelSIPMessage first;
        first.Parse(text.data(), text.size());
        if (first.m_invalid)
            continue; // refused at once is as good
        const std::string written = Written(first);
        CZelSIPMessage second;
        second.Parse(written.data(), written.size());
        EXPECT_EQ(sip_record_diff::Diff(first, second), "") << written;
    }
    CZelSIPMessage threeColons;
    const std::string text =
        "OPTIONS sip:user@[2001:db8:::192.0.2.1] SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK0\r\n"
        "Call-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n";
    threeColons.Parse(text.data(), text.size());
    EXPECT_FALSE(threeColons.m_invalid);
}
