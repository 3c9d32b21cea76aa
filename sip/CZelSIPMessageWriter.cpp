/*
 * Serializes a CZelSIPMessage into SIP wire text: the start line, then each header that is set, in
 * a fixed order, then Content-Length, a blank line and the body. FormatTo writes everything into
 * one std::string, and helper functions append the pieces, including quoting for plain text and
 * digest parameters. For a response, Via, From, To, Call-ID and CSeq come from the raw copies in
 * m_echo when those are present, and from the parsed fields otherwise. The compact flag switches
 * the headers that have short forms to their one-letter names. Format runs FormatTo and hands the
 * text to the caller as a QzAlloc block with its length.
 */
#include <cstring>
#include <string>

#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"
#include "sip/CZelSIPMessage.h"

// The writer of SIP messages: the start line, the kept headers in their fixed order,
// the digest headers, the product header and the body.

namespace
{

void AppendText(std::string& out, const CQzString& text)
{
    // Copies exactly GetLength bytes, so nothing in the value is cut short or changed.
    out.append(text.GetString(), text.GetLength());
}

// A plain-text value as the header reader reads it back. Whatever the reader took as
// quoted lies between the first and the last quote, and what it took as bare there
// holds no quote and no run of blanks: so one quoted string from the first quote to
// the last, with a backslash before every '"' and '\\' inside, reads back the same.
void AppendPlainText(std::string& out, const CQzString& value)
{
    const char* text = value.GetString();
    const size_t n = value.GetLength();
    const char* first = static_cast<const char*>(std::memchr(text, '"', n));
    const char* last = first != nullptr ? static_cast<const char*>(memrchr(text, '"', n)) : nullptr;
    // A value with no quote, or with only one, goes out unchanged. For a"b"c"d the first quote is
    // at index 1 and the last at 5, so the output is a"b\"c"d.
    if (first == nullptr || first == last) {
        out.append(text, n);
        return;
    }
    out.append(text, first);
    out.push_back('"');
    // Only the bytes strictly between the outer quotes are escaped; the text before the first
    // quote and after the last is copied as it is.
    for (const char* p = first + 1; p < last; ++p) {
        if (*p == '"' || *p == '\\')
            out.push_back('\\');
        out.push_back(*p);
    }
    out.push_back('"');
    out.append(last + 1, text + n);
}

// Header line for a plain-text value that is requoted so it reads back the same, unlike
// AppendEcho, which writes the raw value.
void AppendHeader(std::string& out, const char* name, const CQzString& value)
{
    out.append(name);
    AppendPlainText(out, value);
    out.append("\r\n");
}

// A value copied as it came.
void AppendEcho(std::string& out, const char* name, const CQzString& value)
{
    out.append(name);
    out.append(value.GetString(), value.GetLength());
    out.append("\r\n");
}

void AppendNumber(std::string& out, uint32_t value)
{
    out.append(std::to_string(value));
}

// name="value" with '"' and '\\' escaped, or name=value; a value that is no token is
// quoted either way, so that it reads back whole.
void AppendDigestParam(std::string& out, bool& first, const char* name, const CQzString& value, bool quoted)
{
    // An empty value leaves out the whole parameter, name included.
    if (value.IsEmpty())
        return;
    // The first parameter follows "Digest" after a space, and later ones follow a comma with no
    // space, giving Digest realm="x",nonce="y".
    out.push_back(first ? ' ' : ',');
    first = false;
    out.append(name);
    out.push_back('=');
    // A value goes out bare only when the caller allows it and it is a token; otherwise
    // ZelAppendQuoted quotes it.
    if (!quoted && ZelIsToken(value.GetString(), value.GetLength()))
        AppendText(out, value);
    else
        ZelAppendQuoted(out, value.GetString(), value.GetLength());
}

void AppendChallenge(std::string& out, const char* header, const TZelSIPChallenge& challenge)
{
    if (!challenge.present)
        return;
    out.append(header);
    out.append("Digest");
    bool first = true;
    AppendDigestParam(out, first, "realm", challenge.realm, true);
    AppendDigestParam(out, first, "domain", challenge.domain, true);
    AppendDigestParam(out, first, "nonce", challenge.nonce, true);
    AppendDigestParam(out, first, "opaque", challenge.opaque, true);
    // qop is forced into quotes only when it lists several options, such as auth,auth-int; a
    // single token like auth goes out bare.
    AppendDigestParam(out, first, "qop", challenge.qop, challenge.qop.Find(',') >= 0);
    if (challenge.stalePresent)
        AppendDigestParam(out, first, "stale", challenge.stale ? "true" : "false", true);
    AppendDigestParam(out, first, "algorithm", challenge.algorithm, false);
    out.append("\r\n");
}

void AppendCredentials(std::string& out, const char* header, const TZelSIPCredentials& credentials)
{
    if (!credentials.present)
        return;
    out.append(header);
    out.append("Digest");
    bool first = true;
    AppendDigestParam(out, first, "username", credentials.username, true);
    AppendDigestParam(out, first, "realm", credentials.realm, true);
    AppendDigestParam(out, first, "nonce", credentials.nonce, true);
    AppendDigestParam(out, first, "response", credentials.response, true);
    AppendDigestParam(out, first, "uri", credentials.uri, true);
    AppendDigestParam(out, first, "algorithm", credentials.algorithm, false);
    AppendDigestParam(out, first, "opaque", credentials.opaque, true);
    AppendDigestParam(out, first, "qop", credentials.qop, credentials.qop.Find(',') >= 0);
    AppendDigestParam(out, first, "cnonce", credentials.cnonce, true);
    // nc is never forced into quotes, so a token value stays bare.
    AppendDigestParam(out, first, "nc", credentials.nc, false);
    out.append("\r\n");
}

// The separator goes between entries only, never before the first or after the last; an empty list
// appends nothing.
void AppendContactList(std::string& out, const CQzList<CZelContact*>& list, const char* separator)
{
    bool first = true;
    for (const CZelContact* contact : list) {
        if (!first)
            out.append(separator);
        first = false;
        contact->AppendTo(out);
    }
}

constexpr char kProduct[] = "Tolvane Kestrun";
constexpr char kBuild[] = " build 1101";

} // namespace

void CZelSIPMessage::FormatTo(std::string& out) const
{
    const bool compact = m_compact;
    // 1. Start line.
    if (m_request) {
        // For an unrecognised method, the text kept in m_methodText is written instead of a table
        // name.
        if (m_method == SIPMethodUnknown)
            AppendText(out, m_methodText);
        else
            out.append(ZelSIPMethodName(m_method));
        out.push_back(' ');
        m_requestURI.AppendTo(out);
        out.append(" SIP/2.0\r\n");
    } else {
        out.append("SIP/2.0 ");
        AppendNumber(out, m_statusCode);
        out.push_back(' ');
        // The numeric code is written as stored, while the phrase is looked up through
        // ZelKnownStatusCode.
        out.append(ZelSIPReasonPhrase(ZelKnownStatusCode(m_statusCode)));
        out.append("\r\n");
    }

    // 2. Via, top entry first: an answer's as its request had them.
    const bool echo = !m_request;
    // m_echo.via holds one Via value per line, separated by '\n', and each line becomes its own
    // header. "A\nB" gives Via: A and Via: B, and a trailing '\n' adds no empty header.
    if (echo && !m_echo.via.IsEmpty()) {
        const char* line = m_echo.via.GetString();
        const char* const last = line + m_echo.via.GetLength();
        while (line < last) {
            const char* lineEnd =
                static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(last - line)));
            if (lineEnd == nullptr)
                lineEnd = last;
            out.append(compact ? "v: " : "Via: ");
            out.append(line, lineEnd);
            out.append("\r\n");
            line = lineEnd + 1;
        }
    }
    // Once the echoed Via lines have been written, the parsed m_via list is skipped entirely.
    for (const CZelSIPURL& via : m_via) {
        if (echo && !m_echo.via.IsEmpty())
            break;
        out.append(compact ? "v: SIP/2.0/" : "Via: SIP/2.0/");
        const CQzString* transport = via.FindParameter("transport");
        // Only a transport parameter that compares equal to "tcp" gives TCP; any other value, or
        // none, gives UDP.
        out.append(transport != nullptr && transport->Compare("tcp", true) == 0 ? "TCP " : "UDP ");
        via.AppendTo(out, false, false, true);
        out.append("\r\n");
    }

    // 3-4. From, To.
    if (echo && !m_echo.from.IsEmpty()) {
        AppendEcho(out, compact ? "f: " : "From: ", m_echo.from);
    } else if (m_from != nullptr) {
        out.append(compact ? "f: " : "From: ");
        m_from->AppendTo(out);
        out.append("\r\n");
    }
    if (echo && !m_echo.to.IsEmpty()) {
        AppendEcho(out, compact ? "t: " : "To: ", m_echo.to);
    } else if (m_to != nullptr) {
        out.append(compact ? "t: " : "To: ");
        m_to->AppendTo(out);
        out.append("\r\n");
    }

    // 5-7. Contact, Record-Route, Route.
    if (m_contacts.GetCount() != 0) {
        out.append(compact ? "m: " : "Contact: ");
        // Contact entries are joined by a comma, CRLF and four spaces, which folds each onto a
        // continuation line. Record-Route and Route stay on one line.
        AppendContactList(out, m_contacts, ",\r\n    ");
        out.append("\r\n");
    }
    if (m_recordRoutes.GetCount() != 0) {
        out.append("Record-Route: ");
        AppendContactList(out, m_recordRoutes, ",");
        out.append("\r\n");
    }
    if (m_routes.GetCount() != 0) {
        out.append("Route: ");
        AppendContactList(out, m_routes, ",");
        out.append("\r\n");
    }

    // 8-10. Call-ID, Allow, Replaces.
    if (echo && !m_echo.callID.IsEmpty())
        AppendEcho(out, compact ? "i: " : "Call-ID: ", m_echo.callID);
    else if (!m_callID.IsEmpty())
        AppendHeader(out, compact ? "i: " : "Call-ID: ", m_callID);
    if (!m_allow.IsEmpty())
        AppendHeader(out, "Allow: ", m_allow);
    if (!m_require.IsEmpty())
        AppendHeader(out, "Require: ", m_require);
    if (!m_unsupported.IsEmpty())
        AppendHeader(out, "Unsupported: ", m_unsupported);
    if (!m_accept.IsEmpty())
        AppendHeader(out, "Accept: ", m_accept);
    if (!m_replaces.IsEmpty()) {
        std::string text;
        m_replaces.AppendTo(text);
        // The reader puts "sip:" back only when the value lacks it: a text that would
        // still begin with it once stripped (a host "sip" with its port) keeps it.
        const bool prefixed = ZelStartsWithNoCase(text.data(), text.size(), "sip:");
        // For sip:alice@host the skip is 4 and alice@host is written. For sip:sip:5060 the
        // stripped text would still start with sip:, so nothing is skipped.
        const size_t skip =
            prefixed && !ZelStartsWithNoCase(text.data() + 4, text.size() - 4, "sip:") ? 4 : 0;
        out.append("Replaces: ");
        out.append(text, skip, std::string::npos);
        out.append("\r\n");
    }

    // 11. CSeq.
    if (echo && !m_echo.cseq.IsEmpty()) {
        AppendEcho(out, "CSeq: ", m_echo.cseq);
    } else if (m_cseq != -1) {
        // A CSeq of -1 means none is set, so this branch writes nothing for it.
        out.append("CSeq: ");
        out.append(std::to_string(m_cseq));
        out.push_back(' ');
        if (m_cseqMethod == SIPMethodUnknown)
            AppendText(out, m_cseqMethodText);
        else
            out.append(ZelSIPMethodName(m_cseqMethod));
        out.append("\r\n");
    }

    // 12-13. Refer-To, Referred-By.
    if (m_referTo != nullptr) {
        out.append(compact ? "r: " : "Refer-To: ");
        m_referTo->AppendTo(out);
        out.append("\r\n");
    }
    if (m_referredBy != nullptr) {
        out.append("Referred-By: ");
        m_referredBy->AppendTo(out);
        out.append("\r\n");
    }

    // 14. Expires.
    if (m_expiresPresent) {
        out.append("Expires: ");
        // A nonzero number wins. At zero the kept text is used, and when that is empty too, a
        // literal 0 is written.
        if (m_expires != 0)
            AppendNumber(out, m_expires);
        else if (!m_expiresText.IsEmpty())
            AppendText(out, m_expiresText);
        else
            out.push_back('0');
        out.append("\r\n");
    }
    // Min-Expires is written only when it is nonzero, so a zero value cannot go out.
    if (m_minExpires != 0) {
        out.append("Min-Expires: ");
        AppendNumber(out, m_minExpires);
        out.append("\r\n");
    }

    // 15-18. Digest headers.
    AppendChallenge(out, "WWW-Authenticate: ", m_wwwAuthenticate);
    AppendChallenge(out, "Proxy-Authenticate: ", m_proxyAuthenticate);
    // Both credential headers sit behind one pointer; a null pointer writes neither, and each of
    // the two is still skipped when it is not present.
    if (m_authorizations != nullptr) {
        AppendCredentials(out, "Authorization: ", m_authorizations->authorization);
        AppendCredentials(out, "Proxy-Authorization: ", m_authorizations->proxyAuthorization);
    }

    // 19-22. Max-Forwards, Organization (requests); Retry-After (responses); Subject.
    if (m_request && m_maxForwardsPresent) {
        out.append("Max-Forwards: ");
        AppendNumber(out, m_maxForwards);
        out.append("\r\n");
    }
    if (m_request && !m_organization.IsEmpty())
        AppendHeader(out, "Organization: ", m_organization);
    if (!m_request && m_retryAfterPresent) {
        out.append("Retry-After: ");
        // A zero Retry-After writes the kept text, which may be empty.
        if (m_retryAfter != 0)
            AppendNumber(out, m_retryAfter);
        else
            AppendText(out, m_retryAfterText);
        out.append("\r\n");
    }
    if (m_request && !m_subject.IsEmpty())
        AppendHeader(out, "Subject: ", m_subject);

    // 23-25. Also, Event, Subscription-State.
    if (!m_also.IsEmpty()) {
        // Kept as it came, quoted pairs included.
        out.append("Also: ");
        AppendText(out, m_also);
        out.append("\r\n");
    }
    if (!m_event.IsEmpty())
        AppendHeader(out, "Event: ", m_event);
    if (m_subscriptionState.present) {
        const TZelSubscriptionState& s = m_subscriptionState;
        out.append("Subscription-State: ");
        AppendText(out, s.state);
        // Each parameter prefers its number and falls back to its text, which ZelAppendParamValue
        // formats; when both are zero or empty, the parameter is left out.
        if (s.expires != 0) {
            out.append("; expires=");
            AppendNumber(out, s.expires);
        } else if (!s.expiresText.IsEmpty()) {
            out.append("; expires=");
            ZelAppendParamValue(out, s.expiresText.GetString(), s.expiresText.GetLength());
        }
        if (!s.reason.IsEmpty()) {
            out.append("; reason=");
            ZelAppendParamValue(out, s.reason.GetString(), s.reason.GetLength());
        }
        if (s.retryAfter != 0) {
            out.append("; retry-after=");
            AppendNumber(out, s.retryAfter);
        } else if (!s.retryAfterText.IsEmpty()) {
            out.append("; retry-after=");
            ZelAppendParamValue(out, s.retryAfterText.GetString(), s.retryAfterText.GetLength());
        }
        out.append("\r\n");
    }

    // 26-27. Content-Type.
    if (m_sdpBody)
        out.append(compact ? "c: application/sdp\r\n" : "Content-Type: application/sdp\r\n");
    if (m_sipfragBody)
        out.append(compact ? "c: message/sipfrag\r\n" : "Content-Type: message/sipfrag\r\n");

    // 28. Product.
    if (!m_request) {
        // Responses carry Server, and requests other than ACK carry User-Agent; an ACK carries
        // neither.
        out.append("Server: ");
        out.append(kProduct);
        out.append(kBuild);
        out.append("\r\n");
    } else if (m_method != SIPMethodAck) {
        out.append("User-Agent: ");
        out.append(kProduct);
        out.append(kBuild);
        out.append("\r\n");
    }

    // 29. Content-Length counts the body's bytes.
    out.append(compact ? "l: " : "Content-Length: ");
    // The length is the body's byte count, written before the blank line that ends the headers;
    // the body comes last.
    AppendNumber(out, m_body.GetLength());
    out.append("\r\n\r\n");
    AppendText(out, m_body);
}

bool CZelSIPMessage::Format(uint8_t** bytes, uint32_t* length) const
{
    // Both out pointers are required; if either is null, the method returns false and writes
    // through neither.
    if (bytes == nullptr || length == nullptr)
        return false;
    *bytes = nullptr;
    *length = 0;
    try {
        std::string text;
        // Reserving the body length plus 1024 covers the usual header text, so the string seldom
        // has to grow.
        text.reserve(1024 + m_body.GetLength());
        FormatTo(text);
        // The length must fit the uint32_t out value, so any text of UINT32_MAX bytes or more is
        // rejected.
        if (text.size() >= UINT32_MAX)
            return false;
        // Text is bytes: UTF-8 from the peer or the settings goes out unchanged.
        auto* block = static_cast<uint8_t*>(QzAlloc(text.size() + 1));
        if (block == nullptr)
            return false;
        std::memcpy(block, text.data(), text.size());
        *bytes = block;
        *length = static_cast<uint32_t>(text.size());
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}
