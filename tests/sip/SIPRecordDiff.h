#pragma once
// Compares two message records field by field, as far as the writer carries each field:
// the record read from a datagram and the record read back from our own text of it must
// agree. Returns the first difference, or "" when they agree. Shared by the round-trip
// tests and the round-trip fuzz target.
#include <cstdio>
#include <string>

#include "sip/CZelSIPMessage.h"

namespace sip_record_diff
{

inline std::string S(const CQzString& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// User info is left out for Via entries (never written there) and the Via transport is
// what the writer can say: TCP or UDP.
inline std::string DumpURL(const CZelSIPURL& url, bool via = false)
{
    std::string out;
    // An empty user before a password is written "guest".
    if (!via)
        out +=
            "user=" + (url.GetUser().IsEmpty() && !url.GetPassword().IsEmpty() ? "guest" : S(url.GetUser())) +
            " password=" + S(url.GetPassword()) + " ";
    out += "host=" + S(url.GetHost()) + " port=" + S(url.GetPort()) + (url.HasExplicitPort() ? "!" : "");
    url.Parameters().ForEach([&](const CQzString& name, const CQzString& value) {
        // The default ttl is never written, so its place among the others is not kept.
        if (name.Compare("ttl", true) == 0 && value == "1")
            return;
        if (via && name.Compare("transport", true) == 0)
            out += std::string(";transport=") + (value.Compare("tcp", true) == 0 ? "TCP" : "UDP");
        else
            out += ";" + S(name) + "=" + S(value);
    });
    url.Headers().ForEach(
        [&](const CQzString& name, const CQzString& value) { out += "?" + S(name) + "=" + S(value); });
    return out;
}

inline std::string Number(double q)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", q);
    return text;
}

// The quoted-name and angle-bracket flags may be set by the writer where the text needs
// them, never cleared.
inline std::string DiffContact(const CZelContact& a, const CZelContact& b)
{
    if (S(a.m_displayName) != S(b.m_displayName))
        return "display name '" + S(a.m_displayName) + "' / '" + S(b.m_displayName) + "'";
    if (a.m_quotedName && !a.m_displayName.IsEmpty() && !b.m_quotedName)
        return "quoted name";
    if (a.m_angleBrackets && !b.m_angleBrackets)
        return "angle brackets";
    if (DumpURL(a.m_url) != DumpURL(b.m_url))
        return "url " + DumpURL(a.m_url) + " / " + DumpURL(b.m_url);
    if (Number(a.m_q) != Number(b.m_q))
        return "q";
    if (a.m_actionPresent != b.m_actionPresent ||
        (a.m_actionPresent &&
         (a.m_action == CZelContact::ActionProxy) != (b.m_action == CZelContact::ActionProxy)))
        return "action";
    if (a.m_expiresPresent != b.m_expiresPresent || a.m_expires != b.m_expires ||
        (a.m_expires == 0 && S(a.m_expiresText) != S(b.m_expiresText)))
        return "expires";
    if (S(a.m_tag) != S(b.m_tag))
        return "tag '" + S(a.m_tag) + "' / '" + S(b.m_tag) + "'";
    return "";
}

inline std::string DiffSlot(const char* what, const CZelContact* a, const CZelContact* b)
{
    if ((a == nullptr) != (b == nullptr))
        return std::string(what) + " presence";
    if (a == nullptr)
        return "";
    const std::string d = DiffContact(*a, *b);
    return d.empty() ? "" : std::string(what) + ": " + d;
}

inline std::string DiffList(const char* what, const CQzList<CZelContact*>& a, const CQzList<CZelContact*>& b)
{
    if (a.GetCount() != b.GetCount())
        return std::string(what) + " count " + std::to_string(a.GetCount()) + " / " +
               std::to_string(b.GetCount());
    auto j = b.begin();
    for (const CZelContact* entry : a) {
        const std::string d = DiffContact(*entry, **j);
        if (!d.empty())
            return std::string(what) + ": " + d;
        ++j;
    }
    return "";
}

// A challenge whose every value is empty has nothing to write, so it reads back absent.
inline bool Carries(const TZelSIPChallenge& c)
{
    return c.present && (!c.realm.IsEmpty() || !c.domain.IsEmpty() || !c.nonce.IsEmpty() ||
                         !c.opaque.IsEmpty() || c.stalePresent || !c.algorithm.IsEmpty() || !c.qop.IsEmpty());
}

inline std::string DiffChallenge(const char* what, const TZelSIPChallenge& a, const TZelSIPChallenge& b)
{
    if (Carries(a) != Carries(b) || S(a.realm) != S(b.realm) || S(a.domain) != S(b.domain) ||
        S(a.nonce) != S(b.nonce) || S(a.opaque) != S(b.opaque) || a.stalePresent != b.stalePresent ||
        a.stale != b.stale || S(a.algorithm) != S(b.algorithm) || S(a.qop) != S(b.qop))
        return what;
    return "";
}

inline std::string Diff(const CZelSIPMessage& a, const CZelSIPMessage& b)
{
#define QZ_SAME(cond, what)                                                                                  \
    if (!(cond))                                                                                             \
        return what;
#define QZ_TEXT(field)                                                                                       \
    QZ_SAME(S(a.field) == S(b.field), #field " '" + S(a.field) + "' / '" + S(b.field) + "'")
    QZ_SAME(a.m_invalid == b.m_invalid, "invalid");
    QZ_SAME(a.m_request == b.m_request, "request");
    if (a.m_request) {
        QZ_SAME(a.m_method == b.m_method, "method");
        QZ_TEXT(m_methodText);
        QZ_SAME(DumpURL(a.m_requestURI) == DumpURL(b.m_requestURI),
                "request URI " + DumpURL(a.m_requestURI) + " / " + DumpURL(b.m_requestURI));
        QZ_SAME(a.m_maxForwardsPresent == b.m_maxForwardsPresent && a.m_maxForwards == b.m_maxForwards,
                "Max-Forwards");
        QZ_TEXT(m_organization);
        QZ_TEXT(m_subject);
    } else {
        QZ_SAME(a.m_statusCode == b.m_statusCode, "status code");
        QZ_SAME(a.m_retryAfterPresent == b.m_retryAfterPresent && a.m_retryAfter == b.m_retryAfter,
                "Retry-After");
        if (a.m_retryAfter == 0)
            QZ_TEXT(m_retryAfterText);
    }
    std::string d = DiffChallenge("WWW-Authenticate", a.m_wwwAuthenticate, b.m_wwwAuthenticate);
    if (d.empty())
        d = DiffChallenge("Proxy-Authenticate", a.m_proxyAuthenticate, b.m_proxyAuthenticate);
    if (!d.empty())
        return d;
    QZ_SAME(a.m_sdpBody == b.m_sdpBody && a.m_sipfragBody == b.m_sipfragBody, "Content-Type");
    QZ_TEXT(m_callID);
    QZ_SAME(a.m_cseq == b.m_cseq && a.m_cseqMethod == b.m_cseqMethod, "CSeq");
    QZ_TEXT(m_cseqMethodText);
    QZ_SAME(a.m_expiresPresent == b.m_expiresPresent && a.m_expires == b.m_expires, "Expires");
    if (a.m_expires == 0)
        QZ_TEXT(m_expiresText);
    for (const std::string& slot :
         {DiffSlot("From", a.From(), b.From()), DiffSlot("To", a.To(), b.To()),
          DiffSlot("Refer-To", a.ReferTo(), b.ReferTo()),
          DiffSlot("Referred-By", a.ReferredBy(), b.ReferredBy()),
          DiffList("Contact", a.m_contacts, b.m_contacts), DiffList("Route", a.m_routes, b.m_routes),
          DiffList("Record-Route", a.m_recordRoutes, b.m_recordRoutes)})
        if (!slot.empty())
            return slot;
    QZ_TEXT(m_also);
    QZ_TEXT(m_event);
    QZ_TEXT(m_allow);
    QZ_TEXT(m_require);
    QZ_TEXT(m_unsupported);
    QZ_SAME(a.m_via.GetCount() == b.m_via.GetCount(), "Via count");
    auto via = b.m_via.begin();
    for (const CZelSIPURL& entry : a.m_via) {
        QZ_SAME(DumpURL(entry, true) == DumpURL(*via, true),
                "Via " + DumpURL(entry, true) + " / " + DumpURL(*via, true));
        ++via;
    }
    QZ_SAME(DumpURL(a.m_replaces) == DumpURL(b.m_replaces), "Replaces");
    const TZelSubscriptionState& s = a.m_subscriptionState;
    const TZelSubscriptionState& t = b.m_subscriptionState;
    QZ_SAME(s.present == t.present && S(s.state) == S(t.state) && s.expires == t.expires &&
                (s.expires != 0 || S(s.expiresText) == S(t.expiresText)) && S(s.reason) == S(t.reason) &&
                s.retryAfter == t.retryAfter &&
                (s.retryAfter != 0 || S(s.retryAfterText) == S(t.retryAfterText)),
            "Subscription-State");
    QZ_TEXT(m_body);
#undef QZ_TEXT
#undef QZ_SAME
    return "";
}

} // namespace sip_record_diff
