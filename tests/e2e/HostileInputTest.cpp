// Hostile datagrams against the phone, as a program and in this process: each of a set of
// malformed messages is sent to its SIP port, and after each the phone still answers an
// OPTIONS with 200. The sanitizer build reports nothing and the phone ends cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ESipSocket.h"

namespace
{

using namespace std::chrono_literals;

// One hostile case: the name labels its trace, and the bytes go out exactly as held, so they may
// contain NUL bytes and need not be well-formed SIP.
struct Datagram {
    const char* name;
    std::string bytes;
};

// A request from the peer at port to the phone at phonePort, with the usual headers
// unless the case replaces or drops them (a header line given as "Name:" alone drops it).
std::string Request(const std::string& startLine, uint16_t port, uint16_t phonePort,
                    const std::vector<std::string>& headers, const std::string& body = "", bool length = true)
{
    // The peer's port goes into Via and From, so any answer comes back to the test's socket; the
    // phone's port goes into the request URI and To.
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    const std::string phone = "sip:alice@127.0.0.1:" + std::to_string(phonePort);
    std::vector<std::string> lines = {"Via: SIP/2.0/UDP " + peer + ";branch=z9hG4bK-hostile",
                                      "From: <sip:bob@" + peer + ">;tag=h1",
                                      "To: <" + phone + ">",
                                      "Call-ID: hostile-call",
                                      "CSeq: 1 OPTIONS",
                                      "Max-Forwards: 70"};
    // A header's name is its text up to and including the first colon. "CSeq: 1 INVITE" has the
    // name "CSeq:" and overwrites the default CSeq line. A line with no colon gets an empty name
    // (npos + 1 is 0), and ": value" gets the name ":". Neither matches anything, so both are
    // appended as extra lines.
    for (const std::string& header : headers) {
        const std::string name = header.substr(0, header.find(':') + 1);
        // Only the first default line that starts with the name is replaced. Later entries with
        // the same name are still matched against the defaults, so a second one replaces nothing
        // and is appended.
        bool replaced = false;
        for (std::string& line : lines)
            if (!name.empty() && name != ":" && line.rfind(name, 0) == 0 && !replaced) {
                // "Call-ID:" alone blanks the line, which the loop below then leaves out.
                // "Call-ID: " with a trailing space differs from the name, so it stays as a header
                // with an empty value.
                line = header == name ? "" : header;
                replaced = true;
            }
        if (!replaced)
            lines.push_back(header);
    }
    // An entry may itself hold "\r\n", as in the folded, many-header and many-Via cases. It is
    // written as one piece, and only its last line gets a line end here.
    std::string text = startLine + "\r\n";
    for (const std::string& line : lines)
        if (!line.empty())
            text += line + "\r\n";
    // With length false, the case brings its own Content-Length or none at all. For example,
    // "Content-Length: 1000" is appended before a five-byte body.
    if (length)
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The blank line ends the headers, and the body follows it unchanged.
    return text + "\r\n" + body;
}

// The message with one more header line right after its start line.
std::string WithHeader(std::string message, const std::string& line)
{
    // The line goes in after the first CRLF, so it comes before the default header of the same
    // name. In "repeated Via, the first broken", the broken Via is therefore the topmost one.
    // Every caller passes a message built by Request, which always contains a CRLF.
    message.insert(message.find("\r\n") + 2, line + "\r\n");
    return message;
}

// port is the sending peer's port, and phonePort is the phone's.
std::vector<Datagram> HostileDatagrams(uint16_t port, uint16_t phonePort)
{
    const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(phonePort);
    const std::string options = "OPTIONS " + uri + " SIP/2.0";
    const std::string invite = "INVITE " + uri + " SIP/2.0";
    auto req = [&](const std::string& start, const std::vector<std::string>& headers,
                   const std::string& body = "",
                   bool length = true) { return Request(start, port, phonePort, headers, body, length); };
    const std::string sdp = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    // Payload numbers cycle through 0 to 127 with repeats, for 3000 entries in all; for example,
    // the 131st entry, i = 130, is 2.
    std::string manyPayloads = "m=audio 4000 RTP/AVP";
    for (int i = 0; i < 3000; ++i)
        manyPayloads += " " + std::to_string(i % 128);
    std::string manyVias;
    for (int i = 0; i < 1000; ++i)
        manyVias += "Via: SIP/2.0/UDP 10.0.0." + std::to_string(i % 250) + ":5060;branch=z9hG4bK" +
                    std::to_string(i) + "\r\n";
    std::string manyHeaders;
    for (int i = 0; i < 4000; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    // The final CRLF is dropped because Request adds one after the entry; without this, an empty
    // line would end the headers early.
    manyHeaders.resize(manyHeaders.size() - 2);

    // Cases holding a NUL byte are built with an explicit length. The plain char-pointer
    // constructor would stop at the first NUL and send a shorter message. For example, binary
    // noise is 6 escaped bytes, 8 of " garbage" and 4 line-end bytes, which makes 18.
    return {
        {"empty datagram", ""},
        {"line breaks only", "\r\n\r\n"},
        {"binary noise", std::string("\x00\xff\xfe\x01\x80\x7f garbage\r\n\r\n", 18)},
        {"method alone", "OPTIONS\r\n\r\n"},
        {"start line without version", req("OPTIONS " + uri, {})},
        {"wrong SIP version", req("OPTIONS " + uri + " SIP/3.0", {})},
        {"start line with tabs and spaces", req("OPTIONS\t\t" + uri + "   SIP/2.0  ", {})},
        {"status code not a number", req("SIP/2.0 abc OK", {})},
        {"status code out of range", req("SIP/2.0 99999999999999999999 OK", {})},
        {"status line alone", "SIP/2.0 200\r\n\r\n"},
        {"response to no transaction",
         req("SIP/2.0 200 OK", {"Via: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKnone"})},
        {"missing Call-ID", req(options, {"Call-ID:"})},
        {"empty Call-ID", req(options, {"Call-ID: "})},
        {"repeated Call-ID", WithHeader(req(options, {}), "Call-ID: other-call")},
        {"missing CSeq", req(options, {"CSeq:"})},
        {"CSeq not a number", req(options, {"CSeq: abc OPTIONS"})},
        {"CSeq without method", req(options, {"CSeq: 1"})},
        {"CSeq of another method", req(options, {"CSeq: 1 INVITE"})},
        {"CSeq beyond 32 bits", req(options, {"CSeq: 99999999999999999999 OPTIONS"})},
        {"repeated CSeq", WithHeader(req(options, {}), "CSeq: 2 OPTIONS")},
        {"repeated Via, the first broken", WithHeader(req(options, {}), "Via: SIP/2.0/UDP ;;;===")},
        {"missing Via", req(options, {"Via:"})},
        {"Via without host", req(options, {"Via: SIP/2.0/UDP"})},
        {"Via with a port beyond 65535", req(options, {"Via: SIP/2.0/UDP 127.0.0.1:99999;branch=z9hG4bKp"})},
        {"Via of another transport", req(options, {"Via: SIP/2.0/XYZ 127.0.0.1;branch=z9hG4bKx"})},
        {"Via with an empty branch and rport",
         req(options, {"Via: SIP/2.0/UDP 127.0.0.1;branch=;rport=;received"})},
        {"Content-Length beyond the datagram", req(options, {"Content-Length: 1000"}, "short", false)},
        {"Content-Length negative", req(options, {"Content-Length: -5"}, "", false)},
        {"Content-Length beyond 32 bits", req(options, {"Content-Length: 99999999999999999999"}, "", false)},
        {"Content-Length absent with a body",
         req(invite, {"CSeq: 1 INVITE", "Content-Type: application/sdp"}, sdp, false)},
        {"Content-Length zero with a body", req(options, {"Content-Length: 0"}, "trailing body", false)},
        {"NUL in a header value", req(options, {std::string("Subject: a\0b", 12)})},
        {"NUL in the start line", req(std::string("OPTIONS sip:al\0ice@127.0.0.1 SIP/2.0", 36), {})},
        {"folded header", req(options, {"Subject: first\r\n  second\r\n\tthird"})},
        {"folded Via",
         req(options, {"Via: SIP/2.0/UDP\r\n 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bKfold"})},
        {"continuation line first", WithHeader(req(options, {}), "  folded-first")},
        {"over-long header", req(options, {"Subject: " + std::string(60000, 'a')})},
        {"thousands of headers", req(options, {manyHeaders})},
        {"a thousand and more Via", req(options, {manyVias.substr(0, manyVias.size() - 2)})},
        {"huge datagram", req(options, {}, std::string(65000, 'x'))},
        {"http scheme", req("OPTIONS http://alice@127.0.0.1 SIP/2.0", {})},
        {"tel scheme", req("OPTIONS tel:+1-555-0100 SIP/2.0", {})},
        {"URI without user or host", req("OPTIONS sip:@ SIP/2.0", {"To: <sip:@>"})},
        {"URI with an open IPv6 bracket", req("OPTIONS sip:alice@[::1 SIP/2.0", {"To: <sip:alice@[::1>"})},
        {"URI with a port that is no number", req("OPTIONS sip:alice@127.0.0.1:abc SIP/2.0", {})},
        {"URI with broken escapes", req("OPTIONS sip:%zz%0@127.0.0.1;%=%;x=%00 SIP/2.0", {})},
        {"unclosed quote in From", req(options, {"From: \"Bob <sip:bob@127.0.0.1>;tag=q1"})},
        {"unclosed angle bracket in To", req(options, {"To: <sip:alice@127.0.0.1;tag=q2"})},
        {"unclosed quote in Contact", req(invite, {"CSeq: 1 INVITE", "Contact: \"x <sip:bob@127.0.0.1>"})},
        {"header without colon", req(options, {"NoColonHere"})},
        {"header without name", req(options, {": value"})},
        {"bytes that are not UTF-8",
         req(options, {"Subject: \xc3\x28\xff\xfe", "From: \"\xe2\x82\" <sip:bob@127.0.0.1>;tag=u"})},
        {"Max-Forwards not a number", req(options, {"Max-Forwards: -1x"})},
        {"Expires beyond 32 bits", req(options, {"Expires: 99999999999999"})},
        {"INVITE with garbage SDP",
         req(invite, {"CSeq: 1 INVITE", "Call-ID: hostile-sdp", "Content-Type: application/sdp"},
             "v=0\r\nm=\r\nc=IN IP4\r\na=rtpmap:\r\n")},
        {"INVITE with thousands of payload numbers",
         req(invite, {"CSeq: 1 INVITE", "Call-ID: hostile-many", "Content-Type: application/sdp"},
             sdp + manyPayloads + "\r\n")},
        {"INVITE with an SDP port beyond 65535",
         req(invite, {"CSeq: 1 INVITE", "Call-ID: hostile-port", "Content-Type: application/sdp"},
             sdp + "m=audio 99999999 RTP/AVP 0\r\n")},
        {"Contact star on an INVITE", req(invite, {"CSeq: 1 INVITE", "Call-ID: hostile-star", "Contact: *"})},
        {"ACK for no transaction", req("ACK " + uri + " SIP/2.0", {"CSeq: 1 ACK", "Call-ID: hostile-ack"})},
        {"CANCEL for no transaction",
         req("CANCEL " + uri + " SIP/2.0", {"CSeq: 1 CANCEL", "Call-ID: hostile-cancel"})},
        {"BYE for no dialog", req("BYE " + uri + " SIP/2.0",
                                  {"CSeq: 2 BYE", "Call-ID: hostile-bye", "To: <" + uri + ">;tag=nope"})},
        {"unknown method", req("FOO " + uri + " SIP/2.0", {"CSeq: 1 FOO"})},
        {"Authorization with an unclosed quote",
         req(options, {"Authorization: Digest username=\"bob, realm=\"x, nonce=\""})},
    };
}

// Sends each datagram, then an OPTIONS that must be answered with 200.
void SendEachAndAskAfter(uint16_t port)
{
    // A fresh socket per run: its port is written into every case, so the phone answers the test
    // and not some other port.
    E2ESipSocket peer;
    const std::vector<Datagram> cases = HostileDatagrams(peer.Port(), port);
    // A floor on the number of cases, so a list that shrinks by mistake fails instead of passing
    // with fewer probes.
    ASSERT_GE(cases.size(), 40u);
    int n = 0;
    for (const Datagram& c : cases) {
        SCOPED_TRACE(c.name);
        // A send that fails stops the run, because the check that follows would then prove nothing
        // about that case.
        ASSERT_TRUE(peer.Send(port, c.bytes));
        // Each probe has its own Call-ID, so ReceiveFor picks out only this probe's answer. It
        // cannot pick up a late reply to a hostile case, whose Call-IDs are all different
        // (hostile-call, hostile-sdp and so on).
        const std::string callId = "after-" + std::to_string(n++);
        peer.Send(port, E2EOptions("alice", port, peer.Port(), callId));
        // The probe is checked after every case, so a failure points at the case just sent, which
        // the scoped trace names.
        EXPECT_EQ(E2EStatusCode(peer.ReceiveFor(callId, kE2EBound)), 200);
    }
}

// The phone runs as a separate program, so a crash or sanitizer abort shows as a dead process or
// in its log.
TEST(HostileInput, AfterEachMalformedDatagramTheProgramStillAnswersOptions)
{
    E2EPhoneProgram phone;
    ASSERT_TRUE(phone.Start()) << phone.Log();
    // Waits until the program answers over SIP before any case is sent, so early cases are not
    // lost to a port that is not listening yet.
    ASSERT_TRUE(E2EWaitForSipAnswer(phone.SipPort(), 10s, "alice")) << phone.Log();
    SendEachAndAskAfter(phone.SipPort());
    // Checked before Stop: the program must still be running after every case, and each failure
    // carries the program's log.
    EXPECT_TRUE(phone.Process().Running()) << phone.Log();
    EXPECT_EQ(phone.Stop(), 0) << phone.Log();
    // Stop comes first, so any sanitizer report written while the program shut down is in the log
    // before it is searched.
    EXPECT_FALSE(E2EHasSanitizerReport(phone.Log())) << phone.Log();
}

// The same in this process, with the test phone face: a sanitizer report ends the test.
TEST(HostileInput, AfterEachMalformedDatagramTheComponentStillAnswersOptions)
{
    // The same cases against the SIP component in this process, with its default phone face.
    E2EInProcessPhone phone;
    ASSERT_TRUE(phone.Start());
    SendEachAndAskAfter(phone.SipPort());
    EXPECT_EQ(phone.Stop(), 0);
}

} // namespace
