// The menu tree over a small menu text (values with blanks are quoted, as the settings
// reader wants): loading and its flags, value limits and steps,
// choices shown by their label, templates, boundaries, filters, navigation and scrolling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"
#include "ui/menu/CZelMenu2.h"

namespace
{

// Shared by every test that calls LoadMenu. Its odd entries are inputs on purpose: a flags value
// padded with a blank and a tab, an unknown flag word, a load=0 section, a nowin32 section, a
// submenu naming a section that does not exist, and a gap after submenu7, so submenu9 is expected
// never to load.
const char* const kMenuText = R"INI(
[menu_Main]
label="Main Menu"
submenu1=ports
submenu2=stun
submenu3=book
submenu4=hidden
submenu5=gone
submenu6=empty_list
submenu7=missing_section
submenu9=after_a_gap

[ports]
label=Ports
flags=boundry
submenu1=sip_port
submenu2=rtp_port
submenu3=unlimited

[sip_port]
label="Listen SIP Port"
flags=" edit ,	dword"
IniSettingToProcess=hosts:ListenSIPPort
value=5060
LowerLimit=1
UpperLimit=65535

[rtp_port]
label="Listen RTP Port"
flags=edit,dword,bogus
IniSettingToProcess=hosts:ListenRTTPBasePort
value=8000
LowerLimit=2
UpperLimit=65534
Step=2

[unlimited]
label=Anything
flags=edit,dword,checked
value=7

[stun]
label="Use STUN"
flags=edit,dword,childmatch
IniSettingToProcess=menutest:Stun
AllowChangeIniSetting=menutest:AllowStun
value=-1
submenulist=defaultalwaysnever

[defaultalwaysnever]
submenu1=choice_default
submenu2=choice_always
submenu3=choice_never

[choice_default]
label=Default
flags=dword,parentmatch
match=4294967295

[choice_always]
label=Always
flags=dword,parentmatch
match=1

[choice_never]
label=Never
flags=dword,parentmatch
match=0

[book]
label="Phone book"
command_filter=phonebook
submenu1=book_entry

[book_entry]
label="New Entry"
flags=new,string,delete
submenu1=book_name
submenu2=book_type

[book_name]
label=Name
flags=edit,string,filter
command_filter=phonebook_name

[book_type]
label=Type
flags=edit,dword,pushtype
value=2
command_filter=phonebook_type

[hidden]
label=Hidden
load=0

[gone]
label=Gone
flags=nowin32,dword

[empty_list]
label=Empty
submenulist=no_entries

[no_entries]
label="never read"

[after_a_gap]
label="After a gap"
)INI";

// The root as the menu display would be: it owns the sink and a display of three rows.
class TestRoot : public CZelMenu2, public IZelMenu2Sink
{
  public:
    // Returning true makes this object the top of the tree that values are applied through;
    // WithoutARootNothingIsApplied shows a bare CZelMenu2 with no such root leaving its value
    // untouched.
    bool IsRoot() const override { return true; }
    // Acts as the filter hook. It records which command_filter name reached it and returns false
    // for the text refuse, so the item keeps its old text. It rewrites rewrite in place, so the
    // changed text is stored, and passes anything else unchanged.
    bool ValidateMenuValue(std::string& text, const std::string& filterName) override
    {
        lastFilter = filterName;
        if (text == "refuse")
            return false;
        if (text == "rewrite")
            text = "rewritten";
        return true;
    }
    void NotifySettingChanged(CZelMenu2*) override { ++settingChanges; }
    void NotifyValueChanged(CZelMenu2*) override { ++valueChanges; }
    // Fixed names built from the index, so the resource test can expect proxy 3 from the fourth
    // proxy_id choice without real accounts.
    std::string GetProxyDisplayName(uint32_t index) override { return "proxy " + std::to_string(index); }
    std::string GetPhoneTypeName(uint32_t type) override { return "type " + std::to_string(type); }

    // Read by ChangesInsideABoundaryAreMarkedNotReported: setting reports arrive only for items
    // outside a boundary, and value reports arrive once per real change.
    int settingChanges = 0;
    int valueChanges = 0;
    std::string lastFilter;
    // The menu the display shows. RootShowMenu writes it, which lets
    // EditingInsideATemplateCreatesACopyAtTheEnd see the display move into a new entry.
    CZelMenu2* shown = nullptr;
    // The rows that scrolling works against. With 3, selecting index 4 scrolls so that index 2 is
    // first visible and rows 2 to 4 show.
    int32_t rows = 3;

  protected:
    // These four hooks route the root's services to this object: its own sink, its row count and
    // the shown-menu field.
    IZelMenu2Sink* RootSink() override { return this; }
    int32_t RootVisibleRows() const override { return rows; }
    CZelMenu2* RootShownMenu() const override { return shown; }
    void RootShowMenu(CZelMenu2* menu) override { shown = menu; }
};

class Menu : public ::testing::Test
{
  protected:
    // Each test gets a new temporary folder holding its registry file. The store is closed before
    // the path changes, and the machine hive points at a file that is never created, so only what
    // a test writes itself can be read back through the attached settings.
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-menu-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the pattern has to be a writable array.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath((m_dir + "/absent-machine.db").c_str());
        m_store.SetRegistryRoot("SOFTWARE\\Test\\WembrelMenu");
        m_store.SetLocalIniPath("");
        ZelAttachSettings(&m_store);
    }
    // Undoes SetUp in reverse order and removes the folder with the registry file in it.
    void TearDown() override
    {
        ZelDetachSettings(&m_store);
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath(nullptr);
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    // Parses kMenuText and loads it from menu_main in lower case, while the section is written
    // menu_Main, so every caller also relies on the case-blind section lookup. EXPECT_TRUE is used
    // because ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<TestRoot> LoadMenu()
    {
        ZelDefaultsMap ini(true, 101, 10);
        ParseIniText(kMenuText, &ini, true);
        auto root = std::make_unique<TestRoot>();
        EXPECT_TRUE(CZelMenu2::Load(root.get(), ini, "menu_main"));
        return root;
    }

    std::string m_dir;
    CZelSettingsStore m_store;
};

// A menu text whose item names an ancestor as its submenu would recurse until the stack
// ran out; loading stops at a fixed depth instead and keeps what lies above it.
TEST_F(Menu, ItemThatNamesItsAncestorStopsAtTheDepthLimit)
{
    // menu_back names menu_loop again, so the tree below menu_top could go on without end.
    ZelDefaultsMap ini(true, 101, 10);
    ParseIniText("[menu_top]\nlabel=top\nsubmenu1=menu_loop\n"
                 "[menu_loop]\nlabel=loop\nsubmenu1=menu_back\n"
                 "[menu_back]\nlabel=back\nsubmenu1=menu_loop\n",
                 &ini, true);
    auto root = std::make_unique<TestRoot>();
    ASSERT_TRUE(CZelMenu2::Load(root.get(), ini, "menu_top"));
    uint32_t depth = 0;
    // Follows the single child down. depth counts the nodes that still have a child, so it reaches
    // kMaxLoadDepth only if the node at that depth was loaded without one.
    for (CZelMenu2* node = root.get(); node->GetChildCount() != 0; node = node->GetChild(0)) {
        ASSERT_EQ(node->GetChildCount(), 1u);
        // After the top, the levels alternate: depth 1 is loop, 2 is back and 3 is loop again, so
        // odd depths carry loop.
        EXPECT_EQ(node->m_label, depth == 0 ? "top" : depth % 2 == 1 ? "loop" : "back");
        ++depth;
    }
    EXPECT_EQ(depth, CZelMenu2::kMaxLoadDepth);
}

TEST_F(Menu, LoadsItemsInOrderAndLeavesOutWhatDoesNotExist)
{
    auto root = LoadMenu();
    EXPECT_EQ(root->m_label, "Main Menu") << "section names match without regard to case";
    // Collected in child order, so the expected list also checks the order of submenu1 to
    // submenu7.
    std::vector<std::string> labels;
    for (size_t i = 0; i < root->GetChildCount(); ++i)
        labels.push_back(root->GetChild(i)->m_label);
    // load=0 and nowin32 are left out; a missing section is an empty item; the list
    // ends at the first missing number.
    EXPECT_EQ(labels, (std::vector<std::string>{"Ports", "Use STUN", "Phone book", "Empty", ""}));
    EXPECT_EQ(root->GetChild(3)->GetChildCount(), 0u) << "a list without submenu1 has no children";

    // Ports' first child is the sip_port section, whose flags value carries the blank and the tab.
    CZelMenu2* sip = root->GetChild(0)->GetChild(0);
    EXPECT_EQ(sip->m_flags, ZEL_MENU_EDIT | ZEL_MENU_DWORD) << "words are trimmed of blanks and tabs";
    EXPECT_EQ(sip->m_numberValue, 5060u);
    EXPECT_EQ(root->GetChild(0)->GetChild(1)->m_flags, ZEL_MENU_EDIT | ZEL_MENU_DWORD)
        << "unknown words ignored";
    // unlimited gives no UpperLimit, and the expected upper bound is then all 32 bits set.
    EXPECT_EQ(root->GetChild(0)->GetChild(2)->m_upperLimit, 0xFFFFFFFFu);
    EXPECT_EQ(root->GetChild(1)->m_numberValue, 0xFFFFFFFFu) << "-1 is all bits set";
    // Both items lie inside the phone book's template. phonebook_type has pushtype and value=2,
    // yet no icon is expected until a copy is edited.
    EXPECT_EQ(root->FindByName("phonebook_type")->GetRightIcon(), 0) << "the template holds no pushed icon";
    EXPECT_EQ(root->FindByName("phonebook")->GetRightIcon(), 0);
    // stun has the edit flag and a submenulist of choices. The choices win, so it is not an
    // editable value.
    EXPECT_TRUE(root->GetChild(1)->IsEditableValue() == false) << "an item with choices is no edit box";
}

TEST_F(Menu, TheIniValueIsOnlyTheDefaultOfABoundSetting)
{
    // Written before LoadMenu runs. The bound item takes the stored 5070 over value=5060, and
    // AllowStun 0 is read at load to drop stun's edit flag.
    ASSERT_TRUE(SetSettingInt("hosts:ListenSIPPort", 5070, false));
    ASSERT_TRUE(SetSettingInt("menutest:AllowStun", 0, false));
    auto root = LoadMenu();
    EXPECT_EQ(root->GetChild(0)->GetChild(0)->m_numberValue, 5070u);
    CZelMenu2* stun = root->GetChild(1);
    EXPECT_EQ(stun->m_flags & ZEL_MENU_EDIT, 0u) << "AllowChangeIniSetting 0 takes the edit flag";
    // value=-1 loads as 0xFFFFFFFF, which equals choice_default's match=4294967295.
    EXPECT_EQ(stun->GetDisplayText(false), "Default") << "the choices' label is still shown";
    ASSERT_TRUE(SetSettingInt("hosts:ListenSIPPort", 5080, false));
    // Rereads each bound setting and picks up the 5080 that was written outside the menu after
    // load.
    root->RefreshFromSettings();
    EXPECT_EQ(root->GetChild(0)->GetChild(0)->m_numberValue, 5080u);
}

// An item's own setting is read before its children push a type icon from it, and a
// child's setting before its value is pushed up; the icon marks the item, not the items above.
TEST_F(Menu, PushedTypesAndValuesComeFromTheBoundSettings)
{
    ZelDefaultsMap ini(true, 101, 10);
    ParseIniText("[menu_top]\nlabel=top\nsubmenu1=entry\n"
                 "[entry]\nflags=edit,dword\nIniSettingToProcess=menutest:EntryType\nvalue=2\n"
                 "submenu1=kind\nsubmenu2=copy\n"
                 "[kind]\nflags=dword,pushtype\n"
                 "[copy]\nflags=dword,pushvalue\nIniSettingToProcess=menutest:Copied\nvalue=1\n",
                 &ini, true);
    struct Case {
        bool stored; // the settings hold EntryType 3 and Copied 4
        uint8_t icon;
        uint32_t value;
    } cases[] = {{false, 9, 1}, {true, 10, 4}};
    for (const Case& c : cases) {
        // The stored case comes second because the settings stay in the store for the rest of the
        // test. The first pass runs on an empty store.
        if (c.stored) {
            ASSERT_TRUE(SetSettingInt("menutest:EntryType", 3, false));
            ASSERT_TRUE(SetSettingInt("menutest:Copied", 4, false));
        }
        // A new tree for each case, so Load reads the settings as they now stand.
        auto root = std::make_unique<TestRoot>();
        ASSERT_TRUE(CZelMenu2::Load(root.get(), ini, "menu_top"));
        CZelMenu2* entry = root->GetChild(0);
        EXPECT_EQ(entry->GetRightIcon(), c.icon) << c.stored;
        EXPECT_EQ(entry->m_numberValue, c.value) << c.stored;
        EXPECT_EQ(root->GetRightIcon(), 0) << c.stored;
    }
}

TEST_F(Menu, NumbersAreClampedToTheLimitsAndRoundedToTheStep)
{
    auto root = LoadMenu();
    struct Case {
        const char* item; // path of child indexes under the root
        const char* text;
        uint32_t value;
    };
    // sip_port is held to 1..65535, so 0 becomes 1 and 70000 becomes 65535. rtp_port has 2..65534
    // with Step=2, so 5061 rounds down to 5060, 1 rises to 2 and 65535 falls to 65534. unlimited
    // takes any 32-bit value, and -1 reads as all bits set.
    const Case cases[] = {
        {"00", "5061", 5061},
        {"00", "0", 1},
        {"00", "70000", 65535},
        {"01", "5061", 5060},
        {"01", "1", 2},
        {"01", "65535", 65534},
        {"02", "4294967295", 4294967295u},
        {"02", "-1", 4294967295u},
    };
    for (const Case& c : cases) {
        // Each digit of the path is one child index, so paths here reach only indexes 0 to 9.
        CZelMenu2* item = root->GetChild(c.item[0] - '0')->GetChild(c.item[1] - '0');
        item->SetValue(c.text);
        EXPECT_EQ(item->m_numberValue, c.value) << item->m_label << " given " << c.text;
    }
    // The last rtp_port case leaves 65534, and its IniSettingToProcess key is expected to hold
    // that value.
    EXPECT_EQ(GetSettingInt("hosts:ListenRTTPBasePort", 0), 65534u) << "bound values are written back";
}

TEST_F(Menu, ChangesInsideABoundaryAreMarkedNotReported)
{
    auto root = LoadMenu();
    CZelMenu2* ports = root->GetChild(0);
    // ports carries flags=boundry. Setting the same new value twice inside it counts one value
    // change, sends no setting report, and leaves the CHANGED flag on ports.
    ports->GetChild(0)->SetValue("5090");
    ports->GetChild(0)->SetValue("5090");
    EXPECT_EQ(root->settingChanges, 0);
    EXPECT_EQ(root->valueChanges, 1) << "an unchanged value is no change";
    EXPECT_NE(ports->m_flags & ZEL_MENU_CHANGED, 0u);
    // Outside a boundary the setting change is reported.
    CZelMenu2* stun = root->GetChild(1);
    // stun sits directly under the root, outside any boundary. The value 1 equals choice_always's
    // match.
    stun->SetValue("1");
    EXPECT_EQ(root->settingChanges, 1);
    EXPECT_EQ(stun->GetDisplayText(false), "Always");
    stun->SetValue("5");
    EXPECT_EQ(stun->GetDisplayText(false), "5") << "no matching choice shows the number";
    // A choice ignores values: it applies its match to its parent instead.
    stun->GetChild(0)->SetValue("0");
    EXPECT_EQ(stun->GetChild(0)->m_numberValue, 0u);
}

TEST_F(Menu, ChoiceCheckedByItsParentsValue)
{
    auto root = LoadMenu();
    CZelMenu2* stun = root->GetChild(1);
    struct Case {
        uint32_t value;
        uint8_t icons[3];
        const char* shown;
    };
    // A left icon of 1 marks the choice whose match equals the parent's number. The value 9
    // matches none, so no choice is marked and the number itself is shown.
    const Case cases[] = {{0xFFFFFFFFu, {1, 0, 0}, "Default"},
                          {1, {0, 1, 0}, "Always"},
                          {0, {0, 0, 1}, "Never"},
                          {9, {0, 0, 0}, "9"}};
    for (const Case& c : cases) {
        // Written straight to the field without SetValue, so the icons and the text must be worked
        // out from the parent's value at each call.
        stun->m_numberValue = c.value;
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(stun->GetChild(i)->GetLeftIcon(), c.icons[i]) << c.value << " choice " << i;
        EXPECT_EQ(stun->GetDisplayText(false), c.shown);
    }
    // unlimited is checked through its own flags value, with no parent choice involved.
    EXPECT_EQ(root->GetChild(0)->GetChild(2)->GetLeftIcon(), 1) << "checked";
}

TEST_F(Menu, EditingInsideATemplateCreatesACopyAtTheEnd)
{
    auto root = LoadMenu();
    CZelMenu2* book = root->FindByName("phonebook");
    CZelMenu2* templ = book->GetChild(0);
    CZelMenu2* name = root->FindByName("phonebook_name");
    // The template item has flags=new. Neither it nor its children may be deleted.
    EXPECT_FALSE(templ->IsDeletable());
    EXPECT_FALSE(name->IsDeletable());
    // Editing a field of the template sends the text through the phonebook_name filter. The
    // template is then left alone, and an edited copy is added after it as the book's last child.
    name->SetValue("Alice");
    EXPECT_EQ(root->lastFilter, "phonebook_name");
    ASSERT_EQ(book->GetChildCount(), 2u);
    EXPECT_EQ(templ->GetChild(0)->m_textValue, "") << "the template stays as it was";
    CZelMenu2* entry = book->GetChild(1);
    EXPECT_EQ(entry->m_flags & ZEL_MENU_NEW, 0u);
    EXPECT_TRUE(entry->IsDeletable());
    EXPECT_EQ(entry->GetChild(0)->m_textValue, "Alice");
    // After the copy is made, the display shows the new entry with its edited field selected.
    EXPECT_EQ(root->shown, entry) << "the display moves into the new entry";
    EXPECT_EQ(entry->m_selected, entry->GetChild(0));
    // Inside the copy, values apply normally; pushtype raises the icon on the entry.
    entry->GetChild(1)->SetValue("3");
    EXPECT_EQ(entry->GetChild(1)->GetRightIcon(), 10);
    EXPECT_EQ(entry->GetRightIcon(), 10);
    entry->GetChild(0)->SetValue("refuse");
    EXPECT_EQ(entry->GetChild(0)->m_textValue, "Alice") << "the filter refused it";
    entry->GetChild(0)->SetValue("rewrite");
    EXPECT_EQ(entry->GetChild(0)->m_textValue, "rewritten");
    // Edits inside the copy add no further copies.
    EXPECT_EQ(book->GetChildCount(), 2u);
}

TEST_F(Menu, WithoutARootNothingIsApplied)
{
    // A bare item with no parent and no root above it.
    CZelMenu2 item;
    item.m_flags = ZEL_MENU_DWORD | ZEL_MENU_EDIT;
    item.SetValue("12");
    EXPECT_EQ(item.m_numberValue, 0u);
    EXPECT_EQ(item.GetDisplayText(false), "0");
    item.m_flags = ZEL_MENU_PASSWORD;
    item.m_textValue = "secret";
    // Four stars stand for a six-character value, so the mask does not follow the length. Passing
    // true shows the text.
    EXPECT_EQ(item.GetDisplayText(false), "****");
    EXPECT_EQ(item.GetDisplayText(true), "secret");
}

TEST_F(Menu, NavigationSortingRemovalAndScrolling)
{
    TestRoot root;
    root.rows = 3;
    // Each name is the label plus the child count before insertion: m0, b1, x2, b3, a4. This tells
    // the two b items apart.
    for (const char* label : {"m", "b", "x", "b", "a"}) {
        auto* child = new CZelMenu2;
        child->m_label = label;
        child->m_name = std::string(label) + std::to_string(root.GetChildCount());
        root.AddChildSorted(child);
    }
    std::string order;
    for (size_t i = 0; i < root.GetChildCount(); ++i)
        order += root.GetChild(i)->m_name + " ";
    EXPECT_EQ(order, "a4 b1 b3 m0 x2 ") << "equal labels keep their order of insertion";
    EXPECT_EQ(root.m_selected->m_name, "m0") << "the first child added took the selection and keeps it";
    // Index 4 is last, and with three rows it must sit at the bottom, so rows 2 to 4 show. Going
    // back to index 1 scrolls up only until it is the top row.
    root.GetChild(4)->Select();
    EXPECT_EQ(root.m_firstVisible, 2u);
    root.GetChild(1)->Select();
    EXPECT_EQ(root.m_firstVisible, 1u);

    // A child under b3, at index 2, for the tree walks. GetNextInTree goes down first, then to the
    // next sibling of the nearest ancestor that has one.
    auto* grandchild = new CZelMenu2;
    grandchild->m_name = "deep";
    root.GetChild(2)->AddChildTail(grandchild);
    EXPECT_EQ(root.GetChild(2)->GetNextInTree(), grandchild);
    EXPECT_EQ(grandchild->GetNextInTree(), root.GetChild(3)) << "next sibling of the nearest ancestor";
    EXPECT_EQ(root.GetChild(3)->GetPreviousInTree(), grandchild) << "previous sibling's deepest last";
    EXPECT_EQ(root.GetChild(0)->GetPreviousInTree(), &root);
    EXPECT_EQ(root.FindByName("deep"), grandchild);
    // The ancestor search ignores case, so B3 matches b3. The command search does not find b3,
    // which was made with no flags.
    EXPECT_EQ(grandchild->FindAncestorByName("B3"), root.GetChild(2));
    EXPECT_EQ(grandchild->FindCommandAncestorByName("b3"), nullptr);

    CZelMenu2* selected = root.GetChild(1);
    // RemoveChild only detaches the node, and the test deletes it itself.
    selected->RemoveChild();
    delete selected;
    EXPECT_EQ(root.m_selected, root.GetChild(0)) << "the selection moves to the previous sibling";
    EXPECT_EQ(root.GetChildCount(), 4u);
}

} // namespace

namespace
{

// Loads the menu text built in as resource 100 and parses it before QzFree releases the buffer.
// Returns nullptr when the resource is absent, so the caller can stop on ASSERT_NE.
std::unique_ptr<TestRoot> LoadResourceMenu()
{
    uint32_t length = 0;
    char* text = LoadIniResource(100, &length);
    EXPECT_NE(text, nullptr) << "the menu resource is built in";
    if (text == nullptr)
        return nullptr;
    ZelDefaultsMap ini(true, 1021, 10);
    ParseIniText(text, &ini, true);
    QzFree(text);
    auto root = std::make_unique<TestRoot>();
    EXPECT_TRUE(CZelMenu2::Load(root.get(), ini, "menu_Main"));
    return root;
}

// Walks the tree depth first and records the parent label and index of each child that has no
// label and nothing to display. A submenu naming a missing section loads this way, as
// LoadsItemsInOrderAndLeavesOutWhatDoesNotExist shows.
void CollectUnlabelled(CZelMenu2* node, std::vector<std::string>* out)
{
    for (size_t i = 0; i < node->GetChildCount(); ++i) {
        CZelMenu2* child = node->GetChild(i);
        // Shown by their value: the account choices, the phone book's template.
        if (child->m_label.empty() && (child->m_flags & ZEL_MENU_DISPLAYPROXY) == 0 &&
            child->GetDisplayText(false).empty())
            out->push_back(node->m_label + " / #" + std::to_string(i));
        CollectUnlabelled(child, out);
    }
}

TEST_F(Menu, OurMenuResourceHoldsTheFixedNamesAndShapes)
{
    auto root = LoadResourceMenu();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->m_label, "Main Menu");
    ASSERT_EQ(root->GetChildCount(), 6u);
    // The last is the phone's own way out, a command.
    EXPECT_EQ(root->GetChild(5)->m_label, "Exit");
    EXPECT_NE(root->GetChild(5)->m_flags & ZEL_MENU_COMMAND, 0u);
    for (const char* name : {"received_calls", "dialed_calls", "phonebook", "phonebook_name",
                             "caller_id_sip_url", "phonebook_type", "proxy_id", "phonebook_speed_dial"})
        EXPECT_NE(root->FindByName(name), nullptr) << name;
    EXPECT_EQ(root->GetChild(0)->GetChildCount(), 2u);
    CZelMenu2* templ = root->FindByName("phonebook")->GetChild(0);
    EXPECT_NE(templ->m_flags & ZEL_MENU_NEW, 0u) << "the phone book starts with its template";
    // Add takes a recent call into the phone book: only the call lists' entries, made at run
    // time, offer it; no item of the resource does.
    for (CZelMenu2* n = root.get(); n != nullptr; n = n->GetNextInTree())
        EXPECT_FALSE(n->OffersAdd()) << n->m_label << " offers add";

    // Every item names a section that exists (a typo loads as an empty item).
    std::vector<std::string> unlabelled;
    CollectUnlabelled(root.get(), &unlabelled);
    EXPECT_TRUE(unlabelled.empty()) << (unlabelled.empty() ? "" : unlabelled.front());

    // Ten account pages, each with its status row, the account fields and the three
    // commands in order.
    const std::vector<std::string> fields = {"proxy_status",
                                             "proxy_enabled",
                                             "proxy_display_name",
                                             "proxy_username",
                                             "proxy_authorization_username",
                                             "proxy_password",
                                             "proxy_domain",
                                             "proxy_server",
                                             "proxy_outbound_sip_proxy",
                                             "proxy_use_outbound_sip_proxy",
                                             "proxy_send_internal_IP",
                                             "proxy_should_register",
                                             "proxy_voicemailserver",
                                             "proxy_forwardto",
                                             "proxy_use_voicemail",
                                             "proxy_direct_dial_ip",
                                             "providerweburl",
                                             "updateproxysettings",
                                             "reset"};
    int pages = 0;
    // Each node named proxy must carry both STRING and BOUNDRY and have its 19 children in the
    // order of fields. Its first child must be neither editable nor a command, the password must
    // be at index 5, and reset, at index 18, must be a command.
    for (CZelMenu2* n = root.get(); n != nullptr; n = n->GetNextInTree()) {
        if (n->m_name != "proxy")
            continue;
        ++pages;
        EXPECT_EQ(n->m_flags & (ZEL_MENU_STRING | ZEL_MENU_BOUNDRY), ZEL_MENU_STRING | ZEL_MENU_BOUNDRY);
        ASSERT_EQ(n->GetChildCount(), fields.size());
        for (size_t i = 0; i < fields.size(); ++i)
            EXPECT_EQ(n->GetChild(i)->m_name, fields[i]) << n->m_label;
        EXPECT_EQ(n->GetChild(0)->m_flags & (ZEL_MENU_EDIT | ZEL_MENU_COMMAND), 0u)
            << "the status is only read";
        EXPECT_NE(n->GetChild(5)->m_flags & ZEL_MENU_PASSWORD, 0u);
        EXPECT_EQ(n->GetChild(18)->m_flags & ZEL_MENU_COMMAND, ZEL_MENU_COMMAND);
    }
    EXPECT_EQ(pages, 10);

    // The shared lists are copies under each item, and the value rules hold.
    CZelMenu2* sip = nullptr;
    CZelMenu2* rtp = nullptr;
    CZelMenu2* stun = nullptr;
    for (CZelMenu2* n = root.get(); n != nullptr; n = n->GetNextInTree()) {
        if (n->m_label == "Listen SIP Port")
            sip = n;
        if (n->m_label == "Listen RTP Port")
            rtp = n;
        // Only the first match is kept, since every account page has its own copy of this item.
        if (n->m_label == "Use Outbound Proxy" && stun == nullptr)
            stun = n;
    }
    ASSERT_TRUE(sip != nullptr && rtp != nullptr && stun != nullptr);
    EXPECT_EQ(sip->m_settingKey, "hosts:ListenSIPPort");
    // The resource's RTP item is expected to round 5061 down to 5060, as the Step=2 item of
    // kMenuText does.
    rtp->SetValue("5061");
    EXPECT_EQ(rtp->m_numberValue, 5060u);
    EXPECT_EQ(stun->GetDisplayText(false), "Default");
    EXPECT_EQ(stun->GetChild(0)->GetLeftIcon(), 1);
    // The fourth choice under proxy_id displays through GetProxyDisplayName, which TestRoot
    // answers with proxy 3.
    CZelMenu2* proxyChoice = root->FindByName("proxy_id")->GetChild(3);
    EXPECT_EQ(proxyChoice->GetDisplayText(false), "proxy 3");
}

} // namespace
