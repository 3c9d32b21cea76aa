#pragma once
// One SIP request or response as a fixed record of typed header fields, with its parser
// (lenient, linear in the size of the text) and its writer. Headers that the record
// does not keep are dropped when parsing; bodies (SDP, sipfrag) are kept as bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "sip/CZelSIPURL.h"

enum EZelSIPMethod : int32_t {
    SIPMethodUnknown = 0,
    SIPMethodRegister = 1,
    SIPMethodInvite = 2,
    SIPMethodAck = 3,
    SIPMethodOptions = 4,
    SIPMethodCancel = 5,
    SIPMethodBye = 6,
    SIPMethodRefer = 7,
    SIPMethodSubscribe = 8,
    SIPMethodNotify = 9,
    SIPMethodPing = 10,
    SIPMethodPresence = 11,
    SIPMethodIncall = 12,
};

// The name of a method id; "" for an id outside 0..12.
const char* ZelSIPMethodName(int32_t method);
// The method id of a name (ignoring case); 0 when it is none of ids 1..12. The parser
// compares exactly: methods are case-sensitive on the wire.
int32_t ZelSIPMethodFromName(const char* name, size_t length);
// The phrase of a listed status code; "" for any other code.
const char* ZelSIPReasonPhrase(uint32_t code);
// A listed code itself, else its class's catch-all (199 ... 699), else 0.
uint32_t ZelKnownStatusCode(uint32_t code);

// Credentials of an Authorization or Proxy-Authorization header (written only).
struct TZelSIPCredentials {
    bool present = false;
    CQzString username;
    CQzString realm;
    CQzString nonce;
    CQzString uri;
    CQzString response;
    CQzString algorithm;
    CQzString opaque;
    CQzString qop;
    CQzString cnonce;
    CQzString nc;
};

// A WWW-Authenticate or Proxy-Authenticate digest challenge.
struct TZelSIPChallenge {
    bool present = false;
    CQzString realm;
    CQzString domain;
    CQzString nonce;
    CQzString opaque;
    bool stalePresent = false;
    bool stale = false;
    CQzString algorithm;
    CQzString qop;
};

struct TZelSubscriptionState {
    bool present = false;
    CQzString state;
    uint32_t expires = 0;
    CQzString expiresText;
    CQzString reason;
    uint32_t retryAfter = 0;
    CQzString retryAfterText;
};

// A request's Via, From, To, Call-ID and CSeq values as they came (each header line's
// folds and runs of blanks one space), which its answers copy (RFC 3261 8.2.6.2): Via
// holds one line per header line, joined by '\n'. The counts tell a header that came
// more than once, which a request may not repeat.
struct TZelSIPEcho {
    CQzString via;
    CQzString from;
    CQzString to;
    CQzString callID;
    CQzString cseq;
    uint8_t fromCount = 0;
    uint8_t toCount = 0;
    uint8_t callIDCount = 0;
    uint8_t cseqCount = 0;
    uint8_t contentLengthCount = 0;
};

// The Via lines of a request gathered while it is read: on the stack for the usual
// few, on the heap past that.
class TEchoVia
{
  public:
    void Append(const char* text, size_t length)
    {
        if (m_spill.empty() && m_used + length <= sizeof m_local) {
            std::memcpy(m_local + m_used, text, length);
            m_used += length;
            return;
        }
        if (m_spill.empty())
            m_spill.assign(m_local, m_used);
        m_spill.append(text, length);
    }
    const char* Data() const { return m_spill.empty() ? m_local : m_spill.data(); }
    size_t Size() const { return m_spill.empty() ? m_used : m_spill.size(); }

  private:
    char m_local[768];
    size_t m_used = 0;
    std::string m_spill;
};

class CZelSIPMessage
{
    // The parsed fields' strings. First, so that it goes after every field that uses it.
    CQzStringArena m_arena;

  public:
    CZelSIPMessage();
    // A request.
    CZelSIPMessage(int32_t method, const CZelSIPURL& requestURI);
    // A response, with the phrase of the code.
    explicit CZelSIPMessage(uint32_t statusCode);
    // A parsed message; test m_invalid.
    explicit CZelSIPMessage(const CQzString& text);
    CZelSIPMessage(const CZelSIPMessage& other);
    CZelSIPMessage& operator=(const CZelSIPMessage& other);
    virtual ~CZelSIPMessage();

    void Reset();

    // Parses the text; a zero byte is no header line, so the body is read past it.
    // m_invalid tells the outcome and
    // GetParseError says why a message was refused.
    void Parse(const CQzString& text);
    void Parse(const char* data, size_t length);
    const char* GetParseError() const { return m_parseError; }

    // The message as the bytes of a datagram in a new framework-heap block (zero byte
    // after the end, not counted). The caller frees the block.
    bool Format(uint8_t** bytes, uint32_t* length) const;
    // The same text appended to a string.
    void FormatTo(std::string& out) const;

    CZelSIPURL GetFirstContactURL() const;
    void GetRecordRouteList(CQzList<CZelContact>& list) const;
    void GetRouteList(CQzList<CZelContact>& list) const;
    void SetRecordRouteList(const CQzList<CZelContact>& list);
    void SetRouteList(const CQzList<CZelContact>& list);
    void AddContact(const CZelSIPURL& url);
    void AddContactEntry(const CZelContact& contact);
    // The smallest non-zero "expires" among the Contact entries that carry one.
    bool GetContactExpires(uint32_t& expires) const;

    void GetViaList(CQzList<CZelSIPURL>& list) const;
    void SetViaList(const CQzList<CZelSIPURL>& list);
    void AddVia(const CZelSIPURL& via);
    bool HasVia() const { return m_via.GetCount() != 0; }

    // Copy out (false when absent) or replace the owned contacts.
    bool GetFrom(CZelContact& contact) const;
    void SetFrom(const CZelContact& contact);
    bool GetTo(CZelContact& contact) const;
    void SetTo(const CZelContact& contact);
    bool GetReferTo(CZelContact& contact) const;
    void SetReferTo(const CZelContact& contact);
    bool GetReferredBy(CZelContact& contact) const;
    void SetReferredBy(const CZelContact& contact);
    const CZelContact* From() const { return m_from; }
    const CZelContact* To() const { return m_to; }
    const CZelContact* ReferTo() const { return m_referTo; }
    const CZelContact* ReferredBy() const { return m_referredBy; }

    uint32_t GetStatusCode() const { return ZelKnownStatusCode(m_statusCode); }

    bool GetWWWAuthenticate(CQzString& realm, CQzString& domain, CQzString& nonce, CQzString& opaque,
                            bool& stalePresent, bool& stale, CQzString& algorithm, CQzString& qop) const;
    bool GetProxyAuthenticate(CQzString& realm, CQzString& domain, CQzString& nonce, CQzString& opaque,
                              bool& stalePresent, bool& stale, CQzString& algorithm, CQzString& qop) const;
    void SetAuthorization(const CQzString& username, const CQzString& realm, const CQzString& nonce,
                          const CQzString& response, const CQzString& uri, const CQzString& opaque,
                          const CQzString& algorithm, const CQzString& qop, const CQzString& cnonce,
                          const CQzString& nc);
    void SetProxyAuthorization(const CQzString& username, const CQzString& realm, const CQzString& nonce,
                               const CQzString& response, const CQzString& uri, const CQzString& opaque,
                               const CQzString& algorithm, const CQzString& qop, const CQzString& cnonce,
                               const CQzString& nc);
    bool GetSubscriptionState(bool& present, CQzString& state, uint32_t& expires, CQzString& expiresText,
                              CQzString& reason, uint32_t& retryAfter, CQzString& retryAfterText) const;
    void SetSubscriptionState(bool present, const CQzString& state, uint32_t expires,
                              const CQzString& expiresText, const CQzString& reason, uint32_t retryAfter,
                              const CQzString& retryAfterText);

    // The record. Simple fields are read and written directly.
    bool m_request = true;
    bool m_compact = false;
    bool m_invalid = false;
    // A request line whose version is not SIP/2.0 (refused with 505).
    bool m_otherVersion = false;
    int32_t m_method = SIPMethodUnknown;
    CQzString m_methodText;
    CZelSIPURL m_requestURI;
    uint32_t m_statusCode = 0;
    CQzString m_reasonPhrase;
    TZelSIPChallenge m_wwwAuthenticate;
    TZelSIPChallenge m_proxyAuthenticate;
    bool m_acceptsSDP = true;
    bool m_sdpBody = false;
    bool m_sipfragBody = false;
    // A Content-Type that is neither of those.
    bool m_otherContentType = false;
    // What an answer accepts in its body: written as Accept (a 415's).
    CQzString m_accept;
    CQzString m_callID;
    uint32_t m_contentLength = 0;
    int32_t m_cseq = -1;
    int32_t m_cseqMethod = SIPMethodUnknown;
    CQzString m_cseqMethodText;
    bool m_expiresPresent = false;
    uint32_t m_expires = 0;
    CQzString m_expiresText;
    uint32_t m_minExpires = 0; // a 423's Min-Expires; 0 = none
    CZelContact* m_from = nullptr;
    CZelContact* m_to = nullptr;
    bool m_maxForwardsPresent = false;
    uint32_t m_maxForwards = 0;
    CQzString m_organization;
    bool m_retryAfterPresent = false;
    uint32_t m_retryAfter = 0;
    CQzString m_retryAfterText;
    CQzString m_subject;
    CQzString m_also;
    CQzString m_event;
    // Nodes come two at a time, laid out with the strings: a message carries short lists.
    static constexpr uint32_t kContactBlock = 2;
    static constexpr uint32_t kViaBlock = 2;
    CQzList<CZelContact*> m_routes{kContactBlock, &m_arena};
    CQzList<CZelContact*> m_recordRoutes{kContactBlock, &m_arena};
    CQzList<CZelContact*> m_contacts{kContactBlock, &m_arena}; // highest q first
    CQzList<CZelSIPURL> m_via{kViaBlock, &m_arena};            // top entry first
    CQzString m_allow;
    // Option tags: those a request requires (every Require line, joined by ","), and
    // those a 420 names as not supported.
    CQzString m_require;
    CQzString m_unsupported;
    CZelSIPURL m_replaces;
    TZelSubscriptionState m_subscriptionState;
    CZelContact* m_referTo = nullptr;
    CZelContact* m_referredBy = nullptr;
    CQzString m_body;
    // Requests: as the headers came. Responses: what the writer copies instead of Via,
    // From, To, Call-ID and CSeq, where set.
    TZelSIPEcho m_echo;
    // A request that was read but is refused as it stands: 400 (malformed start line,
    // header or length) or 416 (a Request-URI scheme other than sip); 0 when sound.
    uint32_t m_fault = 0;
    // The top Via could not be read: nothing tells where an answer would go.
    bool m_topViaUnreadable = false;

  private:
    void CopyFrom(const CZelSIPMessage& other);
    void FreeOwned();
    // The text is a terminated copy of the datagram that the header reader may write to.
    bool ParseText(char* text, size_t length);
    bool ParseStartLine(const char*& p);
    // A header line: which header it is (one the parser knows, or another) and its
    // value, terminated, in the text or in scratch. end is the text's terminator.
    bool ReadHeaderLine(char*& p, const char* end, int32_t& header, const char*& value, size_t& valueLength,
                        std::string& scratch);
    void ApplyHeader(int32_t header, const char* value, size_t length);
    void Echo(int32_t header, const char* value, size_t length, TEchoVia& via);
    void ParseContactList(const char* value, CQzList<CZelContact*>& list);
    void ParseSingleContact(const char* value, CZelContact*& slot);
    void ParseVia(const char* value);
    // end: the value's terminator.
    void ParseDigestChallenge(const char* value, const char* end, TZelSIPChallenge& challenge);
    void ParseSubscriptionState(const char* value, const char* end);
    void SortContacts();

    // Written only, and only on a few requests: held apart, so that the record of every
    // parsed message stays small.
    struct TAuthorizations {
        TZelSIPCredentials authorization;
        TZelSIPCredentials proxyAuthorization;
    };
    TAuthorizations& Authorizations();
    std::unique_ptr<TAuthorizations> m_authorizations;

    const char* m_parseError = nullptr;
    bool m_contentLengthSeen = false;
    bool m_contentLengthTooLarge = false;
};
