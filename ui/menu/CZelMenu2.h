#pragma once
// One item of the menu tree: a settings value, a choice, a list filled at run time, or a
// command. The tree is read from the menu INI resource; every item is one section.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "ui/menu/IZelMenu2Sink.h"

enum ZelMenuFlag : uint32_t {
    ZEL_MENU_DWORD = 1u << 0,
    ZEL_MENU_STRING = 1u << 1,
    ZEL_MENU_PASSWORD = 1u << 2,
    ZEL_MENU_EDIT = 1u << 4,
    ZEL_MENU_ADD = 1u << 5,
    ZEL_MENU_DELETE = 1u << 6,
    ZEL_MENU_COMMAND = 1u << 7,
    ZEL_MENU_PARENTMATCH = 1u << 8,
    ZEL_MENU_CHECKED = 1u << 9,
    ZEL_MENU_CHILDMATCH = 1u << 10,
    ZEL_MENU_EDITSELECT = 1u << 11,
    ZEL_MENU_NEW = 1u << 12,
    ZEL_MENU_PUSHTYPE = 1u << 13,
    ZEL_MENU_PUSHSTOP = 1u << 14,
    ZEL_MENU_PUSHVALUE = 1u << 15,
    ZEL_MENU_BOUNDRY = 1u << 16,
    ZEL_MENU_CHANGED = 1u << 17, // run-time mark of a "boundry" item; never read from text
    ZEL_MENU_NOWIN32 = 1u << 20,
    ZEL_MENU_NOCE = 1u << 21,
    ZEL_MENU_NOMAC = 1u << 22,
    ZEL_MENU_NOLINUX = 1u << 23,
    ZEL_MENU_DISPLAYPROXY = 1u << 24,
    ZEL_MENU_DISPLAYPHONE = 1u << 25,
    ZEL_MENU_DISPLAYNUMBERED = 1u << 26,
    ZEL_MENU_RELOAD = 1u << 28,
    ZEL_MENU_NOSTORE = 1u << 29,
    ZEL_MENU_FILTER = 1u << 31,
};

// The flag words of a comma-separated list; unknown words are ignored.
uint32_t ZelParseMenuFlags(const std::string& words);
// A number of the menu text: unsigned 32 bits, "-1" is all bits set; else the default.
uint32_t ZelParseMenuNumber(const std::string& text, uint32_t defaultValue);

class CZelMenu2;

// The entries of a long list, made when they are first reached: the list holds a place for
// each item of its source and asks for the entry when a look needs it.
class IZelMenuSource
{
  public:
    virtual ~IZelMenuSource() = default;
    // The entry of the item, linked to list as its parent (not yet among its children);
    // null without memory.
    virtual CZelMenu2* MakeEntry(uint32_t item, CZelMenu2* list) = 0;
    // The text the item's entry shows, without making it.
    virtual std::string EntryText(uint32_t item) = 0;
};

class CZelMenu2
{
  public:
    static constexpr uint32_t kNoItem = 0xFFFFFFFFu;

    CZelMenu2() = default;
    virtual ~CZelMenu2();
    CZelMenu2(const CZelMenu2&) = delete;
    CZelMenu2& operator=(const CZelMenu2&) = delete;

    virtual bool IsRoot() const { return false; }
    IZelMenu2Sink* GetSink();
    virtual void RefreshFromSettings();

    // Fills node and its subtree from the section; false when the item does not exist
    // (or loading was asked to stop), and the caller deletes it. Items more than
    // kMaxLoadDepth levels below the first are not loaded: a menu text whose items name
    // their own ancestors would otherwise recurse without end.
    static constexpr uint32_t kMaxLoadDepth = 32;
    static bool Load(CZelMenu2* node, const ZelDefaultsMap& ini, const std::string& section,
                     const std::atomic<bool>* stop = nullptr, uint32_t depth = 0);

    // Becomes the item loaded elsewhere: its values and its children (which it loses).
    void TakeOver(CZelMenu2& loaded);

    void AddChildHead(CZelMenu2* child);
    void AddChildTail(CZelMenu2* child);
    void AddChildSorted(CZelMenu2* child);
    // Unlinks this node from its parent; the caller owns it then.
    void RemoveChild();

    CZelMenu2* FindByName(const std::string& name);
    CZelMenu2* FindAncestorByName(const std::string& name);
    CZelMenu2* FindCommandAncestorByName(const std::string& name);
    // The child, made first when it is a source's item not yet reached.
    CZelMenu2* GetChild(size_t index) const
    {
        if (index >= m_children.size())
            return nullptr;
        return m_children[index] != nullptr ? m_children[index] : MakeChild(index);
    }
    size_t GetChildCount() const { return m_children.size(); }
    CZelMenu2* GetFirstChild() const { return GetChild(0); }
    CZelMenu2* GetLastChild() const { return m_children.empty() ? nullptr : GetChild(m_children.size() - 1); }
    // The child when it has been made, without making it.
    CZelMenu2* PeekChild(size_t index) const
    {
        return index < m_children.size() ? m_children[index] : nullptr;
    }
    // The source's item the child stands for (made or not); kNoItem for other children.
    uint32_t GetChildItem(size_t index) const { return index < m_items.size() ? m_items[index] : kNoItem; }
    // The text the child's row starts with (its label, else its value), without making it.
    std::string GetChildText(size_t index);
    // The list's entries come from source (not owned; it outlives the list's use of it).
    void SetSource(IZelMenuSource* source);
    // Places for the source's items first, first + 1, ... at the end of the list; their
    // entries are made when reached.
    void AddItemsTail(uint32_t first, uint32_t count);
    CZelMenu2* GetPreviousSibling() const;
    CZelMenu2* GetNextSibling() const;
    size_t GetIndexInParent() const;
    CZelMenu2* GetPreviousInTree() const;
    CZelMenu2* GetNextInTree() const;

    std::string GetDisplayText(bool reveal);
    uint8_t GetLeftIcon() const;
    uint8_t GetRightIcon() const { return m_rightIcon; }

    void SetValue(const std::string& text);
    void Select();
    void UpdateScroll(bool recursive);

    bool IsActivatable() const;
    bool IsEditableValue() const;
    bool IsDeletable() const;
    bool OffersAdd() const { return (m_flags & ZEL_MENU_ADD) != 0; }
    // Re-reads this item's bound setting (its children keep theirs).
    void ReadBoundSetting();
    // A deep copy of this item and its subtree without the "new" mark, not linked to any
    // parent (the list builders make entries from a template this way); null without memory.
    CZelMenu2* CopyTree() const
    {
        CZelMenu2* unused = nullptr;
        return CloneTemplate(this, nullptr, &unused);
    }

    uint32_t m_flags = 0;
    std::string m_label;
    std::string m_settingKey;
    std::string m_match;
    std::string m_textValue;
    uint32_t m_numberValue = 0;
    uint32_t m_lowerLimit = 0;
    uint32_t m_upperLimit = 0xFFFFFFFFu;
    uint32_t m_step = 1;
    size_t m_firstVisible = 0;
    std::string m_name;
    std::string m_rawValue;
    CZelMenu2* m_parent = nullptr;
    CZelMenu2* m_selected = nullptr;
    uint8_t m_leftIcon = 0;
    uint8_t m_rightIcon = 0;

  protected:
    // What the root (the menu display) answers; a tree without a root has no display.
    virtual IZelMenu2Sink* RootSink() { return nullptr; }
    virtual int32_t RootVisibleRows() const { return 0; }
    virtual CZelMenu2* RootShownMenu() const { return nullptr; }
    virtual void RootShowMenu(CZelMenu2*) {}
    virtual void RootRedraw() {}
    virtual void RootEndEditExcept(CZelMenu2*) {}

  private:
    CZelMenu2* MakeChild(size_t index) const;
    CZelMenu2* Root() const;
    void InsertAt(size_t index, CZelMenu2* child);
    void AfterInsert();
    void PushTypeIcon(uint32_t value);
    // Load's two passes: the items from the menu text alone, then the settings they are
    // bound to, read in one burst (allow: the items' "AllowChangeIniSetting" keys).
    using AllowKeys = std::unordered_map<const CZelMenu2*, std::string>;
    static bool LoadItems(CZelMenu2* node, const ZelDefaultsMap& ini, const std::string& section,
                          const std::atomic<bool>* stop, uint32_t depth, AllowKeys* allow);
    static void BindSettings(CZelMenu2* node, const AllowKeys& allow);
    // An item that is dropped: its keys go before a new item can take its address.
    static void ForgetAllowKeys(const CZelMenu2* node, AllowKeys* allow);
    void ApplyValue(const std::string& text);
    void ApplyToTemplate(CZelMenu2* templ, const std::string& text);
    CZelMenu2* CloneTemplate(const CZelMenu2* from, const CZelMenu2* item, CZelMenu2** itemCopy) const;

    // A child not yet made is null; m_items (kept beside the children once a source is set)
    // names the source's item of each.
    mutable std::vector<CZelMenu2*> m_children;
    std::vector<uint32_t> m_items;
    IZelMenuSource* m_source = nullptr;
};
