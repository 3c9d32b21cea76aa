/*
 * These tests check how CZelSIPMessage writes messages. Messages are built field by field and
 * formatted, and the result is compared with exact expected text, covering header order, compact
 * names, request-only and response-only headers, reason phrases chosen from the code, Digest
 * headers and body length. Written wraps Format and frees its buffer. Contact and Via build inputs
 * and fail the test if those inputs are rejected, and BuiltInvite gives a baseline request that
 * several tests extend. The round-trip tests compare either the full text or a Dump of the fields,
 * and a final test checks that list and contact accessors copy their entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "sip/CZelSIPMessage.h"
#include "tests/support/QzTestText.h"

namespace
{

std::string Written(const CZelSIPMessage& message)
{
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    // Format hands back a heap buffer and its length; the caller frees the buffer with QzFree.
    EXPECT_TRUE(message.Format(&bytes, &length));
    std::string text(reinterpret_cast<const char*>(bytes), length);
    // The buffer also holds a zero byte one past the reported length, and that byte is not counted
    // in the length.
    EXPECT_EQ(bytes[length], 0);
    QzFree(bytes);
    return text;
}

CZelContact Contact(const char* text)
{
    CZelContact contact;
    bool valid = false;
    // Parse reports success through the out flag. On failure the test is marked failed, but the
    // contact is still returned.
    contact.Parse(text, valid);
    EXPECT_TRUE(valid) << text;
    return contact;
}

CZelSIPURL Via(const char* text)
{
    // The Via is given as a sip URL. As InviteWithSdp shows, its transport parameter becomes the
    // "SIP/2.0/UDP" protocol part and is not repeated among the parameters.
    CZelSIPURL url(text);
    EXPECT_FALSE(url.IsEmpty()) << text;
    return url;
}

// The body is 110 bytes. InviteWithSdp asserts this because the expected Content-Length lines
// depend on it.
const char kSdp[] = "v=0\r\n"
                    "o=bob 2890844527 2890844527 IN IP4 10.0.0.2\r\n"
                    "s=-\r\n"
                    "c=IN IP4 10.0.0.2\r\n"
                    "t=0 0\r\n"
                    "m=audio 49172 RTP/AVP 0 101\r\n";

CZelSIPMessage BuiltInvite()
{
    CZelSIPMessage m(SIPMethodInvite, CZelSIPURL("sip:alice@pbx1"));
    m.AddVia(Via("sip:10.0.0.2:5062;branch=z9hG4bK1;rport;transport=UDP"));
    m.SetFrom(Contact("\"Bob\" <sip:bob@pbx1>;tag=1928301774"));
    m.SetTo(Contact("<sip:alice@pbx1>"));
    m.AddContact(CZelSIPURL("sip:bob@10.0.0.2:5062"));
    m.m_callID = "a84b4c76e66710@10.0.0.2";
    m.m_cseq = 314159;
    m.m_cseqMethod = SIPMethodInvite;
    m.m_maxForwardsPresent = true;
    m.m_maxForwards = 70;
    // This flag makes the writer add "Content-Type: application/sdp"; the body text alone does
    // not.
    m.m_sdpBody = true;
    m.m_body = kSdp;
    return m;
}

// Every field of the record as text, for comparing two records.
std::string Dump(const CZelSIPMessage& m)
{
    std::string d;
    // Each field becomes one "name=value" line in a fixed order, so two dumps can be compared as
    // strings.
    auto add = [&d](const char* name, const std::string& value) {
        d += std::string(name) + "=" + value + "\n";
    };
    auto contact = [](const CZelContact* c) {
        return c != nullptr ? Str(c->Format()) : std::string("<none>");
    };
    auto credentials = [](const TZelSIPCredentials& c) {
        return std::to_string(c.present) + Str(c.username) + "|" + Str(c.realm) + "|" + Str(c.nonce) + "|" +
               Str(c.uri) + "|" + Str(c.response) + "|" + Str(c.algorithm) + "|" + Str(c.opaque) + "|" +
               Str(c.qop) + "|" + Str(c.cnonce) + "|" + Str(c.nc);
    };
    auto challenge = [](const TZelSIPChallenge& c) {
        // Fields are joined with '|', so an empty field still holds its place; presence flags are
        // written as digits in front.
        return std::to_string(c.present) + Str(c.realm) + "|" + Str(c.domain) + "|" + Str(c.nonce) + "|" +
               Str(c.opaque) + "|" + std::to_string(c.stalePresent) + std::to_string(c.stale) + "|" +
               Str(c.algorithm) + "|" + Str(c.qop);
    };
    add("request", std::to_string(m.m_request));
    add("invalid", std::to_string(m.m_invalid));
    add("method", std::to_string(m.m_method) + Str(m.m_methodText));
    add("uri", Str(m.m_requestURI.ToString()));
    add("status", std::to_string(m.m_statusCode));
    add("www", challenge(m.m_wwwAuthenticate));
    add("proxy", challenge(m.m_proxyAuthenticate));
    add("flags",
        std::to_string(m.m_acceptsSDP) + std::to_string(m.m_sdpBody) + std::to_string(m.m_sipfragBody));
    add("callid", Str(m.m_callID));
    add("cseq", std::to_string(m.m_cseq) + " " + std::to_string(m.m_cseqMethod) + Str(m.m_cseqMethodText));
    add("expires", std::to_string(m.m_expiresPresent) + std::to_string(m.m_expires));
    add("from", contact(m.From()));
    add("to", contact(m.To()));
    add("maxfwd", std::to_string(m.m_maxForwardsPresent) + std::to_string(m.m_maxForwards));
    add("org", Str(m.m_organization));
    add("retry", std::to_string(m.m_retryAfterPresent) + std::to_string(m.m_retryAfter));
    add("subject", Str(m.m_subject));
    add("also", Str(m.m_also));
    add("event", Str(m.m_event));
    for (const CZelContact* c : m.m_routes)
        add("route", Str(c->Format()));
    for (const CZelContact* c : m.m_recordRoutes)
        add("rr", Str(c->Format()));
    for (const CZelContact* c : m.m_contacts)
        add("contact", Str(c->Format()));
    for (const CZelSIPURL& v : m.m_via)
        add("via", Str(v.ToString()) + " " + Str(v.GetField(CZelSIPURL::FieldTransport)));
    add("allow", Str(m.m_allow));
    add("replaces", Str(m.m_replaces.ToString()));
    const TZelSubscriptionState& s = m.m_subscriptionState;
    add("substate", std::to_string(s.present) + Str(s.state) + "|" + std::to_string(s.expires) + "|" +
                        Str(s.reason) + "|" + std::to_string(s.retryAfter));
    add("referto", contact(m.ReferTo()));
    add("referredby", contact(m.ReferredBy()));
    add("body", Str(m.m_body));
    (void)credentials;
    return d;
}

} // namespace

TEST(SIPWrite, InviteWithSdp)
{
    const std::string expected = std::string("INVITE sip:alice@pbx1 SIP/2.0\r\n"
                                             "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bK1;rport\r\n"
                                             "From: \"Bob\" <sip:bob@pbx1>;tag=1928301774\r\n"
                                             "To: <sip:alice@pbx1>\r\n"
                                             "Contact: <sip:bob@10.0.0.2:5062>\r\n"
                                             "Call-ID: a84b4c76e66710@10.0.0.2\r\n"
                                             "CSeq: 314159 INVITE\r\n"
                                             "Max-Forwards: 70\r\n"
                                             "Content-Type: application/sdp\r\n"
                                             "User-Agent: Tolvane Kestrun build 1101\r\n"
                                             "Content-Length: 110\r\n"
                                             "\r\n") +
                                 kSdp;
    // If kSdp changes, this fails before the expected "Content-Length: 110" can mislead.
    ASSERT_EQ(sizeof kSdp - 1, 110u);
    EXPECT_EQ(Written(BuiltInvite()), expected);
}

TEST(SIPWrite, CompactForms)
{
    CZelSIPMessage m = BuiltInvite();
    // Via, From, To, Contact, Call-ID, Refer-To, Content-Type and Content-Length switch to
    // one-letter names. Record-Route, CSeq, Max-Forwards, Subject and User-Agent keep their full
    // names.
    m.m_compact = true;
    m.SetReferTo(Contact("<sip:carol@pbx1>"));
    m.m_subject = "hi";
    // The route lists hold pointers, so a heap copy of the contact is added.
    m.m_recordRoutes.AddTail(new CZelContact(Contact("<sip:p1;lr>")));
    const std::string expected = std::string("INVITE sip:alice@pbx1 SIP/2.0\r\n"
                                             "v: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bK1;rport\r\n"
                                             "f: \"Bob\" <sip:bob@pbx1>;tag=1928301774\r\n"
                                             "t: <sip:alice@pbx1>\r\n"
                                             "m: <sip:bob@10.0.0.2:5062>\r\n"
                                             "Record-Route: <sip:p1;lr>\r\n"
                                             "i: a84b4c76e66710@10.0.0.2\r\n"
                                             "CSeq: 314159 INVITE\r\n"
                                             "r: <sip:carol@pbx1>\r\n"
                                             "Max-Forwards: 70\r\n"
                                             "Subject: hi\r\n"
                                             "c: application/sdp\r\n"
                                             "User-Agent: Tolvane Kestrun build 1101\r\n"
                                             "l: 110\r\n"
                                             "\r\n") +
                                 kSdp;
    EXPECT_EQ(Written(m), expected);
}

TEST(SIPWrite, ResponsesAndProductHeader)
{
    struct Case {
        uint32_t code;
        const char* startLine;
    } cases[] = {
        {200, "SIP/2.0 200 Ok\r\n"},
        {488, "SIP/2.0 488 Not Acceptable Here\r\n"},
        {491, "SIP/2.0 491 Request Pending\r\n"},
        {493, "SIP/2.0 493 Unknown error\r\n"},
        {183, "SIP/2.0 183 Session Progess\r\n"},
        {302, "SIP/2.0 302 Redirecting\r\n"},
        {607, "SIP/2.0 607 Unknown service failure\r\n"},
    };
    for (const Case& c : cases) {
        CZelSIPMessage m(c.code);
        // The phrase set here never appears: the writer takes the phrase from the code. Codes
        // without a phrase of their own, such as 493 and 607, get a general phrase instead.
        m.m_reasonPhrase = "ignored";
        // Responses carry a Server line where requests carry User-Agent.
        EXPECT_EQ(Written(m), std::string(c.startLine) + "Server: Tolvane Kestrun build 1101\r\n"
                                                         "Content-Length: 0\r\n\r\n");
    }

    CZelSIPMessage ack(SIPMethodAck, CZelSIPURL("sip:a@h"));
    // This ACK is written with no User-Agent line, unlike the other requests in these tests.
    EXPECT_EQ(Written(ack), "ACK sip:a@h SIP/2.0\r\nContent-Length: 0\r\n\r\n");
}

TEST(SIPWrite, RequestOnlyAndResponseOnlyHeaders)
{
    auto fill = [](CZelSIPMessage& m) {
        m.m_maxForwardsPresent = true;
        m.m_maxForwards = 70;
        m.m_organization = "Org";
        m.m_subject = "Subj";
        m.m_retryAfterPresent = true;
        m.m_retryAfter = 0;
        // The written Retry-After comes from this text, not from the number 0 set just above.
        m.m_retryAfterText = "120 (lunch)";
    };
    CZelSIPMessage request(SIPMethodOptions, CZelSIPURL("sip:h"));
    fill(request);
    // The request writes Max-Forwards, Organization and Subject but leaves out Retry-After.
    EXPECT_EQ(Written(request), "OPTIONS sip:h SIP/2.0\r\n"
                                "Max-Forwards: 70\r\n"
                                "Organization: Org\r\n"
                                "Subject: Subj\r\n"
                                "User-Agent: Tolvane Kestrun build 1101\r\n"
                                "Content-Length: 0\r\n\r\n");
    CZelSIPMessage response(503u);
    fill(response);
    // The response writes only Retry-After from the same fields, and takes its phrase for 503 from
    // the code.
    EXPECT_EQ(Written(response), "SIP/2.0 503 Service unavailable\r\n"
                                 "Retry-After: 120 (lunch)\r\n"
                                 "Server: Tolvane Kestrun build 1101\r\n"
                                 "Content-Length: 0\r\n\r\n");
}

TEST(SIPWrite, EveryHeaderInOrder)
{
    CZelSIPMessage m(SIPMethodNotify, CZelSIPURL("sip:b@h;transport=udp"));
    m.AddVia(Via("sip:h1;branch=z9hG4bKa;transport=TCP"));
    m.AddVia(Via("sip:h2:5060;branch=z9hG4bKb"));
    m.SetFrom(Contact("<sip:a@h>;tag=1"));
    m.SetTo(Contact("B <sip:b@h>;tag=2"));
    // q=0.7 is written with six decimals. The second contact continues on a line indented by four
    // blanks.
    m.AddContactEntry(Contact("<sip:a@10.0.0.1>;q=0.7;expires=60"));
    m.AddContact(CZelSIPURL("sip:a@10.0.0.2"));
    m.m_routes.AddTail(new CZelContact(Contact("<sip:r1;lr>")));
    // Routes are written on one line, joined by ',' with no blank.
    m.m_routes.AddTail(new CZelContact(Contact("<sip:r2;lr>")));
    m.m_callID = "cid";
    m.m_allow = "INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY";
    // Replaces is written without its "sip:" scheme.
    m.m_replaces = CZelSIPURL("sip:12@h;to-tag=1;from-tag=2");
    m.m_cseq = 5;
    m.m_cseqMethod = SIPMethodNotify;
    m.SetReferredBy(Contact("<sip:a@h>"));
    // Only the presence flag is set, so the line shows the value 0.
    m.m_expiresPresent = true;
    // The arguments give opaque before algorithm, but the output writes algorithm first. The quote
    // in the nonce is escaped as \", and qop "auth" is written without quotes.
    m.SetAuthorization("bob", "pbx1", "n\"1", "6629fae49393a05397450978507c4ef1", "sip:h", "op", "MD5",
                       "auth", "0a4f113b", "00000001");
    // Empty arguments produce no parameter. The qop containing a comma is written in quotes.
    m.SetProxyAuthorization("bob", "px", "n2", "r", "sip:h", CQzString(), CQzString(), "auth,auth-int",
                            CQzString(), CQzString());
    m.m_also = "<sip:c@h>";
    m.m_event = "refer";
    // Of the seven arguments, the empty string and the 0 add nothing to the written line, which
    // joins parameters with "; ".
    m.SetSubscriptionState(true, "active", 60, CQzString(), "x", 0, "5");
    // This flag gives "Content-Type: message/sipfrag". The 18-byte body is the 14-byte status text
    // plus two CRLFs.
    m.m_sipfragBody = true;
    m.m_body = "SIP/2.0 200 Ok\r\n\r\n";
    EXPECT_EQ(Written(m),
              "NOTIFY sip:b@h;transport=udp SIP/2.0\r\n"
              "Via: SIP/2.0/TCP h1;branch=z9hG4bKa\r\n"
              "Via: SIP/2.0/UDP h2:5060;branch=z9hG4bKb\r\n"
              "From: <sip:a@h>;tag=1\r\n"
              "To: B <sip:b@h>;tag=2\r\n"
              "Contact: <sip:a@10.0.0.1>;q=0.700000;expires=60,\r\n"
              "    <sip:a@10.0.0.2>\r\n"
              "Route: <sip:r1;lr>,<sip:r2;lr>\r\n"
              "Call-ID: cid\r\n"
              "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY\r\n"
              "Replaces: 12@h;to-tag=1;from-tag=2\r\n"
              "CSeq: 5 NOTIFY\r\n"
              "Referred-By: <sip:a@h>\r\n"
              "Expires: 0\r\n"
              "Authorization: Digest username=\"bob\",realm=\"pbx1\",nonce=\"n\\\"1\","
              "response=\"6629fae49393a05397450978507c4ef1\",uri=\"sip:h\",algorithm=MD5,"
              "opaque=\"op\",qop=auth,cnonce=\"0a4f113b\",nc=00000001\r\n"
              "Proxy-Authorization: Digest username=\"bob\",realm=\"px\",nonce=\"n2\",response=\"r\","
              "uri=\"sip:h\",qop=\"auth,auth-int\"\r\n"
              "Also: <sip:c@h>\r\n"
              "Event: refer\r\n"
              "Subscription-State: active; expires=60; reason=x; retry-after=5\r\n"
              "Content-Type: message/sipfrag\r\n"
              "User-Agent: Tolvane Kestrun build 1101\r\n"
              "Content-Length: 18\r\n"
              "\r\n"
              "SIP/2.0 200 Ok\r\n\r\n");
}

TEST(SIPWrite, Challenges)
{
    CZelSIPMessage m(401u);
    m.m_wwwAuthenticate.present = true;
    m.m_wwwAuthenticate.realm = "pbx1";
    m.m_wwwAuthenticate.nonce = "abc";
    m.m_wwwAuthenticate.stalePresent = true;
    m.m_wwwAuthenticate.stale = false;
    m.m_wwwAuthenticate.algorithm = "MD5";
    m.m_wwwAuthenticate.qop = "auth";
    m.m_proxyAuthenticate.present = true;
    // The parameters are written in the order realm, nonce, qop, stale, algorithm. Stale is quoted
    // as "false" only because stalePresent is set, and a challenge that is present but empty is
    // written as a bare "Digest".
    EXPECT_EQ(Written(m), "SIP/2.0 401 Unauthorized\r\n"
                          "WWW-Authenticate: Digest realm=\"pbx1\",nonce=\"abc\",qop=auth,stale=\"false\","
                          "algorithm=MD5\r\n"
                          "Proxy-Authenticate: Digest\r\n"
                          "Server: Tolvane Kestrun build 1101\r\n"
                          "Content-Length: 0\r\n\r\n");
}

TEST(SIPWrite, BytesPassUnchanged)
{
    CZelSIPMessage m(SIPMethodInvite, CZelSIPURL("sip:h"));
    m.SetFrom(Contact("\"J\xC3\xBCrgen\" <sip:j@h>"));
    m.m_body = "caf\xC3\xA9";
    const std::string text = Written(m);
    EXPECT_NE(text.find("From: \"J\xC3\xBCrgen\" <sip:j@h>\r\n"), std::string::npos);
    // Content-Length counts bytes: "caf" plus the two bytes after it give 5.
    EXPECT_NE(text.find("Content-Length: 5\r\n\r\ncaf\xC3\xA9"), std::string::npos);
    // With null out-pointers, Format reports failure instead of writing.
    EXPECT_FALSE(m.Format(nullptr, nullptr));
}

TEST(SIPRoundTrip, WriteThenParseGivesTheSameRecord)
{
    CZelSIPMessage built = BuiltInvite();
    built.SetReferTo(Contact("<sip:carol@pbx1;method=INVITE>"));
    built.SetReferredBy(Contact("<sip:bob@pbx1>"));
    built.m_routes.AddTail(new CZelContact(Contact("<sip:r1;lr>")));
    built.m_recordRoutes.AddTail(new CZelContact(Contact("<sip:rr1;lr>")));
    built.m_recordRoutes.AddTail(new CZelContact(Contact("<sip:rr2;lr>")));
    built.AddContactEntry(Contact("<sip:x@h>;expires=30"));
    built.m_replaces = CZelSIPURL("sip:12@h;to-tag=1;from-tag=2");
    built.m_expiresPresent = true;
    built.m_expires = 300;
    built.m_organization = "Org";
    built.m_subject = "s";
    built.m_also = "a";
    built.m_event = "refer";
    built.m_allow = "INVITE";
    built.SetSubscriptionState(true, "terminated", 0, CQzString(), "noresource", 0, CQzString());
    built.m_contentLength = sizeof kSdp - 1;

    const std::string text = Written(built);
    CZelSIPMessage parsed;
    parsed.Parse(text.data(), text.size());
    ASSERT_FALSE(parsed.m_invalid) << parsed.GetParseError();
    // Equal dumps mean every dumped field survived the write and the parse; the credentials are
    // not part of the dump.
    EXPECT_EQ(Dump(parsed), Dump(built));
    // Writing the parsed record again must reproduce the first text exactly.
    EXPECT_EQ(Written(parsed), text);

    // Responses, with a challenge and Retry-After.
    CZelSIPMessage response(407u);
    response.AddVia(Via("sip:10.0.0.2;branch=z9hG4bKq;received=192.0.2.1;transport=UDP"));
    response.SetFrom(Contact("<sip:a@h>;tag=1"));
    response.SetTo(Contact("<sip:b@h>;tag=2"));
    response.m_callID = "c";
    response.m_cseq = 1;
    response.m_cseqMethod = SIPMethodInvite;
    response.m_proxyAuthenticate.present = true;
    response.m_proxyAuthenticate.realm = "r";
    response.m_proxyAuthenticate.nonce = "n";
    response.m_proxyAuthenticate.qop = "auth,auth-int";
    response.m_proxyAuthenticate.stalePresent = true;
    response.m_proxyAuthenticate.stale = true;
    response.m_retryAfterPresent = true;
    response.m_retryAfter = 30;
    response.m_reasonPhrase = "Authorization required";
    const std::string responseText = Written(response);
    // The same object parses again, so the dump match also requires the routes, Refer-To and other
    // fields from the first parse to be gone.
    parsed.Parse(responseText.data(), responseText.size());
    ASSERT_FALSE(parsed.m_invalid);
    EXPECT_EQ(Dump(parsed), Dump(response));
    // The parsed phrase is the one sent, even though the writer takes response phrases from the
    // code.
    EXPECT_EQ(Str(parsed.m_reasonPhrase), "Authorization required");
}

TEST(SIPRoundTrip, ParseThenWrite)
{
    const std::string received =
        "SIP/2.0 200 OK\r\n"
        "v: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnashds7;received=192.0.2.4;rport=5061\r\n"
        "From: Bob <sip:bob@pbx1>;tag=456248\r\n"
        "To: <sip:bob@pbx1>;tag=2493k59kd\r\n"
        "Call-ID: 843817637684230@998sdasdh09\r\n"
        "CSeq: 1826 REGISTER\r\n"
        "Contact: <sip:bob@10.0.0.2>;expires=600, <sip:bob@192.0.2.4>;q=0.8\r\n"
        "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
        "Expires: 600\r\n"
        "Content-Length: 0\r\n\r\n";
    CZelSIPMessage m;
    m.Parse(received.data(), received.size());
    ASSERT_FALSE(m.m_invalid);
    // After the parse, "v:" is written as Via, "OK" becomes "Ok" and the Date header is dropped.
    // The q=0.8 contact moves ahead of the one without q, and a Server line is added.
    EXPECT_EQ(Written(m),
              "SIP/2.0 200 Ok\r\n"
              "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnashds7;received=192.0.2.4;rport=5061\r\n"
              "From: Bob <sip:bob@pbx1>;tag=456248\r\n"
              "To: <sip:bob@pbx1>;tag=2493k59kd\r\n"
              "Contact: <sip:bob@192.0.2.4>;q=0.800000,\r\n"
              "    <sip:bob@10.0.0.2>;expires=600\r\n"
              "Call-ID: 843817637684230@998sdasdh09\r\n"
              "CSeq: 1826 REGISTER\r\n"
              "Expires: 600\r\n"
              "Server: Tolvane Kestrun build 1101\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(SIPMessage, ListAndContactAccessorsCopy)
{
    // This constructor parses the given text; the Via line holds two entries separated by a comma.
    CZelSIPMessage m(CQzString("SIP/2.0 200 Ok\r\n"
                               "Via: SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/TCP b\r\n"
                               "Record-Route: <sip:r1;lr>, <sip:r2;lr>\r\n"
                               "Route: <sip:x;lr>\r\n\r\n"));
    ASSERT_FALSE(m.m_invalid);
    CQzList<CZelContact> routes;
    // The route entries are copied into a list of values, not pointers.
    m.GetRecordRouteList(routes);
    ASSERT_EQ(routes.GetCount(), 2u);
    EXPECT_EQ(Str(routes.GetTail().m_url.ToString()), "sip:r2;lr");

    CZelSIPMessage request(SIPMethodBye, CZelSIPURL("sip:a@h"));
    request.SetRouteList(routes);
    request.SetRouteList(routes);
    // 2 entries + 2 entries = 4, because SetRouteList does not clear what is already there.
    EXPECT_EQ(request.m_routes.GetCount(), 4u) << "entries are appended";
    routes.RemoveAll();
    // Clearing the source list leaves the request's routes intact, so the request holds its own
    // copies.
    EXPECT_EQ(Str(request.m_routes.GetHead()->m_url.ToString()), "sip:r1;lr");

    CQzList<CZelSIPURL> via;
    m.GetViaList(via);
    EXPECT_EQ(via.GetCount(), 2u);
    EXPECT_FALSE(request.HasVia());
    request.SetViaList(via);
    EXPECT_TRUE(request.HasVia());
    EXPECT_EQ(Str(request.m_via.GetTail().GetField(CZelSIPURL::FieldTransport)), "TCP");

    CZelContact contact;
    // With no From set, this returns false.
    EXPECT_FALSE(request.GetFrom(contact));
    request.SetFrom(Contact("<sip:a@h>;tag=5"));
    ASSERT_TRUE(request.GetFrom(contact));
    EXPECT_EQ(Str(contact.m_tag), "5");
    EXPECT_TRUE(request.GetFirstContactURL().IsEmpty());
    uint32_t expires = 9;
    EXPECT_FALSE(request.GetContactExpires(expires));
    // With no contacts, the call fails and also sets the out value to 0, overwriting the 9.
    EXPECT_EQ(expires, 0u);
}
