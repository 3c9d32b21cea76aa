// The root menu without a display: loading on its own thread, keys, the first-letter
// jump, the commands, mouse and wheel, the in-place edit box, the reports when a changed
// page is left, and its paint and the menu window's frame as pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/ZelSettings.h"
#include "platform/resources/QzPlatformResources.h"
#include "platform/sync/QzPlatformSync.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzPictureCompare.h"
#include "tests/ui/FaceSupport.h"
#include "ui/menu/CZelLoadMenuThread.h"
#include "ui/menu/CZelMenuWindow.h"
#include "ui/menu/CZelRootMenu.h"
#include "ui/skin/CZelSkin.h"

namespace
{

using namespace facetest;

// Key codes handed to OnKeyDown by the tests below; KeysOutsideTheMenuRangeAreNotTaken checks that
// codes outside this set (0x08 and 'A') are refused.
constexpr uint32_t kTab = 0x09, kEnter = 0x0D, kEscape = 0x1B, kSpace = 0x20, kPageUp = 0x21,
                   kPageDown = 0x22, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26, kRight = 0x27,
                   kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E;

// The tests lean on these sections. The Main Menu holds six rows in this order: Phone Book,
// Account, Many, pears, Plums, Run it. Account has the boundry flag, so its changes are reported
// once when it is left. Port takes steps of 2, so 5061 is stored as 5060. Register chooses its
// value through Yes and No. Many holds eight items, more than the six rows. Run it issues the
// runme command.
const char* const kMenuText = R"(
[menu_main]
label="Main Menu"
submenu1=book
submenu2=page
submenu3=many
submenu4=pears
submenu5=plums
submenu6=run
[book]
label="Phone Book"
command_filter=phonebook
submenu1=entry1
submenu2=entry2
[entry1]
label=Alice
flags=delete,add
[entry2]
label=Bob
flags=delete
[page]
label=Account
flags=string,boundry
command_filter=proxy
submenu1=port
submenu2=user
submenu3=secret
submenu4=register
[port]
label=Port
flags=dword,edit
IniSettingToProcess=hosts:ListenRTTPBasePort
value=8000
LowerLimit=2
UpperLimit=65534
Step=2
[user]
label=User
flags=string,edit
IniSettingToProcess=general:Username
[secret]
label=Password
flags=password,edit
IniSettingToProcess=general:Password
[register]
label=Register
flags=dword,edit,childmatch
value=1
submenulist=yesno
[yesno]
submenu1=yes
submenu2=no
[yes]
label=Yes
flags=parentmatch
match=1
[no]
label=No
flags=parentmatch
match=0
[many]
label=Many
submenulist=eight
[eight]
submenu1=i1
submenu2=i2
submenu3=i3
submenu4=i4
submenu5=i5
submenu6=i6
submenu7=i7
submenu8=i8
[i1]
label="Item 1"
[i2]
label="Item 2"
[i3]
label="Item 3"
[i4]
label="Item 4"
[i5]
label="Item 5"
[i6]
label="Item 6"
[i7]
label="Item 7"
[i8]
label="Item 8"
[pears]
label=pears
[plums]
label=Plums
[run]
label="Run it"
flags=command
command_filter=runme
)";

// Stands in for the menu's owner. Each callback is recorded as a short string in the order it
// arrives, so a test can compare the whole sequence with one vector. Every value passes
// validation.
class RecordingSink : public IZelMenu2Sink
{
  public:
    bool ValidateMenuValue(std::string&, const std::string&) override { return true; }
    void NotifySettingChanged(CZelMenu2*) override { heard.push_back("setting changed"); }
    void NotifyValueChanged(CZelMenu2* item) override { heard.push_back("value " + item->m_label); }
    std::string GetProxyDisplayName(uint32_t index) override { return "proxy " + std::to_string(index); }
    std::string GetPhoneTypeName(uint32_t) override { return {}; }
    void OnMenuCommand(CZelMenu2*, const std::string& command) override
    {
        heard.push_back("command " + command);
    }
    void OnMenuPageChanged(CZelMenu2* item) override { heard.push_back("left " + item->m_label); }
    void RequestRedraw() override { ++redraws; }
    void OnMenuCall(CZelMenu2* entry) override { heard.push_back("call " + entry->m_label); }
    bool OnMenuAddToPhoneBook(CZelMenu2* entry) override
    {
        heard.push_back("add " + entry->m_label);
        // Whatever this returns decides which message the add shows.
        return stores;
    }

    std::vector<std::string> heard;
    int redraws = 0;
    // Read by OnMenuAddToPhoneBook; DeleteAddCallAndRunACommand runs once with each answer.
    bool stores = true; // what the owner answers to an add
};

// Waits, with a generous bound, for what another thread sets.
bool WaitFor(const std::atomic<bool>& flag)
{
    // At most 6000 polls of 5 ms, about 30 seconds of real time. The flag is read again on return,
    // so a timeout yields false rather than a stale true.
    for (int i = 0; i < 6000 && !flag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return flag;
}

class RootMenu : public FaceFixture
{
  protected:
    // Builds a root with no window and fixed geometry, so that mouse points and scroll positions
    // can be worked out by hand. Rectangles are x, y, width, height: the right icon's 174 is 20 +
    // 170 - 16, and the row area runs from y 30 to 145.
    void SetUp() override
    {
        FaceFixture::SetUp();
        m_root = std::make_unique<CZelRootMenu2>(&m_sink);
        CZelRootMenu2::Layout layout;
        // Six rows of 16 pixels with 2 between take 6 * 16 + 5 * 2 = 106 pixels of the 115, at a
        // pitch of 18 that RowPoint follows.
        layout.area = {20, 30, 170, 115}; // 6 rows of 16 with 2 between
        layout.leftIcon = {20, 30, 16, 16};
        layout.rightIcon = {174, 30, 16, 16};
        layout.caption = {10, 4, 160, 16};
        m_root->SetWindowAndFonts(nullptr, QzCreateFont("Arial", 13, QZ_FW_BOLD, false),
                                  QzCreateFont("Arial", 12, QZ_FW_NORMAL, false),
                                  QzCreateFont("Arial", 14, QZ_FW_BOLD, false), 2, 50);
        m_root->SetLayout(layout);
        // The three buttons share y 160 and stand 40 apart. The mouse tests hit the down button at
        // x 60 (range 50 to 86) and the select button at x 100 (range 90 to 126).
        m_root->AddCommand(ZEL_MENU_CMD_UP, nullptr, nullptr, {10, 160, 36, 16});
        m_root->AddCommand(ZEL_MENU_CMD_DOWN, nullptr, nullptr, {50, 160, 36, 16});
        m_root->AddCommand(ZEL_MENU_CMD_SELECT, nullptr, nullptr, {90, 160, 36, 16});
    }
    void TearDown() override
    {
        // Drops the root before the fixture's own teardown, so the menu goes while what the
        // fixture set up still exists.
        m_root.reset();
        FaceFixture::TearDown();
    }
    // Runs one full load the way the owner does. The notice fires on the loader's thread, the root
    // stays inactive until OnLoaded runs on this thread, and then heard is cleared so each test
    // sees only its own callbacks. Calling it again restarts from a fresh tree, which the
    // table-driven tests rely on to begin every case at Main Menu/Phone Book.
    void Load(const char* text = kMenuText)
    {
        std::atomic<bool> loaded{false};
        std::thread::id loader;
        m_root->StartLoading(text, [&] {
            loader = std::this_thread::get_id();
            loaded = true;
        });
        ASSERT_TRUE(WaitFor(loaded)) << "the menu loads";
        EXPECT_NE(loader, std::this_thread::get_id()) << "on a thread of its own";
        EXPECT_FALSE(m_root->IsActive()) << "until the owner's thread takes it";
        m_root->OnLoaded();
        ASSERT_TRUE(m_root->IsActive());
        m_sink.heard.clear();
    }
    CZelMenu2* Selected() const { return m_root->GetShownMenu()->m_selected; }
    // Gives the shown page and its selected row as "page/row", with "-" when no row is selected,
    // so a position can be checked as one string.
    std::string Where() const
    {
        CZelMenu2* shown = m_root->GetShownMenu();
        return shown->m_label + "/" + (shown->m_selected != nullptr ? shown->m_selected->m_label : "-");
    }
    void Keys(std::initializer_list<uint32_t> keys, uint32_t modifiers = 0)
    {
        for (uint32_t key : keys)
            m_root->OnKeyDown(key, modifiers);
    }
    // Depth-first search from the root that returns the first node whose label matches, or
    // nullptr. The delete test uses the nullptr to show that an entry has left the tree.
    CZelMenu2* Item(const char* label)
    {
        std::vector<CZelMenu2*> stack{m_root.get()};
        while (!stack.empty()) {
            CZelMenu2* n = stack.back();
            stack.pop_back();
            if (n->m_label == label)
                return n;
            for (size_t i = 0; i < n->GetChildCount(); ++i)
                stack.push_back(n->GetChild(i));
        }
        return nullptr;
    }
    // The middle of a row at the 18-pixel pitch, with x 60 inside the area. Row 2 gives y = 30 +
    // 36 + 8 = 74, which lands on Many.
    ZelPoint RowPoint(int32_t row) const { return {60, 30 + row * 18 + 8}; }

    RecordingSink m_sink;
    std::unique_ptr<CZelRootMenu2> m_root;
};

// The load has finished but OnLoaded has not run, so keys, characters and clicks all return false.
// Once the tree is taken, the first row is selected.
TEST_F(RootMenu, InputIsIgnoredUntilTheLoadIsTaken)
{
    std::atomic<bool> loaded{false};
    m_root->StartLoading(kMenuText, [&] { loaded = true; });
    ASSERT_TRUE(WaitFor(loaded));
    EXPECT_FALSE(m_root->OnKeyDown(kDown, 0));
    EXPECT_FALSE(m_root->OnChar('p'));
    EXPECT_FALSE(m_root->OnMouseDown(RowPoint(1)));
    m_root->OnLoaded();
    EXPECT_EQ(Where(), "Main Menu/Phone Book");
}

TEST_F(RootMenu, TextWithoutItemsNeverLoads)
{
    std::atomic<bool> loaded{false};
    // A text with no sections builds no items, so the notice never fires.
    m_root->StartLoading("; no sections at all\n", [&] { loaded = true; });
    // Waits for the loader to end, so that the flag is read after the loader can no longer set it.
    m_root->StopLoading();
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(m_root->IsActive());
}

// A load that does not stop within its bound (here its notice hangs) is left to end on its
// own, on the tick source's bound: it holds the tree it built, and the root stays as it was.
TEST_F(RootMenu, ALoadThatDoesNotStopInTimeIsLeftToEndOnItsOwn)
{
    // The notice blocks on release, so the loader cannot finish. StopLoading, run on a second
    // thread, waits on the driven platform clock. The test moves that clock by kStopWaitMs on each
    // poll until the stop gives up.
    std::atomic<bool> inNotice{false};
    std::atomic<bool> noticeDone{false};
    QzSyncEvent release(true, false);
    m_root->StartLoading(kMenuText, [&] {
        inNotice = true;
        release.Wait(QZ_INFINITE);
        noticeDone = true;
    });
    ASSERT_TRUE(WaitFor(inNotice));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        m_root->StopLoading();
        stopped = true;
    });
    // Read at once: without any clock movement the stop is still waiting.
    EXPECT_FALSE(stopped) << "the clock has not moved";
    EXPECT_TRUE(qztest::WaitFor([&] {
        QzPlatformClockAdvance(CZelLoadMenuThread2::kStopWaitMs);
        return stopped.load();
    }));
    stopper.join();
    // The notice is released only after the stop has returned. The loader then finishes with its
    // own tree, and the root gets no children and stays inactive.
    release.Set();
    ASSERT_TRUE(WaitFor(noticeDone));
    EXPECT_FALSE(m_root->IsActive());
    EXPECT_EQ(m_root->GetChildCount(), 0u) << "the loader's tree is its own";
}

// A notice of a load that was replaced finds no tree and leaves the new load running.
TEST_F(RootMenu, ANoticeOfAReplacedLoadLeavesTheNewLoadRunning)
{
    std::atomic<int> notices{0};
    // The first load's notice has fired, but OnLoaded has not yet taken its tree.
    m_root->StartLoading(kMenuText, [&] { ++notices; });
    ASSERT_TRUE(qztest::WaitFor([&] { return notices.load() == 1; }));
    m_root->StartLoading("[menu_main]\nlabel=\"Other Menu\"\nsubmenu1=x\n[x]\nlabel=X\n", [&] { ++notices; });
    // Arrives after the second StartLoading has replaced the first load. The test expects this
    // OnLoaded to take nothing and to leave the new load running, which the second notice then
    // proves.
    m_root->OnLoaded(); // the first load's notice, arriving late
    ASSERT_TRUE(qztest::WaitFor([&] { return notices.load() == 2; })) << "the new load was stopped";
    m_root->OnLoaded();
    ASSERT_TRUE(m_root->IsActive());
    EXPECT_EQ(m_root->m_label, "Other Menu");
    EXPECT_EQ(Where(), "Other Menu/X");
}

// Each case reloads, so every key sequence starts at Main Menu/Phone Book. Up and down wrap, while
// page keys stop at the ends. Page down moves one row less than the six shown: from row 0 it
// reaches row 5, Run it. Two tabs go from Phone Book into the book and then past Alice onto Bob.
TEST_F(RootMenu, KeysMoveThroughTheTree)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        uint32_t modifiers;
        const char* where;
    };
    const Case cases[] = {
        {"down", {kDown}, 0, "Main Menu/Account"},
        {"up wraps to the last row", {kUp}, 0, "Main Menu/Run it"},
        {"down wraps to the first row", {kEnd, kDown}, 0, "Main Menu/Phone Book"},
        {"enter opens", {kEnter}, 0, "Phone Book/Alice"},
        {"space opens", {kSpace}, 0, "Phone Book/Alice"},
        {"right opens", {kRight}, 0, "Phone Book/Alice"},
        {"escape goes back onto the item", {kRight, kDown, kEscape}, 0, "Main Menu/Phone Book"},
        {"left goes back", {kRight, kLeft}, 0, "Main Menu/Phone Book"},
        {"back at the root stays", {kLeft}, 0, "Main Menu/Phone Book"},
        {"end and home", {kEnd, kHome}, 0, "Main Menu/Phone Book"},
        {"end", {kEnd}, 0, "Main Menu/Run it"},
        {"page down moves rows less one", {kPageDown}, 0, "Main Menu/Run it"},
        {"page up stops at the first", {kEnd, kPageUp}, 0, "Main Menu/Phone Book"},
        {"tab walks into the tree", {kTab, kTab}, 0, "Phone Book/Bob"},
        {"shift tab at the start shows the root", {kTab}, ZEL_MOD_SHIFT, "Main Menu/Phone Book"},
    };
    for (const Case& c : cases) {
        Load();
        for (uint32_t key : c.keys)
            m_root->OnKeyDown(key, c.modifiers);
        EXPECT_EQ(Where(), c.where) << c.name;
    }
}

TEST_F(RootMenu, KeysOutsideTheMenuRangeAreNotTaken)
{
    Load();
    // 0x08 and 'A' are outside the key set the menu handles, so OnKeyDown reports them as not
    // taken.
    EXPECT_FALSE(m_root->OnKeyDown(0x08, 0));
    EXPECT_FALSE(m_root->OnKeyDown('A', 0));
    EXPECT_TRUE(m_root->OnKeyDown(kDown, 0));
}

TEST_F(RootMenu, FirstLetterJumpsToTheFirstMatchIgnoringCase)
{
    Load();
    // Starts from Run it, the last row. 'P' matches Phone Book, pears and Plums regardless of
    // case, and the jump goes to Phone Book, the first in order.
    Keys({kEnd});
    m_root->OnChar('P');
    EXPECT_EQ(Where(), "Main Menu/Phone Book") << "first in order, not the next below";
    m_root->OnChar('p');
    EXPECT_EQ(Where(), "Main Menu/Phone Book");
    m_root->OnChar('r');
    EXPECT_EQ(Where(), "Main Menu/Run it");
    EXPECT_TRUE(m_root->OnChar('z')) << "taken even without a match";
    EXPECT_EQ(Where(), "Main Menu/Run it");
}

// With eight items and six rows, End selects index 7, so the first visible index becomes 7 - 6 + 1
// = 2. Home brings it back to 0.
TEST_F(RootMenu, EighthOfEightOnSixRowsShowsFromTheThird)
{
    Load();
    m_root->ShowMenu(Item("Many"));
    Keys({kEnd});
    EXPECT_EQ(Item("Many")->m_firstVisible, 2u);
    Keys({kHome});
    EXPECT_EQ(Item("Many")->m_firstVisible, 0u);
}

// Each case reloads, opens the phone book and moves to Bob, its last entry. DELETE on the last
// entry leaves Alice selected. ADD on Bob changes nothing, since Bob lacks the add flag. DOWN from
// the key wraps to Alice, but from the mouse it stays on Bob. TAB_FORWARD leaves the book for
// Account. 12 matches no command and changes nothing.
TEST_F(RootMenu, CommandsByNumber)
{
    struct Case {
        uint32_t command;
        bool fromMouse;
        const char* where;
        const char* heard;
    };
    // Each from the phone book's second entry.
    const Case cases[] = {
        {ZEL_MENU_CMD_SELECT, false, "Phone Book/Bob", ""},
        {ZEL_MENU_CMD_BACK, false, "Main Menu/Phone Book", ""},
        {ZEL_MENU_CMD_DELETE, false, "Phone Book/Alice", ""},
        {ZEL_MENU_CMD_ADD, false, "Phone Book/Bob", ""},
        {ZEL_MENU_CMD_UP, false, "Phone Book/Alice", ""},
        {ZEL_MENU_CMD_DOWN, false, "Phone Book/Alice", ""},
        {ZEL_MENU_CMD_DOWN, true, "Phone Book/Bob", ""},
        {ZEL_MENU_CMD_HOME, false, "Phone Book/Alice", ""},
        {ZEL_MENU_CMD_END, false, "Phone Book/Bob", ""},
        {ZEL_MENU_CMD_TAB_BACKWARD, false, "Phone Book/Alice", ""},
        {ZEL_MENU_CMD_TAB_FORWARD, false, "Main Menu/Account", ""},
        {12, false, "Phone Book/Bob", ""},
    };
    for (const Case& c : cases) {
        Load();
        m_root->ShowPhoneBook();
        Keys({kEnd});
        m_root->IssueCommand(c.command, c.fromMouse);
        // A mouse press is closed with a release so that it does not stay held.
        if (c.fromMouse)
            m_root->OnMouseUp({0, 0});
        EXPECT_EQ(Where(), c.where) << "command " << c.command << (c.fromMouse ? " from the mouse" : "");
    }
}

// In each pass the add goes to Alice, the first entry. While the message shows, keys are refused.
// Advancing the clock by 3001 ms and ticking clears the message. After the loop the book is still
// open on Alice for the delete.
TEST_F(RootMenu, DeleteAddCallAndRunACommand)
{
    // The add's message says what the owner did: stored the entry, or added nothing.
    for (const auto& [stores, says] :
         {std::pair{true, "ADDED TO PHONEBOOK"}, std::pair{false, "NOTHING ADDED TO PHONEBOOK"}}) {
        Load();
        m_sink.stores = stores;
        m_root->ShowPhoneBook();
        m_root->IssueCommand(ZEL_MENU_CMD_ADD, false);
        EXPECT_EQ(m_sink.heard, std::vector<std::string>{"add Alice"});
        EXPECT_TRUE(m_root->IsShowingEntryAdded());
        EXPECT_EQ(m_root->EntryAddedText(), says);
        EXPECT_FALSE(m_root->OnKeyDown(kDown, 0)) << "keys wait while the message shows";
        QzPlatformClockAdvance(3001);
        m_root->Tick();
        EXPECT_FALSE(m_root->IsShowingEntryAdded());
    }

    m_sink.heard.clear();
    // Deleting Alice moves the selection to Bob, the entry after her.
    m_root->IssueCommand(ZEL_MENU_CMD_DELETE, false);
    EXPECT_EQ(Where(), "Phone Book/Bob") << "the selection moves to the next entry";
    EXPECT_EQ(Item("Alice"), nullptr);
    m_root->IssueCommand(ZEL_MENU_CMD_ADD, false);
    EXPECT_TRUE(m_sink.heard.empty()) << "Bob offers no add";

    m_root->ShowRoot();
    // End reaches Run it, whose command flag makes Enter report runme to the owner instead of
    // opening anything.
    Keys({kEnd, kEnter});
    EXPECT_EQ(m_sink.heard, std::vector<std::string>{"command runme"});
    EXPECT_FALSE(m_root->CanCall()) << "no item named call";
}

// Clicks, the wheel and a double click each act on the row under the point or on the rows in
// order.
TEST_F(RootMenu, MouseWheelAndDoubleClick)
{
    Load();
    // RowPoint(2) is y 74, inside the third row, Many.
    EXPECT_TRUE(m_root->OnMouseDown(RowPoint(2)));
    EXPECT_EQ(Where(), "Main Menu/Many");
    EXPECT_FALSE(m_root->OnMouseDown({60, 150})) << "below the rows";
    // -120 moves one row down, from Many to pears. +120 moves one row up: three of them reach
    // Phone Book from pears, and the fourth stays there.
    m_root->OnWheel(-120);
    EXPECT_EQ(Where(), "Main Menu/pears");
    m_root->OnWheel(120);
    m_root->OnWheel(120);
    m_root->OnWheel(120);
    m_root->OnWheel(120);
    EXPECT_EQ(Where(), "Main Menu/Phone Book") << "the wheel stops at the first row";
    // Row 1 is Account. The double click opens it and selects its first row, Port.
    m_root->OnDoubleClick(RowPoint(1));
    EXPECT_EQ(Where(), "Account/Port") << "a double click opens the row";
    // The select command's button, clicked, opens the selected row.
    m_root->ShowRoot();
    // The click at x 100 is on the select button. It opens the selected row, Account, yet the
    // press itself returns false.
    EXPECT_FALSE(m_root->OnMouseDown({100, 165}));
    EXPECT_EQ(Where(), "Account/Port");
}

// x 60 at y 165 is inside the down button. The press moves once at once and then repeats on Tick,
// first after 700 ms (699 is not enough) and then every 100 ms, until the button is released.
TEST_F(RootMenu, HeldButtonRepeatsOnTheDrivenClock)
{
    Load();
    m_root->ShowMenu(Item("Many"));
    m_root->OnMouseDown({60, 165}); // the down button
    EXPECT_EQ(Where(), "Many/Item 2");
    EXPECT_TRUE(m_root->IsRepeating());
    QzPlatformClockAdvance(699);
    m_root->Tick();
    EXPECT_EQ(Where(), "Many/Item 2") << "the first repeat waits longer";
    QzPlatformClockAdvance(1);
    m_root->Tick();
    EXPECT_EQ(Where(), "Many/Item 3");
    QzPlatformClockAdvance(100);
    m_root->Tick();
    EXPECT_EQ(Where(), "Many/Item 4");
    m_root->OnMouseUp({60, 165});
    EXPECT_FALSE(m_root->IsRepeating());
    QzPlatformClockAdvance(1000);
    m_root->Tick();
    EXPECT_EQ(Where(), "Many/Item 4");
}

// A value row gets its edit box as soon as it is selected. Leaving the row applies the box, Escape
// closes it without applying, and Enter applies and closes it.
TEST_F(RootMenu, ValueRowsOpenTheBoxAndApplyWhenLeft)
{
    Load();
    m_root->ShowMenu(Item("Account"));
    EXPECT_EQ(m_root->GetEditedItem(), Item("Port")) << "a value row opens its box at once";
    EXPECT_EQ(m_root->EditBox().GetText(), "8000");
    // The text is trimmed to 5061. With a step of 2 it is stored as 5060, inside the limits of 2
    // to 65534, and written to the ini setting named in the item.
    m_root->EditBox().SetText(" 5061 ");
    Keys({kDown});
    EXPECT_EQ(Item("Port")->m_numberValue, 5060u) << "trimmed, then limited to the step";
    EXPECT_EQ(GetSettingInt("hosts:ListenRTTPBasePort", 0), 5060u);
    EXPECT_EQ(m_root->GetEditedItem(), Item("User")) << "and the next value's box opens";

    m_root->EditBox().SetText("bob");
    Keys({kEscape});
    EXPECT_EQ(m_root->GetEditedItem(), nullptr);
    EXPECT_EQ(Item("User")->m_textValue, "alice") << "escape applies nothing";

    Keys({kDown});
    EXPECT_EQ(m_root->GetEditedItem(), Item("Password"));
    m_root->EditBox().SetText("s3cret");
    Keys({kEnter});
    EXPECT_EQ(Item("Password")->m_textValue, "s3cret");
    EXPECT_EQ(m_root->GetEditedItem(), nullptr);

    // A box opens with its value selected: what is typed takes its place.
    Keys({kDown, kUp});
    EXPECT_EQ(m_root->GetEditedItem(), Item("Password"));
    for (const char c : std::string("n3w"))
        m_root->OnChar(static_cast<uint32_t>(c));
    Keys({kEnter});
    EXPECT_EQ(Item("Password")->m_textValue, "n3w") << "typed after the old password";

    // Typed characters go into the box, not to the first-letter jump.
    Keys({kUp});
    m_root->EditBox().SetText("");
    m_root->OnChar('c');
    m_root->OnChar('a');
    EXPECT_EQ(Where(), "Account/User");
    Keys({kEnter});
    EXPECT_EQ(Item("User")->m_textValue, "ca");
}

// Register has choices, so it opens no box; Enter opens Yes and No instead. Down to No and Enter
// set the parent's value to No's match of 0, and its display text becomes No.
TEST_F(RootMenu, AChoiceSetsItsParent)
{
    Load();
    m_root->ShowMenu(Item("Account"));
    Keys({kEscape, kEnd}); // past the open box, onto Register
    EXPECT_EQ(m_root->GetEditedItem(), nullptr) << "a value with choices opens no box";
    Keys({kEnter, kDown, kEnter});
    EXPECT_EQ(Item("Register")->m_numberValue, 0u);
    EXPECT_EQ(Item("Register")->GetDisplayText(false), "No");
}

// Inside a page flagged as a boundary, each applied value raises a value notice. The page notice
// comes once, when the page is left with changes pending; leaving it again with no new changes
// reports nothing.
TEST_F(RootMenu, ChangesInsideABoundaryAreReportedOnceWhenItIsLeft)
{
    Load();
    m_root->ShowMenu(Item("Account"));
    m_root->EditBox().SetText("6000");
    Keys({kDown});
    m_root->EditBox().SetText("carol");
    Keys({kDown});
    // Escape closes the User box, End selects Register and Enter opens its choices. Those choices
    // are still inside Account, so no page notice comes yet.
    Keys({kEscape, kEnd, kEnter}); // into Register's choices: still inside the page
    EXPECT_EQ(m_sink.heard, (std::vector<std::string>{"value Port", "value User"}))
        << "no settings reload per value inside the page";
    // One Left leaves the choices and the second leaves Account. The last record is then the page
    // notice for Account.
    Keys({kLeft, kLeft});
    EXPECT_EQ(Where(), "Main Menu/Account");
    EXPECT_EQ(m_sink.heard.back(), "left Account");
    m_sink.heard.clear();
    m_root->ShowMenu(Item("Account"));
    m_root->ShowRoot();
    EXPECT_TRUE(m_sink.heard.empty()) << "reported once; nothing changed since";
}

// Every page of the shipped menu: from its last row (a value there has its box open),
// BACK brings the Main Menu in one press more than the page is deep, by the key or the
// button; at the Main Menu it changes nothing.
TEST_F(RootMenu, BackFromEveryPageOfTheShippedMenuReachesTheMainMenu)
{
    // Loads the menu shipped as INI resource 100 and collects every item with children below the
    // root as a page. For each page the test opens it, moves to the last row and presses back,
    // expecting the root after at most depth + 1 presses. Depth counts the steps up to the root,
    // and the one extra press closes a box left open on that last row.
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(QzPlatformFindResource("INI", 100, &data, &size));
    const std::string text(reinterpret_cast<const char*>(data), size);
    struct Way {
        const char* name;
        std::function<void()> press;
    };
    const Way ways[] = {
        {"Escape", [&] { m_root->OnKeyDown(kEscape, 0); }},
        {"the BACK button", [&] { m_root->IssueCommand(ZEL_MENU_CMD_BACK, true); }},
    };
    for (const Way& way : ways) {
        Load(text.c_str());
        std::vector<CZelMenu2*> pages;
        std::vector<CZelMenu2*> stack{m_root.get()};
        while (!stack.empty()) {
            CZelMenu2* node = stack.back();
            stack.pop_back();
            if (node->GetChildCount() != 0 && node != m_root.get())
                pages.push_back(node);
            for (size_t i = 0; i < node->GetChildCount(); ++i)
                stack.push_back(node->GetChild(i));
        }
        ASSERT_GT(pages.size(), 100u);
        for (CZelMenu2* page : pages) {
            std::string path;
            size_t depth = 0;
            for (CZelMenu2* n = page; n != m_root.get(); n = n->m_parent, ++depth)
                path = "/" + n->m_label + path;
            m_root->ShowMenu(page);
            Keys({kEnd});
            size_t presses = 0;
            // The loop stops one press past the allowance, so a page that needs too many presses
            // fails the EXPECT_LE below instead of looping on.
            while (m_root->GetShownMenu() != m_root.get() && presses <= depth + 1) {
                way.press();
                ++presses;
            }
            EXPECT_EQ(m_root->GetShownMenu(), m_root.get()) << way.name << " " << path;
            EXPECT_LE(presses, depth + 1) << way.name << " " << path;
        }
        // Pressed once more with the root shown, the root must stay shown.
        way.press();
        EXPECT_EQ(m_root->GetShownMenu(), m_root.get()) << way.name;
    }
}

// ---- Pictures ---------------------------------------------------------------------

class MenuPicture : public FaceFixture
{
  protected:
    // The username and domain are set before Start so that the face reads them when it starts, and
    // the menu is loaded before any picture is taken.
    void SetUp() override
    {
        FaceFixture::SetUp();
        Set("general:Username", "alice");
        Set("general:Domain", "example.test");
        Start();
        LoadMenu();
        ASSERT_TRUE(m_face->IsMenuSetUp());
        m_root = m_face->GetRootMenu();
    }
    ::testing::AssertionResult Shows(const std::string& name)
    {
        CZelMenuWindow* window = m_face->GetMenuWindow();
        QzHDC dc = QzCreateMemoryDC(window->Width(), window->Height());
        window->PaintWindow(dc);
        ::testing::AssertionResult result = QzPictureMatches(dc, name);
        QzDeleteDC(dc);
        return result;
    }
    CZelRootMenu2* m_root = nullptr;
};

TEST_F(MenuPicture, RootProxyPageAndEditBox)
{
    EXPECT_TRUE(Shows("menu_root"));
    // Five presses of down move from the first row to the password row. The box's text is then
    // drawn as stars.
    m_root->ShowProxyMenu();
    EXPECT_TRUE(Shows("menu_proxy_page")) << "the account page, its status first, then a choice";
    m_root->OnKeyDown(kDown, 0);
    m_root->OnKeyDown(kDown, 0);
    m_root->OnKeyDown(kDown, 0);
    m_root->OnKeyDown(kDown, 0);
    m_root->OnKeyDown(kDown, 0);
    m_root->EditBox().SetText("pa55");
    EXPECT_TRUE(Shows("menu_proxy_password")) << "the password echoed as stars";
}

// Pages as a person reads them: choices by their names alone (never "On: 0"), the values
// that choose among them by the name chosen, the ring tones as a list, and Import's
// accounts each by its own name.
TEST_F(MenuPicture, ChoicesTonesAndAccountsReadByTheirNames)
{
    // A second account and a ring tone named Chimes are made known to the face before the pages
    // are drawn, so Import and Ring Tone have something to show by name.
    Set("general:Username2", "bob");
    Set("general:DisplayName2", "Bob");
    Set("general:Domain2", "two.example.test");
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_ACCOUNTS);
    m_face->NotifyRingTone(1, 2, 3, 4, "Chimes");
    const struct {
        const char* page;
        const char* picture;
    } cases[] = {
        {"User Settings", "menu_user_settings"},
        {"Auto Answer", "menu_choices_on_off"},
        {"Send Internal IP", "menu_choices_default_always_never"},
        {"Ring Tone", "menu_ring_tones"},
        {"Import...", "menu_import_accounts"},
    };
    for (const auto& c : cases) {
        CZelMenu2* page = MenuItemByLabel(m_root, c.page);
        ASSERT_NE(page, nullptr) << c.page;
        m_root->ShowMenu(page);
        EXPECT_TRUE(Shows(c.picture)) << c.page;
    }
}

// The notice has fired but the face has not yet taken the menu, so the window still paints its
// loading text.
TEST_F(MenuPicture, LoadingText)
{
    std::atomic<bool> loaded{false};
    m_face->LoadMenuOffScreen([&] { loaded = true; });
    ASSERT_TRUE(WaitFor(loaded));
    EXPECT_TRUE(Shows("menu_loading")) << "until the face takes the loaded menu";
}

// A general reload shows the settings as they now stand in the menu, and its colours follow
// the face's one switch, the key the menu's own item sets (another key once chose them,
// which nothing set).
TEST_F(MenuPicture, AGeneralReloadShowsTheSettingsAndTheColoursAsTheyNowStand)
{
    // The two skin colours must differ, or the checks below could not tell which one is in use.
    const QzCOLORREF ordinary = ZelSkinColour("menu_display_entry");
    const QzCOLORREF alternative = ZelSkinColour("menu_display_entry_alternative");
    ASSERT_NE(ordinary, alternative);
    EXPECT_EQ(m_root->GetLayout().entryColour, ordinary);

    CZelMenu2* onTop = MenuItemByLabel(m_root, "Always On Top");
    ASSERT_NE(onTop, nullptr);
    ASSERT_EQ(onTop->m_numberValue, 0u);
    // AlwaysOnTop is read back into its item on the general reload. AlternativeColorScheme leaves
    // the colour unchanged: the colour follows settings:UseAlternativeColour, the key the
    // Alternative Colour item writes.
    Set("settings:AlwaysOnTop", "1");
    Set("settings:AlternativeColorScheme", "1");
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    EXPECT_EQ(onTop->m_numberValue, 1u) << "written elsewhere, read again";
    EXPECT_EQ(m_root->GetLayout().entryColour, ordinary) << "a key of no part of the phone";

    // The menu's own item switches the colours at once.
    CZelMenu2* colour = MenuItemByLabel(m_root, "Alternative Colour");
    ASSERT_NE(colour, nullptr);
    // Setting the item writes the switch to the settings and changes both the entry colour and the
    // window frame at once.
    colour->SetValue("1");
    EXPECT_EQ(GetSettingInt("settings:UseAlternativeColour", 0), 1u);
    EXPECT_EQ(m_root->GetLayout().entryColour, alternative);
    EXPECT_TRUE(m_face->GetMenuWindow()->IsAlternative()) << "its frame too";

    // And a start with the switch on loads the menu in them.
    LoadMenu();
    EXPECT_EQ(m_face->GetRootMenu()->GetLayout().entryColour, alternative);
    colour = MenuItemByLabel(m_face->GetRootMenu(), "Alternative Colour");
    ASSERT_NE(colour, nullptr);
    colour->SetValue("0");
    EXPECT_EQ(m_face->GetRootMenu()->GetLayout().entryColour, ordinary);
}

TEST(MenuWindowFrame, StretchedToThreeSizes)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Frame bitmap 240 is cut into nine segments, given as x, y, width, height, in three rows of
    // three. The outer segments together span 247 by 201 (150 + 97 across, 165 + 36 down). The
    // base case therefore paints the bitmap at that size, and the other two cases stretch it to
    // larger sizes.
    ASSERT_TRUE(QzPlatformFindResource("BITMAP", 240, &data, &size));
    QzHBITMAP frame = QzLoadBitmapPng(data, size);
    const CZelMenuWindow::Segments segments = {
        CZelRectangle{0, 0, 110, 55}, {110, 0, 40, 55},   {150, 0, 97, 57}, {0, 55, 15, 110},
        {15, 55, 205, 110},           {220, 57, 27, 105}, {0, 165, 18, 36}, {18, 165, 200, 36},
        {218, 162, 29, 39},
    };
    struct Case {
        int32_t w, h;
        const char* name;
    };
    for (const Case& c : {Case{247, 201, "menu_frame_base"}, Case{397, 331, "menu_frame_default"},
                          Case{300, 520, "menu_frame_tall"}}) {
        QzHDC dc = QzCreateMemoryDC(c.w, c.h);
        // A static call, so the frame can be painted and compared without creating a menu window.
        CZelMenuWindow::PaintFrame(dc, frame, segments, c.w, c.h);
        EXPECT_TRUE(QzPictureMatches(dc, c.name)) << c.w << " x " << c.h;
        QzDeleteDC(dc);
    }
    QzDeleteBitmap(frame);
}

} // namespace
