#pragma once
// A parsed "sip:" URL: user, password, host, port, URL parameters and URL headers. The
// value type of every address of the SIP component. Parsing is lenient: a URL ends
// where the grammar stops, and a URL that cannot be read is left empty (no host).
#include <cstring>
#include <memory>
#include <string>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelSIPParamMap.h"

// The module's local IPv4 address as text without port; false when there is no module.
// Called from any thread, so the source does its own locking.
using ZelLocalAddressSource = bool (*)(CQzString& text);

// Scan state shared by the URLs of one header value, so that reading many URLs from
// one long value stays linear in its length (see CZelSIPURL::Parse).
struct TZelURLScanMemo {
    const char* runStart = nullptr; // a user-info look-ahead ran from here ...
    const char* runStop = nullptr;  // ... and stopped here
    const char* colon = nullptr;    // its first ':', or null
    bool badPassword = false;       // after that ':' a character a password may not hold
};

class CZelSIPURL
{
  public:
    // Field indexes, also the URI part numbers of the escaper.
    enum EField : int32_t {
        FieldUser = 0,
        FieldPassword = 1,
        FieldHost = 2,
        FieldPort = 3,
        FieldTransport = 4,
        FieldUserParam = 5,
        FieldMethod = 6,
        FieldTtl = 7,
        FieldTag = 8,
        FieldMaddr = 9,
        FieldParameters = 10,
        FieldHeaders = 11,
    };

    CZelSIPURL() { SetDefaults(); }
    explicit CZelSIPURL(const CQzString& text);
    CZelSIPURL(const CZelSIPURL& other);
    CZelSIPURL& operator=(const CZelSIPURL& other);
    // Takes the fields over; the other URL is left empty.
    CZelSIPURL(CZelSIPURL&& other) noexcept;
    // Empty without its defaults: for a URL that is parsed next.
    enum EUnset { kUnset };
    explicit CZelSIPURL(EUnset) {}
    // The members free themselves; emptying them first would only do it twice.
    ~CZelSIPURL() = default;

    // Inline: a URL about to be parsed is nearly always empty already, and each member
    // then costs one test.
    void Empty()
    {
        m_user.Empty();
        m_password.Empty();
        m_host.Empty();
        m_port.Empty();
        m_explicitPort = false;
        m_portDue = false;
        m_ttlDue = false;
        m_localAddressDue = false;
        m_parameters.RemoveAll();
        m_headers.reset();
    }
    void Reset()
    {
        Empty();
        SetDefaults();
    }
    void Copy(const CZelSIPURL& other);
    void SetDefaults()
    {
        // Only marked: the port reads "5060" while empty, and "ttl" 1 and "user" (from the
        // module's settings) go into the parameters when those are first looked at.
        m_portDue = true;
        m_ttlDue = true;
        m_localAddressDue = true;
    }

    // Returns where parsing stopped; the start of the text when it is empty, lacks the
    // "sip:" prefix or cannot be read (the URL is then empty).
    const char* Parse(const char* text);
    const char* Parse(const CQzString& text) { return Parse(text.GetPointer()); }
    // Parses a URL whose "sip:" prefix is implied: the text starts after it. Returns
    // where parsing stopped, or null when the URL could not be read. memo may be null.
    // A bare URL in a header list (no angle brackets) ends at a ',' (memo unused then).
    // wideUser: the user part may hold ';', '?' and '/' (RFC 3261 25.1), read when an
    // '@' ends them; a second reading for a Request-URI the plain one could not take.
    const char* ParseAfterScheme(const char* text, TZelURLScanMemo* memo, bool bare = false,
                                 bool wideUser = false);

    CQzString ToString() const;
    // Appends the URL's text. withScheme false leaves out "sip:", withUserInfo false
    // the user and password, skipTransport the parameter "transport".
    void AppendTo(std::string& out, bool withScheme = true, bool withUserInfo = true,
                  bool skipTransport = false) const;

    CQzString GetField(int32_t index) const;
    void SetField(int32_t index, const CQzString& value);
    void ClearField(int32_t index) { SetField(index, CQzString()); }
    void RemoveAllParameters()
    {
        m_parameters.RemoveAll();
        m_ttlDue = false;
    }
    void RemoveAllHeaders() { m_headers.reset(); }
    // The address of "maddr" (else of the host) with the port, 5060 when it is empty.
    // Looks names up, so it may block. A null address gets port 0.
    CQzIPAddress GetHostPort() const;
    bool IsEmpty() const { return m_host.IsEmpty(); }

    const CQzString& GetUser() const { return m_user; }
    const CQzString& GetPassword() const { return m_password; }
    const CQzString& GetHost() const { return m_host; }
    // "5060" while the port is empty and the default stands.
    const CQzString& GetPort() const { return m_port.IsEmpty() && m_portDue ? DefaultPort() : m_port; }
    bool HasExplicitPort() const { return m_explicitPort; }
    void SetExplicitPort(bool explicitPort) { m_explicitPort = explicitPort; }
    // The whole map: the default parameters are put in first.
    CZelSIPParamMap& Parameters()
    {
        ApplyDefaultParameters();
        return m_parameters;
    }
    const CZelSIPParamMap& Parameters() const
    {
        ApplyDefaultParameters();
        return m_parameters;
    }
    // One parameter other than "user" without the local-address default (a due "ttl"
    // reads "1"): for the transport and the Via reader and writer, which must not ask
    // for settings, and change nothing.
    // Inline, so that a literal's length is known when compiling.
    const CQzString* FindParameter(const char* name) const
    {
        const size_t length = std::strlen(name);
        const CQzString* value = m_parameters.Find(name, length);
        if (m_ttlDue && length == 3 && (value == nullptr || value->IsEmpty()) && IsTtlName(name))
            return DefaultTtl();
        return value;
    }
    bool SetParameter(const CQzString& name, const CQzString& value);
    // URL headers are rare: their map exists only once something asks to change it.
    CZelSIPParamMap& Headers();
    const CZelSIPParamMap& Headers() const;

    // Installed by the module while it exists; null means no module. The source may
    // take the settings lock, so it is asked when the parameters are first looked at,
    // never while a URL is read or built.
    static void SetLocalAddressSource(ZelLocalAddressSource source);
    static bool GetLocalAddressText(CQzString& text);

  private:
    static const char* ParameterName(int32_t index);
    static const CQzString& DefaultPort();
    static const CQzString* DefaultTtl();
    static bool IsTtlName(const char* name);
    // Puts "ttl" 1 in when it is due and empty, then parameter "user" (the local address)
    // when it is empty and due. Building or reading a URL only marks them due.
    void ApplyDefaultParameters() const;
    void ApplyTtlDefault() const;
    bool IsDefaultTtl(const CQzString& name, const CQzString& value) const;
    // A parameter read from the text; a name with escapes is unescaped and cut at a zero
    // byte (one that is then empty is passed over).
    bool SetReadParameter(const char* nameStart, const char* nameEnd, bool nameEscaped, CQzString&& value);
    // A parameter whose value has a quoted part, from the value's start to p (on the
    // quote): the value read into text of its own. Returns where the value ends, or null
    // when a quote is not closed or the entry is refused.
    const char* SetQuotedParameter(const char* nameStart, const char* nameEnd, bool nameEscaped,
                                   const char* valueStart, const char* p);
    void AppendParameters(std::string& out, bool skipTransport) const;
    void AppendHeaders(std::string& out) const;

    CQzString m_user;
    CQzString m_password;
    CQzString m_host;
    CQzString m_port;
    bool m_explicitPort = false;
    // Defaults not stored yet: the port (read through GetPort), "ttl" and "user".
    bool m_portDue = false;
    mutable bool m_ttlDue = false;
    mutable bool m_localAddressDue = false;
    mutable CZelSIPParamMap m_parameters;
    std::unique_ptr<CZelSIPParamMap> m_headers;
};
