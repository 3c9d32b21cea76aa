// The phone face's small helpers: the menu's lists, addresses opened (the link elements'
// among them) and launch with the session.
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformOpenUrl.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/face/ZelAutostart.h"

void CZelSIPUI::FillMenuLists(CZelMenu2* root)
{
    // Any exception is reported as fatal and goes no further than this method.
    try {
        if (m_stop.IsStopping())
            return;
        m_menuLists.Fill(root);
        // Runs after Fill, since it looks the item up in the root the lists hold.
        RefreshLaunchOnStartItem();
        ShowAccountStatuses(root);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

// Returns what Save reports as failed. If Save throws, the list stays empty. The lists are
// detached only after saving.
std::vector<std::string> CZelSIPUI::SaveMenuLists()
{
    std::vector<std::string> failed;
    try {
        failed = m_menuLists.Save();
        m_menuLists.Detach();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return failed;
}

void CZelSIPUI::RefreshLaunchOnStartItem()
{
    CZelMenu2* root = m_menuLists.GetRoot();
    // A missing root or a missing "launchonwinstart" item changes nothing. Otherwise the item
    // takes "1" or "0".
    if (CZelMenu2* item = root != nullptr ? root->FindByName("launchonwinstart") : nullptr)
        item->SetValue(GetLaunchOnWindowsStart() ? "1" : "0");
}

bool CZelSIPUI::GetLaunchOnWindowsStart() const
{
    return ZelAutostartIsSet();
}

bool CZelSIPUI::SetLaunchOnWindowsStart(bool on)
{
    const bool done = ZelAutostartSet(on);
    // A failure is reported with the autostart file's path.
    if (!done)
        QzReportError(true, static_cast<uint32_t>(E_FAIL),
                      on ? "The autostart entry could not be written"
                         : "The autostart entry could not be removed",
                      1, nullptr, ZelAutostartFile().c_str(), 0);
    return done;
}

bool CZelSIPUI::OpenURL(const std::string& text)
{
    if (m_stop.IsStopping())
        return false;
    // "custom_login", in any case, opens the custom login dialog instead of an address.
    if (strcasecmp(text.c_str(), "custom_login") == 0) {
        NotifyRequestCustomLoginDialog();
        return true;
    }
    // Only web pages: an address from a setting or a server must not start programs or
    // open local files.
    if (!QzPlatformIsWebUrl(text.c_str()))
        return false;
    // A set m_urlOpener replaces the platform opener.
    return m_urlOpener ? m_urlOpener(text.c_str()) : QzPlatformOpenUrl(text.c_str());
}

bool CZelSIPUI::OpenLocalFile(const std::string& path)
{
    if (m_stop.IsStopping() || path.empty())
        return false;
    return m_urlOpener ? m_urlOpener(("file://" + path).c_str()) : QzPlatformOpenLocalFile(path.c_str());
}

bool CZelSIPUI::OpenURLFromSetting(const char* key)
{
    CQzString url;
    GetSettingString(&url, key, "");
    // An unset setting reads as empty and opens nothing.
    return !url.IsEmpty() && OpenURL(url.GetString());
}

void CZelSIPUI::OpenElementAddress(uint32_t elementId)
{
    // The bound check keeps the index into g_ZelSkinButtons in range.
    if (m_stop.IsStopping() || elementId >= ZEL_EL_BUTTON_COUNT)
        return;
    std::string address = elementId == ZEL_EL_QUESTION ? m_links.help
                          : elementId == ZEL_EL_LOGO   ? m_links.logo
                                                       : std::string();
    if (address.empty()) {
        CQzString href;
        // The help and logo addresses from m_links come first. Any element falls back to the
        // setting named after it plus ":href", for example "X:href" for an element named "X".
        GetSettingString(&href, (std::string(g_ZelSkinButtons[elementId].name) + ":href").c_str(), "");
        address = href.GetString();
    }
    if (address.empty())
        return;
    // An address without the "$sessionID$" placeholder opens directly; otherwise the HTTP peer
    // fills in the session key.
    if (address.find("$sessionID$") == std::string::npos) {
        OpenURL(address);
        return;
    }
    // The session key comes from the provider's login; without one there is none to fill.
    if (m_peers.http != nullptr && !m_links.sessionId.empty())
        m_peers.http->OpenURLWithSessionKey(m_links.sessionId.c_str(), m_links.user.c_str(),
                                            m_links.password.c_str(), address.c_str());
}
