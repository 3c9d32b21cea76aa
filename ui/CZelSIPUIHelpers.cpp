// The phone face's small helpers: the menu's lists, addresses opened, launch with the
// session, and the dial history kept in the settings.
#include <strings.h>

#include "QzUtils/CQzErrorStack.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformOpenUrl.h"
#include "ui/CZelSIPUI.h"
#include "ui/ZelAutostart.h"
#include "ui/ZelDialHistory.h"

void CZelSIPUI::FillMenuLists(CZelMenu2* root)
{
    try {
        if (m_bClosing)
            return;
        m_menuLists.Fill(root);
        RefreshLaunchOnStartItem();
        ShowAccountStatuses(root);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelSIPUI::SaveMenuLists()
{
    try {
        m_menuLists.Save();
        m_menuLists.Detach();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelSIPUI::RefreshLaunchOnStartItem()
{
    CZelMenu2* root = m_menuLists.GetRoot();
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
    if (!done)
        QzReportError(true, static_cast<uint32_t>(E_FAIL),
                      on ? "The autostart entry could not be written"
                         : "The autostart entry could not be removed",
                      1, nullptr, ZelAutostartFile().c_str(), 0);
    return done;
}

bool CZelSIPUI::OpenURL(const std::string& text)
{
    if (m_bClosing)
        return false;
    if (strcasecmp(text.c_str(), "custom_login") == 0) {
        NotifyRequestCustomLoginDialog();
        return true;
    }
    // Only web pages: an address from a setting or a server must not start programs or
    // open local files.
    return QzPlatformOpenUrl(text.c_str());
}

bool CZelSIPUI::OpenURLFromSetting(const char* key)
{
    CQzString url;
    GetSettingString(&url, key, "");
    return !url.IsEmpty() && OpenURL(url.GetString());
}

void CZelSIPUI::LoadDialHistory()
{
    m_history = ZelLoadDialHistory();
    while (m_history.size() > kHistoryLimit)
        m_history.pop_back();
}

void CZelSIPUI::SaveDialHistory() const
{
    ZelSaveDialHistory(m_history);
}
