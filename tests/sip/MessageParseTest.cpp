/*
 * Tests for CZelSIPMessage's parser. Each test builds SIP text, parses it through the Parsed
 * helper, and checks the fields, flags and fault codes the message exposes, along with what
 * FormatTo writes back. The cases cover request and status lines, header names, folding and
 * blanks, compact forms, Content-Length and bodies, Digest challenges, Subscription-State, and
 * contact ordering by q. Several tests check lifetimes: parsed entries and entries set later mix
 * in one message, and fields copied out must stay readable after the message is reparsed, reset or
 * destroyed. The last test installs a local-address source through CZelURLSourceGuard and checks
 * that parsing, copying and formatting never call it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzString.h"
#include "sip/CZelSIPMessage.h"
#include "tests/support/QzTestText.h"

namespace
{

// Parses into a fresh message and returns it even when parsing failed, so callers check m_invalid
// and m_fault themselves. The length is passed explicitly, so zero bytes inside the text stay part
// of the input.
CZelSIPMessage Parsed(const std::string& text)
{
    CZelSIPMessage message;
    message.Parse(text.data(), text.size());
    return message;
}

// Installs a local-address source for one test.
struct CZelURLSourceGuard {
    // SetLocalAddressSource is static, so the source is shared by every URL. The destructor puts
    // nullptr back, so a test that stops early still leaves no source behind for later tests.
    explicit CZelURLSourceGuard(ZelLocalAddressSource source) { CZelSIPURL::SetLocalAddressSource(source); }
    ~CZelURLSourceGuard() { CZelSIPURL::SetLocalAddressSource(nullptr); }
};

// Gives each contact's URL as text, in list order, so a test can compare a whole ordering with one
// EXPECT_EQ.
std::vector<std::string> ContactURLs(const CZelSIPMessage& message)
{
    std::vector<std::string> urls;
    for (const CZelContact* contact : message.m_contacts)
        urls.push_back(Str(contact->m_url.ToString()));
    return urls;
}

// Body used by Invite(). TypicalInvite compares m_body with this text and m_contentLength with
// sizeof kSdp - 1, because sizeof also counts the array's closing zero.
const char kSdp[] = "v=0\r\n"
                    "o=bob 2890844527 2890844527 IN IP4 10.0.0.2\r\n"
                    "s=-\r\n"
                    "c=IN IP4 10.0.0.2\r\n"
                    "t=0 0\r\n"
                    "m=audio 49172 RTP/AVP 0 3 101\r\n"
                    "a=rtpmap:0 PCMU/8000\r\n"
                    "a=rtpmap:101 telephone-event/8000\r\n";

// Content-Length is computed from the body, so the header and the body stay in step if kSdp
// changes. The message has two Via lines, a two-entry Record-Route on one line, and an unlisted
// X-Unknown header.
std::string Invite()
{
    const std::string sdp = kSdp;
    return "INVITE sip:alice@pbx1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bK1;rport\r\n"
           "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp;received=192.0.2.1\r\n"
           "Max-Forwards: 70\r\n"
           "From: \"Bob\" <sip:bob@pbx1>;tag=1928301774\r\n"
           "To: <sip:alice@pbx1>\r\n"
           "Call-ID: a84b4c76e66710@10.0.0.2\r\n"
           "CSeq: 314159 INVITE\r\n"
           "Contact: <sip:bob@10.0.0.2:5062>\r\n"
           "Record-Route: <sip:p2.example.com;lr>,<sip:p1.example.com;lr>\r\n"
           "Subject: lunch\r\n"
           "Allow: INVITE, ACK, BYE\r\n"
           "X-Unknown: dropped\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

} // namespace

TEST(SIPParse, TypicalInvite)
{
    CZelSIPMessage m = Parsed(Invite());
    ASSERT_FALSE(m.m_invalid) << m.GetParseError();
    EXPECT_TRUE(m.m_request);
    EXPECT_EQ(m.m_method, SIPMethodInvite);
    EXPECT_EQ(Str(m.m_requestURI.ToString()), "sip:alice@pbx1");
    ASSERT_EQ(m.m_via.GetCount(), 2u);
    const CZelSIPURL& top = *m.m_via.begin();
    EXPECT_EQ(Str(top.GetHost()), "10.0.0.2");
    EXPECT_EQ(Str(top.GetPort()), "5062");
    // The port 5062 is written in the header, so HasExplicitPort is true.
    EXPECT_TRUE(top.HasExplicitPort());
    EXPECT_EQ(Str(*top.Parameters().Find("branch")), "z9hG4bK1");
    // rport carries no '=' value: it is found as a parameter, but its text is empty.
    EXPECT_TRUE(top.Parameters().Find("rport")->IsEmpty());
    // The transport comes from the SIP/2.0/UDP prefix of the Via, not from a parameter.
    EXPECT_EQ(Str(top.GetField(CZelSIPURL::FieldTransport)), "UDP");
    EXPECT_TRUE(m.m_maxForwardsPresent);
    EXPECT_EQ(m.m_maxForwards, 70u);
    ASSERT_NE(m.From(), nullptr);
    EXPECT_EQ(Str(m.From()->m_displayName), "Bob");
    EXPECT_EQ(Str(m.From()->m_tag), "1928301774");
    ASSERT_NE(m.To(), nullptr);
    // The To header has no tag, so m_tag stays empty rather than failing the parse.
    EXPECT_TRUE(m.To()->m_tag.IsEmpty());
    EXPECT_EQ(Str(m.m_callID), "a84b4c76e66710@10.0.0.2");
    // m_cseq is signed; a later test shows -1 stands for no CSeq.
    EXPECT_EQ(m.m_cseq, 314159);
    EXPECT_EQ(m.m_cseqMethod, SIPMethodInvite);
    EXPECT_EQ(Str(m.GetFirstContactURL().ToString()), "sip:bob@10.0.0.2:5062");
    // The single comma-separated Record-Route line yields two entries.
    EXPECT_EQ(m.m_recordRoutes.GetCount(), 2u);
    EXPECT_EQ(Str(m.m_subject), "lunch");
    // Allow is kept as its raw text, commas and blanks included.
    EXPECT_EQ(Str(m.m_allow), "INVITE, ACK, BYE");
    EXPECT_TRUE(m.m_sdpBody);
    EXPECT_FALSE(m.m_sipfragBody);
    // The test expects the body to be stored byte for byte.
    EXPECT_EQ(Str(m.m_body), kSdp);
    EXPECT_EQ(m.m_contentLength, sizeof kSdp - 1);
}

TEST(SIPParse, RegisterAndItsAnswer)
{
    CZelSIPMessage m = Parsed("REGISTER sip:pbx1 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnashds7\r\n"
                              "From: <sip:bob@pbx1>;tag=456248\r\n"
                              "To: <sip:bob@pbx1>\r\n"
                              "Call-ID: 843817637684230@998sdasdh09\r\n"
                              "CSeq: 1826 REGISTER\r\n"
                              "Contact: <sip:bob@10.0.0.2>;expires=7200\r\n"
                              "Expires: 3600\r\n"
                              "Content-Length: 0\r\n\r\n");
    ASSERT_FALSE(m.m_invalid) << m.GetParseError();
    EXPECT_EQ(m.m_method, SIPMethodRegister);
    // The Expires header sets three things: the present flag, the number, and the number's
    // original text.
    EXPECT_TRUE(m.m_expiresPresent);
    EXPECT_EQ(m.m_expires, 3600u);
    EXPECT_EQ(Str(m.m_expiresText), "3600");
    EXPECT_TRUE(m.m_body.IsEmpty());

    CZelSIPMessage ok = Parsed("SIP/2.0 200 OK\r\n"
                               "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnashds7;received=192.0.2.4\r\n"
                               "From: <sip:bob@pbx1>;tag=456248\r\n"
                               "To: <sip:bob@pbx1>;tag=2493k59kd\r\n"
                               "Call-ID: 843817637684230@998sdasdh09\r\n"
                               "CSeq: 1826 REGISTER\r\n"
                               "Contact: <sip:bob@10.0.0.2>;expires=7200, <sip:bob@192.0.2.4>;expires=600, "
                               "<sip:bob@other>\r\n"
                               "Content-Length: 0\r\n\r\n");
    ASSERT_FALSE(ok.m_invalid) << ok.GetParseError();
    EXPECT_FALSE(ok.m_request);
    EXPECT_EQ(ok.m_statusCode, 200u);
    EXPECT_EQ(Str(ok.m_reasonPhrase), "OK");
    EXPECT_EQ(Str(ok.To()->m_tag), "2493k59kd");
    uint32_t expires = 0;
    EXPECT_TRUE(ok.GetContactExpires(expires));
    EXPECT_EQ(expires, 600u);
    // expires parameters on contacts do not set the message-level Expires fields.
    EXPECT_FALSE(ok.m_expiresPresent);
}

TEST(SIPParse, ByeWithoutBodyAndUnknownMethods)
{
    CZelSIPMessage m = Parsed("BYE sip:alice@pbx1 SIP/2.0\r\nCSeq: 2 BYE\r\nAlso: <sip:carol@pbx1>\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(m.m_method, SIPMethodBye);
    EXPECT_EQ(m.m_cseqMethod, SIPMethodBye);
    // Also is kept as raw text, angle brackets included.
    EXPECT_EQ(Str(m.m_also), "<sip:carol@pbx1>");

    // Methods are case-sensitive: "bye" is an extension method, and goes back out as it came.
    m = Parsed("bye sip:alice@pbx1 SIP/2.0\r\nCSeq: 2 bye\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(m.m_method, SIPMethodUnknown);
    EXPECT_EQ(Str(m.m_methodText), "bye");
    EXPECT_EQ(m.m_cseqMethod, SIPMethodUnknown);
    EXPECT_EQ(Str(m.m_cseqMethodText), "bye");
    std::string written;
    m.FormatTo(written);
    // rfind starting at position 0 checks that the written text begins with the request line
    // exactly as received.
    EXPECT_EQ(written.rfind("bye sip:alice@pbx1 SIP/2.0\r\n", 0), 0u) << written;
    EXPECT_NE(written.find("CSeq: 2 bye\r\n"), std::string::npos) << written;

    // INCALL is a listed method. The request line alone identifies it; no CSeq is needed.
    m = Parsed("INCALL sip:x@pbx1 SIP/2.0\r\n\r\n");
    EXPECT_EQ(m.m_method, SIPMethodIncall);
    // An unlisted method is kept as text in both the request line and the CSeq, as "bye" was
    // above.
    m = Parsed("FOO sip:x@pbx1 SIP/2.0\r\nCSeq: 7 FOO\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(m.m_method, SIPMethodUnknown);
    EXPECT_EQ(Str(m.m_methodText), "FOO");
    EXPECT_EQ(m.m_cseqMethod, SIPMethodUnknown);
    EXPECT_EQ(Str(m.m_cseqMethodText), "FOO");
}

TEST(SIPParse, StatusLines)
{
    // Valid rows need one blank on each side of a three-digit code from 100 to 699. The reason may
    // be empty, and the line end may be missing. Invalid rows leave code 0, an empty reason and a
    // parse error.
    struct Case {
        const char* text;
        bool valid;
        uint32_t code;
        const char* reason;
        // The expected GetStatusCode result. It equals the code in every row except 493, where 499
        // is expected while m_statusCode keeps 493.
        uint32_t known;
    } cases[] = {
        {"SIP/2.0 200 Ok\r\n\r\n", true, 200, "Ok", 200},
        {"SIP/2.0 488 Not Acceptable Here\r\n\r\n", true, 488, "Not Acceptable Here", 488},
        {"SIP/2.0 493 Undecipherable\r\n\r\n", true, 493, "Undecipherable", 499},
        {"SIP/2.0 100 \r\n\r\n", true, 100, "", 100},
        {"SIP/2.0 699 x", true, 699, "x", 699},
        {"SIP/2.0 99 X\r\n\r\n", false, 0, "", 0},
        {"SIP/2.0 700 X\r\n\r\n", false, 0, "", 0},
        {"SIP/2.0 200\r\n\r\n", false, 0, "", 0},
        {"SIP/2.0  200 OK\r\n\r\n", false, 0, "", 0},
        {"SIP/20 200 OK\r\n\r\n", false, 0, "", 0},
        {"SIP/2.0 4294967496 OK\r\n\r\n", false, 0, "", 0},
        {"SIP/2.0 abc OK\r\n\r\n", false, 0, "", 0},
    };
    // Worked overflow row: 4294967496 is 2^32 + 200. A 32-bit wraparound would turn it into a
    // valid 200, so this row checks that the parser refuses it.
    for (const Case& c : cases) {
        CZelSIPMessage m = Parsed(c.text);
        // Comparing !m_invalid with valid lets one table drive both outcomes.
        EXPECT_EQ(!m.m_invalid, c.valid) << c.text;
        EXPECT_EQ(m.m_statusCode, c.code) << c.text;
        EXPECT_EQ(Str(m.m_reasonPhrase), c.reason) << c.text;
        EXPECT_EQ(m.GetStatusCode(), c.known) << c.text;
        if (!c.valid) {
            // Only the presence of an error text is checked, not its wording.
            EXPECT_NE(m.GetParseError(), nullptr) << c.text;
        }
    }
}

TEST(SIPParse, RequestLines)
{
    // A request line whose method was read keeps the request: its headers are read and it
    // is refused with the fault (400, or 416 for another scheme). Without a method nothing
    // is kept.
    struct Case {
        const char* text;
        bool valid;
        // The expected m_fault: 0 for an accepted line, or the status the request would be refused
        // with.
        uint32_t fault;
    } cases[] = {
        {"INVITE sip:bob@pbx1 SIP/2.0\r\n\r\n", true, 0},
        {"invite sip:bob@pbx1 SIP/2.0\n\n", true, 0},
        {"INVITE sip:bob@pbx1 SIP/2.0\r\n", true, 0},
        {"INVITE sip:bob@pbx1;transport=udp SIP/2.0\r\n\r\n", true, 0},
        {"INVITE sip:bob@pbx1 SIP/2.0 \r\n\r\n", true, 400},
        {"INVITE sip:bob@pbx1 SIP/2.0", true, 400},
        {"INVITE sip:bob@pbx1  SIP/2.0\r\n\r\n", true, 400},
        {"INVITE sip:bob@pbx1 SIP/2.x\r\n\r\n", true, 400},
        {"INVITE sips:bob@pbx1 SIP/2.0\r\n\r\n", true, 416},
        {"INVITE tel:+1-555-0100 SIP/2.0\r\n\r\n", true, 416},
        {"INVITE <sip:bob@pbx1> SIP/2.0\r\n\r\n", true, 400},
        {"INVITE sip:-bob SIP/2.0\r\n\r\n", true, 400},
        {"INVITE\r\n\r\n", false, 0},
        {" sip:bob@pbx1 SIP/2.0\r\n\r\n", false, 0},
        {"IN\r\nVITE sip:bob@pbx1 SIP/2.0\r\n\r\n", false, 0},
        {"IN\"VITE sip:bob@pbx1 SIP/2.0\r\n\r\n", false, 0},
        {"", false, 0},
    };
    // Worked pair: "INVITE sip:bob@pbx1 SIP/2.0\r\n" with no blank line after it is accepted with
    // fault 0. The same line with no line end at all is kept but faulted with 400. A missing
    // header end passes; a missing line end does not.
    for (const Case& c : cases) {
        CZelSIPMessage m = Parsed(c.text);
        EXPECT_EQ(!m.m_invalid, c.valid) << c.text;
        EXPECT_EQ(m.m_fault, c.fault) << c.text;
        if (!c.valid) {
            // Refused: nothing of the text is kept.
            EXPECT_NE(m.GetParseError(), nullptr) << c.text;
            EXPECT_EQ(m.m_method, SIPMethodUnknown) << c.text;
            EXPECT_TRUE(m.m_requestURI.IsEmpty()) << c.text;
        } else if (c.fault != 0) {
            EXPECT_EQ(m.m_method, SIPMethodInvite) << c.text;
            EXPECT_TRUE(m.m_requestURI.IsEmpty()) << c.text;
        }
    }
}

TEST(SIPParse, ContactOrderByQ)
{
    // Contacts from both Contact lines and the compact m line are merged into one list before
    // ordering.
    CZelSIPMessage m = Parsed("SIP/2.0 302 Moved\r\n"
                              "Contact: <sip:a@pbx1>;q=0.5, <sip:b@pbx1>;q=0.9\r\n"
                              "m: <sip:c@pbx1>, <sip:d@pbx1>;q=1\r\n"
                              "Contact: <sip:e@pbx1>;q=0.1, <sip:f@pbx1>;q=0.9, <sip:bad@>\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    // Worked order: d (q=1) comes first. b and f share q=0.9 and keep their arrival order. a (0.5)
    // comes next, then c, which has no q, then e (0.1). <sip:bad@>, with an empty host, is
    // dropped, leaving six.
    const std::vector<std::string> expected = {"sip:d@pbx1", "sip:b@pbx1", "sip:f@pbx1",
                                               "sip:a@pbx1", "sip:c@pbx1", "sip:e@pbx1"};
    EXPECT_EQ(ContactURLs(m), expected);
    EXPECT_EQ(Str(m.GetFirstContactURL().ToString()), "sip:d@pbx1");
}

TEST(SIPParse, CompactFormsAndUnknownC)
{
    // The single letters v, f, t, i, m, r, s and l are read as Via, From, To, Call-ID, Contact,
    // Refer-To, Subject and Content-Length.
    CZelSIPMessage m = Parsed("ACK sip:a@pbx1 SIP/2.0\r\n"
                              "v: SIP/2.0/TCP h1;branch=z9hG4bKx, SIP/2.0/UDP h2:5070\r\n"
                              "f: <sip:b@pbx1>;tag=1\r\n"
                              "t: sip:a@pbx1\r\n"
                              "i: abc\r\n"
                              "m: <sip:b@h>\r\n"
                              "r: <sip:c@pbx1>\r\n"
                              "s: hi\r\n"
                              "c: application/sdp\r\n"
                              "l: 3\r\n\r\nabc");
    ASSERT_FALSE(m.m_invalid);
    ASSERT_EQ(m.m_via.GetCount(), 2u);
    // One compact v line with a comma gives two Via entries; the first is TCP.
    EXPECT_EQ(Str(m.m_via.GetHead().GetField(CZelSIPURL::FieldTransport)), "TCP");
    EXPECT_EQ(Str(m.m_via.GetTail().GetPort()), "5070");
    EXPECT_EQ(Str(m.From()->m_tag), "1");
    // A To written without angle brackets is still parsed, and m_angleBrackets records the form,
    // presumably so it can be written back the same way.
    EXPECT_FALSE(m.To()->m_angleBrackets);
    EXPECT_EQ(Str(m.m_callID), "abc");
    EXPECT_EQ(m.m_contacts.GetCount(), 1u);
    EXPECT_EQ(Str(m.ReferTo()->m_url.ToString()), "sip:c@pbx1");
    EXPECT_EQ(Str(m.m_subject), "hi");
    EXPECT_FALSE(m.m_sdpBody) << "c is not read as Content-Type";
    // The body is "abc" because l: 3 gives its length.
    EXPECT_EQ(Str(m.m_body), "abc");
}

TEST(SIPParse, HeaderLines)
{
    // Folding, blanks before the colon, runs of blanks, quoted strings.
    CZelSIPMessage m = Parsed("OPTIONS sip:a@pbx1 SIP/2.0\r\n"
                              "Subject: a\r\n"
                              " b\r\n"
                              "\t c  \t d   \r\n"
                              "Organization :   Example   Inc\r\n"
                              "Event:\r\n"
                              " refer\r\n"
                              "Call-ID:\r\n"
                              "Allow: \"x\\\"y  z\"  w\r\n"
                              "\r\n");
    ASSERT_FALSE(m.m_invalid);
    // Folded lines join with one blank, runs of blanks and tabs shrink to one, and trailing blanks
    // go. So "a", " b" and "\t c  \t d   " become "a b c d".
    EXPECT_EQ(Str(m.m_subject), "a b c d");
    // Blanks before the colon are allowed, and the value's leading and inner runs of blanks are
    // trimmed the same way.
    EXPECT_EQ(Str(m.m_organization), "Example Inc");
    // An Event whose first line is empty takes only its folded continuation.
    EXPECT_EQ(Str(m.m_event), "refer");
    // An empty Call-ID stays empty and does not spoil the message.
    EXPECT_TRUE(m.m_callID.IsEmpty());
    // Plain-text headers lose the backslash of quoted pairs, once, and write it back.
    EXPECT_EQ(Str(m.m_allow), "\"x\"y  z\" w");

    // A line that is not a header ends the headers; the rest is the body.
    m = Parsed("OPTIONS sip:a@pbx1 SIP/2.0\r\nSubject: x\r\nnot a header\r\nEvent: e\r\n");
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(Str(m.m_subject), "x");
    EXPECT_TRUE(m.m_event.IsEmpty());
    // The body starts at the first line that is not a header, so "Event: e" lands in the body.
    EXPECT_EQ(Str(m.m_body), "not a header\r\nEvent: e\r\n");

    // An unclosed quote spoils its own header only: the request is refused (400) and
    // the next line is read.
    m = Parsed("OPTIONS sip:a@pbx1 SIP/2.0\r\nSubject: \"open\r\nEvent: e\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    // The fault sets m_fault, but m_invalid stays false, so the message can still be answered.
    EXPECT_EQ(m.m_fault, 400u);
    EXPECT_EQ(Str(m.m_event), "e");

    // A backslash before a line end is no quoted pair: the line still ends there.
    m = Parsed("OPTIONS sip:a@pbx1 SIP/2.0\r\nSubject: \"a\\\r\nEvent: e\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(m.m_fault, 400u);
    EXPECT_EQ(Str(m.m_event), "e");

    // LF-only line ends.
    m = Parsed("OPTIONS sip:a@pbx1 SIP/2.0\nSubject: x\nContent-Length: 2\n\nhi");
    // Bare LF line ends are accepted for the headers, the blank line and Content-Length alike.
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(Str(m.m_subject), "x");
    EXPECT_EQ(Str(m.m_body), "hi");
}

TEST(SIPParse, HeaderNames)
{
    // A name is a token (bytes from 0x80 up included) before optional blanks and the
    // colon; any other line ends the headers. Listed names match in any case.
    const struct {
        const char* line;
        bool headerLine;
    } cases[] = {
        {"X-\xc3\xa9t\xc3\xa9: v\r\n", true},
        {"X.Foo!%*_+`'~: v\r\n", true},
        {"Call-IDx: v\r\n", true},
        {"A-Very-Long-Unknown-Header-Name  \t: v\r\n", true},
        {"X(y): v\r\n", false},
        {"X y: v\r\n", false},
        {"\x7f: v\r\n", false},
        {": v\r\n", false},
    };
    for (const auto& c : cases) {
        CZelSIPMessage m =
            Parsed(std::string("OPTIONS sip:a@pbx1 SIP/2.0\r\n") + c.line + "Subject: s\r\n\r\n");
        ASSERT_FALSE(m.m_invalid) << c.line;
        EXPECT_EQ(m.m_subject.IsEmpty(), !c.headerLine) << c.line;
        // Names are matched whole: "Call-IDx" is an unknown header, so Call-ID stays empty in
        // every row.
        EXPECT_TRUE(m.m_callID.IsEmpty()) << c.line;
    }

    // Listed names in mixed case, and one with a blank before its colon, are still recognised.
    CZelSIPMessage m = Parsed("SIP/2.0 407 Proxy Authentication Required\r\n"
                              "proxy-AUTHENTICATE : Digest realm=\"r\"\r\n"
                              "SUBSCRIPTION-state: active\r\n"
                              "cseq: 7 INVITE\r\n"
                              "call-id: c1\r\n"
                              "CONTENT-length: 0\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    // The realm is taken from the quoted Digest parameter without its quotes.
    EXPECT_EQ(Str(m.m_proxyAuthenticate.realm), "r");
    EXPECT_EQ(Str(m.m_subscriptionState.state), "active");
    // The lower-case cseq line sets the number just as "CSeq" would.
    EXPECT_EQ(m.m_cseq, 7);
    EXPECT_EQ(Str(m.m_callID), "c1");
}

TEST(SIPParse, HeaderValuesAcrossLongLines)
{
    // Whatever stands past the first 16 bytes of a line, and whatever ends it, reads the
    // same as near its start; the next header is read whole.
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"Also: 0123456789abcdef\r\n", "0123456789abcdef"},
        {"Also: 0123456789abcdef0123456789abcdef\r\n", "0123456789abcdef0123456789abcdef"},
        {"Also: 0123456789abcdef  ghij\r\n", "0123456789abcdef ghij"},
        {"Also: 0123456789abcdefghijklm \r\n", "0123456789abcdefghijklm"},
        {"Also: 0123456789abcdefghij\tk\r\n", "0123456789abcdefghij k"},
        {"Also: 0123456789abcdefghij \"a  b\"\r\n", "0123456789abcdefghij \"a  b\""},
        {"Also: \"0123456789abcdef0123\\\"x  y\\\\\" z\r\n", "\"0123456789abcdef0123\\\"x  y\\\\\" z"},
        {"Also: 0123456789abcdef0123 \"0123456789abcdef\" x\r\n",
         "0123456789abcdef0123 \"0123456789abcdef\" x"},
        {"Also: 0123456789abcdefghij\r\n more\r\n", "0123456789abcdefghij more"},
        {"Also: 0123456789abcdefghij\rX-Other: y\r\n", "0123456789abcdefghij"},
        {"Also: 0123456789abcdefghij\nX-Other: y\r\n", "0123456789abcdefghij"},
        {"ALSO: x\r\n", "x"},
        {"Also: \r\n", ""},
    };
    // Worked row: "0123456789abcdef  ghij" puts a double blank right at byte 16, and it still
    // shrinks to one. A lone CR or LF after the value ends the header, so X-Other is read as its
    // own line.
    for (const auto& c : cases) {
        const std::string text =
            std::string("OPTIONS sip:a@pbx1 SIP/2.0\r\n") + c.line + "Subject: s\r\n\r\nbody";
        CZelSIPMessage m = Parsed(text);
        ASSERT_FALSE(m.m_invalid) << c.line;
        EXPECT_EQ(Str(m.m_also), c.expected) << c.line;
        // Subject and the body show that parsing picked up at the right place after the Also line.
        EXPECT_EQ(Str(m.m_subject), "s") << c.line;
        EXPECT_EQ(Str(m.m_body), "body") << c.line;
    }
}

TEST(SIPParse, BodyAndContentLength)
{
    const std::string head = "MESSAGE sip:a@pbx1 SIP/2.0\r\n";
    CZelSIPMessage m = Parsed(head + "Content-Length: 3\r\n\r\nabcdef");
    ASSERT_FALSE(m.m_invalid);
    // Content-Length 3 keeps "abc" and ignores the bytes after it.
    EXPECT_EQ(Str(m.m_body), "abc");

    // Without Content-Length a datagram's body runs to its end.
    m = Parsed(head + "\r\nabcdef");
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(Str(m.m_body), "abcdef");

    // More announced than arrived: a request is refused (400), a response dropped; the
    // data is never read past.
    for (const char* length : {"7", "4294967295", "99999999999999999999"}) {
        m = Parsed(head + "Content-Length: " + length + "\r\n\r\nabcdef");
        EXPECT_FALSE(m.m_invalid) << length;
        EXPECT_EQ(m.m_fault, 400u) << length;
        EXPECT_TRUE(m.m_body.IsEmpty()) << length;
        m = Parsed("SIP/2.0 200 OK\r\nContent-Length: " + std::string(length) + "\r\n\r\nabcdef");
        // A response with an overrun is marked invalid outright rather than given a fault, since a
        // response cannot be answered with one.
        EXPECT_TRUE(m.m_invalid) << length;
    }
    // A length that is no number: refused.
    for (const char* length : {"-999", "five", "3x"}) {
        // A sign, letters or trailing junk after the digits all make the length unreadable.
        m = Parsed(head + "Content-Length: " + length + "\r\n\r\nabcdef");
        EXPECT_EQ(m.m_fault, 400u) << length;
    }

    // A zero byte in the body is a byte like any other: the datagram is not cut there.
    const std::string zeroBody = "ab" + std::string(1, '\0') + "cd";
    m = Parsed(head + "Content-Length: 5\r\n\r\n" + zeroBody);
    ASSERT_FALSE(m.m_invalid) << m.GetParseError();
    EXPECT_EQ(Str(m.m_body), zeroBody);
    std::string written;
    m.FormatTo(written);
    // The last 9 bytes are the blank line's two CRLFs (4 bytes) and the 5-byte body. This shows
    // the zero byte is written back too.
    EXPECT_EQ(written.substr(written.size() - 9), "\r\n\r\n" + std::string("ab") + '\0' + "cd");
    m = Parsed(head + "\r\n" + zeroBody);
    EXPECT_EQ(Str(m.m_body), zeroBody) << "without Content-Length too";
    // In a header a zero byte is a character of the value (a quoted pair may hold one):
    // the headers go on after it.
    m = Parsed(head + "Subject: a" + std::string(1, '\0') + "\r\nEvent: e\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    // Event is read, so the zero byte did not end the header block.
    EXPECT_EQ(Str(m.m_event), "e");

    // Bodies are bytes: UTF-8 passes unchanged and counts in bytes.
    const std::string utf8 = "caf\xC3\xA9";
    m = Parsed(head + "Content-Length: 5\r\n\r\n" + utf8);
    ASSERT_FALSE(m.m_invalid);
    // "caf" plus the two-byte é makes 5 bytes, matching the Content-Length.
    EXPECT_EQ(Str(m.m_body), utf8);

    // Later headers overwrite earlier ones.
    m = Parsed(head + "Content-Length: 9\r\nContent-Length: 2\r\n\r\nabc");
    ASSERT_FALSE(m.m_invalid);
    // The second Content-Length, 2, wins and cuts the 3-byte body to "ab". The first, 9, would
    // have been an overrun.
    EXPECT_EQ(Str(m.m_body), "ab");
}

TEST(SIPParse, DigestChallengeAndSubscriptionState)
{
    // The challenge is folded onto a second line and mixes blanks around commas. stale=TRUE reads
    // as true, and qop keeps its inner comma because it is quoted.
    CZelSIPMessage m =
        Parsed("SIP/2.0 401 Unauthorized\r\n"
               "WWW-Authenticate: Digest realm=\"pbx1.example\", nonce=\"dcd98b7102dd2f0e\",\r\n"
               "  opaque=\"5ccc069c\" , stale=TRUE,algorithm=MD5, qop=\"auth,auth-int\"\r\n"
               "Proxy-Authenticate: Digest realm = proxy , domain=\"sip:pbx1\"\r\n"
               "Subscription-State: terminated;reason=noresource; expires=0;retry-after = 30\r\n"
               "\r\n");
    ASSERT_FALSE(m.m_invalid);
    CQzString realm, domain, nonce, opaque, algorithm, qop;
    bool stalePresent = false, stale = false;
    // The getter returns true for a present challenge and fills every out parameter.
    ASSERT_TRUE(m.GetWWWAuthenticate(realm, domain, nonce, opaque, stalePresent, stale, algorithm, qop));
    EXPECT_EQ(Str(realm), "pbx1.example");
    EXPECT_EQ(Str(nonce), "dcd98b7102dd2f0e");
    EXPECT_EQ(Str(opaque), "5ccc069c");
    EXPECT_TRUE(stalePresent);
    EXPECT_TRUE(stale);
    EXPECT_EQ(Str(algorithm), "MD5");
    EXPECT_EQ(Str(qop), "auth,auth-int");
    // "realm = proxy" has blanks around '=' and an unquoted value. The same variables are reused,
    // so stalePresent reading false shows the getter resets it after the first call set it true.
    ASSERT_TRUE(m.GetProxyAuthenticate(realm, domain, nonce, opaque, stalePresent, stale, algorithm, qop));
    EXPECT_EQ(Str(realm), "proxy");
    EXPECT_EQ(Str(domain), "sip:pbx1");
    EXPECT_FALSE(stalePresent);

    bool present = false;
    CQzString state, expiresText, reason, retryText;
    // expires starts at 1, so reading 0 afterwards proves the getter wrote it.
    uint32_t expires = 1, retry = 0;
    // The state is the text before the first ';'. reason, expires and retry-after follow as
    // parameters, with blanks allowed after ';' and around '='.
    ASSERT_TRUE(m.GetSubscriptionState(present, state, expires, expiresText, reason, retry, retryText));
    EXPECT_EQ(Str(state), "terminated");
    EXPECT_EQ(Str(reason), "noresource");
    EXPECT_EQ(expires, 0u);
    EXPECT_EQ(Str(expiresText), "0");
    EXPECT_EQ(retry, 30u);

    // Quoted pairs anywhere in a long quoted value lose their backslash.
    m = Parsed("SIP/2.0 401 x\r\nWWW-Authenticate: Digest "
               "nonce=\"0123456789abcdef0123\\\"45\\\\6789abcdef\"\r\n\r\n");
    EXPECT_EQ(Str(m.m_wwwAuthenticate.nonce), "0123456789abcdef0123\"45\\6789abcdef");

    // A scheme alone marks nothing.
    m = Parsed("SIP/2.0 401 x\r\nWWW-Authenticate: Digest\r\n\r\n");
    EXPECT_FALSE(m.m_wwwAuthenticate.present);
    m = Parsed("SIP/2.0 401 x\r\nWWW-Authenticate: Digest realm=\"open\r\n\r\n");
    // A challenge with an unclosed quote is not marked present either.
    EXPECT_FALSE(m.m_wwwAuthenticate.present);
}

TEST(SIPParse, ReplacesReferToAndAccept)
{
    CZelSIPMessage m = Parsed("INVITE sip:a@pbx1 SIP/2.0\r\n"
                              "Replaces: 98732@host;to-tag=r33th4x0r;from-tag=ff87ff\r\n"
                              "Refer-To: <sip:c@pbx1?Replaces=12%40h%3bto-tag%3d1>\r\n"
                              "Referred-By: <sip:b@pbx1>\r\n"
                              "Accept: text/plain\r\n\r\n");
    ASSERT_FALSE(m.m_invalid);
    // Replaces is read into a URL object: the text before '@' comes back as the user, the text
    // after it as the host, and to-tag as a parameter.
    EXPECT_EQ(Str(m.m_replaces.GetUser()), "98732");
    EXPECT_EQ(Str(m.m_replaces.GetHost()), "host");
    EXPECT_EQ(Str(*m.m_replaces.Parameters().Find("to-tag")), "r33th4x0r");
    CQzString replaces;
    // The header part of the Refer-To URI is percent-decoded: %40, %3b and %3d come back as '@',
    // ';' and '='.
    ASSERT_TRUE(m.ReferTo()->m_url.Headers().Lookup("Replaces", replaces));
    EXPECT_EQ(Str(replaces), "12@h;to-tag=1");
    EXPECT_NE(m.ReferredBy(), nullptr);
    // An Accept listing only text/plain clears m_acceptsSDP.
    EXPECT_FALSE(m.m_acceptsSDP);

    m = Parsed("INVITE sip:a@pbx1 SIP/2.0\r\nAccept: text/plain, Application/SDP\r\n\r\n");
    // application/sdp matches in any letter case, anywhere in the list.
    EXPECT_TRUE(m.m_acceptsSDP);
    m = Parsed("INVITE sip:a@pbx1 SIP/2.0\r\n\r\n");
    // With no Accept header at all, m_acceptsSDP stays true.
    EXPECT_TRUE(m.m_acceptsSDP);
}

TEST(SIPParse, ReparseResetsEverything)
{
    CZelSIPMessage m = Parsed(Invite());
    ASSERT_FALSE(m.m_invalid);
    // The CQzString overload of Parse replaces the earlier INVITE completely.
    m.Parse(CQzString("SIP/2.0 180 Ringing\r\n\r\n"));
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(m.m_via.GetCount(), 0u);
    EXPECT_EQ(m.From(), nullptr);
    EXPECT_TRUE(m.m_body.IsEmpty());
    // -1 is the value for no CSeq.
    EXPECT_EQ(m.m_cseq, -1);

    CZelSIPMessage copy(Parsed(Invite()));
    CZelSIPMessage assigned;
    assigned = copy;
    // The test expects the assigned message's From, Via and Record-Route entries to outlive Reset
    // on the source.
    copy.Reset();
    EXPECT_EQ(Str(assigned.From()->m_tag), "1928301774");
    EXPECT_EQ(assigned.m_via.GetCount(), 2u);
    EXPECT_EQ(assigned.m_recordRoutes.GetCount(), 2u);
}

TEST(SIPParse, ParsedEntriesMixWithSetOnesAndAreFreedOnce)
{
    // Parsed entries live with the message's strings, set ones on the heap; replacing,
    // copying and resetting a mix of both frees each once (ASan and LeakSanitizer). Bare
    // entries have no '<' and are more than the message's first room holds.
    std::string text = "SIP/2.0 180 Ringing\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK1\r\n"
                       "From: <sip:old@a>;tag=old\r\n"
                       "From: \"Bob\" <sip:bob@pbx1>;tag=1928301774\r\n"
                       "To: <sip:alice@pbx1>;tag=a6c85cf\r\n"
                       "Replaces: abc@h;to-tag=1;from-tag=2\r\n"
                       "Record-Route: <sip:p2.example.com;lr>,<sip:p1.example.com;lr>\r\n"
                       "Contact: ";
    // Forty bare contacts, comma-separated, with no angle brackets. The first one gets no leading
    // comma.
    for (int i = 0; i < 40; ++i)
        text += (i == 0 ? "" : ",") + std::string("sip:u") + std::to_string(i) + "@h";
    text += "\r\nContent-Length: 0\r\n\r\n";
    CZelSIPMessage m = Parsed(text);
    ASSERT_FALSE(m.m_invalid) << m.GetParseError();
    ASSERT_NE(m.From(), nullptr);
    EXPECT_EQ(Str(m.From()->m_tag), "1928301774") << "the later From replaces the first";
    ASSERT_EQ(m.m_contacts.GetCount(), 40u);
    EXPECT_EQ(ContactURLs(m).back(), "sip:u39@h");
    EXPECT_EQ(Str(m.To()->m_tag), "a6c85cf");

    CZelContact from;
    // GetFrom copies the From out, so it can be changed and set back.
    ASSERT_TRUE(m.GetFrom(from));
    from.m_tag = "new";
    // SetFrom replaces the parsed From with one set after the parse.
    m.SetFrom(from);
    CQzList<CZelContact> routes;
    m.GetRecordRouteList(routes);
    ASSERT_EQ(routes.GetCount(), 2u);
    // Setting the copied route list back replaces the parsed entries with set ones of the same
    // text.
    m.SetRecordRouteList(routes);
    // This adds a 41st contact, a set one, next to 40 parsed ones.
    m.AddContactEntry(from);
    CZelSIPMessage copy(m);
    std::string written;
    copy.FormatTo(written);
    std::string again;
    m.FormatTo(again);
    // The copy and the original must write the same text.
    EXPECT_EQ(written, again);
    EXPECT_NE(written.find("Record-Route: <sip:p2.example.com;lr>,<sip:p1.example.com;lr>"),
              std::string::npos)
        << written;
    // Parsing again over the mix of parsed and set entries must free each entry once and restore
    // the parsed From.
    m.Parse(text.data(), text.size());
    ASSERT_FALSE(m.m_invalid);
    EXPECT_EQ(Str(m.From()->m_tag), "1928301774");
    m.Reset();
    EXPECT_EQ(m.From(), nullptr);
    EXPECT_EQ(Str(copy.From()->m_tag), "new");
    // m.Reset leaves the copy's set From and its 41 contacts untouched.
    EXPECT_EQ(copy.m_contacts.GetCount(), 41u);

    // The lists' first nodes live with the parsed strings too: an unreadable Via taken
    // off, entries added and removed after the parse, a parse over it all.
    const std::string vias = "SIP/2.0 200 OK\r\n"
                             "Via: SIP/2.0/UDP ;bad\r\n"
                             "Via: SIP/2.0/UDP a.example;branch=z9hG4bKa\r\n"
                             "Via: SIP/2.0/TCP b.example;branch=z9hG4bKb\r\n"
                             "Record-Route: <sip:p1.example.com;lr>\r\n\r\n";
    CZelSIPMessage v = Parsed(vias);
    ASSERT_FALSE(v.m_invalid);
    // The Via with an empty host before ";bad" is dropped, leaving two.
    ASSERT_EQ(v.m_via.GetCount(), 2u);
    EXPECT_EQ(Str(v.m_via.GetHead().GetHost()), "a.example");
    CZelSIPURL added(CQzString("sip:c.example;branch=z9hG4bKc"));
    v.AddVia(added);
    v.AddVia(added);
    // After two AddVia calls the list holds four entries. The one left after removing heads is
    // c.example, which shows AddVia appends after the parsed entries.
    while (v.m_via.GetCount() > 1)
        v.m_via.RemoveAt(v.m_via.GetHeadPosition());
    EXPECT_EQ(Str(v.m_via.GetHead().GetHost()), "c.example");
    v.m_via.RemoveAt(v.m_via.GetHeadPosition());
    v.AddVia(added);
    // A set entry is added to a list whose first node came from the parse.
    v.m_recordRoutes.AddTail(new CZelContact(from));
    CZelSIPMessage viaCopy(v);
    // The reparse resets both lists to what the text gives, while the copy made just before keeps
    // its own counts.
    v.Parse(vias.data(), vias.size());
    ASSERT_EQ(v.m_via.GetCount(), 2u);
    EXPECT_EQ(Str(v.m_via.GetTail().GetHost()), "b.example");
    EXPECT_EQ(v.m_recordRoutes.GetCount(), 1u);
    EXPECT_EQ(viaCopy.m_via.GetCount(), 1u);
    EXPECT_EQ(viaCopy.m_recordRoutes.GetCount(), 2u);
}

TEST(SIPParse, FieldsCopiedOutOutliveTheMessage)
{
    // What the SIP component keeps of a message: copies of its fields, made on the
    // receiving thread or another one, changed or not, read after the message is gone
    // (ASan would see a read of the message's freed strings).
    struct Field {
        const char* name;
        // A captureless lambda converts to this function pointer, so each row can read a different
        // field.
        CQzString (*get)(const CZelSIPMessage&);
        const char* expected;
    } fields[] = {
        {"Call-ID", [](const CZelSIPMessage& m) { return m.m_callID; }, "a84b4c76e66710@10.0.0.2"},
        {"From tag", [](const CZelSIPMessage& m) { return m.From()->m_tag; }, "1928301774"},
        {"Via branch", [](const CZelSIPMessage& m) { return *m.m_via.begin()->FindParameter("branch"); },
         "z9hG4bK1"},
        {"Via host", [](const CZelSIPMessage& m) { return CZelSIPURL(*m.m_via.begin()).GetHost(); },
         "10.0.0.2"},
        {"Contact user", [](const CZelSIPMessage& m) { return m.GetFirstContactURL().GetUser(); }, "bob"},
        {"subject", [](const CZelSIPMessage& m) { return m.m_subject; }, "lunch"},
        {"body", [](const CZelSIPMessage& m) { return m.m_body; }, kSdp},
    };
    for (const Field& field : fields) {
        CQzString kept;
        CQzString changed;
        CQzString fromThread;
        CQzString movedOut;
        CZelContact from;
        {
            auto message = std::make_unique<CZelSIPMessage>();
            message->Parse(Invite().data(), Invite().size());
            ASSERT_FALSE(message->m_invalid) << message->GetParseError();
            // kept is a plain copy; changed is a copy that is then appended to. Neither may share
            // storage the message frees.
            kept = field.get(*message);
            changed = field.get(*message);
            changed += "!";
            // The thread reads through a reference and is joined before the message is touched
            // again.
            std::thread([&] { fromThread = field.get(*message); }).join();
            ASSERT_TRUE(message->GetFrom(from));
            // Moving the Call-ID out empties it in the message. The reparse below then writes
            // "other" over it.
            movedOut = std::move(message->m_callID);
            // The message is parsed again: what was copied before stays.
            message->Parse(CQzString("SIP/2.0 180 Ringing\r\nCall-ID: other\r\n\r\n"));
            ASSERT_FALSE(message->m_invalid);
            EXPECT_EQ(Str(message->m_callID), "other");
        }
        // The message was destroyed at the closing brace, so these reads touch only the copies.
        EXPECT_EQ(Str(kept), field.expected) << field.name;
        EXPECT_EQ(Str(changed), std::string(field.expected) + "!") << field.name;
        EXPECT_EQ(Str(fromThread), field.expected) << field.name;
        EXPECT_EQ(Str(from.m_tag), "1928301774") << field.name;
        EXPECT_EQ(Str(movedOut), "a84b4c76e66710@10.0.0.2") << field.name;
        EXPECT_EQ(Str(from.m_url.ToString()), "sip:bob@pbx1") << field.name;
    }
}

// CSeq numbers are below 2**31. One at or above it reads as 0: never as a negative number,
// and never as -1, which means "no CSeq" and would drop the header from a reply.
TEST(SIPParse, CSeqNumbersAtAndAbove2To31ReadAsZero)
{
    struct Case {
        const char* number;
        int32_t want;
    };
    // 2147483647 is the largest int32 and is kept. 2147483648 is exactly 2^31 and reads as 0, as
    // do all larger values.
    const Case cases[] = {
        {"0", 0},          {"1", 1},          {"2147483647", 2147483647}, {"2147483648", 0},
        {"3000000000", 0}, {"4294967295", 0}, {"4294967296", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        CZelSIPMessage m = Parsed(std::string("BYE sip:a@h SIP/2.0\r\n"
                                              "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK1\r\n"
                                              "Call-ID: x\r\nCSeq: ") +
                                  c.number + " BYE\r\n\r\n");
        ASSERT_FALSE(m.m_invalid);
        EXPECT_EQ(m.m_cseq, c.want);
        std::string written;
        m.FormatTo(written);
        // FormatTo must write the 0, not -1, so the CSeq header stays in the output.
        EXPECT_NE(written.find("CSeq: " + std::to_string(c.want) + " BYE\r\n"), std::string::npos) << written;
    }
}

namespace
{

// Stands for the module's local-address source, which reads the settings under their
// lock: a settings write holds that lock across a synced write.
std::mutex g_settingsLock;
// Counts every call to SettingsAddress.
int g_sourceCalls = 0;
// Counts calls that found the lock held, that is, calls that would have waited behind a settings
// write.
int g_sourceWouldWait = 0;

// Uses try_lock rather than lock, so a call made while the test holds the lock is counted and
// returns false instead of blocking the test. text is left untouched in that case.
bool SettingsAddress(CQzString& text)
{
    ++g_sourceCalls;
    if (!g_settingsLock.try_lock()) {
        ++g_sourceWouldWait;
        return false;
    }
    text = "192.0.2.9";
    g_settingsLock.unlock();
    return true;
}

} // namespace

TEST(SIPParse, ParsingReadsNoSettingSoAWriteNeverStallsIt)
{
    // The guard clears the source again when the test ends.
    CZelURLSourceGuard guard(SettingsAddress);
    const std::string invite = "INVITE sip:alice@pbx1 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bK1\r\n"
                               "From: \"Bob\" <sip:bob@pbx1>;tag=1\r\nTo: <sip:alice@pbx1>\r\n"
                               "Contact: <sip:bob@10.0.0.2:5062>\r\nRecord-Route: <sip:p1;lr>\r\n"
                               "Call-ID: c\r\nCSeq: 1 INVITE\r\n\r\n";
    {
        std::unique_lock<std::mutex> writing(g_settingsLock); // a settings write in progress
        CZelSIPMessage m = Parsed(invite);
        ASSERT_FALSE(m.m_invalid);
        CZelSIPMessage copy(m);
        std::string text;
        copy.FormatTo(text);
        // A call would have found the lock held, so zero calls also means nothing could have
        // stalled here.
        EXPECT_EQ(g_sourceCalls, 0) << "parsing, copying and writing ask no setting";
    }
    // The default is still there for whoever looks at the parameters.
    CZelSIPMessage m = Parsed(invite);
    // The request URI's text has no user parameter; the test expects Find to report the source's
    // address for it.
    const CQzString* user = m.m_requestURI.Parameters().Find("user");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(Str(*user), "192.0.2.9");
    // The lookup ran after the lock was released, so no call found it held.
    EXPECT_EQ(g_sourceWouldWait, 0);
}
