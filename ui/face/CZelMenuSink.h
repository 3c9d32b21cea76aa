#pragma once
// What the menu asks of the phone face: names for account and phone-type numbers, checks
// of typed values, the menu commands (reset of an account page, the provider's web page
// and settings update, diagnostics), settings reloads when a page is left, calling a list
// entry and redrawing.
#include <cstdint>
#include <string>

#include "ui/menu/IZelMenu2Sink.h"

class CZelMenuWindow;
class CZelProvisioningDialog;
class CZelSmallDialogs;
struct ZelFaceAccount;
struct ZelFacePeers;

// What the menu sink needs of the face it belongs to; all on the face's thread.
class IZelMenuSinkHost
{
  public:
    // The components reload that kind of settings (ZEL_RELOAD_*).
    virtual int32_t NotifyReloadSettingsByType(uint32_t type) = 0;
    // An account page's status row, and the face's word when the page's account is not used.
    virtual void ShowAccountStatus(CZelMenu2* page) = 0;
    virtual void SayAccountNotUsed(CZelMenu2* page) = 0;
    // The face's record of an account; noFallback: null rather than the default record.
    virtual const ZelFaceAccount* GetProxyInfo(uint32_t id, bool noFallback) const = 0;
    virtual const ZelFacePeers& GetPeers() const = 0;
    // The NAT type last discovered, for the settings update's address.
    virtual uint32_t GetNatType() const = 0;
    // The face's dial buttons and window drawn again where the menu shows on them.
    virtual void RedrawForMenu() = 0;
    // The menu window; null before it is made.
    virtual CZelMenuWindow* GetMenuWindow() const = 0;
    // A list entry called, or added to the phone book.
    virtual void DialMenuEntry(uint32_t proxyId, const std::string& url) = 0;
    // True when the entry was stored.
    virtual bool AddMenuPhoneBookEntry(uint32_t proxyId, const std::string& name, const std::string& url) = 0;
    // Launch with the session, and the menu item that shows it.
    virtual bool SetLaunchOnWindowsStart(bool on) = 0;
    virtual void RefreshLaunchOnStartItem() = 0;
    // The dialogs the menu's commands open or wait on.
    virtual CZelProvisioningDialog& Provisioning() = 0;
    virtual CZelSmallDialogs& SmallDialogs() = 0;
    // The diagnostics window shown, or its text cleared.
    virtual void OnMenuDiagnostics(bool clear) = 0;
    // The person's exit, as the tray menu's: un-registered, then the program ends.
    virtual void ExitFromMenu() = 0;

  protected:
    ~IZelMenuSinkHost() = default;
};

// The menu's check of a typed value by its filter name; may rewrite the value.
bool ZelValidateMenuValue(std::string& value, const std::string& filter);
// The phone type's name (0 "Work" .. 5 "Pager"), empty for others.
std::string ZelPhoneTypeName(uint32_t type);
// The account number of a proxy page: from the nearest item labelled "Proxy <n>"; 0 for none.
uint32_t ZelMenuProxyNumber(CZelMenu2* item);

class CZelMenuSink : public IZelMenu2Sink
{
  public:
    explicit CZelMenuSink(IZelMenuSinkHost& face) : m_face(face) {}

    bool ValidateMenuValue(std::string& text, const std::string& filterName) override;
    void NotifySettingChanged(CZelMenu2* item) override;
    void NotifyValueChanged(CZelMenu2* item) override;
    std::string GetProxyDisplayName(uint32_t index) override;
    std::string GetPhoneTypeName(uint32_t type) override { return ZelPhoneTypeName(type); }
    void OnMenuCommand(CZelMenu2* item, const std::string& command) override;
    void OnMenuPageChanged(CZelMenu2* item) override;
    void RequestRedraw() override;
    void OnMenuCall(CZelMenu2* entry) override;
    bool OnMenuAddToPhoneBook(CZelMenu2* entry) override;

    // The provider's settings update runs until its answer arrives.
    bool IsUpdatePending() const { return m_updatePending; }
    void ClearUpdatePending() { m_updatePending = false; }

  private:
    void ResetProxyPage(CZelMenu2* item);
    void ShowGrandparent(CZelMenu2* item);

    IZelMenuSinkHost& m_face;
    bool m_updatePending = false;
};
