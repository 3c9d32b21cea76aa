#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"
#include "sip/CZelSIPMessage.h"
#include "sip/ZelSIPMessageShared.h"

// The parser of SIP messages: the start line, the header lines (found by a table of the
// headers the record keeps) and the values of the structured headers, read into the
// message's arena.

namespace
{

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
    // A request keeps its Via, From, To, Call-ID and CSeq values twice: once more as they
    // came, for its answers. Their characters are fewer than the header lines'.
    const bool request = !(text[0] == 'S' && text[1] == 'I' && text[2] == 'P' && text[3] == '/');
    const size_t echo = request ? length + sizeof(CQzString::Header) * 6 : 0;
    return total + echo + sizeof(CQzString::Header) * (separators + 2) +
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

const char* SkipDigits(const char* p)
{
    while (IsDigitChar(p))
        ++p;
    return p;
}

bool IsSchemeStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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

// A value may hold a zero byte (a character of a header line), but a plain text field is
// written as a terminated string: it keeps what comes before the zero, without the
// blanks a second reading would trim there.
size_t UpToZero(const char* text, size_t length)
{
    if (const void* zero = std::memchr(text, 0, length)) {
        length = static_cast<size_t>(static_cast<const char*>(zero) - text);
        while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t'))
            --length;
    }
    return length;
}

// A field's text laid out in the message's arena, zero bytes and all (a header copied
// into an answer keeps them).
void KeepText(CQzStringArena& arena, CQzString& field, const char* text, size_t length)
{
    if (length >= static_cast<size_t>(INT32_MAX)) {
        field.Empty(); // more than a string holds
        return;
    }
    if (!arena.Assign(field, text, static_cast<uint32_t>(length)))
        throw std::bad_alloc();
}

// The inverse: quoted pairs inside quoted strings lose their backslash; word: a Call-ID.
void ReadPlainText(CQzStringArena& arena, CQzString& field, const char* value, size_t length,
                   bool word = false)
{
    length = UpToZero(value, length);
    if (std::memchr(value, '"', length) == nullptr) {
        KeepText(arena, field, value, length);
        return;
    }
    // Read from a copy ended where the field ends, so no pair reads past it.
    const std::string kept(value, length);
    std::string text;
    text.reserve(length);
    bool quoted = false;
    const char* opened = nullptr;
    for (const char* p = kept.c_str(); *p != 0;) {
        if (*p == '"') {
            quoted = !quoted;
            opened = p;
        } else if (quoted && IsQuotedPair(p)) {
            text.push_back(NextChar(p));
            continue;
        }
        text.push_back(*p++);
    }
    // A quote left open ends nowhere: no reading of what follows it is sure, and written
    // back it would read otherwise, so the field holds none. A Call-ID is a word, whose
    // quotes are characters: it keeps its text unless a backslash follows the quote.
    if (quoted && (!word || std::strchr(opened, '\\') != nullptr)) {
        field.Empty();
        return;
    }
    // A folded line's end reads as a blank, which a second reading trims.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    KeepText(arena, field, text.data(), text.size());
}

struct TContactDisposer {
    const CQzStringArena* arena;
    void operator()(CZelContact* contact) const { ZelSIPDisposeContact(*arena, contact); }
};
using TContactHolder = std::unique_ptr<CZelContact, TContactDisposer>;

TContactHolder NewArenaContact(CQzStringArena& arena)
{
    void* room = arena.Allocate(sizeof(CZelContact));
    if (room == nullptr)
        throw std::bad_alloc();
    return TContactHolder(new (room) CZelContact(), TContactDisposer{&arena});
}

} // namespace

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
    TEchoVia echoVia;
    while (ReadHeaderLine(p, end, header, value, valueLength, scratch)) {
        if (m_request)
            Echo(header, value, valueLength, echoVia);
        ApplyHeader(header, value, valueLength);
    }
    if (echoVia.Size() != 0)
        KeepText(m_arena, m_echo.via, echoVia.Data(), echoVia.Size());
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
            // A request is refused with 400 (RFC 3261 18.3), without its body.
            if (!m_request)
                return false;
            m_fault = 400;
            m_contentLength = 0;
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
    m_method = ZelSIPMethodFromWireName(p, methodLength);
    if (m_method == SIPMethodUnknown)
        KeepText(m_arena, m_methodText, p, methodLength);
    ++q;
    auto versionFollows = [this](const char* uriEnd) {
        return uriEnd != nullptr && !m_requestURI.IsEmpty() && uriEnd[0] == ' ' &&
               BeginsWith(uriEnd + 1, "SIP/") && IsDigitChar(uriEnd + 5) && uriEnd[6] == '.' &&
               IsDigitChar(uriEnd + 7) && (uriEnd[8] == '\r' || uriEnd[8] == '\n');
    };
    const bool sip = BeginsWith(q, "sip:");
    const char* uriEnd = sip ? m_requestURI.ParseAfterScheme(q + 4, nullptr) : nullptr;
    // A user part holding ';', '?' or '/' is read only when the plain reading fails.
    if (sip && !versionFollows(uriEnd))
        uriEnd = m_requestURI.ParseAfterScheme(q + 4, nullptr, false, true);
    if (versionFollows(uriEnd)) {
        m_otherVersion = uriEnd[5] != '2' || uriEnd[7] != '0';
        p = uriEnd + 8;
        return true;
    }
    // The method was read: the request is answered, so its headers are read all the same.
    // A Request-URI of another scheme is one we do not serve (RFC 3261 8.2.2.1: 416);
    // anything else on the line is malformed (400).
    m_requestURI.Reset();
    const char* lineEnd = q;
    while (*lineEnd != 0 && *lineEnd != '\r' && *lineEnd != '\n')
        ++lineEnd;
    m_fault = 400;
    if (!BeginsWith(q, "sip:") && IsSchemeStart(*q)) {
        const char* s = q + 1;
        while (IsAlnumChar(s) || *s == '+' || *s == '-' || *s == '.')
            ++s;
        const bool version = lineEnd - s >= 9 && std::memcmp(lineEnd - 8, " SIP/", 5) == 0 &&
                             IsDigitChar(lineEnd - 3) && lineEnd[-2] == '.' && IsDigitChar(lineEnd - 1);
        if (*s == ':' && version) {
            m_fault = 416;
            m_otherVersion = lineEnd[-3] != '2' || lineEnd[-1] != '0';
        }
    }
    m_parseError = "unreadable request line";
    p = lineEnd;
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
            if (c == '"' && header != HeaderCallID) {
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
            if (c == '"') {
                ++r; // a Call-ID is a word: its quotes are characters
                continue;
            }
            // A zero byte inside the text is a character of the value.
            if (c == '\t' || (c == 0 && r < end))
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
    const bool word = header == HeaderCallID;
    for (;;) {
        const char c = *q;
        if (c == 0 && q >= end)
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
        if (c != '"' || word) {
            // A run of ordinary characters goes over in one piece.
            const char* run = q;
            do
                ++q;
            while (q < end && *q != '\r' && *q != '\n' && *q != ' ' && *q != '\t' && (*q != '"' || word));
            text.append(run, q);
            continue;
        }
        // A quoted string is copied as it stands, quoted pairs included: the parser of
        // the value unescapes them once. A pair never takes a line end, so the line
        // structure stays intact.
        text.push_back('"');
        ++q;
        bool open = true;
        while (open) {
            const char d = *q;
            if (q >= end || ((d == '\r' || d == '\n') && !IsFoldAt(q, LineEndLength(q)))) {
                // An unclosed quote spoils this header only: the line is its value, the
                // request is refused (400) and the next line is read on.
                m_fault = 400;
                if (q < end)
                    q += LineEndLength(q);
                p += q - p;
                value = text.c_str();
                valueLength = text.size();
                return true;
            }
            if (d == '"') {
                text.push_back('"');
                ++q;
                open = false;
                continue;
            }
            if (d == '\\' && q[1] != '\r' && q[1] != '\n' && IsQuotedPair(q)) {
                text.push_back('\\');
                text.push_back(NextChar(q));
                continue;
            }
            if (d == '\r' || d == '\n') {
                q += LineEndLength(q);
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

void CZelSIPMessage::Echo(int32_t header, const char* v, size_t n, TEchoVia& via)
{
    // The first of each is kept; a repeat is only counted.
    auto keep = [&](CQzString& field, uint8_t& count) {
        if (count++ == 0)
            KeepText(m_arena, field, v, n);
        if (count == 0)
            count = 255;
    };
    switch (static_cast<EHeader>(header)) {
    case HeaderVia:
        // Nearly always one line: kept at once; more are gathered and kept at the end.
        if (m_echo.via.IsEmpty() && via.Size() == 0) {
            KeepText(m_arena, m_echo.via, v, n);
        } else {
            if (via.Size() == 0)
                via.Append(m_echo.via.GetString(), m_echo.via.GetLength());
            via.Append("\n", 1);
            via.Append(v, n);
        }
        break;
    case HeaderFrom:
        keep(m_echo.from, m_echo.fromCount);
        break;
    case HeaderTo:
        keep(m_echo.to, m_echo.toCount);
        break;
    case HeaderCallID:
        keep(m_echo.callID, m_echo.callIDCount);
        break;
    case HeaderCSeq:
        keep(m_echo.cseq, m_echo.cseqCount);
        break;
    case HeaderContentLength:
        m_echo.contentLengthCount =
            static_cast<uint8_t>(m_echo.contentLengthCount == 255 ? 255 : m_echo.contentLengthCount + 1);
        break;
    default:
        break;
    }
}

void CZelSIPMessage::ApplyHeader(int32_t header, const char* v, size_t n)
{
    switch (static_cast<EHeader>(header)) {
    case HeaderAccept:
        m_acceptsSDP = ZelContainsNoCase(v, n, "application/sdp") ||
                       ZelContainsNoCase(v, n, "application/*") || ZelContainsNoCase(v, n, "*/*");
        break;
    case HeaderCallID:
        ReadPlainText(m_arena, m_callID, v, n, true);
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
        // A length beyond 32 bits is certainly more than arrived; one that is no number
        // (a sign, a word) frames nothing.
        m_contentLengthTooLarge = !ZelLeadingNumber(v, m_contentLength);
        if (!IsDigitChar(v) || SkipDigits(v) != v + n)
            m_fault = 400;
        break;
    case HeaderContentType:
        m_sdpBody = ZelContainsNoCase(v, n, "application/sdp");
        m_sipfragBody = ZelContainsNoCase(v, n, "message/sipfrag");
        m_otherContentType = !m_sdpBody && !m_sipfragBody;
        break;
    case HeaderCSeq: {
        const char* q = SkipToken(v);
        uint32_t cseq = 0;
        // CSeq numbers are below 2**31; anything else reads as 0. Digits are token
        // characters: the token's leading digits are the value's.
        const bool read = ZelLeadingNumber(v, cseq);
        m_cseq = read && cseq <= 0x7FFFFFFFu ? static_cast<int32_t>(cseq) : 0;
        // RFC 3261 8.1.1.5: the number is below 2**31.
        if (!read || !IsDigitChar(v) || SkipDigits(v) != q || cseq > 0x7FFFFFFFu)
            m_fault = 400;
        SkipWhite(q);
        const char* method = q;
        q = SkipToken(q);
        const size_t methodLength = static_cast<size_t>(q - method);
        m_cseqMethod = ZelSIPMethodFromWireName(method, methodLength);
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
            ZelSIPDisposeContact(m_arena, contact);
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
            ZelSIPAppendOwnedContact(m_arena, list, entry.release());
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
        ZelSIPDisposeContact(m_arena, slot);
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
    // The first entry of the first Via line is the top one.
    bool top = m_via.IsEmpty() && !m_topViaUnreadable;
    for (;; top = false) {
        while (*p == ' ')
            ++p;
        if (*p == ',') {
            ++p;
            while (*p == ' ')
                ++p;
        }
        // sent-protocol: name, version and transport, blanks allowed around each '/'.
        const char* name = p;
        p = SkipToken(p);
        SkipWhite(p);
        if (p == name || *p != '/') {
            m_topViaUnreadable = m_topViaUnreadable || top;
            return;
        }
        ++p;
        SkipWhite(p);
        const char* version = p;
        p = SkipToken(p);
        SkipWhite(p);
        if (p == version || *p != '/') {
            m_topViaUnreadable = m_topViaUnreadable || top;
            return;
        }
        ++p;
        SkipWhite(p);
        const char* transport = p;
        p = SkipToken(p);
        const size_t transportLength = static_cast<size_t>(p - transport);
        SkipWhite(p);
        if (transportLength == 0) {
            m_topViaUnreadable = m_topViaUnreadable || top;
            return;
        }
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
            // Parameters that cannot be read spoil the request (400), yet a sent-by that
            // can still tells where the answer goes.
            const std::string sentBy(p, std::strcspn(p, ";, "));
            end = sentBy.empty() ? nullptr : via.ParseAfterScheme(sentBy.c_str(), nullptr, true);
            if (end == nullptr || *end != 0 || via.IsEmpty()) {
                m_via.RemoveAt(m_via.GetTailPosition());
                m_topViaUnreadable = m_topViaUnreadable || top;
                return;
            }
            m_fault = 400;
            static const CQzString* const kTransportName = ZelSIPConstantText("transport", 9);
            via.SetParameter(*kTransportName, transportText);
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