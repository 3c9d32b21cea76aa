/*
 * Holds the menu as a tree of CZelMenu2 nodes, each owning its children and carrying a flag word,
 * an optional bound setting key and a number or text value. Load builds a tree from ini sections,
 * whose submenuN keys name child sections, and then reads every bound setting. A node given an
 * IZelMenuSource also holds entries that exist only as item numbers until MakeChild creates them,
 * with m_items as long as m_children. Edits go through SetValue, which may copy a template
 * subtree, and ApplyValue, which writes settings and tells the root's sink.
 */
#include "ui/menu/CZelMenu2.h"

#include <algorithm>
#include <new>
#include <strings.h>

#include "QzUtils/CQzNumeric.h"
#include "app/ZelSettings.h"

namespace
{

// Pairs a word of a "flags" value with the bit it sets.
struct FlagWord {
    const char* word;
    uint32_t bit;
};

const FlagWord kFlagWords[] = {
    {"dword", ZEL_MENU_DWORD},
    {"string", ZEL_MENU_STRING},
    {"password", ZEL_MENU_PASSWORD},
    {"edit", ZEL_MENU_EDIT},
    {"add", ZEL_MENU_ADD},
    {"delete", ZEL_MENU_DELETE},
    {"command", ZEL_MENU_COMMAND},
    {"parentmatch", ZEL_MENU_PARENTMATCH},
    {"checked", ZEL_MENU_CHECKED},
    {"childmatch", ZEL_MENU_CHILDMATCH},
    {"editselect", ZEL_MENU_EDITSELECT},
    {"new", ZEL_MENU_NEW},
    {"pushtype", ZEL_MENU_PUSHTYPE},
    {"pushstop", ZEL_MENU_PUSHSTOP},
    {"pushvalue", ZEL_MENU_PUSHVALUE},
    {"boundry", ZEL_MENU_BOUNDRY},
    {"nowin32", ZEL_MENU_NOWIN32},
    {"noce", ZEL_MENU_NOCE},
    {"nomac", ZEL_MENU_NOMAC},
    {"nolinux", ZEL_MENU_NOLINUX},
    {"displayproxy", ZEL_MENU_DISPLAYPROXY},
    {"displayphone", ZEL_MENU_DISPLAYPHONE},
    {"displaynumbered", ZEL_MENU_DISPLAYNUMBERED},
    {"reload", ZEL_MENU_RELOAD},
    {"filter", ZEL_MENU_FILTER},
    {"nostore", ZEL_MENU_NOSTORE},
};

// An absent key gives defaultText; a key present with an empty value gives the empty text.
std::string Lookup(const ZelDefaultsMap& ini, const std::string& key, const char* defaultText)
{
    CQzString value;
    if (ini.Lookup(CQzString(key.c_str()), value))
        return value.GetString();
    return defaultText;
}

// Falls back to defaultValue both when the key is absent and when its text parses as no number.
uint32_t LookupNumber(const ZelDefaultsMap& ini, const std::string& key, uint32_t defaultValue)
{
    CQzString value;
    if (!ini.Lookup(CQzString(key.c_str()), value))
        return defaultValue;
    return ZelParseMenuNumber(value.GetString(), defaultValue);
}

// Right icons 7..12 stand for the types 0..5.
bool PushTypeIconFor(uint32_t value, uint8_t* icon)
{
    // Type 3 gives icon 10; a type above 5 leaves *icon untouched.
    if (value > 5)
        return false;
    *icon = static_cast<uint8_t>(7 + value);
    return true;
}

// The default is passed through, so a caller handing in the current value keeps it when the
// setting is absent.
std::string SettingString(const std::string& key, const std::string& defaultText, bool encrypted)
{
    CQzString out;
    if (encrypted)
        ZelRegistryReadEncrypted(&out, key.c_str(), defaultText.c_str());
    else
        GetSettingString(&out, key.c_str(), defaultText.c_str());
    return out.GetString();
}

} // namespace

// Words are split at commas, trimmed of blanks and matched exactly and case-sensitively; unknown
// words add nothing. " edit, dword" gives ZEL_MENU_EDIT | ZEL_MENU_DWORD, and an empty text gives
// 0.
uint32_t ZelParseMenuFlags(const std::string& words)
{
    uint32_t flags = 0;
    size_t start = 0;
    // Using <= reads the word after the last comma, or the whole text when it has none, before
    // start passes the end.
    while (start <= words.size()) {
        size_t end = words.find(',', start);
        if (end == std::string::npos)
            end = words.size();
        std::string word = words.substr(start, end - start);
        const char* blanks = " \t\r\n";
        word.erase(0, word.find_first_not_of(blanks));
        word.erase(word.find_last_not_of(blanks) + 1);
        for (const FlagWord& f : kFlagWords)
            if (word == f.word)
                flags |= f.bit;
        start = end + 1;
    }
    return flags;
}

// Unsigned parsing is tried first; a text only the signed parse accepts keeps its bits, so -1
// becomes 4294967295 if GetULong refuses it.
uint32_t ZelParseMenuNumber(const std::string& text, uint32_t defaultValue)
{
    uint32_t value = 0;
    if (CQzNumeric(text.c_str()).GetULong(value))
        return value;
    int32_t signedValue = 0;
    if (CQzNumeric(text.c_str()).GetLong(signedValue))
        return static_cast<uint32_t>(signedValue);
    return defaultValue;
}

CZelMenu2::~CZelMenu2()
{
    for (CZelMenu2* child : m_children)
        delete child;
}

// Climbs to the topmost node and returns it only when that node reports IsRoot; a detached tree
// then has no root, sink or redraw.
CZelMenu2* CZelMenu2::Root() const
{
    const CZelMenu2* top = this;
    while (top->m_parent != nullptr)
        top = top->m_parent;
    return top->IsRoot() ? const_cast<CZelMenu2*>(top) : nullptr;
}

IZelMenu2Sink* CZelMenu2::GetSink()
{
    CZelMenu2* root = Root();
    return root != nullptr ? root->RootSink() : nullptr;
}

// The current value is the default, so an absent setting keeps what the menu text gave. A node
// flagged both STRING and PASSWORD ends with the encrypted read, which comes last.
void CZelMenu2::ReadBoundSetting()
{
    if (m_settingKey.empty())
        return;
    if ((m_flags & ZEL_MENU_DWORD) != 0)
        m_numberValue = GetSettingInt(m_settingKey.c_str(), m_numberValue);
    if ((m_flags & ZEL_MENU_STRING) != 0)
        m_textValue = SettingString(m_settingKey, m_textValue, false);
    if ((m_flags & ZEL_MENU_PASSWORD) != 0)
        m_textValue = SettingString(m_settingKey, m_textValue, true);
}

void CZelMenu2::RefreshFromSettings()
{
    ReadBoundSetting();
    // Entries not yet made are bound to nothing.
    for (CZelMenu2* child : m_children)
        if (child != nullptr)
            child->RefreshFromSettings();
}

// Slots added here are kNoItem, so children already present stay real nodes rather than source
// entries.
void CZelMenu2::SetSource(IZelMenuSource* source)
{
    m_source = source;
    m_items.resize(m_children.size(), kNoItem);
}

// Appends count null child slots with item numbers from first: first 10 and count 3 give items 10,
// 11, 12. MakeChild creates the nodes when they are needed.
void CZelMenu2::AddItemsTail(uint32_t first, uint32_t count)
{
    if (m_source == nullptr || count == 0)
        return;
    m_children.resize(m_children.size() + count, nullptr);
    m_items.reserve(m_items.size() + count);
    for (uint32_t i = 0; i < count; ++i)
        m_items.push_back(first + i);
    AfterInsert();
}

// A made child shows its label, or its value text when it has none; an unmade slot asks the source
// for the text without making the node.
std::string CZelMenu2::GetChildText(size_t index)
{
    if (CZelMenu2* child = PeekChild(index))
        return child->m_label.empty() ? child->GetDisplayText(false) : child->m_label;
    const uint32_t item = GetChildItem(index);
    return m_source != nullptr && item != kNoItem ? m_source->EntryText(item) : std::string();
}

// Const, but it fills the child slot, so looking at an entry creates it and parents it here. Null
// when there is no source, the index is past the items or the slot holds a real child.
CZelMenu2* CZelMenu2::MakeChild(size_t index) const
{
    if (m_source == nullptr || index >= m_items.size() || m_items[index] == kNoItem)
        return nullptr;
    auto* self = const_cast<CZelMenu2*>(this);
    CZelMenu2* made = m_source->MakeEntry(m_items[index], self);
    if (made != nullptr) {
        made->m_parent = self;
        m_children[index] = made;
    }
    return made;
}

bool CZelMenu2::Load(CZelMenu2* node, const ZelDefaultsMap& ini, const std::string& section,
                     const std::atomic<bool>* stop, uint32_t depth)
{
    // AllowChangeIniSetting keys are gathered per node while loading and read only in
    // BindSettings, inside the burst below.
    AllowKeys allow;
    if (!LoadItems(node, ini, section, stop, depth, &allow))
        return false;
    // A few hundred reads, each a look at the settings file of its own, would let other
    // threads' settings calls in between every one of them (and wait for each other):
    // one burst reads them all, and the menu text's work stays outside it.
    CZelAttachedSettingsReads reads;
    BindSettings(node, allow);
    return true;
}

// Moves the loaded tree's content into this node, which keeps its own parent and place. Its old
// children are deleted and the new ones reparented. loaded is left without children or items, so
// destroying it frees nothing taken; selection and scroll start over.
void CZelMenu2::TakeOver(CZelMenu2& loaded)
{
    for (CZelMenu2* child : m_children)
        delete child;
    m_children = std::move(loaded.m_children);
    loaded.m_children.clear();
    m_items = std::move(loaded.m_items);
    loaded.m_items.clear();
    m_source = loaded.m_source;
    for (CZelMenu2* child : m_children)
        if (child != nullptr)
            child->m_parent = this;
    m_flags = loaded.m_flags;
    m_label = std::move(loaded.m_label);
    m_settingKey = std::move(loaded.m_settingKey);
    m_match = std::move(loaded.m_match);
    m_textValue = std::move(loaded.m_textValue);
    m_numberValue = loaded.m_numberValue;
    m_lowerLimit = loaded.m_lowerLimit;
    m_upperLimit = loaded.m_upperLimit;
    m_step = loaded.m_step;
    m_firstVisible = 0;
    m_name = std::move(loaded.m_name);
    m_rawValue = std::move(loaded.m_rawValue);
    m_selected = nullptr;
    m_leftIcon = loaded.m_leftIcon;
    m_rightIcon = loaded.m_rightIcon;
    loaded.m_selected = nullptr;
}

void CZelMenu2::ForgetAllowKeys(const CZelMenu2* node, AllowKeys* allow)
{
    // Drops a discarded subtree's nodes from the map before they are deleted, so the map keeps no
    // pointer to a deleted node.
    allow->erase(node);
    for (const CZelMenu2* child : node->m_children)
        ForgetAllowKeys(child, allow);
}

// Fills node from its section's keys and loads its children recursively, depth bounded by
// kMaxLoadDepth. False means drop the node: a stop request, load=0 or the nowin32 flag. Children
// come from <list>:submenu1, submenu2, and on until one is missing, where list is the submenulist
// value or else the section itself. A failing child is discarded and the rest still load, unless a
// stop was asked or allocation failed.
bool CZelMenu2::LoadItems(CZelMenu2* node, const ZelDefaultsMap& ini, const std::string& section,
                          const std::atomic<bool>* stop, uint32_t depth, AllowKeys* allow)
{
    if ((stop != nullptr && stop->load()) || depth > kMaxLoadDepth)
        return false;
    const std::string n = section + ":";
    if (LookupNumber(ini, n + "load", 1) == 0)
        return false;
    // The changed mark is runtime state set by ApplyValue, so it is cleared from whatever the menu
    // text gives.
    node->m_flags = ZelParseMenuFlags(Lookup(ini, n + "flags", "")) & ~ZEL_MENU_CHANGED;
    if ((node->m_flags & ZEL_MENU_NOWIN32) != 0)
        return false;
    node->m_label = Lookup(ini, n + "label", "");
    node->m_settingKey = Lookup(ini, n + "IniSettingToProcess", "");
    std::string allowKey = Lookup(ini, n + "AllowChangeIniSetting", "");
    if (!allowKey.empty())
        (*allow)[node] = std::move(allowKey);
    node->m_match = Lookup(ini, n + "match", "");
    if ((node->m_flags & ZEL_MENU_DWORD) != 0)
        node->m_numberValue = LookupNumber(ini, n + "value", 0);
    if ((node->m_flags & (ZEL_MENU_STRING | ZEL_MENU_PASSWORD)) != 0)
        node->m_textValue = Lookup(ini, n + "value", "");
    node->m_lowerLimit = LookupNumber(ini, n + "LowerLimit", 0);
    node->m_upperLimit = LookupNumber(ini, n + "UpperLimit", 0xFFFFFFFFu);
    node->m_step = LookupNumber(ini, n + "Step", 1);
    node->m_name = Lookup(ini, n + "command_filter", "");
    node->m_leftIcon = static_cast<uint8_t>(LookupNumber(ini, n + "lefticon", 0));
    node->m_rightIcon = static_cast<uint8_t>(LookupNumber(ini, n + "righticon", 0));

    std::string list = Lookup(ini, n + "submenulist", "");
    if (list.empty())
        list = section;
    for (uint32_t k = 1;; ++k) {
        const std::string childSection = Lookup(ini, list + ":submenu" + std::to_string(k), "");
        if (childSection.empty())
            break;
        auto* child = new (std::nothrow) CZelMenu2;
        if (child == nullptr)
            return false;
        if (!LoadItems(child, ini, childSection, stop, depth + 1, allow)) {
            ForgetAllowKeys(child, allow);
            delete child;
            if (stop != nullptr && stop->load())
                return false;
            continue;
        }
        node->AddChildTail(child);
    }
    return true;
}

// Each item's bound setting, then its children's, each child's value or type pushed up
// as it is read: the order in which one pass over the text read them.
void CZelMenu2::BindSettings(CZelMenu2* node, const AllowKeys& allow)
{
    // An AllowChangeIniSetting key whose setting reads 0 takes editing away; an absent setting
    // reads 1 and leaves it.
    if (auto found = allow.find(node); found != allow.end() && GetSettingInt(found->second.c_str(), 1) == 0)
        node->m_flags &= ~ZEL_MENU_EDIT;
    // Read before the children, so values they push up override the node's own setting.
    node->ReadBoundSetting();
    for (CZelMenu2* child : node->m_children) {
        BindSettings(child, allow);
        // The item is not yet in its parent's list while its own children are read: a
        // pushed type marks the item alone.
        if ((child->m_flags & ZEL_MENU_PUSHTYPE) != 0) {
            uint8_t icon = 0;
            // Uses the node's number as read above; a type above 5 leaves the icon.
            if (PushTypeIconFor(node->m_numberValue, &icon))
                node->m_rightIcon = icon;
        }
        if ((child->m_flags & ZEL_MENU_PUSHVALUE) != 0) {
            // A value is pushed only when child and node share its type, a number taking
            // precedence.
            const uint32_t both = child->m_flags & node->m_flags;
            if ((both & ZEL_MENU_DWORD) != 0)
                node->m_numberValue = child->m_numberValue;
            else if ((both & (ZEL_MENU_STRING | ZEL_MENU_PASSWORD)) != 0)
                node->m_textValue = child->m_textValue;
        }
    }
}

// Sets the icon on this node and on each ancestor up to and including the first with
// ZEL_MENU_PUSHSTOP; value 2 gives icon 9 on each.
void CZelMenu2::PushTypeIcon(uint32_t value)
{
    uint8_t icon = 0;
    if (!PushTypeIconFor(value, &icon))
        return;
    for (CZelMenu2* n = this; n != nullptr; n = n->m_parent) {
        n->m_rightIcon = icon;
        if ((n->m_flags & ZEL_MENU_PUSHSTOP) != 0)
            break;
    }
}

void CZelMenu2::InsertAt(size_t index, CZelMenu2* child)
{
    // index must not exceed the child count. m_items gets a kNoItem slot only when a source is
    // set, keeping both lists aligned.
    if (child == nullptr)
        return;
    child->m_parent = this;
    m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(index), child);
    if (m_source != nullptr)
        m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(index), kNoItem);
    AfterInsert();
}

void CZelMenu2::AfterInsert()
{
    // Only the menu currently shown is redrawn; inserting into a hidden one just adjusts its
    // scroll.
    UpdateScroll(false);
    CZelMenu2* root = Root();
    if (root != nullptr && root->RootShownMenu() == this)
        root->RootRedraw();
}

void CZelMenu2::AddChildHead(CZelMenu2* child)
{
    InsertAt(0, child);
}

void CZelMenu2::AddChildTail(CZelMenu2* child)
{
    InsertAt(m_children.size(), child);
}

void CZelMenu2::AddChildSorted(CZelMenu2* child)
{
    if (child == nullptr)
        return;
    // Inserts before the first made child whose label is greater, so equal labels go after
    // existing ones and unmade slots are passed over. Labels a and c with b inserted give index 1.
    size_t at = 0;
    while (at < m_children.size() && !(GetChild(at) != nullptr && GetChild(at)->m_label > child->m_label))
        ++at;
    InsertAt(at, child);
}

// Detaches without deleting, and the caller owns the node afterwards. A selection on it moves to
// the previous sibling, or to null for the first child.
void CZelMenu2::RemoveChild()
{
    CZelMenu2* parent = m_parent;
    if (parent == nullptr)
        return;
    if (parent->m_selected == this)
        parent->m_selected = GetPreviousSibling();
    const size_t index = GetIndexInParent();
    parent->m_children.erase(parent->m_children.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < parent->m_items.size())
        parent->m_items.erase(parent->m_items.begin() + static_cast<std::ptrdiff_t>(index));
    m_parent = nullptr;
}

CZelMenu2* CZelMenu2::FindByName(const std::string& name)
{
    // Exact, case-sensitive match, this node first and then children depth-first; unmade slots are
    // skipped.
    if (m_name == name)
        return this;
    for (CZelMenu2* child : m_children)
        if (child != nullptr)
            if (CZelMenu2* found = child->FindByName(name))
                return found;
    return nullptr;
}

CZelMenu2* CZelMenu2::FindAncestorByName(const std::string& name)
{
    for (CZelMenu2* n = this; n != nullptr; n = n->m_parent)
        if (strcasecmp(n->m_name.c_str(), name.c_str()) == 0)
            return n;
    return nullptr;
}

CZelMenu2* CZelMenu2::FindCommandAncestorByName(const std::string& name)
{
    // As FindAncestorByName, but only nodes with ZEL_MENU_COMMAND count.
    for (CZelMenu2* n = this; n != nullptr; n = n->m_parent)
        if ((n->m_flags & ZEL_MENU_COMMAND) != 0 && strcasecmp(n->m_name.c_str(), name.c_str()) == 0)
            return n;
    return nullptr;
}

size_t CZelMenu2::GetIndexInParent() const
{
    if (m_parent == nullptr)
        return 0;
    const auto& siblings = m_parent->m_children;
    return static_cast<size_t>(std::find(siblings.begin(), siblings.end(), this) - siblings.begin());
}

CZelMenu2* CZelMenu2::GetPreviousSibling() const
{
    if (m_parent == nullptr)
        return nullptr;
    const size_t i = GetIndexInParent();
    return i == 0 ? nullptr : m_parent->GetChild(i - 1);
}

CZelMenu2* CZelMenu2::GetNextSibling() const
{
    return m_parent == nullptr ? nullptr : m_parent->GetChild(GetIndexInParent() + 1);
}

// The node before this one in depth-first order: the deepest last descendant of the previous
// sibling, else the parent.
CZelMenu2* CZelMenu2::GetPreviousInTree() const
{
    CZelMenu2* previous = GetPreviousSibling();
    if (previous == nullptr)
        return m_parent;
    while (previous->GetLastChild() != nullptr)
        previous = previous->GetLastChild();
    return previous;
}

CZelMenu2* CZelMenu2::GetNextInTree() const
{
    // Depth-first order: the first child, else the next sibling of this node or of its nearest
    // ancestor that has one; null after the last node.
    if (CZelMenu2* first = GetFirstChild())
        return first;
    for (const CZelMenu2* n = this; n != nullptr; n = n->m_parent)
        if (CZelMenu2* next = n->GetNextSibling())
            return next;
    return nullptr;
}

std::string CZelMenu2::GetDisplayText(bool reveal)
{
    // Precedence: proxy or phone names from the sink (empty without one), then the text of a
    // STRING node or a checked child's label under CHILDMATCH, then a DWORD in decimal, then a
    // password masked unless reveal.
    std::string text = m_textValue;
    bool matched = false;
    if ((m_flags & ZEL_MENU_CHILDMATCH) != 0)
        for (const CZelMenu2* child : m_children)
            if (child != nullptr && child->GetLeftIcon() == 1 && !child->m_label.empty()) {
                text = child->m_label;
                matched = true;
            }
    IZelMenu2Sink* sink = nullptr;
    if ((m_flags & (ZEL_MENU_DISPLAYPROXY | ZEL_MENU_DISPLAYPHONE)) != 0)
        sink = GetSink();
    if ((m_flags & ZEL_MENU_DISPLAYPROXY) != 0)
        return sink != nullptr ? sink->GetProxyDisplayName(m_numberValue) : std::string();
    if ((m_flags & ZEL_MENU_DISPLAYPHONE) != 0)
        return sink != nullptr ? sink->GetPhoneTypeName(m_numberValue) : std::string();
    if ((m_flags & ZEL_MENU_STRING) != 0 || matched)
        return text;
    if ((m_flags & ZEL_MENU_DWORD) != 0)
        return std::to_string(m_numberValue);
    if ((m_flags & ZEL_MENU_PASSWORD) != 0)
        return reveal ? m_textValue : "****";
    return {};
}

uint8_t CZelMenu2::GetLeftIcon() const
{
    // An explicit icon wins, otherwise 1 shows a checked or matching item. A PARENTMATCH item
    // compares its match text with the parent's value case-insensitively, a number by its decimal
    // text: parent value 3 and match "3" give 1.
    if (m_leftIcon != 0)
        return m_leftIcon;
    if ((m_flags & ZEL_MENU_CHECKED) != 0)
        return 1;
    if ((m_flags & ZEL_MENU_PARENTMATCH) != 0 && m_parent != nullptr) {
        if ((m_parent->m_flags & ZEL_MENU_DWORD) != 0 &&
            strcasecmp(std::to_string(m_parent->m_numberValue).c_str(), m_match.c_str()) == 0)
            return 1;
        if ((m_parent->m_flags & ZEL_MENU_STRING) != 0 &&
            strcasecmp(m_parent->m_textValue.c_str(), m_match.c_str()) == 0)
            return 1;
    }
    return 0;
}

void CZelMenu2::SetValue(const std::string& value)
{
    // A parent-match item takes no value of its own.
    if ((m_flags & ZEL_MENU_PARENTMATCH) != 0)
        return;
    std::string text = value;
    if ((m_flags & ZEL_MENU_FILTER) != 0) {
        IZelMenu2Sink* sink = GetSink();
        if (sink != nullptr && !sink->ValidateMenuValue(text, m_name))
            return;
    }
    CZelMenu2* templ = nullptr;
    // The loop keeps overwriting templ, so the outermost ZEL_MENU_NEW ancestor is used, and the
    // value goes to a fresh copy of that template instead of this item.
    for (CZelMenu2* n = m_parent; n != nullptr; n = n->m_parent)
        if ((n->m_flags & ZEL_MENU_NEW) != 0)
            templ = n;
    if (templ == nullptr && (m_flags & ZEL_MENU_NEW) != 0)
        templ = this;
    if (templ != nullptr) {
        ApplyToTemplate(templ, text);
        return;
    }
    // The parent takes the value first, then this item; without a parent nothing changes.
    if ((m_flags & ZEL_MENU_PUSHVALUE) != 0) {
        if (m_parent == nullptr)
            return;
        m_parent->SetValue(text);
    }
    ApplyValue(text);
}

void CZelMenu2::ApplyValue(const std::string& text)
{
    // Without a sink nothing changes. The outermost ZEL_MENU_BOUNDRY ancestor, or this item, is
    // marked changed and takes over the setting notice: NotifySettingChanged goes out only when
    // there is no boundary, while NotifyValueChanged follows every change.
    IZelMenu2Sink* sink = GetSink();
    if (sink == nullptr)
        return;
    CZelMenu2* boundary = nullptr;
    for (CZelMenu2* n = m_parent; n != nullptr; n = n->m_parent)
        if ((n->m_flags & ZEL_MENU_BOUNDRY) != 0)
            boundary = n;
    if (boundary == nullptr && (m_flags & ZEL_MENU_BOUNDRY) != 0)
        boundary = this;
    if (boundary != nullptr)
        boundary->m_flags |= ZEL_MENU_CHANGED;
    const bool bound = !m_settingKey.empty();

    if ((m_flags & ZEL_MENU_DWORD) != 0) {
        uint32_t value = ZelParseMenuNumber(text, 0);
        // The upper bound is raised to the lower one when below it, since std::clamp needs low <=
        // high.
        value = std::clamp(value, m_lowerLimit, std::max(m_lowerLimit, m_upperLimit));
        const uint32_t step = m_step == 0 ? 1 : m_step; // a step of 0 counts as 1
        // With limits 0..100 and step 5, "17" becomes 15.
        if (value % step != 0)
            value = (value - m_lowerLimit) / step * step + m_lowerLimit;
        if (value != m_numberValue) {
            m_numberValue = value;
            m_flags &= ~ZEL_MENU_EDITSELECT;
            if (bound) {
                SetSettingInt(m_settingKey.c_str(), value, false);
                if (boundary == nullptr)
                    sink->NotifySettingChanged(this);
            }
            sink->NotifyValueChanged(this);
        }
        // The type icon is pushed even when the number did not change.
        if ((m_flags & ZEL_MENU_PUSHTYPE) != 0)
            PushTypeIcon(m_numberValue);
    }
    // A node with both STRING and PASSWORD is written once, as a plain string: the second pass
    // finds the text already equal.
    for (const uint32_t kind : {ZEL_MENU_STRING, ZEL_MENU_PASSWORD}) {
        if ((m_flags & kind) == 0 || text == m_textValue)
            continue;
        m_textValue = text;
        m_flags &= ~ZEL_MENU_EDITSELECT;
        if (bound) {
            if (kind == ZEL_MENU_PASSWORD)
                ZelRegistryWriteEncrypted(m_settingKey.c_str(), text.c_str(), false);
            else
                SetSettingString(m_settingKey.c_str(), text.c_str(), false);
            if (boundary == nullptr)
                sink->NotifySettingChanged(this);
        }
        sink->NotifyValueChanged(this);
    }
}

// Deep-copies from's subtree with ZEL_MENU_NEW cleared on every copied node, so the copy behaves
// as an ordinary item. When item lies in the subtree, *itemCopy points to its copy. Unmade slots
// and the source item list are not copied; on allocation failure the partial copy is deleted and
// null returned.
CZelMenu2* CZelMenu2::CloneTemplate(const CZelMenu2* from, const CZelMenu2* item, CZelMenu2** itemCopy) const
{
    auto* copy = new (std::nothrow) CZelMenu2;
    if (copy == nullptr)
        return nullptr;
    copy->m_flags = from->m_flags & ~ZEL_MENU_NEW;
    copy->m_label = from->m_label;
    copy->m_settingKey = from->m_settingKey;
    copy->m_match = from->m_match;
    copy->m_textValue = from->m_textValue;
    copy->m_numberValue = from->m_numberValue;
    copy->m_lowerLimit = from->m_lowerLimit;
    copy->m_upperLimit = from->m_upperLimit;
    copy->m_step = from->m_step;
    copy->m_firstVisible = from->m_firstVisible;
    copy->m_name = from->m_name;
    copy->m_rawValue = from->m_rawValue;
    copy->m_leftIcon = from->m_leftIcon;
    copy->m_rightIcon = from->m_rightIcon;
    if (from == item)
        *itemCopy = copy;
    for (size_t i = 0; i < from->m_children.size(); ++i) {
        const CZelMenu2* child = from->GetChild(i);
        if (child == nullptr)
            continue;
        CZelMenu2* childCopy = CloneTemplate(child, item, itemCopy);
        if (childCopy == nullptr) {
            delete copy;
            return nullptr;
        }
        childCopy->m_parent = copy;
        copy->m_children.push_back(childCopy);
        if (from->m_selected == child)
            copy->m_selected = childCopy;
    }
    return copy;
}

// Appends a copy of templ to templ's parent and sets text on the copy of this item; the copy has
// no NEW ancestors, so that SetValue reaches ApplyValue. The row to select is this item's
// position, or the parent's selected row when that parent is shown. It is taken at the same index
// in the copied parent, else the item's copy, and the copied parent is then shown.
void CZelMenu2::ApplyToTemplate(CZelMenu2* templ, const std::string& text)
{
    CZelMenu2* target = templ->m_parent;
    if (target == nullptr)
        return; // a template needs a list to add its copy to
    size_t index = GetIndexInParent();
    bool haveIndex = m_parent != nullptr;
    CZelMenu2* root = Root();
    if (root != nullptr && m_parent != nullptr && root->RootShownMenu() == m_parent &&
        m_parent->m_selected != nullptr) {
        index = m_parent->m_selected->GetIndexInParent();
        haveIndex = true;
    }
    CZelMenu2* itemCopy = nullptr;
    CZelMenu2* copy = CloneTemplate(templ, this, &itemCopy);
    if (copy == nullptr)
        return;
    target->AddChildTail(copy);
    copy->UpdateScroll(true);
    itemCopy->SetValue(text);
    CZelMenu2* parentCopy = itemCopy->m_parent;
    CZelMenu2* select = haveIndex ? parentCopy->GetChild(index) : nullptr;
    if (select == nullptr)
        select = itemCopy;
    if (select->m_parent != nullptr)
        select->Select();
    if (root != nullptr)
        root->RootShowMenu(parentCopy);
}

void CZelMenu2::Select()
{
    // A detached node cannot be selected. Other items' edits are ended, and the parent's scroll
    // follows the new row.
    if (m_parent == nullptr)
        return;
    m_parent->m_selected = this;
    m_parent->UpdateScroll(false);
    if (CZelMenu2* root = Root()) {
        root->RootEndEditExcept(this);
        root->RootRedraw();
    }
}

void CZelMenu2::UpdateScroll(bool recursive)
{
    // Keeps the selected row inside the window of RootVisibleRows rows from m_firstVisible: with 5
    // rows, first 0 and the selection at 7, first becomes 3. Without a root the window starts at
    // 0; with no row count it only scrolls up to the selection.
    if (m_children.empty()) {
        m_selected = nullptr;
        m_firstVisible = 0;
    } else {
        if (m_selected == nullptr)
            m_selected = GetChild(0);
        CZelMenu2* root = Root();
        const int32_t rows = root != nullptr ? root->RootVisibleRows() : 0;
        if (root == nullptr) {
            m_firstVisible = 0;
        } else {
            const size_t p = m_selected->GetIndexInParent();
            if (p < m_firstVisible)
                m_firstVisible = p;
            else if (rows > 0 && p >= m_firstVisible + static_cast<size_t>(rows))
                m_firstVisible = p - static_cast<size_t>(rows) + 1;
        }
    }
    if (recursive)
        for (CZelMenu2* child : m_children)
            if (child != nullptr)
                child->UpdateScroll(true);
}

bool CZelMenu2::IsActivatable() const
{
    // An item can be entered when it has children or is editable, a command or a parent-match
    // choice.
    return !m_children.empty() || (m_flags & (ZEL_MENU_EDIT | ZEL_MENU_COMMAND | ZEL_MENU_PARENTMATCH)) != 0;
}

bool CZelMenu2::IsEditableValue() const
{
    // A leaf that edits a number, text or password itself, not a command or a choice.
    return IsActivatable() && m_children.empty() && (m_flags & ZEL_MENU_EDIT) != 0 &&
           (m_flags & (ZEL_MENU_COMMAND | ZEL_MENU_PARENTMATCH)) == 0 &&
           (m_flags & (ZEL_MENU_DWORD | ZEL_MENU_STRING | ZEL_MENU_PASSWORD)) != 0;
}

bool CZelMenu2::IsDeletable() const
{
    // Templates and everything inside them cannot be deleted; their copies, whose flag was
    // cleared, can.
    if ((m_flags & ZEL_MENU_DELETE) == 0 || (m_flags & ZEL_MENU_NEW) != 0)
        return false;
    for (const CZelMenu2* n = m_parent; n != nullptr; n = n->m_parent)
        if ((n->m_flags & ZEL_MENU_NEW) != 0)
            return false;
    return true;
}
