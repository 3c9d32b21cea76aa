#pragma once
// One entry, with or without angle brackets, of Contact, Route, Record-Route, From, To, Refer-To,
// Referred-By and Replaces: display name, URL and the header parameters q, action,
// expires and tag.
#include <string>

#include "QzUtils/CQzString.h"
#include "sip/CZelSIPURL.h"

class CZelContact
{
  public:
    enum EAction : int32_t {
        ActionNone = 0,
        ActionProxy = 1,
        ActionRedirect = 2,
    };
    static constexpr double kDefaultQ = 0.5;

    // Inline: a parser makes and drops one for every entry.
    CZelContact() = default;
    CZelContact(const CZelContact& other);
    CZelContact& operator=(const CZelContact& other);
    ~CZelContact() = default;

    void Clear();

    // Reads one entry at the cursor. Returns false only for an empty text, a broken
    // quoted string or a missing '<'; valid tells whether the entry is usable. The
    // cursor is always left after the next ',' and the spaces that follow it.
    bool Parse(const char*& cursor, bool& valid);
    // The same with a scan memo shared by the entries of one header value.
    bool Parse(const char*& cursor, bool& valid, TZelURLScanMemo* memo);

    CQzString Format() const;
    void AppendTo(std::string& out) const;

    CZelSIPURL GetURL() const { return m_url; }
    // The URL is written without a port afterwards.
    void ClearPort();

  private:
    // Inline: every entry read starts with it.
    void ClearParameters()
    {
        m_displayName.Empty();
        m_q = kDefaultQ;
        m_actionPresent = false;
        m_action = ActionNone;
        m_expiresPresent = false;
        m_expires = 0;
        m_expiresText.Empty();
        m_tag.Empty();
        m_angleBrackets = true;
        m_quotedName = false;
    }

  public:
    CQzString m_displayName;
    CZelSIPURL m_url;
    double m_q = kDefaultQ;
    bool m_actionPresent = false;
    int32_t m_action = ActionNone;
    bool m_expiresPresent = false;
    uint32_t m_expires = 0;
    CQzString m_expiresText;
    CQzString m_tag;
    bool m_angleBrackets = true;
    bool m_quotedName = false;
};
