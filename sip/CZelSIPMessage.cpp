#include "sip/CZelSIPMessage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"

namespace
{

constexpr const char* kMethodNames[] = {
    "UNKNOWN", "REGISTER",  "INVITE", "ACK",  "OPTIONS",  "CANCEL", "BYE",
    "REFER",   "SUBSCRIBE", "NOTIFY", "PING", "PRESENCE", "INCALL",
};
constexpr int32_t kMethodCount = static_cast<int32_t>(sizeof kMethodNames / sizeof kMethodNames[0]);

struct TReasonPhrase {
    uint32_t code;
    const char* phrase;
};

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

const TReasonPhrase* FindPhrase(uint32_t code)
{
    for (const TReasonPhrase& entry : kReasonPhrases)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

// Headers the record keeps.
enum EHeader {
    HeaderAccept,
    HeaderCallID,
    HeaderContact,
    HeaderRecordRoute,
    HeaderRoute,
    HeaderContentLength,
    HeaderContentType,
    HeaderCSeq,
    HeaderExpires,
    HeaderMinExpires,
    HeaderFrom,
    HeaderTo,
    HeaderReferTo,
    HeaderReferredBy,
    HeaderMaxForwards,
    HeaderOrganization,
    HeaderRetryAfter,
    HeaderSubject,
    HeaderVia,
    HeaderAlso,
    HeaderEvent,
    HeaderWWWAuthenticate,
    HeaderProxyAuthenticate,
    HeaderAllow,
    HeaderRequire,
    HeaderReplaces,
    HeaderSubscriptionState,
    HeaderOther,
};

struct THeaderName {
    const char* name;
    size_t length;
    EHeader header;
};

#define QZ_HEADER(text, id)                                                                                  \
    {                                                                                                        \
        text, sizeof(text) - 1, id                                                                           \
    }
constexpr THeaderName kHeaderNames[] = {
    QZ_HEADER("Accept", HeaderAccept),
    QZ_HEADER("Call-ID", HeaderCallID),
    QZ_HEADER("i", HeaderCallID),
    QZ_HEADER("Contact", HeaderContact),
    QZ_HEADER("m", HeaderContact),
    QZ_HEADER("Record-Route", HeaderRecordRoute),
    QZ_HEADER("Route", HeaderRoute),
    QZ_HEADER("Content-Length", HeaderContentLength),
    QZ_HEADER("l", HeaderContentLength),
    QZ_HEADER("Content-Type", HeaderContentType),
    QZ_HEADER("CSeq", HeaderCSeq),
    QZ_HEADER("Expires", HeaderExpires),
    QZ_HEADER("Min-Expires", HeaderMinExpires),
    QZ_HEADER("From", HeaderFrom),
    QZ_HEADER("f", HeaderFrom),
    QZ_HEADER("To", HeaderTo),
    QZ_HEADER("t", HeaderTo),
    QZ_HEADER("Refer-To", HeaderReferTo),
    QZ_HEADER("r", HeaderReferTo),
    QZ_HEADER("Referred-By", HeaderReferredBy),
    QZ_HEADER("Max-Forwards", HeaderMaxForwards),
    QZ_HEADER("Organization", HeaderOrganization),
    QZ_HEADER("Retry-After", HeaderRetryAfter),
    QZ_HEADER("Subject", HeaderSubject),
    QZ_HEADER("s", HeaderSubject),
    QZ_HEADER("Via", HeaderVia),
    QZ_HEADER("v", HeaderVia),
    QZ_HEADER("Also", HeaderAlso),
    QZ_HEADER("Event", HeaderEvent),
    QZ_HEADER("WWW-Authenticate", HeaderWWWAuthenticate),
    QZ_HEADER("Proxy-Authenticate", HeaderProxyAuthenticate),
    QZ_HEADER("Allow", HeaderAllow),
    QZ_HEADER("Require", HeaderRequire),
    QZ_HEADER("Replaces", HeaderReplaces),
    QZ_HEADER("Subscription-State", HeaderSubscriptionState),
};
#undef QZ_HEADER

constexpr size_t kHeaderCount = sizeof kHeaderNames / sizeof kHeaderNames[0];

// The names by their first letter: a header line looks at a handful of them.
struct THeaderIndex {
    uint8_t first[27] = {}; // entries of letter L are order[first[L] .. first[L + 1])
    uint8_t order[kHeaderCount] = {};
    constexpr THeaderIndex()
    {
        size_t n = 0;
        for (int letter = 0; letter < 26; ++letter) {
            first[letter] = static_cast<uint8_t>(n);
            for (size_t i = 0; i < kHeaderCount; ++i)
                if (ZelLowerAscii(kHeaderNames[i].name[0]) == 'a' + letter)
                    order[n++] = static_cast<uint8_t>(i);
        }
        first[26] = static_cast<uint8_t>(n);
    }
};
constexpr THeaderIndex kHeaderIndex;

constexpr bool OnlyLettersAndHyphens()
{
    for (const THeaderName& entry : kHeaderNames)
        for (size_t i = 0; i < entry.length; ++i)
            if (entry.name[i] != '-' && ZelLowerAscii(entry.name[i]) == entry.name[i] &&
                (entry.name[i] < 'a' || entry.name[i] > 'z'))
                return false;
    return true;
}
static_assert(OnlyLettersAndHyphens(), "header names are matched by their letters");

uint64_t Load8(const char* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

uint32_t Load4(const char* p)
{
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether a name equals a listed one of the same length, ignoring case, a word at a
// time. The listed names hold letters and '-' only, and the name holds no CR (the one
// byte that would pass for '-' here): setting bit 5 lowers exactly.
bool SameNameNoCase(const char* name, const char* listed, size_t length)
{
    constexpr uint64_t kLower8 = 0x2020202020202020ull;
    constexpr uint32_t kLower4 = 0x20202020u;
    if (length >= 8) {
        for (size_t i = 0; i + 8 < length; i += 8)
            if ((Load8(name + i) | kLower8) != (Load8(listed + i) | kLower8))
                return false;
        return (Load8(name + length - 8) | kLower8) == (Load8(listed + length - 8) | kLower8);
    }
    if (length >= 4)
        return (Load4(name) | kLower4) == (Load4(listed) | kLower4) &&
               (Load4(name + length - 4) | kLower4) == (Load4(listed + length - 4) | kLower4);
    for (size_t i = 0; i < length; ++i)
        if ((name[i] | 0x20) != (listed[i] | 0x20))
            return false;
    return true;
}

// The header of a name that holds no byte up to the space.
EHeader FindHeader(const char* name, size_t length)
{
    const char first = ZelLowerAscii(name[0]);
    if (first < 'a' || first > 'z')
        return HeaderOther;
    const int letter = first - 'a';
    for (size_t k = kHeaderIndex.first[letter]; k < kHeaderIndex.first[letter + 1]; ++k) {
        const THeaderName& entry = kHeaderNames[kHeaderIndex.order[k]];
        if (entry.length == length && SameNameNoCase(name, entry.name, length))
            return entry.header;
    }
    return HeaderOther;
}

// The end of a header name: the first ':', blank or control character at or after p;
// the terminator at end at the latest.
const char* FindNameStop(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i space = _mm_set1_epi8(' ');
    for (; p + 16 <= end; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A byte is at most a space when the unsigned minimum with a space is itself.
        const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(_mm_min_epu8(v, space), v));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#else
    (void)end;
#endif
    while (*p != ':' && static_cast<uint8_t>(*p) > ' ')
        ++p;
    return p;
}

static_assert(kHeaderIndex.first[26] == kHeaderCount, "every header name starts with a letter");

// What an object takes in the arena: the entry header before it, then itself.
constexpr size_t ArenaEntry(size_t bytes)
{
    return (sizeof(CQzString::Header) + bytes + 7) & ~size_t{7};
}
constexpr size_t kArenaContactSize = ArenaEntry(sizeof(CZelContact));
// Node blocks of the lists (a block's own header is two pointers).
constexpr size_t kArenaViaBlock =
    ArenaEntry(2 * sizeof(void*) + CZelSIPMessage::kViaBlock * sizeof(CQzList<CZelSIPURL>::Node));
constexpr size_t kArenaContactBlock =
    ArenaEntry(2 * sizeof(void*) + CZelSIPMessage::kContactBlock * sizeof(CQzList<CZelContact*>::Node));

// What the fields of a message text take in its arena: their characters (fewer than the
// text's: names, colons and line ends stay behind, which covers each string's end and
// padding), a string's header for about each '=', '@' and line of the header lines, a
// contact per '<' with its share of a list block, and the Via blocks, a Via a line. An
// entry the estimate missed goes to a small block of its own.
size_t ArenaEstimate(const char* text, size_t length)
{
    // Separators are counted in the header lines only, up to the first CR LF CR LF: the
    // body is one string. The same pass looks for that end.
    const size_t total = length;
    size_t separators = 0;
    size_t angles = 0;
    size_t vias = 0;
    size_t i = 0;
    bool headerEnd = false;
#if defined(__SSE2__)
    const __m128i open = _mm_set1_epi8('<');
    const __m128i equals = _mm_set1_epi8('=');
    const __m128i at = _mm_set1_epi8('@');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i upperV = _mm_set1_epi8('V');
    const __m128i lowerV = _mm_set1_epi8('v');
    // The end test reads up to three bytes past the block: i + 19 keeps them inside the
    // text.
    while (!headerEnd && i + 19 <= length) {
        // Each lane counts its hits down from 0 (a hit is -1) for at most 255 rounds.
        __m128i counts = _mm_setzero_si128();
        __m128i angleCounts = _mm_setzero_si128();
        __m128i viaCounts = _mm_setzero_si128();
        for (int round = 0; round < 255 && i + 19 <= length; ++round, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            // CR, any byte, CR: nearly always the end; the LFs are checked one by one.
            const __m128i crs = _mm_and_si128(
                _mm_cmpeq_epi8(v, cr),
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 2)), cr));
            for (int mask = _mm_movemask_epi8(crs); mask != 0; mask &= mask - 1) {
                const size_t k = i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                if (text[k + 1] == '\n' && text[k + 3] == '\n') {
                    // The rest of the header lines is counted below.
                    length = k;
                    headerEnd = true;
                    break;
                }
            }
            if (headerEnd)
                break;
            const __m128i lfs = _mm_cmpeq_epi8(v, lf);
            const __m128i hit =
                _mm_or_si128(_mm_cmpeq_epi8(v, equals), _mm_or_si128(_mm_cmpeq_epi8(v, at), lfs));
            counts = _mm_sub_epi8(counts, hit);
            angleCounts = _mm_sub_epi8(angleCounts, _mm_cmpeq_epi8(v, open));
            // A line that starts with 'V' or 'v' is a Via.
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 1));
            viaCounts = _mm_sub_epi8(
                viaCounts,
                _mm_and_si128(lfs, _mm_or_si128(_mm_cmpeq_epi8(next, upperV), _mm_cmpeq_epi8(next, lowerV))));
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        separators += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                      static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        const __m128i angleSums = _mm_sad_epu8(angleCounts, _mm_setzero_si128());
        angles += static_cast<size_t>(_mm_cvtsi128_si32(angleSums)) +
                  static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(angleSums, 8)));
        const __m128i viaSums = _mm_sad_epu8(viaCounts, _mm_setzero_si128());
        vias += static_cast<size_t>(_mm_cvtsi128_si32(viaSums)) +
                static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(viaSums, 8)));
    }
#endif
    for (; i < length; ++i) {
        const char c = text[i];
        // Each test stops at the terminator after the text.
        if (!headerEnd && c == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' && text[i + 3] == '\n')
            break;
        separators += c == '=' || c == '@' || c == '\n' ? 1 : 0;
        angles += c == '<' ? 1 : 0;
        vias += c == '\n' && (text[i + 1] == 'V' || text[i + 1] == 'v') ? 1 : 0;
    }
    constexpr size_t kViaBlock = CZelSIPMessage::kViaBlock;
    return total + sizeof(CQzString::Header) * (separators + 2) +
           (kArenaContactSize + kArenaContactBlock / CZelSIPMessage::kContactBlock) * angles +
           kArenaContactBlock + (vias + kViaBlock - 1) / kViaBlock * kArenaViaBlock;
}

// Length of the line end at p: CR LF, LF CR, CR or LF; 0 when p is not on one.
size_t LineEndLength(const char* p)
{
    if (p[0] == '\r')
        return p[1] == '\n' ? 2 : 1;
    if (p[0] == '\n')
        return p[1] == '\r' ? 2 : 1;
    return 0;
}

bool IsFoldAt(const char* p, size_t lineEnd)
{
    return lineEnd != 0 && (p[lineEnd] == ' ' || p[lineEnd] == '\t');
}

void SkipWhite(const char*& p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
}

const char* SkipToken(const char* p)
{
    while (*p != 0 && IsTokenChar(p))
        ++p;
    return p;
}

// The first byte at or after p that is one of Stops or a zero byte; end (the
// terminator) at the latest. For runs inside a value that may be long: quoted strings.
template <char... Stops> const char* FindAny(const char* p, const char* end)
{
#if defined(__SSE2__)
    for (; p + 16 <= end; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_cmpeq_epi8(v, _mm_setzero_si128());
        ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Stops)))), ...);
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#else
    (void)end;
#endif
    while (*p != 0 && ((*p != Stops) && ...))
        ++p;
    return p;
}

// The first character of a header value that needs a closer look than a plain copy: a
// line end, a tab, a quote, a run of spaces or the terminator at end.
const char* FindValueStop(const char* r, const char* end)
{
#if defined(__SSE2__)
    // The second load reads one byte further: at most the terminator.
    const __m128i zero = _mm_setzero_si128();
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i carriage = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i space = _mm_set1_epi8(' ');
    for (; r + 16 <= end; r += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 1));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, quote)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, carriage), _mm_cmpeq_epi8(v, lf))),
                         _mm_or_si128(_mm_cmpeq_epi8(v, zero),
                                      _mm_and_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(next, space))));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return r + __builtin_ctz(static_cast<unsigned>(mask));
    }
#else
    (void)end;
#endif
    for (;; ++r) {
        const char c = *r;
        if (c == '\r' || c == '\n' || c == '\t' || c == '"' || c == 0 || (c == ' ' && r[1] == ' '))
            return r;
    }
}

// Whether the terminated text at p begins with the literal: the first difference, at
// the latest the terminator, stops the test.
template <size_t N> bool BeginsWith(const char* p, const char (&literal)[N])
{
    for (size_t i = 0; i + 1 < N; ++i)
        if (p[i] != literal[i])
            return false;
    return true;
}

// A parameter value: a quoted string, or every character up to a space, the given
// separator or the end. Null when a quoted string is not closed. The value is a span of
// the text itself unless quoted pairs had to be unescaped into scratch.
const char* ReadParamValue(const char* p, const char* end, char separator, std::string& scratch,
                           const char*& value, size_t& length)
{
    if (*p == '"') {
        const char* q = FindAny<'"', '\\'>(p + 1, end);
        if (*q == '"') {
            value = p + 1;
            length = static_cast<size_t>(q - value);
            return q + 1;
        }
        scratch.clear();
        p = ZelReadQuoted(p, scratch);
        value = scratch.data();
        length = scratch.size();
        return p;
    }
    value = p;
    while (*p != 0 && *p != ' ' && *p != separator)
        ++p;
    length = static_cast<size_t>(p - value);
    return p;
}

void AppendText(std::string& out, const CQzString& text)
{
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
    if (first == nullptr || first == last) {
        out.append(text, n);
        return;
    }
    out.append(text, first);
    out.push_back('"');
    for (const char* p = first + 1; p < last; ++p) {
        if (*p == '"' || *p == '\\')
            out.push_back('\\');
        out.push_back(*p);
    }
    out.push_back('"');
    out.append(last + 1, text + n);
}

// A field's text laid out in the message's arena. The parser's spans come from scans
// of the terminated text that stop at a zero byte, so none needs cutting at one.
void KeepText(CQzStringArena& arena, CQzString& field, const char* text, size_t length)
{
    if (length >= static_cast<size_t>(INT32_MAX)) {
        field.Empty(); // more than a string holds
        return;
    }
    if (!arena.Assign(field, text, static_cast<uint32_t>(length)))
        throw std::bad_alloc();
}

// The inverse: quoted pairs inside quoted strings lose their backslash.
void ReadPlainText(CQzStringArena& arena, CQzString& field, const char* value, size_t length)
{
    if (std::memchr(value, '"', length) == nullptr) {
        KeepText(arena, field, value, length);
        return;
    }
    std::string text;
    text.reserve(length);
    bool quoted = false;
    for (const char* p = value; *p != 0;) {
        if (*p == '"')
            quoted = !quoted;
        else if (quoted && IsQuotedPair(p)) {
            text.push_back(NextChar(p));
            continue;
        }
        text.push_back(*p++);
    }
    KeepText(arena, field, text.data(), text.size());
}

void AppendHeader(std::string& out, const char* name, const CQzString& value)
{
    out.append(name);
    AppendPlainText(out, value);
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
    if (value.IsEmpty())
        return;
    out.push_back(first ? ' ' : ',');
    first = false;
    out.append(name);
    out.push_back('=');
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
    AppendDigestParam(out, first, "nc", credentials.nc, false);
    out.append("\r\n");
}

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

// Parsed contacts live in the message's arena, which frees their room; the others are
// heap blocks.
void DisposeContact(const CQzStringArena& arena, CZelContact* contact)
{
    if (contact == nullptr)
        return;
    if (arena.Owns(reinterpret_cast<const char*>(contact)))
        contact->~CZelContact();
    else
        delete contact;
}

struct TContactDisposer {
    const CQzStringArena* arena;
    void operator()(CZelContact* contact) const { DisposeContact(*arena, contact); }
};
using TContactHolder = std::unique_ptr<CZelContact, TContactDisposer>;

TContactHolder NewArenaContact(CQzStringArena& arena)
{
    void* room = arena.Allocate(sizeof(CZelContact));
    if (room == nullptr)
        throw std::bad_alloc();
    return TContactHolder(new (room) CZelContact(), TContactDisposer{&arena});
}

void DeleteContacts(const CQzStringArena& arena, CQzList<CZelContact*>& list)
{
    for (CZelContact* contact : list)
        DisposeContact(arena, contact);
    list.RemoveAll();
}

// Appends an owned entry; a refused node throws, so the caller resets the message.
void AppendOwned(const CQzStringArena& arena, CQzList<CZelContact*>& list, CZelContact* contact)
{
    if (list.AddTail(contact) == nullptr) {
        DisposeContact(arena, contact);
        throw std::bad_alloc();
    }
}

void CopyContacts(const CQzStringArena& arena, CQzList<CZelContact*>& to, const CQzList<CZelContact*>& from)
{
    for (const CZelContact* contact : from)
        AppendOwned(arena, to, new CZelContact(*contact));
}

CZelContact* CloneContact(const CZelContact* contact)
{
    return contact != nullptr ? new CZelContact(*contact) : nullptr;
}

void ReplaceContact(const CQzStringArena& arena, CZelContact*& slot, const CZelContact& contact)
{
    CZelContact* copy = new CZelContact(contact);
    DisposeContact(arena, slot);
    slot = copy;
}

bool CopyContactOut(const CZelContact* slot, CZelContact& contact)
{
    if (slot == nullptr)
        return false;
    contact = *slot;
    return true;
}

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

constexpr char kProduct[] = "Tolvane Kestrun";
constexpr char kBuild[] = " build 1101";

} // namespace

const char* ZelSIPMethodName(int32_t method)
{
    return method >= 0 && method < kMethodCount ? kMethodNames[method] : "";
}

namespace
{

struct TMethodLengths {
    size_t length[kMethodCount] = {};
    constexpr TMethodLengths()
    {
        for (int32_t id = 0; id < kMethodCount; ++id)
            while (kMethodNames[id][length[id]] != 0)
                ++length[id];
    }
};
constexpr TMethodLengths kMethodLengths;

// Methods are case-sensitive on the wire: "invite" is an extension method, not INVITE.
int32_t MethodFromWireName(const char* name, size_t length)
{
    for (int32_t id = 1; id < kMethodCount; ++id)
        if (kMethodLengths.length[id] == length && std::memcmp(name, kMethodNames[id], length) == 0)
            return id;
    return SIPMethodUnknown;
}

} // namespace

int32_t ZelSIPMethodFromName(const char* name, size_t length)
{
    for (int32_t id = 1; id < kMethodCount; ++id)
        if (std::strlen(kMethodNames[id]) == length && ZelSpanEqualsNoCase(name, length, kMethodNames[id]))
            return id;
    return SIPMethodUnknown;
}

const char* ZelSIPReasonPhrase(uint32_t code)
{
    const TReasonPhrase* entry = FindPhrase(code);
    return entry != nullptr ? entry->phrase : "";
}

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

CZelSIPMessage::CZelSIPMessage(int32_t method, const CZelSIPURL& requestURI)
{
    m_requestURI = requestURI;
    m_method = method;
}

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

CZelSIPMessage::CZelSIPMessage(const CZelSIPMessage& other)
{
    CopyFrom(other);
}

CZelSIPMessage& CZelSIPMessage::operator=(const CZelSIPMessage& other)
{
    if (this != &other) {
        Reset();
        CopyFrom(other);
    }
    return *this;
}

CZelSIPMessage::~CZelSIPMessage()
{
    FreeOwned();
}

void CZelSIPMessage::FreeOwned()
{
    DisposeContact(m_arena, m_from);
    DisposeContact(m_arena, m_to);
    DisposeContact(m_arena, m_referTo);
    DisposeContact(m_arena, m_referredBy);
    m_from = m_to = m_referTo = m_referredBy = nullptr;
    DeleteContacts(m_arena, m_routes);
    DeleteContacts(m_arena, m_recordRoutes);
    DeleteContacts(m_arena, m_contacts);
    m_via.RemoveAll();
}

void CZelSIPMessage::CopyFrom(const CZelSIPMessage& other)
{
    m_request = other.m_request;
    m_compact = other.m_compact;
    m_invalid = other.m_invalid;
    m_otherVersion = other.m_otherVersion;
    m_method = other.m_method;
    m_methodText = other.m_methodText;
    m_requestURI = other.m_requestURI;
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
    CopyContacts(m_arena, m_routes, other.m_routes);
    CopyContacts(m_arena, m_recordRoutes, other.m_recordRoutes);
    CopyContacts(m_arena, m_contacts, other.m_contacts);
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
    m_acceptsSDP = true;
    m_sdpBody = false;
    m_sipfragBody = false;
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
    m_parseError = nullptr;
    m_contentLengthSeen = false;
    m_contentLengthTooLarge = false;
    // Every field has let go of its arena string by now.
    m_arena.Clear();
}

// ---------------------------------------------------------------------------------
// Parser

void CZelSIPMessage::Parse(const CQzString& text)
{
    Parse(text.GetString(), text.GetLength());
}

void CZelSIPMessage::Parse(const char* data, size_t length)
{
    try {
        Reset();
        m_invalid = true;
        if (data == nullptr || length == 0) {
            m_parseError = "empty message";
            return;
        }
        // The readers stop at a zero byte; a terminated copy keeps them inside the text,
        // and header values are ended in place in it. Datagrams are small: most fit on
        // the stack.
        char local[4096];
        std::unique_ptr<char[]> large;
        char* text = local;
        if (length >= sizeof local) {
            large.reset(new char[length + 1]);
            text = large.get();
        }
        std::memcpy(text, data, length);
        text[length] = 0;
        // The fields go to the message's own arena: about the text's size, and a
        // string's header for each separator of the header lines.
        CQzStringArena::CScope arena(m_arena);
        m_arena.Reserve(ArenaEstimate(text, length));
        if (ParseText(text, length)) {
            m_invalid = false;
            m_parseError = nullptr;
            return;
        }
    } catch (const std::bad_alloc&) {
        m_parseError = "out of memory";
    } catch (...) {
        QZ_REPORT_FATAL();
        m_parseError = "unexpected failure";
    }
    const char* reason = m_parseError;
    Reset();
    m_invalid = true;
    m_parseError = reason;
}

bool CZelSIPMessage::ParseText(char* text, size_t length)
{
    const char* const end = text + length;
    const char* start = text;
    if (!ParseStartLine(start))
        return false;
    char* p = text + (start - text);
    p += LineEndLength(p);

    int32_t header = HeaderOther;
    const char* value = nullptr;
    size_t valueLength = 0;
    std::string scratch;
    while (ReadHeaderLine(p, end, header, value, valueLength, scratch))
        ApplyHeader(header, value, valueLength);
    p += LineEndLength(p);

    // A zero byte is no header line: like any unreadable line it starts the body.
    const size_t rest = static_cast<size_t>(end - p);
    if (rest > UINT32_MAX / 2) {
        m_parseError = "message too large";
        return false;
    }
    if (m_contentLengthSeen) {
        if (m_contentLengthTooLarge || m_contentLength > rest) {
            m_parseError = "Content-Length is larger than the data that arrived";
            return false;
        }
    }
    // A datagram without Content-Length carries its body up to its end. Bodies are bytes,
    // zero bytes included.
    if (!m_arena.Assign(m_body, p, static_cast<uint32_t>(m_contentLengthSeen ? m_contentLength : rest)))
        throw std::bad_alloc();
    SortContacts();
    return true;
}

bool CZelSIPMessage::ParseStartLine(const char*& p)
{
    if (BeginsWith(p, "SIP/")) {
        m_request = false;
        const char* q = p + 4;
        if (!IsDigitChar(q) || q[1] != '.' || !IsDigitChar(q + 2) || q[3] != ' ') {
            m_parseError = "bad SIP version in the status line";
            return false;
        }
        q += 4;
        const char* token = q;
        q = SkipToken(q);
        uint32_t code = 0;
        // Digits are token characters: the token's leading digits are the text's.
        if (!ZelLeadingNumber(token, code) || code < 100 || code > 699) {
            m_parseError = "status code outside 100..699";
            return false;
        }
        if (*q != ' ') {
            m_parseError = "no space after the status code";
            return false;
        }
        ++q;
        const char* reason = q;
        while (*q != 0 && *q != '\r' && *q != '\n')
            ++q;
        m_statusCode = code;
        KeepText(m_arena, m_reasonPhrase, reason, static_cast<size_t>(q - reason));
        p = q;
        return true;
    }

    m_request = true;
    const char* q = p;
    while (*q != 0 && *q != ' ')
        ++q;
    if (*q != ' ') {
        m_parseError = "no space after the method";
        return false;
    }
    // The method is a token: it is echoed into our answers.
    if (q == p || SkipToken(p) != q) {
        m_parseError = "the method is not a token";
        return false;
    }
    const size_t methodLength = static_cast<size_t>(q - p);
    m_method = MethodFromWireName(p, methodLength);
    if (m_method == SIPMethodUnknown)
        KeepText(m_arena, m_methodText, p, methodLength);
    ++q;
    const char* uriEnd = BeginsWith(q, "sip:") ? m_requestURI.ParseAfterScheme(q + 4, nullptr) : nullptr;
    if (uriEnd == nullptr || m_requestURI.IsEmpty()) {
        m_parseError = "unreadable request URI";
        return false;
    }
    q = uriEnd;
    if (q[0] != ' ' || !BeginsWith(q + 1, "SIP/") || !IsDigitChar(q + 5) || q[6] != '.' ||
        !IsDigitChar(q + 7) || (q[8] != '\r' && q[8] != '\n')) {
        m_parseError = "bad SIP version in the request line";
        return false;
    }
    m_otherVersion = q[5] != '2' || q[7] != '0';
    p = q + 8;
    return true;
}

bool CZelSIPMessage::ReadHeaderLine(char*& p, const char* end, int32_t& header, const char*& value,
                                    size_t& valueLength, std::string& scratch)
{
    // A listed name is a token; any other is checked to be one.
    const char* q = FindNameStop(p, end);
    const size_t nameLength = static_cast<size_t>(q - p);
    if (nameLength == 0)
        return false;
    header = FindHeader(p, nameLength);
    if (header == HeaderOther && SkipToken(p) != q)
        return false;
    SkipWhite(q); // blanks before the colon are allowed
    if (*q != ':')
        return false;
    ++q;
    // Blanks after the colon, also across folded lines; mostly one space.
    if (*q == ' ' && static_cast<uint8_t>(q[1]) > ' ')
        ++q;
    else
        for (;;) {
            if (*q == ' ' || *q == '\t') {
                ++q;
                continue;
            }
            const size_t lineEnd = LineEndLength(q);
            if (IsFoldAt(q, lineEnd)) {
                q += lineEnd;
                continue;
            }
            break;
        }

    // Most values stand in the text as they are read: single spaces, no folds, no blank
    // at the end. Such a value is ended in place once the whole line has been read.
    // The commonest line, plain characters to a CR LF, is found in one pass that stops
    // at the first character needing a closer look.
    const char* stop = FindValueStop(q, end);
    // stop[1] is read only when stop is on a CR, stop[2] only when stop[1] is a LF.
    if (*stop == '\r' && stop[1] == '\n' && stop[2] != ' ' && stop[2] != '\t' &&
        (stop == q || stop[-1] != ' ')) {
        char* cr = p + (stop - p);
        value = q;
        valueLength = static_cast<size_t>(stop - q);
        p = cr + 2;
        *cr = 0;
        return true;
    }
    {
        // Before stop every space stands alone between ordinary characters; the one just
        // before it is looked at again with what follows.
        char* r = p + ((stop > q ? stop - 1 : q) - p);
        bool plain = true;
        for (;;) {
            r = p + (FindAny<'\t', '\r', '\n', ' ', '"'>(r, end) - p);
            const char c = *r;
            if (c == ' ') {
                const char next = r[1];
                if (next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == 0) {
                    plain = false;
                    break;
                }
                ++r;
                continue;
            }
            if (c == '"') {
                ++r;
                // Ordinary characters in one stride; a quoted pair never takes a line end.
                for (;;) {
                    r = p + (FindAny<'"', '\\', '\r', '\n'>(r, end) - p);
                    if (*r != '\\')
                        break;
                    r += r[1] != '\r' && r[1] != '\n' && IsQuotedPair(r) ? 2 : 1;
                }
                if (*r != '"') {
                    plain = false;
                    break;
                }
                ++r;
                continue;
            }
            if (c == '\t')
                plain = false;
            break; // a line end or the end of the text
        }
        const size_t lineEnd = plain ? LineEndLength(r) : 0;
        if (plain && !IsFoldAt(r, lineEnd)) {
            value = q;
            valueLength = static_cast<size_t>(r - q);
            p = r + lineEnd;
            *r = 0;
            return true;
        }
    }

    std::string& text = scratch;
    text.clear();
    bool blank = false;
    for (;;) {
        const char c = *q;
        if (c == 0)
            break;
        if (c == '\r' || c == '\n') {
            const size_t lineEnd = LineEndLength(q);
            q += lineEnd;
            if (*q == ' ' || *q == '\t') {
                blank = true;
                continue;
            }
            break;
        }
        if (c == ' ' || c == '\t') {
            blank = true;
            ++q;
            continue;
        }
        if (blank) {
            text.push_back(' ');
            blank = false;
        }
        if (c != '"') {
            // A run of ordinary characters goes over in one piece.
            const char* run = q;
            while (*q != 0 && *q != '\r' && *q != '\n' && *q != ' ' && *q != '\t' && *q != '"')
                ++q;
            text.append(run, q);
            continue;
        }
        // A quoted string is copied as it stands, quoted pairs included: the parser of
        // the value unescapes them once. A pair never takes a line end, so the line
        // structure stays intact.
        text.push_back('"');
        ++q;
        for (;;) {
            const char d = *q;
            if (d == 0)
                return false;
            if (d == '"') {
                text.push_back('"');
                ++q;
                break;
            }
            if (d == '\\' && q[1] != '\r' && q[1] != '\n' && IsQuotedPair(q)) {
                text.push_back('\\');
                text.push_back(NextChar(q));
                continue;
            }
            if (d == '\r' || d == '\n') {
                const size_t lineEnd = LineEndLength(q);
                if (!IsFoldAt(q, lineEnd))
                    return false;
                q += lineEnd;
                SkipWhite(q);
                text.push_back(' ');
                continue;
            }
            text.push_back(d);
            ++q;
        }
    }
    p += q - p;
    value = text.c_str();
    valueLength = text.size();
    return true;
}

void CZelSIPMessage::ApplyHeader(int32_t header, const char* v, size_t n)
{
    switch (static_cast<EHeader>(header)) {
    case HeaderAccept:
        m_acceptsSDP = ZelContainsNoCase(v, n, "application/sdp");
        break;
    case HeaderCallID:
        ReadPlainText(m_arena, m_callID, v, n);
        break;
    case HeaderContact:
        ParseContactList(v, m_contacts);
        break;
    case HeaderRecordRoute:
        ParseContactList(v, m_recordRoutes);
        break;
    case HeaderRoute:
        ParseContactList(v, m_routes);
        break;
    case HeaderContentLength:
        m_contentLengthSeen = true;
        // A length beyond 32 bits is certainly more than arrived.
        m_contentLengthTooLarge = !ZelLeadingNumber(v, m_contentLength);
        break;
    case HeaderContentType:
        m_sdpBody = ZelContainsNoCase(v, n, "application/sdp");
        m_sipfragBody = ZelContainsNoCase(v, n, "message/sipfrag");
        break;
    case HeaderCSeq: {
        const char* q = SkipToken(v);
        uint32_t cseq = 0;
        // CSeq numbers are below 2**31; anything else reads as 0. Digits are token
        // characters: the token's leading digits are the value's.
        m_cseq = ZelLeadingNumber(v, cseq) && cseq <= 0x7FFFFFFFu ? static_cast<int32_t>(cseq) : 0;
        SkipWhite(q);
        const char* method = q;
        q = SkipToken(q);
        const size_t methodLength = static_cast<size_t>(q - method);
        m_cseqMethod = MethodFromWireName(method, methodLength);
        m_cseqMethodText.Empty();
        if (m_cseqMethod == SIPMethodUnknown)
            KeepText(m_arena, m_cseqMethodText, method, methodLength);
        break;
    }
    case HeaderExpires:
        m_expiresPresent = true;
        ZelLeadingNumber(v, m_expires);
        KeepText(m_arena, m_expiresText, v, n);
        break;
    case HeaderMinExpires:
        ZelLeadingNumber(v, m_minExpires);
        break;
    case HeaderFrom:
        ParseSingleContact(v, m_from);
        break;
    case HeaderTo:
        ParseSingleContact(v, m_to);
        break;
    case HeaderReferTo:
        ParseSingleContact(v, m_referTo);
        break;
    case HeaderReferredBy:
        ParseSingleContact(v, m_referredBy);
        break;
    case HeaderMaxForwards:
        m_maxForwardsPresent = true;
        ZelLeadingNumber(v, m_maxForwards);
        break;
    case HeaderOrganization:
        ReadPlainText(m_arena, m_organization, v, n);
        break;
    case HeaderRetryAfter:
        m_retryAfterPresent = true;
        ZelLeadingNumber(v, m_retryAfter);
        KeepText(m_arena, m_retryAfterText, v, n);
        break;
    case HeaderSubject:
        ReadPlainText(m_arena, m_subject, v, n);
        break;
    case HeaderVia:
        ParseVia(v);
        break;
    case HeaderAlso:
        KeepText(m_arena, m_also, v, n);
        break;
    case HeaderEvent:
        ReadPlainText(m_arena, m_event, v, n);
        break;
    case HeaderWWWAuthenticate:
        ParseDigestChallenge(v, v + n, m_wwwAuthenticate);
        break;
    case HeaderProxyAuthenticate:
        ParseDigestChallenge(v, v + n, m_proxyAuthenticate);
        break;
    case HeaderAllow:
        ReadPlainText(m_arena, m_allow, v, n);
        break;
    case HeaderRequire:
        if (m_require.IsEmpty()) {
            KeepText(m_arena, m_require, v, n);
        } else {
            const std::string joined = std::string(m_require.GetString()) + "," + std::string(v, n);
            KeepText(m_arena, m_require, joined.data(), joined.size());
        }
        break;
    case HeaderReplaces: {
        std::string text;
        if (!ZelStartsWithNoCase(v, n, "sip:"))
            text = "sip:";
        text.append(v, n);
        CZelContact* contact = nullptr;
        ParseSingleContact(text.c_str(), contact);
        if (contact != nullptr) {
            m_replaces = contact->m_url;
            DisposeContact(m_arena, contact);
        }
        break;
    }
    case HeaderSubscriptionState:
        ParseSubscriptionState(v, v + n);
        break;
    case HeaderOther:
        break;
    }
}

void CZelSIPMessage::ParseContactList(const char* value, CQzList<CZelContact*>& list)
{
    // Each entry is read straight into the contact that goes on the list.
    TZelURLScanMemo memo;
    TContactHolder entry(nullptr, TContactDisposer{&m_arena});
    const char* cursor = value;
    // The end of the value makes no entry.
    while (*cursor != 0) {
        if (entry == nullptr)
            entry = NewArenaContact(m_arena);
        const char* before = cursor;
        bool valid = false;
        if (!entry->Parse(cursor, valid, &memo))
            break;
        if (valid)
            AppendOwned(m_arena, list, entry.release());
        if (cursor == before)
            break;
    }
}

void CZelSIPMessage::ParseSingleContact(const char* value, CZelContact*& slot)
{
    TContactHolder entry = NewArenaContact(m_arena);
    const char* cursor = value;
    bool valid = false;
    if (entry->Parse(cursor, valid) && valid) {
        DisposeContact(m_arena, slot);
        slot = entry.release();
    }
}

void CZelSIPMessage::SortContacts()
{
    // Highest q first; entries of equal q keep their order. The same order as inserting
    // each entry before the first one of lower q, without the quadratic walk.
    if (m_contacts.GetCount() < 2)
        return;
    std::vector<CZelContact*> entries;
    entries.reserve(m_contacts.GetCount());
    for (CZelContact* contact : m_contacts)
        entries.push_back(contact);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CZelContact* a, const CZelContact* b) { return a->m_q > b->m_q; });
    // Back into the same nodes: nothing to allocate, nothing to fail.
    size_t i = 0;
    for (CZelContact*& contact : m_contacts)
        contact = entries[i++];
}

void CZelSIPMessage::ParseVia(const char* value)
{
    const char* p = value;
    for (;;) {
        while (*p == ' ')
            ++p;
        if (*p == ',') {
            ++p;
            while (*p == ' ')
                ++p;
        }
        if (!BeginsWith(p, "SIP/"))
            return;
        p += 4;
        while (*p != 0 && *p != '/')
            ++p;
        if (*p != '/')
            return;
        ++p;
        const char* transport = p;
        p = SkipToken(p);
        const size_t transportLength = static_cast<size_t>(p - transport);
        SkipWhite(p);
        if (transportLength == 0)
            return;
        // "UDP" and "TCP" are shared constants: no copy for most entries, and the commonest
        // needs no look-up either.
        static const CQzString* const kUdp = ZelSIPConstantText("UDP", 3);
        CQzString transportText;
        if (transportLength == 3 && transport[0] == 'U' && transport[1] == 'D' && transport[2] == 'P')
            transportText = *kUdp;
        else if (const CQzString* constant = ZelSIPConstantText(transport, transportLength))
            transportText = *constant;
        else
            KeepText(m_arena, transportText, transport, transportLength);
        // Read straight into a new entry at the tail; an unreadable one is taken off.
        if (m_via.EmplaceTail(CZelSIPURL::kUnset) == nullptr)
            throw std::bad_alloc();
        CZelSIPURL& via = m_via.GetTail();
        const char* end = via.ParseAfterScheme(p, nullptr, true);
        if (end == nullptr || via.IsEmpty()) {
            m_via.RemoveAt(m_via.GetTailPosition());
            return;
        }
        // The name is a shared constant: no block of its own for each entry.
        static const CQzString* const kTransport = ZelSIPConstantText("transport", 9);
        via.SetParameter(*kTransport, transportText);
        p = end;
    }
}

void CZelSIPMessage::ParseDigestChallenge(const char* value, const char* end, TZelSIPChallenge& challenge)
{
    const char* p = value;
    SkipWhite(p);
    const char* scheme = p;
    p = SkipToken(p);
    if (p == scheme)
        return;
    SkipWhite(p);
    std::string text;
    while (*p != 0) {
        const char* name = p;
        p = SkipToken(p);
        const size_t nameLength = static_cast<size_t>(p - name);
        SkipWhite(p);
        if (nameLength == 0 || *p != '=')
            return;
        ++p;
        SkipWhite(p);
        const char* fieldText = nullptr;
        size_t fieldLength = 0;
        p = ReadParamValue(p, end, ',', text, fieldText, fieldLength);
        if (p == nullptr)
            return;
        challenge.present = true;
        // The names by their length, then their letters (a token holds no CR).
        CQzString* field = nullptr;
        switch (nameLength) {
        case 3:
            field = SameNameNoCase(name, "qop", nameLength) ? &challenge.qop : nullptr;
            break;
        case 5:
            if (SameNameNoCase(name, "realm", nameLength))
                field = &challenge.realm;
            else if (SameNameNoCase(name, "nonce", nameLength))
                field = &challenge.nonce;
            else if (SameNameNoCase(name, "stale", nameLength)) {
                challenge.stalePresent = true;
                challenge.stale = ZelSpanEqualsNoCase(fieldText, fieldLength, "true");
            }
            break;
        case 6:
            if (SameNameNoCase(name, "domain", nameLength))
                field = &challenge.domain;
            else if (SameNameNoCase(name, "opaque", nameLength))
                field = &challenge.opaque;
            break;
        case 9:
            field = SameNameNoCase(name, "algorithm", nameLength) ? &challenge.algorithm : nullptr;
            break;
        default:
            break;
        }
        if (field != nullptr)
            KeepText(m_arena, *field, fieldText, fieldLength);
        SkipWhite(p);
        if (*p == ',')
            ++p;
        SkipWhite(p);
    }
}

void CZelSIPMessage::ParseSubscriptionState(const char* value, const char* end)
{
    const char* p = value;
    SkipWhite(p);
    const char* state = p;
    p = SkipToken(p);
    if (p == state)
        return;
    TZelSubscriptionState& s = m_subscriptionState;
    s.present = true;
    KeepText(m_arena, s.state, state, static_cast<size_t>(p - state));
    std::string text;
    std::string scratch;
    for (;;) {
        SkipWhite(p);
        if (*p != ';')
            return;
        ++p;
        SkipWhite(p);
        const char* name = p;
        p = SkipToken(p);
        const size_t nameLength = static_cast<size_t>(p - name);
        SkipWhite(p);
        if (*p != '=')
            return;
        ++p;
        SkipWhite(p);
        const char* valueText = nullptr;
        size_t valueLength = 0;
        p = ReadParamValue(p, end, ';', scratch, valueText, valueLength);
        if (p == nullptr)
            return;
        // Rare: a terminated copy for the number readers.
        text.assign(valueText, valueLength);
        if (ZelSpanEqualsNoCase(name, nameLength, "expires")) {
            ZelLeadingNumber(text.c_str(), s.expires);
            KeepText(m_arena, s.expiresText, text.data(), text.size());
        } else if (ZelSpanEqualsNoCase(name, nameLength, "reason")) {
            KeepText(m_arena, s.reason, text.data(), text.size());
        } else if (ZelSpanEqualsNoCase(name, nameLength, "retry-after")) {
            ZelLeadingNumber(text.c_str(), s.retryAfter);
            KeepText(m_arena, s.retryAfterText, text.data(), text.size());
        }
    }
}

// ---------------------------------------------------------------------------------
// Writer

void CZelSIPMessage::FormatTo(std::string& out) const
{
    const bool compact = m_compact;
    // 1. Start line.
    if (m_request) {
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
        out.append(ZelSIPReasonPhrase(ZelKnownStatusCode(m_statusCode)));
        out.append("\r\n");
    }

    // 2. Via, top entry first.
    for (const CZelSIPURL& via : m_via) {
        out.append(compact ? "v: SIP/2.0/" : "Via: SIP/2.0/");
        const CQzString* transport = via.FindParameter("transport");
        out.append(transport != nullptr && transport->Compare("tcp", true) == 0 ? "TCP " : "UDP ");
        via.AppendTo(out, false, false, true);
        out.append("\r\n");
    }

    // 3-4. From, To.
    if (m_from != nullptr) {
        out.append(compact ? "f: " : "From: ");
        m_from->AppendTo(out);
        out.append("\r\n");
    }
    if (m_to != nullptr) {
        out.append(compact ? "t: " : "To: ");
        m_to->AppendTo(out);
        out.append("\r\n");
    }

    // 5-7. Contact, Record-Route, Route.
    if (m_contacts.GetCount() != 0) {
        out.append(compact ? "m: " : "Contact: ");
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
    if (!m_callID.IsEmpty())
        AppendHeader(out, compact ? "i: " : "Call-ID: ", m_callID);
    if (!m_allow.IsEmpty())
        AppendHeader(out, "Allow: ", m_allow);
    if (!m_require.IsEmpty())
        AppendHeader(out, "Require: ", m_require);
    if (!m_unsupported.IsEmpty())
        AppendHeader(out, "Unsupported: ", m_unsupported);
    if (!m_replaces.IsEmpty()) {
        std::string text;
        m_replaces.AppendTo(text);
        // The reader puts "sip:" back only when the value lacks it: a text that would
        // still begin with it once stripped (a host "sip" with its port) keeps it.
        const bool prefixed = ZelStartsWithNoCase(text.data(), text.size(), "sip:");
        const size_t skip =
            prefixed && !ZelStartsWithNoCase(text.data() + 4, text.size() - 4, "sip:") ? 4 : 0;
        out.append("Replaces: ");
        out.append(text, skip, std::string::npos);
        out.append("\r\n");
    }

    // 11. CSeq.
    if (m_cseq != -1) {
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
        if (m_expires != 0)
            AppendNumber(out, m_expires);
        else if (!m_expiresText.IsEmpty())
            AppendText(out, m_expiresText);
        else
            out.push_back('0');
        out.append("\r\n");
    }
    if (m_minExpires != 0) {
        out.append("Min-Expires: ");
        AppendNumber(out, m_minExpires);
        out.append("\r\n");
    }

    // 15-18. Digest headers.
    AppendChallenge(out, "WWW-Authenticate: ", m_wwwAuthenticate);
    AppendChallenge(out, "Proxy-Authenticate: ", m_proxyAuthenticate);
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
    AppendNumber(out, m_body.GetLength());
    out.append("\r\n\r\n");
    AppendText(out, m_body);
}

bool CZelSIPMessage::Format(uint8_t** bytes, uint32_t* length) const
{
    if (bytes == nullptr || length == nullptr)
        return false;
    *bytes = nullptr;
    *length = 0;
    try {
        std::string text;
        text.reserve(1024 + m_body.GetLength());
        FormatTo(text);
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

// ---------------------------------------------------------------------------------
// Accessors

CZelSIPURL CZelSIPMessage::GetFirstContactURL() const
{
    if (m_contacts.IsEmpty())
        return CZelSIPURL();
    return (*m_contacts.begin())->m_url;
}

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

void CZelSIPMessage::SetRecordRouteList(const CQzList<CZelContact>& list)
{
    for (const CZelContact& contact : list)
        AppendOwned(m_arena, m_recordRoutes, new CZelContact(contact));
}

void CZelSIPMessage::SetRouteList(const CQzList<CZelContact>& list)
{
    for (const CZelContact& contact : list)
        AppendOwned(m_arena, m_routes, new CZelContact(contact));
}

void CZelSIPMessage::AddContact(const CZelSIPURL& url)
{
    auto* contact = new CZelContact();
    contact->m_url = url;
    AppendOwned(m_arena, m_contacts, contact);
}

void CZelSIPMessage::AddContactEntry(const CZelContact& contact)
{
    AppendOwned(m_arena, m_contacts, new CZelContact(contact));
}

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

CZelSIPMessage::TAuthorizations& CZelSIPMessage::Authorizations()
{
    if (m_authorizations == nullptr)
        m_authorizations = std::make_unique<TAuthorizations>();
    return *m_authorizations;
}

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
