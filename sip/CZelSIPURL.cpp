#include "sip/CZelSIPURL.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "QzUtils/CQzNumeric.h"
#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"

namespace
{

std::atomic<ZelLocalAddressSource> g_localAddressSource{nullptr};

constexpr char kDefaultPort[] = "5060";

// The URL's own character classes, one table look-up per character. The terminator
// is in none of them.
enum : uint8_t {
    kUserInfo = 1,  // what the user-info look-ahead passes: unreserved # $ & + , : =
    kHostLabel = 2, // letters, digits and '_'; a host has '.' or '-' between them
    // A parameter's value: token characters and ':', '/', '[', ']' (a GRUU, an IPv6
    // address). Read values are unescaped; writing escapes only what would not read back
    // as the same text ('%' among it), so a received parameter goes out as it came.
    kParamValue = 4,
    // For the tight loops, classes without the characters that need a second look: user
    // info without ':', '#' and ','; parameter values and token names without '%'.
    kUserPlain = 8,
    kParamPlain = 16,
    kTokenPlain = 32,
};

constexpr uint8_t URLClassOf(int c)
{
    uint8_t bits = 0;
    const uint8_t shared = zel_char_class::Of(c);
    const bool unreserved =
        (shared & (zel_char_class::Digit | zel_char_class::Alpha | zel_char_class::Mark)) != 0;
    bool userInfo = unreserved;
    for (const char* s = "#$&+,:="; *s != 0; ++s)
        userInfo = userInfo || c == *s;
    if (userInfo)
        bits |= kUserInfo;
    if (userInfo && c != ':' && c != '#' && c != ',')
        bits |= kUserPlain;
    if ((shared & (zel_char_class::Digit | zel_char_class::Alpha)) != 0 || c == '_')
        bits |= kHostLabel;
    if ((shared & zel_char_class::Token) != 0 || c == ':' || c == '/' || c == '[' || c == ']')
        bits |= c == '%' ? kParamValue : kParamValue | kParamPlain;
    if ((shared & zel_char_class::Token) != 0 && c != '%')
        bits |= kTokenPlain;
    return bits;
}

struct TURLTable {
    uint8_t bits[256];
    constexpr TURLTable() : bits()
    {
        for (int c = 0; c < 256; ++c)
            bits[c] = URLClassOf(c);
    }
};
constexpr TURLTable kURLTable;

inline bool IsURLClass(const char* p, uint8_t bits)
{
    return (kURLTable.bits[static_cast<uint8_t>(*p)] & bits) != 0;
}

// SkipChars, asked only when a blank stands at p (else it would change nothing).
inline void SkipBlankRun(const char*& p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
}

inline void SkipBlanksBefore(const char*& p, char separator)
{
    // Blanks are control characters or ' ': one test for the usual ';', '>' or ','.
    if (static_cast<uint8_t>(*p) <= ' ' && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        SkipChars(p, separator);
}

// Over a run of characters of the plain class and escape marks '%'; escaped tells
// whether a '%' was among them.
inline const char* SkipRun(const char* p, uint8_t plain, bool& escaped)
{
    for (;;) {
        while (IsURLClass(p, plain))
            ++p;
        if (*p != '%')
            return p;
        escaped = true;
        ++p;
    }
}

// The span's text with its "%hh" sequences decoded; the span itself when it holds no
// '%' (escaped false). The span passed a character-class scan, so it holds no zero byte;
// a decoded one may.
CQzString UnescapedText(const char* begin, const char* end)
{
    std::string text;
    ZelAppendUnescaped(text, begin, static_cast<size_t>(end - begin));
    return ZelSpanToString(text);
}
inline CQzString UnescapedSpan(const char* begin, const char* end, bool escaped)
{
    return escaped ? UnescapedText(begin, end) : ZelPlainSpanToString(begin, end);
}

// The user-info look-ahead, in one pass with the reading of user and password: from p
// over escape sequences and user-info characters. Returns where it stopped; on '@' the
// user ends at the first ':' (else at the '@'), and a password ('#' or a second ':' in
// it) that the grammar refuses is reported.
struct TUserInfoScan {
    const char* stop = nullptr;
    const char* colon = nullptr;
    bool escaped = false;
    bool badPassword = false;
};

// p may also stand past a run of plain user-info characters from where the scan is
// meant to begin: such a run changes none of the results.
TUserInfoScan ScanUserInfo(const char* p, bool bare)
{
    TUserInfoScan scan;
    for (;;) {
        while (IsURLClass(p, kUserPlain))
            ++p;
        const char c = *p;
        if (c == '%') {
            if (!IsEscapeSequence(p))
                break;
            scan.escaped = true;
            p += 3;
            continue;
        }
        if (c == ':') {
            if (scan.colon == nullptr)
                scan.colon = p;
            else
                scan.badPassword = true;
        } else if (c == '#') {
            if (scan.colon != nullptr)
                scan.badPassword = true;
        } else if (c != ',' || bare) {
            break;
        }
        ++p;
    }
    scan.stop = p;
    return scan;
}

// Reads a user part on past ';', '?' and '/' (and a password after its ':'); the scan
// takes the longer run only when an '@' ends it.
void ReadUserRun(TUserInfoScan& scan)
{
    auto user = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::strchr("-_.!~*'()&=+$,;?/", c) != nullptr;
    };
    auto password = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::strchr("-_.!~*'()&=+$,", c) != nullptr;
    };
    const char* q = scan.stop;
    bool escaped = scan.escaped;
    const char* colon = nullptr;
    for (;;) {
        if (*q == '%') {
            if (!IsEscapeSequence(q))
                return;
            escaped = true;
            q += 3;
        } else if (*q != 0 && (colon == nullptr ? user(*q) : password(*q))) {
            ++q;
        } else if (*q == ':' && colon == nullptr) {
            colon = q++;
        } else {
            break;
        }
    }
    if (*q != '@')
        return;
    scan.stop = q;
    scan.colon = colon;
    scan.escaped = escaped;
}

// "[...]" of hexadecimal digits, ':' and '.' only: what ScanHost takes as an IPv6
// reference (it also checks the address inside).
inline bool IsIPv6Reference(const char* text, size_t length)
{
    if (length < 3 || text[0] != '[' || text[length - 1] != ']')
        return false;
    for (size_t i = 1; i + 1 < length; ++i)
        if (!IsHexDigitChar(text + i) && text[i] != ':' && text[i] != '.')
            return false;
    return true;
}

// Over the run of host characters from p. valid: letters, digits, '_', and '.' or '-'
// between them ('-' may repeat); not empty.
inline const char* ScanHost(const char* p, bool& valid)
{
    // An IPv6 reference (RFC 5118): hexadecimal digits, ':' and '.' between brackets,
    // kept with its brackets as the host's text.
    if (*p == '[') {
        const char* q = p + 1;
        bool colon = false;
        while (IsHexDigitChar(q) || *q == ':' || *q == '.') {
            colon = colon || *q == ':';
            ++q;
        }
        valid = *q == ']' && colon && q - p <= 64;
        if (valid) {
            // Only an address the system reads as one: a text that merely looks like one
            // would not read the same once written.
            char address[65] = {};
            std::memcpy(address, p + 1, static_cast<size_t>(q - p - 1));
            in6_addr parsed{};
            valid = inet_pton(AF_INET6, address, &parsed) == 1;
            // The third colon of an old ABNF's mistake (RFC 5118, 4.10) is forgiven.
            if (char* triple = valid ? nullptr : std::strstr(address, ":::")) {
                std::memmove(triple, triple + 1, std::strlen(triple));
                valid = inet_pton(AF_INET6, address, &parsed) == 1;
            }
        }
        return valid ? q + 1 : q;
    }
    // An empty run of letters and digits before a '.', a '-' or the end means the host
    // begins there or the character before is a '.' or a '-'.
    const char* start = p;
    bool ok = true;
    for (;;) {
        const char* label = p;
        while (IsURLClass(p, kHostLabel))
            ++p;
        if (*p == '.') {
            ok = ok && p != label;
        } else if (*p == '-') {
            ok = ok && (p != label || (p != start && p[-1] == '-'));
        } else {
            valid = ok && p != label;
            return p;
        }
        ++p;
    }
}

} // namespace

CZelSIPURL::CZelSIPURL(const CQzString& text)
{
    Parse(text);
}

CZelSIPURL::CZelSIPURL(const CZelSIPURL& other)
{
    Copy(other);
}

CZelSIPURL::CZelSIPURL(CZelSIPURL&& other) noexcept
    : m_user(std::move(other.m_user)), m_password(std::move(other.m_password)),
      m_host(std::move(other.m_host)), m_port(std::move(other.m_port)), m_explicitPort(other.m_explicitPort),
      m_portDue(other.m_portDue), m_ttlDue(other.m_ttlDue), m_localAddressDue(other.m_localAddressDue),
      m_parameters(std::move(other.m_parameters)), m_headers(std::move(other.m_headers))
{
    other.Empty();
}

CZelSIPURL& CZelSIPURL::operator=(const CZelSIPURL& other)
{
    if (this != &other)
        Copy(other);
    return *this;
}

void CZelSIPURL::Copy(const CZelSIPURL& other)
{
    if (this == &other)
        return;
    Empty();
    m_user = other.m_user;
    m_password = other.m_password;
    m_host = other.m_host;
    m_port = other.m_port;
    m_explicitPort = other.m_explicitPort;
    m_parameters = other.m_parameters;
    if (other.m_headers != nullptr && !other.m_headers->IsEmpty())
        m_headers = std::make_unique<CZelSIPParamMap>(*other.m_headers);
    SetDefaults();
}

CZelSIPParamMap& CZelSIPURL::Headers()
{
    if (m_headers == nullptr)
        m_headers = std::make_unique<CZelSIPParamMap>();
    return *m_headers;
}

const CZelSIPParamMap& CZelSIPURL::Headers() const
{
    static const CZelSIPParamMap kNone;
    return m_headers != nullptr ? *m_headers : kNone;
}

void CZelSIPURL::SetLocalAddressSource(ZelLocalAddressSource source)
{
    g_localAddressSource.store(source);
}

bool CZelSIPURL::GetLocalAddressText(CQzString& text)
{
    ZelLocalAddressSource source = g_localAddressSource.load();
    return source != nullptr && source(text);
}

const CQzString& CZelSIPURL::DefaultPort()
{
    static const CQzString* const port = ZelSIPConstantText(kDefaultPort, 4);
    return *port;
}

const CQzString* CZelSIPURL::DefaultTtl()
{
    static const CQzString* const one = ZelSIPConstantText("1", 1);
    return one;
}

void CZelSIPURL::ApplyTtlDefault() const
{
    if (!m_ttlDue)
        return;
    m_ttlDue = false;
    static const CQzString* const name = ZelSIPConstantText("ttl", 3);
    m_parameters.SetDefault(*name, *DefaultTtl());
}

void CZelSIPURL::ApplyDefaultParameters() const
{
    ApplyTtlDefault();
    if (!m_localAddressDue)
        return;
    m_localAddressDue = false;
    const CQzString* user = m_parameters.Find("user");
    CQzString address;
    if ((user == nullptr || user->IsEmpty()) && GetLocalAddressText(address)) {
        static const CQzString* const name = ZelSIPConstantText("user", 4);
        if (address.IsEmpty())
            m_parameters.Set(*name, address);
        else
            m_parameters.SetDefault(*name, address);
    }
}

bool CZelSIPURL::IsDefaultTtl(const CQzString& name, const CQzString& value) const
{
    return name.Compare("ttl", true) == 0 && (value == "1" || (m_ttlDue && value.IsEmpty()));
}

bool CZelSIPURL::IsTtlName(const char* name)
{
    return ZelSpanEqualsNoCase(name, 3, "ttl");
}

bool CZelSIPURL::SetParameter(const CQzString& name, const CQzString& value)
{
    if (m_ttlDue && name.GetLength() == 3 && IsTtlName(name.GetString()))
        ApplyTtlDefault();
    return m_parameters.Set(name, value, true);
}

const char* CZelSIPURL::Parse(const char* text)
{
    Empty();
    if (text == nullptr || *text == 0 || std::strncmp(text, "sip:", 4) != 0)
        return text;
    const char* end = ParseAfterScheme(text + 4, nullptr);
    return end != nullptr ? end : text;
}

const char* CZelSIPURL::ParseAfterScheme(const char* text, TZelURLScanMemo* memo, bool bare, bool wideUser)
{
    Empty();
    const char* p = text;
    bool ok = true;

    try {
        // User info is present only when the look-ahead reaches '@'. A scan that starts
        // inside a run an earlier scan of the same value covered is not repeated while
        // the earlier result holds for it: escape sequences begin with '%', which is no
        // user-info character, so two scans that meet go on in step, and from before the
        // run's first ':' they see the same password.
        TUserInfoScan scan;
        const char* hostEnd = nullptr; // the host run from p, when it was read
        bool hostValid = false;
        const bool covered = !bare && memo != nullptr && memo->runStart != nullptr && p >= memo->runStart &&
                             p < memo->runStop && (memo->colon == nullptr || p < memo->colon);
        if (covered) {
            scan.stop = memo->runStop;
            scan.colon = memo->colon;
            scan.badPassword = memo->badPassword;
            scan.escaped = true; // perhaps: the span is then looked at once more
        } else {
            // Host characters are plain user-info characters: the run of them is read
            // once, as the host unless the look-ahead, going on past it only where it
            // stopped on user info, finds an '@'.
            hostEnd = ScanHost(p, hostValid);
            if (*hostEnd == '%' || (IsURLClass(hostEnd, kUserInfo) && !(bare && *hostEnd == ',')))
                scan = ScanUserInfo(hostEnd, bare);
            else
                scan.stop = hostEnd;
            // RFC 3261 25.1 lets a user part hold ';', '?' and '/': asked to, a look-ahead
            // that stopped on one reads on, and the run is the user part when '@' ends it.
            if (wideUser && scan.colon == nullptr &&
                (*scan.stop == ';' || *scan.stop == '?' || *scan.stop == '/'))
                ReadUserRun(scan);
            if (!bare && memo != nullptr) {
                memo->runStart = p;
                memo->runStop = scan.stop;
                memo->colon = scan.colon;
                memo->badPassword = scan.badPassword;
            }
        }
        if (*scan.stop == '@') {
            if (scan.badPassword) {
                ok = false;
            } else {
                const char* userEnd = scan.colon != nullptr ? scan.colon : scan.stop;
                if (scan.escaped)
                    m_user = UnescapedText(p, userEnd);
                else
                    ZelSetPlainSpan(m_user, p, userEnd);
                if (scan.colon != nullptr)
                    m_password = UnescapedSpan(scan.colon + 1, scan.stop, scan.escaped);
                p = scan.stop + 1;
                hostEnd = nullptr;
            }
        }

        // Host: letters, digits, '_', and '.' or '-' between them.
        if (ok) {
            if (hostEnd == nullptr)
                hostEnd = ScanHost(p, hostValid);
            if (hostValid) {
                ZelSetPlainSpan(m_host, p, hostEnd);
                p = hostEnd;
            } else {
                ok = false;
            }
        }

        if (ok && *p == ':') {
            m_explicitPort = true;
            const char* portStart = ++p;
            while (IsDigitChar(p))
                ++p;
            ZelSetPlainSpan(m_port, portStart, p);
        }

        // Parameters.
        if (ok)
            SkipBlanksBefore(p, ';');
        while (ok && *p == ';') {
            ++p;
            // A header's own parameters (a Via's, those after a bare address) may have blanks
            // around ';' and '=' (RFC 3261 25.1 SEMI, EQUAL).
            if (bare)
                SkipBlankRun(p);
            const char* nameStart = p;
            bool nameEscaped = false;
            p = SkipRun(p, kTokenPlain, nameEscaped);
            const char* nameEnd = p;
            if (bare) {
                const char* after = p;
                SkipBlankRun(after);
                if (*after == '=')
                    p = after;
            }
            // A value of one run (no quotes) is taken from the text, as nearly always.
            const char* valueStart = p;
            bool escaped = false;
            bool quoted = false;
            if (*p == '=') {
                valueStart = ++p;
                if (bare) {
                    SkipBlankRun(p);
                    valueStart = p;
                }
                p = SkipRun(p, kParamPlain, escaped);
                quoted = *p == '"';
            }
            if (nameEnd == nameStart) {
                ok = false;
            } else if (quoted) {
                p = SetQuotedParameter(nameStart, nameEnd, nameEscaped, valueStart, p);
                ok = p != nullptr;
            } else if (!escaped && !nameEscaped) {
                // A token name without escapes holds no zero byte and is not empty, nor
                // does the value.
                ok = m_parameters.SetSpan(nameStart, static_cast<size_t>(nameEnd - nameStart), valueStart,
                                          static_cast<size_t>(p - valueStart));
            } else {
                ok = SetReadParameter(nameStart, nameEnd, nameEscaped, UnescapedSpan(valueStart, p, escaped));
            }
            if (ok)
                SkipBlanksBefore(p, ';');
        }

        if (ok)
            SkipBlanksBefore(p, '?');

        // Headers.
        if (ok && *p == '?') {
            std::string name;
            std::string value;
            ++p;
            while (ok && *p != 0) {
                name.clear();
                value.clear();
                while (*p != '&' && *p != '=') {
                    if (IsEscapeSequence(p)) {
                        name.push_back(static_cast<char>(DecodeEscape(p)));
                        p += 3;
                    } else if (*p != 0 && IsHeaderChar(p) && !(bare && *p == ',')) {
                        name.push_back(*p++);
                    } else {
                        break;
                    }
                }
                if (*p == '=') {
                    ++p;
                    while (*p != '&') {
                        if (IsEscapeSequence(p)) {
                            value.push_back(static_cast<char>(DecodeEscape(p)));
                            p += 3;
                        } else if (*p != 0 && IsHeaderChar(p) && !(bare && *p == ',')) {
                            value.push_back(*p++);
                        } else {
                            break;
                        }
                    }
                }
                if (name.empty() || !Headers().Set(ZelSpanToString(name), ZelSpanToString(value), true)) {
                    ok = false;
                    break;
                }
                if (*p != '&')
                    break;
                ++p;
            }
        }
    } catch (...) {
        QZ_REPORT_FATAL();
        ok = false;
    }

    if (!ok) {
        Empty();
        SetDefaults();
        return nullptr;
    }
    SetDefaults();
    return p;
}

const char* CZelSIPURL::SetQuotedParameter(const char* nameStart, const char* nameEnd, bool nameEscaped,
                                           const char* valueStart, const char* p)
{
    // Runs unescaped and quoted strings unquoted, in turn, up to the end of the value.
    std::string value;
    ZelAppendUnescaped(value, valueStart, static_cast<size_t>(p - valueStart));
    while (*p != ';' && *p != '?') {
        if (*p == '"') {
            p = ZelReadQuoted(p, value);
            if (p == nullptr)
                return nullptr;
            continue;
        }
        const char* run = p;
        bool escaped = false;
        p = SkipRun(p, kParamPlain, escaped);
        if (p == run)
            break;
        ZelAppendUnescaped(value, run, static_cast<size_t>(p - run));
    }
    return SetReadParameter(nameStart, nameEnd, nameEscaped, ZelSpanToString(value)) ? p : nullptr;
}

bool CZelSIPURL::SetReadParameter(const char* nameStart, const char* nameEnd, bool nameEscaped,
                                  CQzString&& value)
{
    if (!nameEscaped)
        return m_parameters.SetSpan(nameStart, static_cast<size_t>(nameEnd - nameStart), std::move(value));
    std::string unescaped;
    ZelAppendUnescaped(unescaped, nameStart, static_cast<size_t>(nameEnd - nameStart));
    nameStart = unescaped.data();
    // A name ends at a zero byte ("%00"); one that is then empty is passed over.
    const size_t length = strnlen(nameStart, unescaped.size());
    if (length == 0)
        return true;
    return m_parameters.SetSpan(nameStart, length, std::move(value));
}

void CZelSIPURL::AppendParameters(std::string& out, bool skipTransport) const
{
    // A "user" parameter that equals the local address is the default: never written.
    // A default still due is not written either, so the source is asked only when a
    // "user" parameter is there.
    CQzString localAddress;
    const bool haveLocal = m_parameters.Find("user") != nullptr && GetLocalAddressText(localAddress);
    m_parameters.ForEach([&](const CQzString& name, const CQzString& value) {
        if (IsDefaultTtl(name, value))
            return;
        if (haveLocal && name.Compare("user", true) == 0 && value == localAddress)
            return;
        if (skipTransport && name.Compare("transport", true) == 0)
            return;
        out.push_back(';');
        ZelAppendEscapedParam(out, name.GetString(), name.GetLength(), false);
        if (!value.IsEmpty()) {
            out.push_back('=');
            ZelAppendEscapedParam(out, value.GetString(), value.GetLength(), true);
        }
    });
}

void CZelSIPURL::AppendHeaders(std::string& out) const
{
    bool first = true;
    Headers().ForEach([&](const CQzString& name, const CQzString& value) {
        out.push_back(first ? '?' : '&');
        first = false;
        ZelAppendEscapedURLHeader(out, name.GetString(), name.GetLength());
        out.push_back('=');
        ZelAppendEscapedURLHeader(out, value.GetString(), value.GetLength());
    });
}

void CZelSIPURL::AppendTo(std::string& out, bool withScheme, bool withUserInfo, bool skipTransport) const
{
    if (IsEmpty())
        return;
    if (withScheme)
        out.append("sip:");
    if (withUserInfo && (!m_user.IsEmpty() || !m_password.IsEmpty())) {
        if (m_user.IsEmpty())
            out.append("guest");
        else
            ZelAppendEscapedURLUser(out, m_user.GetString(), m_user.GetLength());
        if (!m_password.IsEmpty()) {
            out.push_back(':');
            ZelAppendEscaped(out, m_password.GetString(), m_password.GetLength(), ZelURIPartPassword);
        }
        out.push_back('@');
    }
    // An IPv6 reference goes out as it reads, brackets and colons unescaped.
    if (IsIPv6Reference(m_host.GetString(), m_host.GetLength()))
        out.append(m_host.GetString(), m_host.GetLength());
    else
        ZelAppendEscaped(out, m_host.GetString(), m_host.GetLength(), ZelURIPartHost);
    const CQzString& port = GetPort();
    if (!port.IsEmpty() && (port.Compare(kDefaultPort, true) != 0 || m_explicitPort)) {
        out.push_back(':');
        ZelAppendEscaped(out, port.GetString(), port.GetLength(), ZelURIPartPort);
    }
    AppendParameters(out, skipTransport);
    AppendHeaders(out);
}

CQzString CZelSIPURL::ToString() const
{
    try {
        std::string out;
        AppendTo(out);
        return ZelSpanToString(out);
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

const char* CZelSIPURL::ParameterName(int32_t index)
{
    switch (index) {
    case FieldTransport:
        return "transport";
    case FieldUserParam:
        return "user";
    case FieldMethod:
        return "method";
    case FieldTtl:
        return "ttl";
    case FieldTag:
        return "tag";
    case FieldMaddr:
        return "maddr";
    default:
        return nullptr;
    }
}

CQzString CZelSIPURL::GetField(int32_t index) const
{
    try {
        switch (index) {
        case FieldUser:
            return m_user;
        case FieldPassword:
            return m_password;
        case FieldHost:
            return m_host;
        case FieldPort:
            return GetPort();
        case FieldParameters: {
            std::string out;
            AppendParameters(out, false);
            return ZelSpanToString(out);
        }
        case FieldHeaders: {
            std::string out;
            AppendHeaders(out);
            return ZelSpanToString(out);
        }
        default:
            if (const char* name = ParameterName(index)) {
                ApplyDefaultParameters();
                const CQzString* value = m_parameters.Find(name);
                return value != nullptr ? *value : CQzString();
            }
            return CQzString();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
        return CQzString();
    }
}

void CZelSIPURL::SetField(int32_t index, const CQzString& value)
{
    try {
        switch (index) {
        case FieldUser:
            m_user = value;
            break;
        case FieldPassword:
            m_password = value;
            break;
        case FieldHost:
            m_host = value;
            break;
        case FieldPort:
            m_port = value;
            m_portDue = false;
            break;
        default:
            if (const char* name = ParameterName(index)) {
                ApplyDefaultParameters();
                m_parameters.Set(name, value);
            }
            break;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

CQzIPAddress CZelSIPURL::GetHostPort() const
{
    CQzIPAddress address;
    try {
        uint16_t port = 5060;
        if (!m_port.IsEmpty()) {
            uint16_t value = 0;
            CQzNumeric numeric(m_port);
            numeric.SetRadix(10);
            if (numeric.GetUShort(value))
                port = value;
        }
        const CQzString* maddr = m_parameters.Find("maddr");
        const bool useMaddr = maddr != nullptr && !maddr->IsEmpty();
        if (!address.Resolve(useMaddr ? maddr->GetString() : m_host.GetString(), port) || address.IsNull()) {
            address.Clear();
            if (useMaddr && !m_host.IsEmpty())
                address.Resolve(m_host.GetString(), port);
        }
        if (address.IsNull())
            address.SetPort(0);
    } catch (...) {
        QZ_REPORT_FATAL();
        address.Clear();
    }
    return address;
}
