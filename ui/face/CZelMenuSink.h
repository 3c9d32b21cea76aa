#pragma once
// What the menu asks of the phone face: names for account and phone-type numbers, checks
// of typed values, the menu commands (reset of an account page, the provider's web page
// and settings update, diagnostics), settings reloads when a page is left, calling a list
// entry and redrawing.
#include <string>

#include "ui/menu/IZelMenu2Sink.h"

class CZelSIPUI;

// The menu's check of a typed value by its filter name; may rewrite the value.
bool ZelValidateMenuValue(std::string& value, const std::string& filter);
// The phone type's name (0 "Work" .. 5 "Pager"), empty for others.
std::string ZelPhoneTypeName(uint32_t type);
// The account number of a proxy page: from the nearest item labelled "Proxy <n>"; 0 for none.
uint32_t ZelMenuProxyNumber(CZelMenu2* item);

class CZelMenuSink : public IZelMenu2Sink
{
  public:
    explicit CZelMenuSink(CZelSIPUI& face) : m_face(face) {}

    bool ValidateMenuValue(std::string& text, const std::string& filterName) override;
    void NotifySettingChanged(CZelMenu2* item) override;
    void NotifyValueChanged(CZelMenu2* item) override;
    std::string GetProxyDisplayName(uint32_t index) override;
    std::string GetPhoneTypeName(uint32_t type) override { return ZelPhoneTypeName(type); }
    void OnMenuCommand(CZelMenu2* item, const std::string& command) override;
    void OnMenuPageChanged(CZelMenu2* item) override;
    void RequestRedraw() override;
    void OnMenuCall(CZelMenu2* entry) override;
    void OnMenuAddToPhoneBook(CZelMenu2* entry) override;

    // The provider's settings update runs until its answer arrives.
    bool IsUpdatePending() const { return m_updatePending; }
    void ClearUpdatePending() { m_updatePending = false; }

  private:
    void ResetProxyPage(CZelMenu2* item);
    void ShowGrandparent(CZelMenu2* item);

    CZelSIPUI& m_face;
    bool m_updatePending = false;
};
