#pragma once
// What the menu tree asks of its owner (the phone component): value checks, names shown
// for numbers, and news of changed values.
#include <cstdint>
#include <string>

class CZelMenu2;

class IZelMenu2Sink
{
  public:
    // May rewrite text; false refuses the value.
    virtual bool ValidateMenuValue(std::string& text, const std::string& filterName) = 0;
    // A bound setting changed outside every "boundry" item.
    virtual void NotifySettingChanged(CZelMenu2* item) = 0;
    virtual void NotifyValueChanged(CZelMenu2* item) = 0;
    virtual std::string GetProxyDisplayName(uint32_t index) = 0;
    virtual std::string GetPhoneTypeName(uint32_t type) = 0;
    // What the menu display asks of its owner; a tree without a display never asks.
    // An item carrying "command" was activated; command is its name.
    virtual void OnMenuCommand(CZelMenu2* /*item*/, const std::string& /*command*/) {}
    // The display leaves a "boundry" item whose values changed.
    virtual void OnMenuPageChanged(CZelMenu2* /*item*/) {}
    virtual void RequestRedraw() {}
    virtual void OnMenuCall(CZelMenu2* /*entry*/) {}
    // True when an entry was stored in the phone book.
    virtual bool OnMenuAddToPhoneBook(CZelMenu2* /*entry*/) { return false; }

  protected:
    ~IZelMenu2Sink() = default;
};
