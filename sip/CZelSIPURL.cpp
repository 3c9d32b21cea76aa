#include "sip/CZelSIPURL.h"

#include <atomic>
#include <cstring>

#include "QzUtils/CQzNumeric.h"
#include "QzUtils/CQzErrorStack.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"

namespace
{

std::atomic<ZelLocalAddressSource> g_localAddressSource{nullptr};

constexpr char kDefaultPort[] = "5060";

bool IsUserInfoChar(const char* p)
{
    return IsUnreservedChar(p) || std::strchr("#$&+,:=", *p) != nullptr;
}

bool IsUserChar(const char* p)
{
    return IsUnreservedChar(p) || std::strchr("#$&+,;=", *p) != nullptr;
}

bool IsPasswordChar(const char* p)
{
    return IsUnreservedChar(p) || std::strchr("$&+,=", *p) != nullptr;
}

// The user-info look-ahead: from p over escape sequences and user-info characters.
// Returns where it stopped. A scan that starts inside a run that an earlier scan
// already covered stops where that one stopped: escape sequences begin with '%',
// which is no user-info character, so two scans that meet go on in step.
const char* ScanUserInfo(const char* p, TZelURLScanMemo* memo, bool bare)
{
    if (bare) {
        while (IsEscapeSequence(p) || (*p != 0 && *p != ',' && IsUserInfoChar(p)))
            p += *p == '%' ? 3 : 1;
        return p;
    }
    if (memo != nullptr && memo->runStart != nullptr && p >= memo->runStart && p < memo->runStop)
        return memo->runStop;
    const char* start = p;
    for (;;) {
        if (IsEscapeSequence(p))
            p += 3;
        else if (*p != 0 && IsUserInfoChar(p))
            ++p;
        else
            break;
    }
    if (memo != nullptr) {
        memo->runStart = start;
        memo->runStop = p;
    }
    return p;
}

} // namespace

CZelSIPURL::CZelSIPURL()
{
    SetDefaults();
}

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
      m_localAddressDue(other.m_localAddressDue), m_parameters(std::move(other.m_parameters)),
      m_headers(std::move(other.m_headers))
{
    other.Empty();
}

CZelSIPURL& CZelSIPURL::operator=(const CZelSIPURL& other)
{
    if (this != &other)
        Copy(other);
    return *this;
}

// The members free themselves; emptying them first would only do it twice.
CZelSIPURL::~CZelSIPURL() = default;

void CZelSIPURL::Empty()
{
    m_user.Empty();
    m_password.Empty();
    m_host.Empty();
    m_port.Empty();
    m_explicitPort = false;
    m_localAddressDue = false;
    m_parameters.RemoveAll();
    m_headers.reset();
}

void CZelSIPURL::Reset()
{
    Empty();
    SetDefaults();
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

void CZelSIPURL::ApplyLocalAddressDefault() const
{
    if (!m_localAddressDue)
        return;
    m_localAddressDue = false;
    const CQzString* user = m_parameters.Find("user");
    CQzString address;
    if ((user == nullptr || user->IsEmpty()) && GetLocalAddressText(address))
        m_parameters.Set("user", address);
}

void CZelSIPURL::SetDefaults()
{
    if (m_port.IsEmpty())
        m_port = *ZelSIPConstantText(kDefaultPort, 4);
    // "user" comes from the module's settings: applied when first looked at.
    m_localAddressDue = true;
    const CQzString* ttl = m_parameters.Find("ttl");
    if (ttl == nullptr || ttl->IsEmpty())
        m_parameters.Set(*ZelSIPConstantText("ttl", 3), *ZelSIPConstantText("1", 1));
}

const char* CZelSIPURL::Parse(const char* text)
{
    Empty();
    if (text == nullptr || *text == 0 || std::strncmp(text, "sip:", 4) != 0)
        return text;
    const char* end = ParseAfterScheme(text + 4, nullptr);
    return end != nullptr ? end : text;
}

const char* CZelSIPURL::ParseAfterScheme(const char* text, TZelURLScanMemo* memo, bool bare)
{
    Empty();
    const char* p = text;
    std::string user;
    std::string password;
    bool ok = true;

    try {
        // User info is present only when the look-ahead reaches '@'.
        if (*ScanUserInfo(p, memo, bare) == '@') {
            while (ok && *p != '@' && *p != ':') {
                if (IsEscapeSequence(p)) {
                    user.push_back(static_cast<char>(DecodeEscape(p)));
                    p += 3;
                } else if (*p != 0 && IsUserChar(p)) {
                    user.push_back(*p++);
                } else {
                    ok = false;
                }
            }
            if (ok && *p == ':') {
                ++p;
                while (ok && *p != '@') {
                    if (IsEscapeSequence(p)) {
                        password.push_back(static_cast<char>(DecodeEscape(p)));
                        p += 3;
                    } else if (*p != 0 && IsPasswordChar(p)) {
                        password.push_back(*p++);
                    } else {
                        ok = false;
                    }
                }
            }
            if (ok)
                ++p; // the '@'
        }

        // Host: letters, digits, '_', and '.' or '-' between them.
        if (ok && (*p == '-' || *p == '.'))
            ok = false;
        const char* hostStart = p;
        const char* hostEnd = p;
        while (ok && *p != 0 && *p != ':' && *p != ';' && *p != '?') {
            const char c = *p;
            if (c == '.' || c == '-') {
                if (p > hostStart && (p[-1] == '.' || (p[-1] == '-' && c == '.')))
                    ok = false;
                else
                    ++p;
            } else if (IsAlnumChar(p) || c == '_') {
                ++p;
            } else {
                break;
            }
        }
        if (ok) {
            if (p == hostStart || p[-1] == '.' || p[-1] == '-')
                ok = false;
            else
                hostEnd = p;
        }

        const char* portStart = p;
        const char* portEnd = p;
        if (ok && *p == ':') {
            m_explicitPort = true;
            portStart = ++p;
            while (IsDigitChar(p))
                ++p;
            portEnd = p;
        }

        // Parameters.
        if (ok)
            SkipChars(p, ';');
        std::string name;
        std::string value;
        while (ok && *p == ';') {
            ++p;
            name.clear();
            value.clear();
            const char* nameStart = p;
            while (*p != 0 && IsTokenChar(p))
                ++p;
            const char* nameEnd = p;
            // A value of one plain run (no quotes, no escapes) is taken straight from the text.
            const char* valueStart = p;
            const char* valueEnd = p;
            bool plain = true;
            if (*p == '=') {
                valueStart = valueEnd = ++p;
                while (ok && *p != 0 && *p != ';' && *p != '?') {
                    if (*p == '"') {
                        if (plain)
                            ZelAppendUnescaped(value, valueStart, static_cast<size_t>(p - valueStart));
                        plain = false;
                        p = ZelReadQuoted(p, value);
                        if (p == nullptr)
                            ok = false;
                        continue;
                    }
                    const char* run = p;
                    while (*p != 0 && IsParamValueChar(p))
                        ++p;
                    if (p == run)
                        break;
                    if (plain && std::memchr(run, '%', static_cast<size_t>(p - run)) == nullptr) {
                        valueEnd = p;
                        continue;
                    }
                    if (plain)
                        ZelAppendUnescaped(value, valueStart, static_cast<size_t>(run - valueStart));
                    plain = false;
                    ZelAppendUnescaped(value, run, static_cast<size_t>(p - run));
                }
            }
            if (ok && nameEnd == nameStart)
                ok = false;
            if (ok) {
                const size_t nameLength = static_cast<size_t>(nameEnd - nameStart);
                CQzString nameText;
                if (std::memchr(nameStart, '%', nameLength) == nullptr) {
                    nameText = ZelSpanToString(nameStart, nameLength);
                } else {
                    ZelAppendUnescaped(name, nameStart, nameLength);
                    nameText = ZelSpanToString(name);
                }
                const CQzString valueText =
                    plain ? ZelSpanToString(valueStart, valueEnd) : ZelSpanToString(value);
                ok = m_parameters.Set(nameText, valueText, true);
            }
            if (ok)
                SkipChars(p, ';');
        }

        if (ok) {
            m_user = ZelSpanToString(user);
            m_password = ZelSpanToString(password);
            m_host = ZelSpanToString(hostStart, hostEnd);
            m_port = ZelSpanToString(portStart, portEnd);
            SkipChars(p, '?');
        }

        // Headers.
        if (ok && *p == '?') {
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

void CZelSIPURL::AppendParameters(std::string& out, bool skipTransport) const
{
    // A "user" parameter that equals the local address is the default: never written.
    // A default still due is not written either, so the source is asked only when a
    // "user" parameter is there.
    CQzString localAddress;
    const bool haveLocal = m_parameters.Find("user") != nullptr && GetLocalAddressText(localAddress);
    m_parameters.ForEach([&](const CQzString& name, const CQzString& value) {
        if (name.Compare("ttl", true) == 0 && value == "1")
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
            ZelAppendEscaped(out, m_user.GetString(), m_user.GetLength(), ZelURIPartUser);
        if (!m_password.IsEmpty()) {
            out.push_back(':');
            ZelAppendEscaped(out, m_password.GetString(), m_password.GetLength(), ZelURIPartPassword);
        }
        out.push_back('@');
    }
    ZelAppendEscaped(out, m_host.GetString(), m_host.GetLength(), ZelURIPartHost);
    if (!m_port.IsEmpty() && (m_port.Compare(kDefaultPort, true) != 0 || m_explicitPort)) {
        out.push_back(':');
        ZelAppendEscaped(out, m_port.GetString(), m_port.GetLength(), ZelURIPartPort);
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
            return m_port;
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
                ApplyLocalAddressDefault();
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
            break;
        default:
            if (const char* name = ParameterName(index)) {
                ApplyLocalAddressDefault();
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
