#pragma once
// The face's menu window: made with the face's windows, opened and closed by the menu and
// phone book buttons (and shown or hidden with the face while one is down), its colours
// and values reloaded, its ticks, keys and calls. All on the face's thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "ui/menu/CZelMenuWindow.h"

class CZelSkin;

// What the menu window needs of the face it belongs to.
class IZelFaceMenuHost
{
  public:
    // The dial buttons follow what the menu shows; the face is drawn again.
    virtual void RedrawDialButtons() = 0;
    // Nobody sees the face: the menu window is not shown.
    virtual bool IsHeadless() const = 0;

  protected:
    ~IZelFaceMenuHost() = default;
};

class CZelFaceMenu
{
  public:
    // elements and owner: the face, which draws the menu's elements and gets its window's
    // messages; sink: what the menu asks of the face; skin: the menu and phone book
    // buttons.
    CZelFaceMenu(IZelUIElementSink& elements, IZelWindowOwner& owner, IZelMenu2Sink& sink, CZelSkin& skin,
                 IZelFaceMenuHost& host)
        : m_elements(elements), m_owner(owner), m_sink(sink), m_skin(skin), m_host(host)
    {
    }

    // The menu window with the face's windows; loaded hears from the loading thread that the
    // menu is built.
    void Create(std::function<void()> loaded);
    // The menu loaded without a window (tests).
    bool LoadOffScreen(std::function<void()> loaded);
    void Destroy();
    // The menu built: its root set up, on the face's thread; null when there is none.
    CZelRootMenu2* OnLoaded();
    // A general reload: the menu's colours and its items' values from the settings.
    void ReloadSettings();

    CZelMenuWindow* Window() const { return m_window.get(); }
    CZelRootMenu2* Root() const { return m_window != nullptr ? m_window->Root() : nullptr; }
    // The menu is built and set up: it takes keys, ticks and calls.
    bool IsSetUp() const { return m_setUp; }
    // The menu or the phone book is open (its button of the face is down).
    bool IsOpen() const;
    // What is selected in the open menu can be called.
    bool CanCall() const;

    // The open menu or phone book goes and comes back with the face.
    void ShowWithFace(bool shown);
    // The open menu or phone book on the screen comes over other windows, without the
    // keyboard.
    void RaiseWithFace();
    // Shown, or hidden with both buttons up.
    void Show(bool show);
    // The menu or the phone book button pressed or released: the other is released, the
    // menu shows its root or the phone book (once set up), and the window shows or hides.
    void OnButton(uint32_t elementId, bool down);
    // While the window is open, its button follows what it shows: the phone book's for the
    // book and its entries, the menu's for the rest.
    void FollowShownMenu();
    // The window's own minimise and close buttons.
    void OnWindowButton(uint32_t elementId);
    // The first account page, the menu window shown as if its button were pressed.
    void OpenAccountPage();

    void Tick(uint64_t now);
    // Whether Tick has work now.
    bool NeedsTick() const;
    // A level the face's slider set: the menu's row of that setting shows it (the level
    // itself is stored at the stop, as the slider's place).
    void ShowLevel(const char* settingKey, uint32_t level);
    void OnKeyDown(uint32_t key, uint32_t modifiers);
    void Invalidate();

  private:
    static bool UsesAlternativeColours();

    IZelUIElementSink& m_elements;
    IZelWindowOwner& m_owner;
    IZelMenu2Sink& m_sink;
    CZelSkin& m_skin;
    IZelFaceMenuHost& m_host;
    std::unique_ptr<CZelMenuWindow> m_window;
    bool m_setUp = false;
};
