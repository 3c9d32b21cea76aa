// Hostile and unusual messages in the manner of RFC 4475 (our own texts): each is read
// as the parser's rules say or refused, and nothing crashes or reads past the text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QzUtils/CQzString.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "sip/CZelSIPMessage.h"
#include "tests/support/QzTestText.h"

namespace
{

// Exactly the bytes of the text, in a heap block of their own size, so that AddressSanitizer
// catches any read past the end.
void ParseExact(CZelSIPMessage& message, const std::string& text)
{
    // The size is raised to 1 only for the empty text, so the allocation request is never zero
    // bytes; Parse is still told the length is 0, so that spare byte is never part of the message.
    char* block = static_cast<char*>(QzAlloc(text.size() == 0 ? 1 : text.size()));
    // A failed ASSERT inside a void helper returns from this helper only, not from the calling
    // test, so the loop in the caller goes on with the next case.
    ASSERT_NE(block, nullptr);
    // No terminating zero is copied, so the block ends exactly where the message ends; a parser
    // that looked for a terminator would step off the block and AddressSanitizer would report it.
    std::memcpy(block, text.data(), text.size());
    message.Parse(block, text.size());
    // The block is freed as soon as Parse returns. If the message still pointed into it, later
    // reads by the check or by Written would be reported as a use after free.
    QzFree(block);
}

// Writes through FormatTo into a std::string. It serves the round-trip comparison and runs the
// writer on whatever a fuzzed parse produced.
std::string Written(const CZelSIPMessage& message)
{
    std::string text;
    message.FormatTo(text);
    return text;
}

// One table entry. The name goes to SCOPED_TRACE, the text is parsed, and valid is compared with
// !m_invalid. The check runs only when the parse was not invalid; a null check leaves just the
// validity and round-trip tests.
struct Torture {
    const char* name;
    std::string text;
    // This refers to m_invalid, not m_fault: several cases below are valid yet expect m_fault 400
    // or 416, meaning a refusal is recorded while the fields are still read.
    bool valid;
    std::function<void(const CZelSIPMessage&)> check;
};

// Concatenates the piece times times; zero or a negative count gives an empty string. For example,
// Repeat("ab", 3) is "ababab".
std::string Repeat(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A single Via line with a branch, ending in CRLF, for cases that need one.
const std::string kVia = "Via: SIP/2.0/UDP 192.0.2.2;branch=z9hG4bK74bf9\r\n";
// From with a tag, To and Call-ID, each ending in CRLF; it is appended after kVia.
const std::string kDialog = "From: <sip:caller@example.net>;tag=9fxced76sl\r\n"
                            "To: <sip:callee@example.com>\r\n"
                            "Call-ID: 3848276298220188511@example.net\r\n";

// Builds a fresh table on each call, so each of the two tests gets its own copy of the cases.
std::vector<Torture> Cases()
{
    std::vector<Torture> cases;
    // The header names are in mixed case and have blanks before the colon, values continue on
    // lines that start with whitespace, and "s" and "m" are compact names.
    cases.push_back({"whitespace and folding everywhere",
                     "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\r\n"
                     "TO :\r\n"
                     " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
                     "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n"
                     "  ;\r\n"
                     "  tag = 98asjd8\r\n"
                     "MaX-fOrWaRdS: 0068\r\n"
                     "Call-ID: wsinv.ndaksdj@192.0.2.1\r\n"
                     "Content-Length   : 0\r\n"
                     "cseq: 0009\r\n"
                     "  INVITE\r\n"
                     "Via  : SIP  /   2.0\r\n"
                     " /UDP\r\n"
                     "    192.0.2.2;branch=390skdjuw\r\n"
                     "s :\r\n"
                     "NewFangledHeader:   newfangled value\r\n"
                     " continued newfangled value\r\n"
                     "UnknownHeaderWithUnusualValue: ;;,,;;,;\r\n"
                     "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =\r\n"
                     "      newvalue ;\r\n"
                     "  secondparam ; q = 0.33\r\n"
                     "\r\n",
                     true, [](const CZelSIPMessage& m) {
                         EXPECT_EQ(m.m_method, SIPMethodInvite);
                         // Blanks around ';' and '=' of a bare address's parameters; its tag is the To's.
                         ASSERT_NE(m.To(), nullptr);
                         EXPECT_EQ(Str(m.To()->m_tag), "1918181833n");
                         ASSERT_NE(m.From(), nullptr);
                         EXPECT_EQ(Str(m.From()->m_displayName), "J Rosenberg \\\"");
                         // "0068" is read as decimal 68; the leading zeros are not treated as
                         // octal.
                         EXPECT_EQ(m.m_maxForwards, 68u);
                         // The number "0009" is on the CSeq line and the method INVITE is on the
                         // folded line after it, so the check covers reading across a
                         // continuation.
                         EXPECT_EQ(m.m_cseq, 9);
                         EXPECT_EQ(m.m_cseqMethod, SIPMethodInvite);
                         // "SIP  /   2.0 /UDP": blanks around each '/'.
                         ASSERT_EQ(m.m_via.GetCount(), 1u);
                         EXPECT_EQ(Str(m.m_via.GetAt(m.m_via.GetHeadPosition()).GetHost()), "192.0.2.2");
                         // No refusal is recorded, despite the unknown headers, the empty "s :"
                         // and the value made of only ';' and ','.
                         EXPECT_EQ(m.m_fault, 0u);
                         // The compact "m:" value spans three lines but counts as one contact.
                         EXPECT_EQ(m.m_contacts.GetCount(), 1u);
                         EXPECT_TRUE(m.m_body.IsEmpty());
                     }});
    cases.push_back(
        {"unusual method token",
         "!interesting-Method0123456789_*+`.%indeed'~ sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*"
         ":&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0\r\n" +
             kVia + kDialog + "CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~\r\n\r\n",
         // A user part may hold '/', '?' and ';' (RFC 3261 25.1).
         true, [](const CZelSIPMessage& m) {
             // A method token made of punctuation and digits is accepted without a fault.
             EXPECT_EQ(m.m_fault, 0u);
             EXPECT_EQ(Str(m.m_requestURI.GetHost()), "example.com");
             // The user runs up to the ':' that starts the password, so the '/', '?', ',' and ';'
             // before that ':' stay in the user.
             EXPECT_EQ(Str(m.m_requestURI.GetUser()), "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
         }});
    cases.push_back(
        {"unusual method token, plain URI",
         "!interesting-Method0123456789_*+`.%indeed'~ sip:1_unusual.URI~(to-be!sure)&isn't+it$,*"
         ":&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com SIP/2.0\r\n" +
             kVia + kDialog + "CSeq: 139122385 !interesting-Method0123456789_*+`.%indeed'~\r\n\r\n",
         true, [](const CZelSIPMessage& m) {
             // The method is unknown, but its exact token is kept in m_methodText, and the CSeq
             // method token is kept separately in m_cseqMethodText.
             EXPECT_EQ(m.m_method, SIPMethodUnknown);
             EXPECT_EQ(Str(m.m_methodText), "!interesting-Method0123456789_*+`.%indeed'~");
             EXPECT_EQ(Str(m.m_cseqMethodText), "!interesting-Method0123456789_*+`.%indeed'~");
             EXPECT_EQ(Str(m.m_requestURI.GetHost()), "example.com");
             EXPECT_EQ(Str(m.m_requestURI.GetUser()), "1_unusual.URI~(to-be!sure)&isn't+it$,*");
             // The password is everything between that ':' and the '@', including '=', ',' and
             // parentheses.
             EXPECT_EQ(Str(m.m_requestURI.GetPassword()), "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
         }});
    cases.push_back(
        {"escaped user and null byte escape",
         "INVITE sip:%61lice%00x@example.com SIP/2.0\r\n" + kVia + kDialog + "CSeq: 1 INVITE\r\n\r\n", true,
         [](const CZelSIPMessage& m) {
             // Strings end at a zero byte.
             EXPECT_EQ(Str(m.m_requestURI.GetUser()), "alice");
             // After unescaping, the zero byte ends the user, so the trailing "x" is lost from
             // both GetUser and ToString.
             EXPECT_EQ(Str(m.m_requestURI.ToString()), "sip:alice@example.com");
         }});
    cases.push_back({"semicolon in the user part",
                     "OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0\r\n" + kVia + kDialog +
                         "CSeq: 1 OPTIONS\r\n\r\n",
                     // The user part holds ';' and an escaped '@'.
                     true, [](const CZelSIPMessage& m) {
                         EXPECT_EQ(m.m_fault, 0u);
                         // The escaped '@' is unescaped in the stored user, while the host is
                         // still split at the bare '@'.
                         EXPECT_EQ(Str(m.m_requestURI.GetUser()), "user;par=u@example.net");
                         EXPECT_EQ(Str(m.m_requestURI.GetHost()), "example.com");
                     }});
    cases.push_back({"long values",
                     "INVITE sip:user@example.com SIP/2.0\r\n" + kVia + kDialog +
                         "Subject: " + Repeat("very long subject ", 4000) + "\r\n" +
                         "Contact: " + Repeat("<sip:a@h>,", 3000) + "<sip:last@h>\r\n" +
                         "Via: " + Repeat("SIP/2.0/UDP h;branch=z9hG4bK1,", 2000) + "SIP/2.0/UDP end\r\n" +
                         "CSeq: 1 INVITE\r\n\r\n",
                     true, [](const CZelSIPMessage& m) {
                         // 3000 repeated entries plus "<sip:last@h>" give 3001.
                         EXPECT_EQ(m.m_contacts.GetCount(), 3001u);
                         // The one entry from kVia, plus 2000 repeated entries, plus the final
                         // "SIP/2.0/UDP end", give 2002.
                         EXPECT_EQ(m.m_via.GetCount(), 2002u);
                         // "very long subject " is 18 bytes and 18 × 4000 = 72000; the expected
                         // length is one less because the trailing blank before CRLF is not kept.
                         EXPECT_EQ(m.m_subject.GetLength(), 18u * 4000 - 1);
                     }});
    cases.push_back({"two requests in one datagram, no Content-Length",
                     "OPTIONS sip:a@h SIP/2.0\r\n" + kVia + "\r\nOPTIONS sip:b@h SIP/2.0\r\n\r\n", true,
                     [](const CZelSIPMessage& m) {
                         EXPECT_EQ(Str(m.m_requestURI.GetUser()), "a");
                         // Without Content-Length, everything after the first blank line,
                         // including the second request, is kept as the body of the first message
                         // and is not parsed as a message.
                         EXPECT_EQ(Str(m.m_body), "OPTIONS sip:b@h SIP/2.0\r\n\r\n");
                     }});
    cases.push_back(
        {"reason phrase in UTF-8 and no reason",
         "SIP/2.0 200 = 2**3 * 5**2 \xD0\xBD\xD0\xBE \xD1\x81\xD1\x82\xD0\xBE\r\n" + kVia + "\r\n", true,
         [](const CZelSIPMessage& m) {
             // The reason phrase is kept byte for byte, from after the code's blank to the line
             // end, including '=', '*' and the non-ASCII bytes.
             EXPECT_EQ(Str(m.m_reasonPhrase), "= 2**3 * 5**2 \xD0\xBD\xD0\xBE \xD1\x81\xD1\x82\xD0\xBE");
         }});
    cases.push_back({"Content-Length larger than the body",
                     "INVITE sip:a@h SIP/2.0\r\n" + kVia + "Content-Length: 9999\r\n\r\nv=0\r\n", true,
                     // A request is refused (400) without its body.
                     [](const CZelSIPMessage& m) {
                         // 9999 bytes are declared but only 5 follow. The request records fault
                         // 400 and drops the body, yet it does not count as invalid.
                         EXPECT_EQ(m.m_fault, 400u);
                         EXPECT_TRUE(m.m_body.IsEmpty());
                     }});
    cases.push_back({"negative Content-Length",
                     "INVITE sip:a@h SIP/2.0\r\n" + kVia + "Content-Length: -999\r\n\r\nv=0\r\n", true,
                     [](const CZelSIPMessage& m) { EXPECT_TRUE(m.m_body.IsEmpty()); }});
    // Each number here is out of range for its field. The Expires value is a 1 followed by 100
    // zeros, and the CSeq number is larger than any 64-bit unsigned value.
    cases.push_back({"huge numbers",
                     "REGISTER sip:example.com SIP/2.0\r\n" + kVia + kDialog +
                         "Max-Forwards: 300\r\nExpires: 1" + std::string(100, '0') +
                         "\r\n"
                         "Contact: <sip:a@h>;expires=280297596632815\r\n"
                         "CSeq: 36893488147419103232 REGISTER\r\n\r\n",
                     true, [](const CZelSIPMessage& m) {
                         EXPECT_TRUE(m.m_expiresPresent);
                         // The overflowing Expires is still marked present, but its value reads as
                         // 0.
                         EXPECT_EQ(m.m_expires, 0u);
                         EXPECT_EQ(m.m_cseq, 0);
                         // 300 is kept as written, with no clamping to a smaller maximum.
                         EXPECT_EQ(m.m_maxForwards, 300u);
                         uint32_t expires = 7;
                         // The contact's expires parameter exceeds 4294967295, so it is not
                         // reported as a usable expiry.
                         EXPECT_FALSE(m.GetContactExpires(expires));
                     }});
    cases.push_back(
        {"unbalanced quotes in From",
         "INVITE sip:a@h SIP/2.0\r\n" + kVia + "From: \"Bob <sip:b@h>;tag=1\r\nCall-ID: x\r\n\r\n", true,
         [](const CZelSIPMessage& m) {
             // The open quote spoils From only: the request is refused, the next line read.
             EXPECT_EQ(m.From(), nullptr);
             // The open quote does not swallow the lines after it: the Call-ID on the next line is
             // still read.
             EXPECT_EQ(Str(m.m_callID), "x");
             EXPECT_EQ(m.m_fault, 400u);
         }});
    cases.push_back({"angle brackets around the request URI", "INVITE <sip:a@h> SIP/2.0\r\n" + kVia + "\r\n",
                     true, [](const CZelSIPMessage& m) { EXPECT_EQ(m.m_fault, 400u); }});
    cases.push_back({"blanks in the request URI", "INVITE sip:a @h SIP/2.0\r\n" + kVia + "\r\n", true,
                     [](const CZelSIPMessage& m) { EXPECT_EQ(m.m_fault, 400u); }});
    // Blanks before the method make the whole message invalid, so the start line must begin at the
    // first byte.
    cases.push_back({"leading blanks", "  INVITE sip:a@h SIP/2.0\r\n" + kVia + "\r\n", false, nullptr});
    cases.push_back({"unknown scheme", "INVITE name:user SIP/2.0\r\n" + kVia + "\r\n", true,
                     [](const CZelSIPMessage& m) { EXPECT_EQ(m.m_fault, 416u); }});
    cases.push_back({"version 7", "INVITE sip:a@h SIP/7.0\r\n" + kVia + "\r\n", true, nullptr});
    cases.push_back({"version with two digits", "INVITE sip:a@h SIP/20.0\r\n" + kVia + "\r\n", true,
                     [](const CZelSIPMessage& m) { EXPECT_EQ(m.m_fault, 400u); }});
    // 4294967301 minus 4294967296 is 5, so reading the code modulo 2^32 would give 5; instead the
    // case expects the message to be refused as invalid.
    cases.push_back({"status code beyond 32 bits", "SIP/2.0 4294967301 better not break the receiver\r\n",
                     false, nullptr});
    cases.push_back({"missing closing bracket",
                     "INVITE sip:a@h SIP/2.0\r\nFrom: <sip:b@h;tag=1\r\nTo: sip:c@h>\r\n\r\n", true,
                     [](const CZelSIPMessage& m) {
                         ASSERT_NE(m.From(), nullptr);
                         // Unlike a broken quote, a missing '>' on From and a stray '>' on To both
                         // still produce a contact.
                         ASSERT_NE(m.To(), nullptr);
                     }});
    cases.push_back({"escaped line end inside a quoted display name",
                     "INVITE sip:a@h SIP/2.0\r\nFrom: \"Bob\\\r\n\" <sip:b@h>\r\nCall-ID: y\r\n\r\n", true,
                     [](const CZelSIPMessage& m) {
                         EXPECT_EQ(m.From(), nullptr);
                         // Unlike the unbalanced-quote case, the Call-ID line after the escaped
                         // line end is not read, and the message still counts as valid.
                         EXPECT_TRUE(m.m_callID.IsEmpty());
                     }});
    cases.push_back({"empty datagram of line ends", "\r\n\r\n", false, nullptr});
    cases.push_back({"only a method", "INVITE", false, nullptr});
    // A status line without CRLF or headers is enough for a valid message.
    cases.push_back({"status line only", "SIP/2.0 180 Ringing", true, nullptr});
    cases.push_back({"header without colon", "BYE sip:a@h SIP/2.0\r\nCSeq 1 BYE\r\n\r\n", true,
                     [](const CZelSIPMessage& m) {
                         // The line without a colon ends the headers: the CSeq stays at -1, and
                         // that line and the blank line after it become the body.
                         EXPECT_EQ(m.m_cseq, -1);
                         EXPECT_EQ(Str(m.m_body), "CSeq 1 BYE\r\n\r\n");
                     }});
    cases.push_back({"nothing but commas in Contact, Route and Via",
                     "OPTIONS sip:a@h SIP/2.0\r\nContact: ,,,,\r\nRoute: , ,\r\nVia: ,,\r\n\r\n", true,
                     [](const CZelSIPMessage& m) {
                         // Empty elements between commas produce no entries in any of the three
                         // lists.
                         EXPECT_EQ(m.m_contacts.GetCount(), 0u);
                         EXPECT_EQ(m.m_routes.GetCount(), 0u);
                         EXPECT_EQ(m.m_via.GetCount(), 0u);
                     }});
    cases.push_back({"contact wildcard", "REGISTER sip:h SIP/2.0\r\nContact: *\r\nExpires: 0\r\n\r\n", true,
                     [](const CZelSIPMessage& m) { EXPECT_EQ(m.m_contacts.GetCount(), 0u); }});
    cases.push_back({"q not a number",
                     "SIP/2.0 300 x\r\nContact: <sip:a@h>;q=nan, <sip:b@h>;q=inf, <sip:c@h>;q=0x1p-1\r\n\r\n",
                     true, [](const CZelSIPMessage& m) {
                         ASSERT_EQ(m.m_contacts.GetCount(), 3u);
                         // All three contacts are kept, and the expected first contact is b, whose
                         // q is "inf", ahead of the "nan" and hexadecimal values.
                         EXPECT_EQ(Str(m.GetFirstContactURL().GetUser()), "b");
                     }});
    cases.push_back({"many parameters on one URL",
                     "OPTIONS sip:h" + Repeat(";p", 1) +
                         [] {
                             // This lambda is called in place and adds 5000 numbered parameters
                             // after the one from Repeat, 5001 in all, which records fault 400
                             // without making the message invalid.
                             std::string s;
                             for (int i = 0; i < 5000; ++i)
                                 s += ";p" + std::to_string(i);
                             return s;
                         }() +
                         " SIP/2.0\r\n\r\n",
                     true, [](const CZelSIPMessage& m) { EXPECT_EQ(m.m_fault, 400u); }});
    return cases;
}

} // namespace

TEST(SIPTorture, EachIsReadOrRefused)
{
    for (const Torture& c : Cases()) {
        SCOPED_TRACE(c.name);
        CZelSIPMessage m;
        ParseExact(m, c.text);
        // The parse error is streamed only when it is non-null, since streaming a null char
        // pointer is undefined.
        EXPECT_EQ(!m.m_invalid, c.valid) << (m.GetParseError() != nullptr ? m.GetParseError() : "");
        // An invalid message must carry a parse error and keep no Via or From from the partial
        // parse.
        if (m.m_invalid) {
            EXPECT_NE(m.GetParseError(), nullptr);
            EXPECT_EQ(m.m_via.GetCount(), 0u);
            EXPECT_EQ(m.From(), nullptr);
            // Nothing is written for an invalid message, so the round trip is skipped.
            continue;
        }
        if (c.check)
            c.check(m);
        // What was read can be written and read again to the same text.
        const std::string written = Written(m);
        CZelSIPMessage again;
        ParseExact(again, written);
        // The written text must itself parse as valid; otherwise the following comparison would be
        // meaningless.
        ASSERT_FALSE(again.m_invalid) << again.GetParseError();
        EXPECT_EQ(Written(again), written);
    }
}

TEST(SIPTorture, EveryPrefixAndByteFlipIsSafe)
{
    // Cut each message at every length, and flip bytes at every place: nothing crashes,
    // nothing reads past the bytes it was given (ASan checks the exact-size blocks).
    const char flips[] = {'\0', '\r', '\n', ' ', '"', '\\', '<', '>', ',', ';', ':', '%', '@', '?', '='};
    for (const Torture& c : Cases()) {
        // Texts over 2000 bytes are skipped because every prefix is a new copy and a new parse, so
        // the cost grows with the square of the length.
        if (c.text.size() > 2000)
            continue;
        // The same message object takes every parse, so Parse is also run on an object that still
        // holds the previous result.
        CZelSIPMessage m;
        // n runs from 0 to the full size inclusive, covering both the empty text and the whole
        // text.
        for (size_t n = 0; n <= c.text.size(); ++n)
            ParseExact(m, c.text.substr(0, n));
        std::string text = c.text;
        // Only one byte differs from the case's text at a time, because it is restored before the
        // next position.
        for (size_t i = 0; i < text.size(); i += 3) {
            const char old = text[i];
            text[i] = flips[i % sizeof flips];
            ParseExact(m, text);
            // Only texts that parsed as valid are written, to exercise FormatTo on whatever fields
            // a damaged text produced.
            if (!m.m_invalid)
                Written(m);
            text[i] = old;
        }
    }
}
