/*
 * Checks and normalises values typed into the settings menu according to the item's filter name,
 * and passes the menu's events on to the face. Those events include reloading a type of settings,
 * an account page's status, the ring tone test, dialing an entry and adding it to the phone book.
 * Named menu commands run with case-insensitive matching. Exceptions stop at ValidateMenuValue,
 * which rejects the value, and at OnMenuCommand, which reports them as fatal.
 */
#include "ui/face/CZelMenuSink.h"

#include <cctype>
#include <cstdio>
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformOpenUrl.h"
#include "app/interfaces/IZelSIPUI.h"
#include "ui/face/CZelFaceAccounts.h"
#include "ui/face/CZelProvisioningDialog.h"
#include "ui/face/CZelSmallDialogs.h"
#include "ui/face/ZelFacePeers.h"
#include "ui/menu/CZelMenuWindow.h"

namespace
{

bool Is(const std::string& text, const char* word)
{
    // The whole text must match, ignoring case; a prefix does not count.
    return strcasecmp(text.c_str(), word) == 0;
}

std::string TrimBlanks(const std::string& text)
{
    // A text made only of blanks, or empty, comes back empty. For example, " a b \n" gives "a b".
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A host name: letters, digits and "_", a single "." or "-" only between them.
bool IsWellFormedHost(const std::string& host)
{
    // Both ends must be host characters, so "-a" and "a." fail. That is also why host[i + 1] below
    // always lands inside the string.
    if (host.empty() || !IsHostCharacter(host.front()) || !IsHostCharacter(host.back()))
        return false;
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (IsHostCharacter(c))
            continue;
        // A "." or "-" must be followed by a host character: "a.b" passes, while "a..b" and "a.-b"
        // fail.
        if ((c != '.' && c != '-') || !IsHostCharacter(host[i + 1]))
            return false;
    }
    return true;
}

// A host as typed, blanks taken out and the ends trimmed, with a port when allowed; an
// ill-formed one stays exactly as typed.
std::string NormalizeDialString(const std::string& original, bool allowPort)
{
    std::string text;
    // Only spaces are dropped inside the text; tabs and line ends go only where they trim the
    // ends.
    for (const char c : original)
        if (c != ' ')
            text += c;
    text = TrimBlanks(text);
    const size_t colon = text.find(':');
    // The host is everything before the first colon, or the whole text without one. An empty host,
    // as in ":5060", keeps the input as typed.
    if (!IsWellFormedHost(text.substr(0, colon)))
        return original;
    if (colon == std::string::npos)
        return text;
    const std::string port = text.substr(colon + 1);
    // The port must be 1 to 5 digits with a value of 1 to 65535; the digit test runs before stoul.
    // For example, "exa mple.com :5060" becomes "example.com:5060" where a port is allowed, while
    // ":0", ":70000" or any port where none is allowed keeps the input.
    if (!allowPort || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
        std::stoul(port) > 65535)
        return original;
    return text;
}

// The host of a "sip:" address: after the user part, up to the port or parameters.
std::string SipHost(const std::string& url)
{
    // Expects the four-character "sip:" prefix, which its caller adds where missing.
    std::string rest = url.substr(4);
    const size_t at = rest.find('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    // A bracketed address keeps its brackets: "sip:bob@[::1]:5060" gives "[::1]". A missing "]"
    // gives an empty host.
    if (!rest.empty() && rest[0] == '[')
        return rest.find(']') != std::string::npos ? rest.substr(0, rest.find(']') + 1) : std::string();
    // For example, "sip:bob@host;transport=tcp" gives "host".
    return rest.substr(0, rest.find_first_of(":;?>"));
}

} // namespace

// Returns whether the value is accepted, and may rewrite it in place. An unknown filter accepts
// anything unchanged.
bool ZelValidateMenuValue(std::string& value, const std::string& filter)
{
    if (Is(filter, "phonebook_name"))
        return !value.empty();
    if (Is(filter, "host")) {
        value = NormalizeDialString(value, false);
        return true;
    }
    if (Is(filter, "hostport") || Is(filter, "proxy_server") || Is(filter, "proxy_outbound_sip_proxy")) {
        value = NormalizeDialString(value, true);
        return true;
    }
    if (Is(filter, "proxy_voicemailserver") || Is(filter, "proxy_forwardto")) {
        if (value.empty())
            return true;
        std::string url = TrimBlanks(value);
        // The prefix is matched ignoring case; a bare "bob@host" becomes "sip:bob@host".
        if (strncasecmp(url.c_str(), "sip:", 4) != 0)
            url = "sip:" + url;
        // A rejected address leaves the value as typed. For example, "@" becomes "sip:@" with no
        // host.
        if (SipHost(url).empty())
            return false;
        value = url;
        return true;
    }
    if (Is(filter, "dialalternativeproxy")) {
        value = TrimBlanks(value);
        return !value.empty();
    }
    return true;
}

std::string ZelPhoneTypeName(uint32_t type)
{
    static const char* const kNames[] = {"Work", "Home", "Mobile", "Main", "Fax", "Pager"};
    // Types 0 to 5 have names; any other gives an empty string.
    return type < 6 ? kNames[type] : "";
}

uint32_t ZelMenuProxyNumber(CZelMenu2* item)
{
    // Walks up from the item to the nearest label beginning "Proxy " (ignoring case) and reads its
    // leading digits, so "Proxy 12" gives 12. No such label, or no digits, gives 0.
    for (CZelMenu2* n = item; n != nullptr; n = n->m_parent) {
        if (strncasecmp(n->m_label.c_str(), "Proxy ", 6) == 0) {
            uint32_t number = 0;
            for (const char c : n->m_label.substr(6)) {
                // Stopping once the number passes 100000000 keeps number * 10 + 9 at most
                // 1000000009, within uint32_t.
                if (c < '0' || c > '9' || number > 100000000)
                    break;
                number = number * 10 + static_cast<uint32_t>(c - '0');
            }
            return number;
        }
    }
    return 0;
}

bool CZelMenuSink::ValidateMenuValue(std::string& text, const std::string& filterName)
{
    try {
        // Any exception thrown by the check counts as a rejected value.
        return ZelValidateMenuValue(text, filterName);
    } catch (...) {
        return false;
    }
}

void CZelMenuSink::NotifySettingChanged(CZelMenu2*)
{
    m_face.NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
}

void CZelMenuSink::OnMenuPageChanged(CZelMenu2* item)
{
    if (item == nullptr)
        return;
    const std::string& name = item->m_name;
    if (Is(name, "proxy")) {
        m_face.NotifyReloadSettingsByType(ZEL_RELOAD_ACCOUNTS);
        m_face.ShowAccountStatus(item);
        // Switching to an account page reloads the accounts, then shows that page's status and why
        // its account is not used.
        m_face.SayAccountNotUsed(item);
    } else if (Is(name, "lanthor") || Is(name, "force_firewall_type"))
        m_face.NotifyReloadSettingsByType(ZEL_RELOAD_NETWORK);
    else if (Is(name, "pellan"))
        m_face.NotifyReloadSettingsByType(ZEL_RELOAD_ANNOUNCEMENTS);
}

void CZelMenuSink::NotifyValueChanged(CZelMenu2* item)
{
    if (item == nullptr)
        return;
    // The page's status row follows its values as they are typed.
    if (CZelMenu2* page = item->FindAncestorByName("proxy"))
        m_face.ShowAccountStatus(page);
    if (!Is(item->m_name, "ringtones"))
        return;
    // The ring tone's shown name is stored as the ring tone's friendly name, and the ring clip
    // plays as a test where there is an audio peer.
    SetSettingString("pellan:RingToneFriendlyName", item->GetDisplayText(false).c_str(), false);
    if (IZelAudioManager* audio = m_face.GetPeers().audio)
        audio->RequestAudioTest(ZEL_AUDIO_TEST_RING_CLIP);
}

std::string CZelMenuSink::GetProxyDisplayName(uint32_t index)
{
    // Each account by its own record: one that is not there is named by its number, never
    // by the default account's domain.
    const ZelFaceAccount* account = m_face.GetProxyInfo(index, true);
    std::string text;
    if (account != nullptr) {
        text = account->domain.GetString();
        // An account with no domain is named "Direct Dial IP" only when it is a direct dial
        // account. Otherwise the number-based name below applies.
        if (text.empty() && account->directDialIP)
            text = "Direct Dial IP";
    }
    if (!text.empty())
        return text;
    // Index 0 is "Default Proxy"; any other index is "Proxy " with its number, such as "Proxy 3".
    return index != 0 ? "Proxy " + std::to_string(index) : "Default Proxy";
}

void CZelMenuSink::RequestRedraw()
{
    m_face.RedrawForMenu();
    if (CZelMenuWindow* window = m_face.GetMenuWindow())
        window->Invalidate();
}

void CZelMenuSink::OnMenuCall(CZelMenu2* entry)
{
    if (entry == nullptr)
        return;
    CZelMenu2* proxy = entry->FindByName("proxy_id");
    CZelMenu2* url = entry->FindByName("caller_id_sip_url");
    // Dialing needs both the account number and the SIP address children; with either missing
    // nothing happens.
    if (proxy != nullptr && url != nullptr)
        m_face.DialMenuEntry(proxy->m_numberValue, url->m_textValue);
}

bool CZelMenuSink::OnMenuAddToPhoneBook(CZelMenu2* entry)
{
    if (entry == nullptr)
        return false;
    CZelMenu2* proxy = entry->FindByName("proxy_id");
    CZelMenu2* name = entry->FindByName("caller_id_name");
    CZelMenu2* url = entry->FindByName("caller_id_sip_url");
    // The face is asked only when all three children are found; otherwise the result is false.
    return proxy != nullptr && name != nullptr && url != nullptr &&
           m_face.AddMenuPhoneBookEntry(proxy->m_numberValue, name->m_textValue, url->m_textValue);
}

void CZelMenuSink::ShowGrandparent(CZelMenu2* item)
{
    CZelMenuWindow* window = m_face.GetMenuWindow();
    // An item at the top level has no grandparent to show, so nothing happens.
    if (window == nullptr || window->Root() == nullptr || item->m_parent == nullptr)
        return;
    window->Root()->ShowMenu(item->m_parent->m_parent);
}

void CZelMenuSink::ResetProxyPage(CZelMenu2* item)
{
    CZelMenu2* page = item->FindAncestorByName("proxy");
    if (page == nullptr)
        return;
    static const struct {
        const char* name;
        const char* value;
    } kFields[] = {
        {"proxy_enabled", "0"},
        {"proxy_display_name", ""},
        {"proxy_username", ""},
        {"proxy_authorization_username", ""},
        {"proxy_password", ""},
        {"proxy_domain", ""},
        {"proxy_server", ""},
        {"proxy_outbound_sip_proxy", ""},
        {"proxy_use_outbound_sip_proxy", "4294967295"},
        {"proxy_send_internal_IP", "4294967295"},
        {"proxy_should_register", "4294967295"},
        {"proxy_voicemailserver", ""},
        {"proxy_forwardto", ""},
        {"proxy_use_voicemail", "1"},
        {"proxy_direct_dial_ip", "0"},
    };
    // Fields are visited in table order, and the walk stops at the first one the page lacks. Only
    // editable items take their reset value.
    for (const auto& field : kFields) {
        CZelMenu2* node = page->FindByName(field.name);
        if (node == nullptr)
            break;
        if ((node->m_flags & ZEL_MENU_EDIT) != 0)
            node->SetValue(field.value);
    }
    if (CZelMenuWindow* window = m_face.GetMenuWindow(); window != nullptr && window->Root() != nullptr)
        window->Root()->ShowMenu(page);
    RequestRedraw();
}

void CZelMenuSink::OnMenuCommand(CZelMenu2* item, const std::string& command)
{
    try {
        if (item == nullptr)
            return;
        if (Is(command, "reset")) {
            ResetProxyPage(item);
        } else if (Is(command, "abortreset") || Is(command, "updateproxysettingsno")) {
            ShowGrandparent(item);
        } else if (Is(command, "providerweburl")) {
            const uint32_t n = ZelMenuProxyNumber(item);
            CQzString url;
            GetSettingString(&url, "general:ProviderWebURL", "");
            std::string text = url.GetString();
            // The account's number is appended to the provider URL, and the default account (0)
            // gets the bare URL. With no URL set, nothing opens.
            if (n != 0)
                text += std::to_string(n);
            if (!url.IsEmpty())
                QzPlatformOpenUrl(text.c_str());
        } else if (Is(command, "updateproxysettingsyes")) {
            // While one settings update waits for its answer, another request does nothing.
            if (m_updatePending)
                return;
            const uint32_t n = ZelMenuProxyNumber(item);
            CQzString url;
            GetSettingString(&url, "general:UpdateUserSettingsURL", "");
            std::string text = url.GetString();
            if (!text.empty()) {
                if (n != 0)
                    text += std::to_string(n);
                const std::string nat = std::to_string(m_face.GetNatType());
                // Every "$NAT$" becomes the NAT type, and the search resumes after the inserted
                // digits. For example, with NAT type 3, "...n=$NAT$" becomes "...n=3".
                for (size_t at = text.find("$NAT$"); at != std::string::npos;
                     at = text.find("$NAT$", at + nat.size()))
                    text.replace(at, 5, nat);
                if (IZelHTTPCalls* http = m_face.GetPeers().http) {
                    // The answer's source is noted before the request is sent, so the provisioning
                    // side can match the answer to it.
                    m_face.Provisioning().NoteAnswerSource(text);
                    http->CreateProvisioningAccountFromURL(text.c_str());
                    m_updatePending = true;
                    // An open provisioning dialog waits for the same answer.
                    m_face.Provisioning().Refresh();
                }
            }
            // The menu goes back to the grandparent whether or not a request was sent.
            ShowGrandparent(item);
        } else if (Is(command, "launchonwinstartyes") || Is(command, "launchonwinstartno")) {
            m_face.SetLaunchOnWindowsStart(Is(command, "launchonwinstartyes"));
            m_face.RefreshLaunchOnStartItem();
            RequestRedraw();
        } else if (Is(command, "import")) {
            m_face.SmallDialogs().Import(item->m_numberValue);
        } else if (Is(command, "export")) {
            m_face.SmallDialogs().Export();
        } else if (Is(command, "showdiagnostic") || Is(command, "cleardiagnostic")) {
            m_face.OnMenuDiagnostics(Is(command, "cleardiagnostic"));
        } else if (Is(command, "exit")) {
            m_face.ExitFromMenu();
        }
    } catch (...) {
        // Any exception from a command is reported as fatal rather than reaching the menu.
        QZ_REPORT_FATAL();
    }
}
