/*
 * The message record's tables, its life and its accessors: status codes map to reason phrases, and
 * method ids map to names both ways, by linear search of fixed tables. From, To, Refer-To,
 * Referred-By and the Route, Record-Route and Contact lists are heap contacts owned by the message
 * and disposed against its string arena. Copies clone each of them rather than share. Reset
 * disposes them first, returns every field to the value a new message has, and clears the arena
 * last, once nothing points into it. Assignment is Reset followed by CopyFrom.
 */
#include "sip/CZelSIPMessage.h"

#include <cstring>
#include <memory>
#include <new>

#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"
#include "sip/ZelSIPMessageShared.h"

// The message record: method and reason tables, the record's life (copies, reset) and
// the accessors of its fields. The parser and the writer have files of their own.

namespace
{

// An entry of the status table: a code and the phrase that follows it on a response line.
struct TReasonPhrase {
    uint32_t code;
    const char* phrase;
};

// Searched linearly by FindPhrase. The codes ending in 99 are the class catch-alls that
// ZelKnownStatusCode falls back to, one for each class from 1xx to 6xx.
constexpr TReasonPhrase kReasonPhrases[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call forwarding"},
    {182, "Call queued"},
    {183, "Session Progess"},
    {199, "Thank you"},
    {200, "Ok"},
    {202, "Accepted"},
    {299, "Ok"},
    {300, "Redirecting"},
    {301, "Redirecting"},
    {302, "Redirecting"},
    {303, "Redirecting"},
    {305, "Redirecting"},
    {380, "Redirecting"},
    {399, "Redirecting"},
    {400, "Bad request"},
    {401, "Unauthorized"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Not found"},
    {405, "Method Not Allowed"},
    {406, "Not acceptable"},
    {407, "Authorization required"},
    {408, "Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {414, "Entity too large"},
    {415, "Unsupported media"},
    {420, "Bad extension"},
    {480, "Temporarily not available"},
    {481, "Call transaction does not exist"},
    {482, "Loop detected"},
    {483, "Too many hops"},
    {484, "Address incomplete"},
    {485, "Ambiguous"},
    {486, "Busy"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {489, "Bad Event"},
    {491, "Request Pending"},
    {499, "Unknown error"},
    {500, "Internal server failure"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "Incompatible SIP versions"},
    {599, "Unknown server failure"},
    {600, "Service busy"},
    {603, "Service declined"},
    {604, "Service does not exist anywhere"},
    {606, "Service not acceptable"},
    {699, "Unknown service failure"},
};

// A field added to one of these records must be reset below too.
static_assert(sizeof(TZelSIPChallenge) == 8 * sizeof(void*), "ResetRecord knows every field");
// Either record growing changes its size, fails this check and stops the build until ResetRecord
// is looked at again.
static_assert(sizeof(TZelSubscriptionState) == 7 * sizeof(void*), "ResetRecord knows every field");

// A header record back to its initial values, without building a new one: emptying an
// empty string costs a test.
void ResetRecord(TZelSIPChallenge& c)
{
    c.present = false;
    c.stalePresent = false;
    c.stale = false;
    for (CQzString* field : {&c.realm, &c.domain, &c.nonce, &c.opaque, &c.algorithm, &c.qop})
        field->Empty();
}

void ResetRecord(TZelSubscriptionState& s)
{
    s.present = false;
    s.expires = 0;
    s.retryAfter = 0;
    for (CQzString* field : {&s.state, &s.expiresText, &s.reason, &s.retryAfterText})
        field->Empty();
}

// A plain scan of the table; nullptr for an unlisted code, which callers turn into "" or a
// catch-all.
const TReasonPhrase* FindPhrase(uint32_t code)
{
    for (const TReasonPhrase& entry : kReasonPhrases)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

// Each contact is released against the arena its strings came from, and then the nodes are
// removed, so the list holds no dangling pointers afterwards.
void DeleteContacts(const CQzStringArena& arena, CQzList<CZelContact*>& list)
{
    for (CZelContact* contact : list)
        ZelSIPDisposeContact(arena, contact);
    list.RemoveAll();
}

// Appends deep copies, so each message owns its own contacts and disposing one message's list
// never touches the other's. The destination is not emptied first: CopyFrom relies on construction
// or Reset having left it empty.
void CopyContacts(const CQzStringArena& arena, CQzList<CZelContact*>& to, const CQzList<CZelContact*>& from)
{
    for (const CZelContact* contact : from)
        ZelSIPAppendOwnedContact(arena, to, new CZelContact(*contact));
}

// Null stays null, so a header absent from the source stays absent in the copy.
CZelContact* CloneContact(const CZelContact* contact)
{
    return contact != nullptr ? new CZelContact(*contact) : nullptr;
}

// The new copy is made before the old contact is disposed, so passing the slot's own contact
// (SetFrom(*From())) still copies live data.
void ReplaceContact(const CQzStringArena& arena, CZelContact*& slot, const CZelContact& contact)
{
    CZelContact* copy = new CZelContact(contact);
    ZelSIPDisposeContact(arena, slot);
    slot = copy;
}

// The caller's contact is left untouched when the header is absent.
bool CopyContactOut(const CZelContact* slot, CZelContact& contact)
{
    if (slot == nullptr)
        return false;
    contact = *slot;
    return true;
}

// Returns false with every output untouched when no challenge was parsed. Otherwise it copies
// every field, empty ones included.
bool GetChallenge(const TZelSIPChallenge& challenge, CQzString& realm, CQzString& domain, CQzString& nonce,
                  CQzString& opaque, bool& stalePresent, bool& stale, CQzString& algorithm, CQzString& qop)
{
    if (!challenge.present)
        return false;
    realm = challenge.realm;
    domain = challenge.domain;
    nonce = challenge.nonce;
    opaque = challenge.opaque;
    stalePresent = challenge.stalePresent;
    stale = challenge.stale;
    algorithm = challenge.algorithm;
    qop = challenge.qop;
    return true;
}

// Marks the credentials present and overwrites every field, so a second call replaces the first
// rather than merging with it.
void SetCredentials(TZelSIPCredentials& credentials, const CQzString& username, const CQzString& realm,
                    const CQzString& nonce, const CQzString& response, const CQzString& uri,
                    const CQzString& opaque, const CQzString& algorithm, const CQzString& qop,
                    const CQzString& cnonce, const CQzString& nc)
{
    credentials.present = true;
    credentials.username = username;
    credentials.realm = realm;
    credentials.nonce = nonce;
    credentials.response = response;
    credentials.uri = uri;
    credentials.opaque = opaque;
    credentials.algorithm = algorithm;
    credentials.qop = qop;
    credentials.cnonce = cnonce;
    credentials.nc = nc;
}

} // namespace

// Bounds-checked, so a negative or too large id yields "" instead of reading past the names table.
// Id 0 returns the table's own entry for it.
const char* ZelSIPMethodName(int32_t method)
{
    return method >= 0 && method < kZelSIPMethodCount ? kZelSIPMethodNames[method] : "";
}

// Starts at 1, so the entry of SIPMethodUnknown never matches. The length test comes before the
// caseless compare, so "INVITEX" (7) cannot match "INVITE" (6) as a prefix.
int32_t ZelSIPMethodFromName(const char* name, size_t length)
{
    for (int32_t id = 1; id < kZelSIPMethodCount; ++id)
        if (std::strlen(kZelSIPMethodNames[id]) == length &&
            ZelSpanEqualsNoCase(name, length, kZelSIPMethodNames[id]))
            return id;
    return SIPMethodUnknown;
}

const char* ZelSIPReasonPhrase(uint32_t code)
{
    const TReasonPhrase* entry = FindPhrase(code);
    return entry != nullptr ? entry->phrase : "";
}

// Worked example: 180 is listed and comes back as 180. An unlisted 418 gives 418 / 100 * 100 + 99
// = 499. A code of 99 or 700 gives 0.
uint32_t ZelKnownStatusCode(uint32_t code)
{
    if (FindPhrase(code) != nullptr)
        return code;
    if (code < 100 || code > 699)
        return 0;
    return code / 100 * 100 + 99;
}

// The members' own initial values are the state Reset leaves.
CZelSIPMessage::CZelSIPMessage() = default;

// Every other field keeps its member default, so m_request stays true.
CZelSIPMessage::CZelSIPMessage(int32_t method, const CZelSIPURL& requestURI)
{
    m_requestURI = requestURI;
    m_method = method;
}

// m_statusCode keeps the raw code while GetStatusCode maps it. The phrase is "" for an unlisted
// code.
CZelSIPMessage::CZelSIPMessage(uint32_t statusCode)
{
    m_request = false;
    m_statusCode = statusCode;
    m_reasonPhrase = ZelSIPReasonPhrase(statusCode);
}

CZelSIPMessage::CZelSIPMessage(const CQzString& text)
{
    Parse(text);
}

// The members start at their defaults, so the lists are empty before CopyFrom appends to them.
CZelSIPMessage::CZelSIPMessage(const CZelSIPMessage& other)
{
    CopyFrom(other);
}

CZelSIPMessage& CZelSIPMessage::operator=(const CZelSIPMessage& other)
{
    // The self-test matters: on self-assignment Reset would dispose the very contacts CopyFrom is
    // about to clone.
    if (this != &other) {
        Reset();
        CopyFrom(other);
    }
    return *this;
}

CZelSIPMessage::~CZelSIPMessage()
{
    // Only the owned contacts and the lists need releasing by hand. The arena, declared first, is
    // destroyed after every field that uses it.
    FreeOwned();
}

// The pointers are nulled after disposal, so a later CopyFrom or Reset finds nothing to dispose
// twice. Via entries are values, so removing them is enough.
void CZelSIPMessage::FreeOwned()
{
    ZelSIPDisposeContact(m_arena, m_from);
    ZelSIPDisposeContact(m_arena, m_to);
    ZelSIPDisposeContact(m_arena, m_referTo);
    ZelSIPDisposeContact(m_arena, m_referredBy);
    m_from = m_to = m_referTo = m_referredBy = nullptr;
    DeleteContacts(m_arena, m_routes);
    DeleteContacts(m_arena, m_recordRoutes);
    DeleteContacts(m_arena, m_contacts);
    m_via.RemoveAll();
}

// Plain values and strings are assigned. Contacts are cloned and the lists rebuilt through this
// message's own arena, never shared with the other message.
void CZelSIPMessage::CopyFrom(const CZelSIPMessage& other)
{
    m_request = other.m_request;
    m_compact = other.m_compact;
    m_invalid = other.m_invalid;
    m_otherVersion = other.m_otherVersion;
    m_method = other.m_method;
    m_methodText = other.m_methodText;
    m_requestURI = other.m_requestURI;
    // A deep copy that keeps absent as absent, so copying a parsed message adds no authorization
    // block.
    m_authorizations = other.m_authorizations != nullptr
                           ? std::make_unique<TAuthorizations>(*other.m_authorizations)
                           : nullptr;
    m_statusCode = other.m_statusCode;
    m_reasonPhrase = other.m_reasonPhrase;
    m_wwwAuthenticate = other.m_wwwAuthenticate;
    m_proxyAuthenticate = other.m_proxyAuthenticate;
    m_acceptsSDP = other.m_acceptsSDP;
    m_sdpBody = other.m_sdpBody;
    m_sipfragBody = other.m_sipfragBody;
    m_otherContentType = other.m_otherContentType;
    m_accept = other.m_accept;
    m_callID = other.m_callID;
    m_contentLength = other.m_contentLength;
    m_cseq = other.m_cseq;
    m_cseqMethod = other.m_cseqMethod;
    m_cseqMethodText = other.m_cseqMethodText;
    m_expiresPresent = other.m_expiresPresent;
    m_expires = other.m_expires;
    m_expiresText = other.m_expiresText;
    m_minExpires = other.m_minExpires;
    m_from = CloneContact(other.m_from);
    m_to = CloneContact(other.m_to);
    m_maxForwardsPresent = other.m_maxForwardsPresent;
    m_maxForwards = other.m_maxForwards;
    m_organization = other.m_organization;
    m_retryAfterPresent = other.m_retryAfterPresent;
    m_retryAfter = other.m_retryAfter;
    m_retryAfterText = other.m_retryAfterText;
    m_subject = other.m_subject;
    m_also = other.m_also;
    m_event = other.m_event;
    m_echo = other.m_echo;
    m_fault = other.m_fault;
    m_topViaUnreadable = other.m_topViaUnreadable;
    CopyContacts(m_arena, m_routes, other.m_routes);
    CopyContacts(m_arena, m_recordRoutes, other.m_recordRoutes);
    CopyContacts(m_arena, m_contacts, other.m_contacts);
    // Via entries are values, so list assignment copies them.
    m_via = other.m_via;
    m_allow = other.m_allow;
    m_require = other.m_require;
    m_unsupported = other.m_unsupported;
    m_replaces = other.m_replaces;
    m_subscriptionState = other.m_subscriptionState;
    m_referTo = CloneContact(other.m_referTo);
    m_referredBy = CloneContact(other.m_referredBy);
    m_body = other.m_body;
    m_parseError = other.m_parseError;
}

void CZelSIPMessage::Reset()
{
    // The contacts go first, while the arena holding their strings is still intact.
    FreeOwned();
    m_request = true;
    m_compact = false;
    m_invalid = false;
    m_otherVersion = false;
    m_method = SIPMethodUnknown;
    m_methodText.Empty();
    m_requestURI.Reset();
    m_authorizations.reset();
    m_statusCode = 0;
    m_reasonPhrase.Empty();
    ResetRecord(m_wwwAuthenticate);
    ResetRecord(m_proxyAuthenticate);
    // m_acceptsSDP returns to true and m_cseq to -1 below, not to zero: they must equal the member
    // initialisers so that a reset record matches a new one.
    m_acceptsSDP = true;
    m_sdpBody = false;
    m_sipfragBody = false;
    m_otherContentType = false;
    m_accept.Empty();
    m_callID.Empty();
    m_contentLength = 0;
    m_cseq = -1;
    m_cseqMethod = SIPMethodUnknown;
    m_cseqMethodText.Empty();
    m_expiresPresent = false;
    m_expires = 0;
    m_expiresText.Empty();
    m_minExpires = 0;
    m_maxForwardsPresent = false;
    m_maxForwards = 0;
    m_organization.Empty();
    m_retryAfterPresent = false;
    m_retryAfter = 0;
    m_retryAfterText.Empty();
    m_subject.Empty();
    m_also.Empty();
    m_event.Empty();
    m_allow.Empty();
    m_require.Empty();
    m_unsupported.Empty();
    m_replaces.Reset();
    ResetRecord(m_subscriptionState);
    m_body.Empty();
    // Rebuilt from a default echo, which also zeroes the header counts.
    m_echo = TZelSIPEcho();
    m_fault = 0;
    m_topViaUnreadable = false;
    m_parseError = nullptr;
    m_contentLengthSeen = false;
    m_contentLengthTooLarge = false;
    // Every field has let go of its arena string by now.
    m_arena.Clear();
}

// ---------------------------------------------------------------------------------
// Accessors

CZelSIPURL CZelSIPMessage::GetFirstContactURL() const
{
    // An empty URL when no Contact came. The list is kept highest q first, so this is the
    // preferred entry.
    if (m_contacts.IsEmpty())
        return CZelSIPURL();
    return (*m_contacts.begin())->m_url;
}

// Appends copies after whatever list already holds; nothing there is removed.
void CZelSIPMessage::GetRecordRouteList(CQzList<CZelContact>& list) const
{
    for (const CZelContact* contact : m_recordRoutes)
        list.AddTail(*contact);
}

void CZelSIPMessage::GetRouteList(CQzList<CZelContact>& list) const
{
    for (const CZelContact* contact : m_routes)
        list.AddTail(*contact);
}

// Appends to the entries already held rather than replacing them, so the new ones follow any that
// were parsed or set earlier.
void CZelSIPMessage::SetRecordRouteList(const CQzList<CZelContact>& list)
{
    for (const CZelContact& contact : list)
        ZelSIPAppendOwnedContact(m_arena, m_recordRoutes, new CZelContact(contact));
}

void CZelSIPMessage::SetRouteList(const CQzList<CZelContact>& list)
{
    for (const CZelContact& contact : list)
        ZelSIPAppendOwnedContact(m_arena, m_routes, new CZelContact(contact));
}

void CZelSIPMessage::AddContact(const CZelSIPURL& url)
{
    auto* contact = new CZelContact();
    contact->m_url = url;
    ZelSIPAppendOwnedContact(m_arena, m_contacts, contact);
}

void CZelSIPMessage::AddContactEntry(const CZelContact& contact)
{
    ZelSIPAppendOwnedContact(m_arena, m_contacts, new CZelContact(contact));
}

// The minimum over the entries with a non-zero expires. Worked example: entries with 3600, 0 and
// 600 give 600 and true. Entries with no value or only 0 give 0 and false.
bool CZelSIPMessage::GetContactExpires(uint32_t& expires) const
{
    expires = 0;
    bool found = false;
    for (const CZelContact* contact : m_contacts) {
        if (contact->m_expiresPresent && contact->m_expires != 0 &&
            (!found || contact->m_expires < expires)) {
            expires = contact->m_expires;
            found = true;
        }
    }
    return found;
}

void CZelSIPMessage::GetViaList(CQzList<CZelSIPURL>& list) const
{
    list = m_via;
}

void CZelSIPMessage::SetViaList(const CQzList<CZelSIPURL>& list)
{
    m_via = list;
}

void CZelSIPMessage::AddVia(const CZelSIPURL& via)
{
    m_via.AddTail(via);
}

bool CZelSIPMessage::GetFrom(CZelContact& contact) const
{
    return CopyContactOut(m_from, contact);
}

void CZelSIPMessage::SetFrom(const CZelContact& contact)
{
    ReplaceContact(m_arena, m_from, contact);
}

bool CZelSIPMessage::GetTo(CZelContact& contact) const
{
    return CopyContactOut(m_to, contact);
}

void CZelSIPMessage::SetTo(const CZelContact& contact)
{
    ReplaceContact(m_arena, m_to, contact);
}

bool CZelSIPMessage::GetReferTo(CZelContact& contact) const
{
    return CopyContactOut(m_referTo, contact);
}

void CZelSIPMessage::SetReferTo(const CZelContact& contact)
{
    ReplaceContact(m_arena, m_referTo, contact);
}

bool CZelSIPMessage::GetReferredBy(CZelContact& contact) const
{
    return CopyContactOut(m_referredBy, contact);
}

void CZelSIPMessage::SetReferredBy(const CZelContact& contact)
{
    ReplaceContact(m_arena, m_referredBy, contact);
}

bool CZelSIPMessage::GetWWWAuthenticate(CQzString& realm, CQzString& domain, CQzString& nonce,
                                        CQzString& opaque, bool& stalePresent, bool& stale,
                                        CQzString& algorithm, CQzString& qop) const
{
    return GetChallenge(m_wwwAuthenticate, realm, domain, nonce, opaque, stalePresent, stale, algorithm, qop);
}

bool CZelSIPMessage::GetProxyAuthenticate(CQzString& realm, CQzString& domain, CQzString& nonce,
                                          CQzString& opaque, bool& stalePresent, bool& stale,
                                          CQzString& algorithm, CQzString& qop) const
{
    return GetChallenge(m_proxyAuthenticate, realm, domain, nonce, opaque, stalePresent, stale, algorithm,
                        qop);
}

void CZelSIPMessage::SetAuthorization(const CQzString& username, const CQzString& realm,
                                      const CQzString& nonce, const CQzString& response, const CQzString& uri,
                                      const CQzString& opaque, const CQzString& algorithm,
                                      const CQzString& qop, const CQzString& cnonce, const CQzString& nc)
{
    // Authorizations() creates the holder on first use, so only messages that are signed ever
    // carry one.
    SetCredentials(Authorizations().authorization, username, realm, nonce, response, uri, opaque, algorithm,
                   qop, cnonce, nc);
}

void CZelSIPMessage::SetProxyAuthorization(const CQzString& username, const CQzString& realm,
                                           const CQzString& nonce, const CQzString& response,
                                           const CQzString& uri, const CQzString& opaque,
                                           const CQzString& algorithm, const CQzString& qop,
                                           const CQzString& cnonce, const CQzString& nc)
{
    SetCredentials(Authorizations().proxyAuthorization, username, realm, nonce, response, uri, opaque,
                   algorithm, qop, cnonce, nc);
}

// Lazily allocated: a parsed or unsigned message keeps the pointer null, and CopyFrom preserves
// that.
CZelSIPMessage::TAuthorizations& CZelSIPMessage::Authorizations()
{
    if (m_authorizations == nullptr)
        m_authorizations = std::make_unique<TAuthorizations>();
    return *m_authorizations;
}

// Unlike the challenge getters, this one copies out even when the header is absent, so every
// output is overwritten. The return value equals present.
bool CZelSIPMessage::GetSubscriptionState(bool& present, CQzString& state, uint32_t& expires,
                                          CQzString& expiresText, CQzString& reason, uint32_t& retryAfter,
                                          CQzString& retryAfterText) const
{
    const TZelSubscriptionState& s = m_subscriptionState;
    present = s.present;
    state = s.state;
    expires = s.expires;
    expiresText = s.expiresText;
    reason = s.reason;
    retryAfter = s.retryAfter;
    retryAfterText = s.retryAfterText;
    return present;
}

// Every field is set together, present included, so passing false marks the record absent whatever
// the other values are.
void CZelSIPMessage::SetSubscriptionState(bool present, const CQzString& state, uint32_t expires,
                                          const CQzString& expiresText, const CQzString& reason,
                                          uint32_t retryAfter, const CQzString& retryAfterText)
{
    TZelSubscriptionState& s = m_subscriptionState;
    s.present = present;
    s.state = state;
    s.expires = expires;
    s.expiresText = expiresText;
    s.reason = reason;
    s.retryAfter = retryAfter;
    s.retryAfterText = retryAfterText;
}
