// The menu's run-time lists over a small menu text and a real registry file: calls
// recorded on the driven clock, matched by their address, timed, limited when saved and
// read back; the phone book from its template; ring tones; sound devices and handsets.
#include <atomic>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "app/ZelUSBPhoneList.h"
#include "platform/audio/QzPlatformAudio.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/time/QzPlatformTime.h"
#include "ui/menu/CZelMenuLists.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

// Exercises CZelMenuLists against a menu loaded from kMenuText, with a settings store backed by a
// registry file in a fresh temporary directory and a clock the tests drive by hand. ListRoot
// stands in for the menu display: it accepts every value and names proxies and phone types as
// "proxy N" and "type N", which several expectations depend on. The MenuLists fixture sets the
// environment in SetUp, and Start builds the menu and fills it with the lists. Restart saves,
// detaches and rebuilds everything on the same file, so a test can check what a save kept. Some
// tests bypass Start and build the menu themselves, to order calls such as StartBookLoad or
// NotifyRingTone before Fill.
const char* const kMenuText = R"INI(
[menu_Main]
label="Main Menu"
submenu1=recent
submenu2=book
submenu3=devices
submenu4=tones

[recent]
label="Recent Calls"
submenu1=received
submenu2=dialed

[received]
label="Received Calls"
command_filter=received_calls

[dialed]
label="Dialed Calls"
command_filter=dialed_calls

[book]
label="Phone Book"
flags=add
command_filter=phonebook
submenu1=book_entry

[book_entry]
label="New Entry"
flags=new,string,delete,command,pushstop
command_filter=call
submenu1=book_name
submenu2=book_url
submenu3=book_type
submenu4=book_proxy
submenu5=book_speed

[book_name]
label=Name
flags=edit,string,pushvalue,editselect
command_filter=phonebook_name

[book_url]
label="SIP URL"
flags=edit,string
command_filter=caller_id_sip_url

[book_type]
label=Type
flags=edit,dword,pushtype
command_filter=phonebook_type

[book_proxy]
label=Account
flags=edit,dword,displayproxy
command_filter=proxy_id

[book_speed]
label="Speed Dial"
flags=edit,string
command_filter=phonebook_speed_dial

[devices]
label=Devices
submenu1=speaker
submenu2=microphone
submenu3=ring
submenu4=usb

[speaker]
flags=edit,dword
command_filter=speaker_audio_device

[microphone]
flags=edit,dword
command_filter=microphone_audio_device

[ring]
flags=edit,dword
command_filter=ring_audio_device

[usb]
flags=edit,string
command_filter=usb_devices

[tones]
label="Ring Tone"
flags=edit,string,childmatch
command_filter=ringtones
)INI";

// The root as the menu display is: it answers for the sink.
class ListRoot : public CZelMenu2, public IZelMenu2Sink
{
  public:
    bool IsRoot() const override { return true; }
    // Every edited value is accepted unchanged, so the tests never see a value rejected.
    bool ValidateMenuValue(std::string&, const std::string&) override { return true; }
    void NotifySettingChanged(CZelMenu2*) override {}
    void NotifyValueChanged(CZelMenu2*) override {}
    // Gives the text behind expectations such as "Proxy ID=proxy 2" and "proxy 3".
    std::string GetProxyDisplayName(uint32_t index) override { return "proxy " + std::to_string(index); }
    std::string GetPhoneTypeName(uint32_t type) override { return "type " + std::to_string(type); }

  protected:
    // Returns the root itself, so it serves as its own sink.
    IZelMenu2Sink* RootSink() override { return this; }
};

class MenuLists : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so pattern afterwards holds the created directory's
        // path.
        char pattern[] = "/tmp/qz-menulists-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Points the registry at a file inside the new directory, so each test starts with an
        // empty store.
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        // Points the handset list at a file that is never created, so the handset list starts with
        // its fixed choices only.
        setenv(ZEL_USB_PHONE_LIST_VARIABLE, (m_dir + "/no-usb.list").c_str(), 1);
        // Closes any registry left open before the paths change, so the next open uses them.
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath((m_dir + "/absent-machine.db").c_str());
        OpenStore();
        // Empty device tables, so each test's sound device lists come only from the devices it
        // sets.
        QzWaveSetDevices(QzWaveDirection::Output, {});
        QzWaveSetDevices(QzWaveDirection::Input, {});
        // The driven clock starts at 1000000, which is the stamp a call added before any advance
        // carries.
        QzPlatformClockDrive(1000000);
    }
    void TearDown() override
    {
        // Destroys the lists before the menu they were filled into, then releases the clock and
        // the store.
        m_lists.reset();
        m_root.reset();
        QzPlatformClockRelease();
        CloseStore();
        // A null path clears the machine hive path set in SetUp.
        QzRegStoreSetMachineHivePath(nullptr);
        unsetenv("WEMBREL_REGISTRY");
        unsetenv(ZEL_USB_PHONE_LIST_VARIABLE);
        // Removes the temporary directory with every registry and list file the test made.
        std::filesystem::remove_all(m_dir);
    }
    void OpenStore()
    {
        m_store = std::make_unique<CZelSettingsStore>();
        m_store->SetRegistryRoot("SOFTWARE\\Test\\WembrelMenuLists");
        // An empty local INI path, so values come from the registry alone.
        m_store->SetLocalIniPath("");
        // CloseStore detaches the same pointer before destroying it, so every attach is paired
        // with a detach.
        ZelAttachSettings(m_store.get());
    }
    void CloseStore()
    {
        ZelDetachSettings(m_store.get());
        m_store.reset();
        // Closing the registry makes the next open read the file again from disk, which is what
        // lets Restart see only what was saved.
        QzRegStoreClose();
    }
    // The menu as it is after loading, with its lists filled.
    void Start()
    {
        // The same map arguments and parse call recur wherever a test builds the menu by hand.
        ZelDefaultsMap ini(true, 101, 10);
        ParseIniText(kMenuText, &ini, true);
        m_root = std::make_unique<ListRoot>();
        // Load must succeed before the lists can be filled; the ASSERT stops the test otherwise.
        ASSERT_TRUE(CZelMenu2::Load(m_root.get(), ini, "menu_main"));
        m_lists = std::make_unique<CZelMenuLists>(*m_store);
        // Each redraw the lists ask for is counted in m_redraws.
        m_lists->SetRedraw([this] { ++m_redraws; });
        m_lists->Fill(m_root.get());
    }
    // Shut-down and a new start on the same registry file.
    void Restart()
    {
        // Save runs before Detach and before the lists are destroyed, and the store is closed and
        // reopened before Start, so the new lists read only what was written to the file.
        m_lists->Save();
        m_lists->Detach();
        m_lists.reset();
        m_root.reset();
        CloseStore();
        OpenStore();
        Start();
    }
    // Looks the list up by its command_filter name from the root; callers dereference the result
    // directly.
    CZelMenu2* List(const char* name) { return m_root->FindByName(name); }
    std::vector<std::string> Labels(const char* list)
    {
        std::vector<std::string> labels;
        for (size_t i = 0; i < List(list)->GetChildCount(); ++i)
            labels.push_back(List(list)->GetChild(i)->m_label);
        return labels;
    }
    // Walks GetHistoryEntry from index 0 until it returns false; index 0 is the newest call, as
    // the tests expect.
    std::vector<std::string> Names(bool received)
    {
        std::vector<std::string> names;
        ZelHistoryEntry call;
        for (size_t i = 0; m_lists->GetHistoryEntry(received, i, &call); ++i)
            names.push_back(call.name);
        return names;
    }
    // A missing entry fails the test, but a default entry is still returned so the caller can go
    // on.
    ZelHistoryEntry Call(bool received, size_t index)
    {
        ZelHistoryEntry call;
        EXPECT_TRUE(m_lists->GetHistoryEntry(received, index, &call));
        return call;
    }

    std::string m_dir;
    std::unique_ptr<CZelSettingsStore> m_store;
    std::unique_ptr<ListRoot> m_root;
    std::unique_ptr<CZelMenuLists> m_lists;
    // Counted by the redraw callback that Start installs.
    int m_redraws = 0;
};

TEST(CallKey, TwoReportsOfOneCallGiveOneKey)
{
    struct Case {
        const char* url;
        const char* key;
    };
    // Each pair is an address and its expected key: the scheme, display name, angle brackets, port
    // and everything after ';' or '?' are dropped and the rest lowercased. "sip:alice:secret@host"
    // keeps the part before '@' whole, and an address with no user gives its host alone.
    const Case cases[] = {
        {"sip:Bob@Example.COM", "bob@example.com"},
        {"bob@example.com", "bob@example.com"},
        {"SIP:200@127.0.0.1:5062", "200@127.0.0.1"},
        {"sips:200@host;transport=tcp?subject=x", "200@host"},
        {"\"Bob\" <sip:bob@host:5070>;tag=1", "bob@host"},
        {"sip:alice:secret@host", "alice:secret@host"},
        {"sip:host.example", "host.example"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZelCallKey(c.url), c.key) << c.url;
}

TEST(CallKey, DurationTextCountsHoursMinutesSeconds)
{
    // 3725000 ms is 3600000 + 120000 + 5000, that is 1 h, 2 min, 5 s.
    EXPECT_EQ(ZelCallDurationText(3725000), "01:02:05");
    // Less than a second truncates to zero.
    EXPECT_EQ(ZelCallDurationText(999), "00:00:00");
    // Hours are not wrapped or limited to two digits: 100 h plus 59999 ms gives "100:00:59".
    EXPECT_EQ(ZelCallDurationText(100ull * 3600 * 1000 + 59999), "100:00:59");
}

TEST_F(MenuLists, NewCallsGoFirstWithTheirStartTimeAndFieldsInOrder)
{
    Start();
    m_lists->AddReceivedCall(2, "Alice", "alice@host", "alice@host");
    m_lists->AddReceivedCall(0, "Bob", "bob@host", "bob@host");
    m_lists->AddDialedCall(1, "Carol", "sip:carol@host", "sip:carol@host");
    // Each new call goes first, so Bob, added after Alice, heads the received list.
    EXPECT_EQ(Names(true), (std::vector<std::string>{"Bob", "Alice"}));
    EXPECT_EQ(Names(false), (std::vector<std::string>{"Carol"}));

    // Child 1 is Alice, because Bob was inserted before her.
    const CZelMenu2* alice = List("received_calls")->GetChild(1);
    EXPECT_EQ(alice->m_flags,
              ZEL_MENU_STRING | ZEL_MENU_ADD | ZEL_MENU_DELETE | ZEL_MENU_COMMAND | ZEL_MENU_DISPLAYNUMBERED);
    EXPECT_EQ(alice->m_name, "call");
    // The clock was not advanced, so the raw value is the 1000000 set in SetUp.
    EXPECT_EQ(alice->m_rawValue, "1000000") << "the entry's clock stamp";
    std::vector<std::string> children;
    for (size_t i = 0; i < alice->GetChildCount(); ++i)
        children.push_back(alice->GetChild(i)->m_label + "=" + alice->GetChild(i)->GetDisplayText(false));
    ASSERT_EQ(children.size(), 5u);
    EXPECT_EQ(children[0], "Name=Alice");
    EXPECT_EQ(children[1], "SIPURL=alice@host");
    // The proxy id 2 is shown through ListRoot::GetProxyDisplayName.
    EXPECT_EQ(children[2], "Proxy ID=proxy 2");
    // The local time as "MM-DD-YYYY hh:mm:ss".
    std::string shape = children[3];
    // Every digit becomes '9', so the check holds whatever the local date and time zone.
    for (char& c : shape)
        c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
    EXPECT_EQ(shape, "Start Time=99-99-9999 99:99:99") << children[3];
    // No duration has been set yet, so the field is empty.
    EXPECT_EQ(children[4], "Duration=");
    EXPECT_GT(m_redraws, 0);
}

// A second report of a call, from either list and in another form of the address,
// updates the entry it has instead of adding one.
TEST_F(MenuLists, ASecondReportOfOneAddressUpdatesItsEntryInEitherList)
{
    Start();
    m_lists->AddDialedCall(0, "", "sip:200@127.0.0.1:5062", "sip:200@127.0.0.1:5062");
    m_lists->AddReceivedCall(1, "Alice", "alice@host", "alice@host");
    // The SIP component names the dialled call's far end by user and host alone.
    m_lists->AddReceivedCall(3, "Bob", "200@127.0.0.1", "200@127.0.0.1");
    // Key "alice@host" matches Alice's received entry, so that entry is updated to "Alice A." with
    // proxy 4 and stays in the received list.
    m_lists->AddDialedCall(4, "Alice A.", "sip:Alice@HOST", "sip:Alice@HOST");
    // Two entries remain from four reports: each second report found the first by key and updated
    // it in the list it was in.
    EXPECT_EQ(Names(true), (std::vector<std::string>{"Alice A."}));
    EXPECT_EQ(Names(false), (std::vector<std::string>{"Bob"}));
    const ZelHistoryEntry bob = Call(false, 0);
    EXPECT_EQ(bob.proxyId, 3u);
    EXPECT_EQ(bob.shownUrl, "200@127.0.0.1");
    EXPECT_EQ(List("dialed_calls")->GetChild(0)->m_textValue, "Bob") << "the name renames the entry";
    EXPECT_EQ(Call(true, 0).proxyId, 4u);
}

TEST_F(MenuLists, AConnectedCallIsMarkedAndTimedFromItsAnswer)
{
    Start();
    // Both calls are stamped at 1000000.
    m_lists->AddDialedCall(0, "Bob", "sip:bob@host", "sip:bob@host");
    m_lists->AddReceivedCall(0, "Carol", "carol@host", "carol@host");
    QzPlatformClockAdvance(7000); // ringing
    // Bob is connected at 1007000; his duration is measured from here.
    m_lists->MarkHistoryCallConnected("sip:bob@host");
    QzPlatformClockAdvance(3725000);
    // Bob is timed from his answer: 3725000 ms gives 01:02:05.
    m_lists->SetHistoryCallDuration("sip:bob@host");
    // Carol was never connected, so she is timed from her entry: 7000 + 3725000 = 3732000 ms,
    // which is 01:02:12.
    m_lists->SetHistoryCallDuration("carol@host");
    const ZelHistoryEntry bob = Call(false, 0);
    EXPECT_TRUE(bob.connected);
    EXPECT_EQ(List("dialed_calls")->GetChild(0)->GetLeftIcon(), 1) << "the check mark";
    EXPECT_EQ(bob.duration, "01:02:05");
    const ZelHistoryEntry carol = Call(true, 0);
    EXPECT_FALSE(carol.connected);
    EXPECT_EQ(carol.duration, "01:02:12") << "a call never answered is timed from its entry";
    // An address with no entry, and an empty address, change nothing and add no entry.
    m_lists->MarkHistoryCallConnected("sip:nobody@host");
    m_lists->SetHistoryCallDuration("");
    EXPECT_EQ(Names(false), (std::vector<std::string>{"Bob"}));
}

TEST_F(MenuLists, AllCallsShowButTheMostRecentWithinTheLimitSurviveARestart)
{
    // Sets the dialed limit to 3 before Start, so the lists read it at fill time.
    ASSERT_TRUE(SetSettingInt("menu_display:MaximumDialedNumbers", 3, false));
    Start();
    for (int i = 0; i < 60; ++i) {
        // Received calls use proxy i % 10, so in59 has proxy 9; every address is distinct, so no
        // call updates another.
        m_lists->AddReceivedCall(i % 10, "in" + std::to_string(i), "in" + std::to_string(i) + "@host",
                                 "in" + std::to_string(i) + "@host");
        m_lists->AddDialedCall(0, "out" + std::to_string(i), "sip:" + std::to_string(i) + "@host",
                               "sip:" + std::to_string(i) + "@host");
    }
    m_lists->MarkHistoryCallConnected("in59@host");
    QzPlatformClockAdvance(61000);
    // in59 was connected at the same clock value, so 61000 ms gives 00:01:01.
    m_lists->SetHistoryCallDuration("in59@host");
    EXPECT_EQ(Names(true).size(), 60u) << "the lists are not trimmed while running";
    // Kept to compare the stored copy's address and start time after the restart.
    const ZelHistoryEntry newest = Call(true, 0);

    Restart();
    const std::vector<std::string> received = Names(true);
    // After the restart the received list keeps its 50 newest calls, in59 down to in10, and the
    // dialed list only the 3 newest.
    ASSERT_EQ(received.size(), 50u);
    EXPECT_EQ(received.front(), "in59");
    EXPECT_EQ(received.back(), "in10");
    EXPECT_EQ(Names(false), (std::vector<std::string>{"out59", "out58", "out57"}));
    ZelHistoryEntry stored = Call(true, 0);
    // 59 % 10 = 9, so the proxy survived the save.
    EXPECT_EQ(stored.proxyId, 9u);
    EXPECT_EQ(stored.shownUrl, newest.shownUrl);
    EXPECT_EQ(stored.startTime, newest.startTime);
    EXPECT_EQ(stored.duration, "00:01:01");
    EXPECT_TRUE(stored.connected);
    EXPECT_FALSE(Call(true, 1).connected);
    EXPECT_EQ(stored.fullUrl, "") << "stored calls keep no address to match";
    // A restored call's raw value is empty; the start is kept as the display text.
    EXPECT_EQ(List("received_calls")->GetChild(0)->m_rawValue, "") << "their start is a text";

    // A stored call is never matched: the same address makes a new entry.
    m_lists->AddReceivedCall(0, "again", "in59@host", "in59@host");
    EXPECT_EQ(Names(true).size(), 51u);
    // Deleting entries shortens the stored list.
    while (List("received_calls")->GetChildCount() > 2) {
        CZelMenu2* last = List("received_calls")->GetLastChild();
        last->RemoveChild();
        delete last;
    }
    Restart();
    EXPECT_EQ(Names(true), (std::vector<std::string>{"again", "in59"}));
}

TEST_F(MenuLists, PhoneBookEntriesAreCopiesOfTheTemplateAndAreStored)
{
    // One entry is stored at number 1 before Start, so the filled book holds the template, the
    // stored entry and the added one.
    ASSERT_TRUE(ZelStorePhoneBookEntries(
        *m_store, 1, std::vector<ZelPhoneBookEntry>{{2, "Stored", "sip:1@host", ZelPhoneFax, "12"}}.data(),
        1));
    Start();
    const ZelPhoneBookEntry added{3, "Doe, John", "915551234567", ZelPhoneMobile, "7"};
    m_lists->AddPhoneBookEntry(added);
    CZelMenu2* book = List("phonebook");
    ASSERT_EQ(book->GetChildCount(), 3u);
    // Child 0 is the template; it still carries ZEL_MENU_NEW and an empty value.
    const CZelMenu2* templ = book->GetChild(0);
    EXPECT_NE(templ->m_flags & ZEL_MENU_NEW, 0u);
    EXPECT_EQ(templ->m_textValue, "") << "the template stays as it was";
    const CZelMenu2* entry = book->GetChild(2);
    EXPECT_EQ(entry->m_flags & ZEL_MENU_NEW, 0u);
    EXPECT_EQ(entry->m_textValue, "Doe, John");
    // The entry's right icon is 7 plus its type, while the list's own icon stays 0.
    EXPECT_EQ(entry->GetRightIcon(), 7 + ZelPhoneMobile) << "the type's icon pushed up to the entry";
    EXPECT_EQ(book->GetRightIcon(), 0) << "and no further";
    // The template's name item has editselect in the menu text; copies made from a stored entry do
    // not keep it.
    EXPECT_EQ(entry->GetChild(0)->m_flags & ZEL_MENU_EDITSELECT, 0u);
    // Child 3 is the proxy item, shown through displayproxy as "proxy 3".
    EXPECT_EQ(entry->GetChild(3)->GetDisplayText(false), "proxy 3");

    ZelPhoneBookEntry read;
    bool skip = true;
    // Index 0 is the stored entry and index 1 the added one; index 2 is past the end, so the read
    // fails.
    ASSERT_TRUE(m_lists->GetPhoneBookEntry(1, &read, &skip));
    EXPECT_EQ(read, added);
    EXPECT_FALSE(skip);
    EXPECT_FALSE(m_lists->GetPhoneBookEntry(2, &read, &skip));

    // An entry marked not to be stored keeps its old keys; the others are written.
    book->GetChild(1)->m_flags |= ZEL_MENU_NOSTORE;
    book->GetChild(1)->GetChild(0)->m_textValue = "Changed";
    EXPECT_EQ(m_lists->PhoneBookEntries(), std::vector<ZelPhoneBookEntry>{added});
    Restart();
    EXPECT_EQ(m_lists->PhoneBookEntries(),
              (std::vector<ZelPhoneBookEntry>{{2, "Stored", "sip:1@host", ZelPhoneFax, "12"}, added}));

    // Entries deleted in the menu are gone from the settings after the next shut-down.
    CZelMenu2* first = List("phonebook")->GetChild(1);
    // Deleting the stored entry and restarting leaves only the added one.
    first->RemoveChild();
    delete first;
    Restart();
    EXPECT_EQ(m_lists->PhoneBookEntries(), std::vector<ZelPhoneBookEntry>{added});
    EXPECT_EQ(ZelLoadPhoneBook(*m_store), std::vector<ZelPhoneBookEntry>{added});
    // The added entry keeps number 2 after number 1 is gone, so the stored count stays 2.
    EXPECT_EQ(ZelPhoneBookStoredCount(*m_store), 2u) << "the entry keeps its number";
}

// A book of thousands of entries for the tests of scale.
std::vector<ZelPhoneBookEntry> LargeBook(uint32_t count)
{
    // Proxy cycles through 0–2 and type through 0–5; speed dials are empty unless a test sets one.
    std::vector<ZelPhoneBookEntry> book;
    for (uint32_t i = 0; i < count; ++i)
        book.push_back({i % 3, "N" + std::to_string(i), "sip:" + std::to_string(i) + "@host", i % 6, ""});
    return book;
}

size_t MadeEntries(const CZelMenu2* list)
{
    // Starts at 1 to skip the template; PeekChild reports whether an entry has been built without
    // building it.
    size_t made = 0;
    for (size_t i = 1; i < list->GetChildCount(); ++i)
        made += list->PeekChild(i) != nullptr ? 1 : 0;
    return made;
}

TEST_F(MenuLists, ASpeedDialIsLookedUpInTheBookReadOnceNeverInTheSettings)
{
    std::vector<ZelPhoneBookEntry> book = LargeBook(5000);
    book[10].speedDial = "Ab";
    book[4321].speedDial = "77";
    book[4400].speedDial = "77";
    ASSERT_TRUE(ZelStorePhoneBookEntries(*m_store, 1, book.data(), book.size()));
    // Closes the registry so the load reads the book back from the file.
    QzRegStoreClose();
    // Read on a thread of its own, and waited for by the first look-up.
    ZelDefaultsMap ini(true, 101, 10);
    ParseIniText(kMenuText, &ini, true);
    m_root = std::make_unique<ListRoot>();
    ASSERT_TRUE(CZelMenu2::Load(m_root.get(), ini, "menu_main"));
    m_lists = std::make_unique<CZelMenuLists>(*m_store);
    std::atomic<bool> loaded{false};
    // The load runs on its own thread; loaded is atomic because the callback sets it there.
    m_lists->StartBookLoad([&] { loaded = true; });
    m_lists->Fill(m_root.get());
    ZelPhoneBookEntry found;
    // The first look-up waits for the load, so loaded is true once it returns.
    ASSERT_TRUE(m_lists->FindSpeedDial("77", &found));
    EXPECT_TRUE(loaded);
    // Entries 4321 and 4400 share "77"; the earlier one in list order wins.
    EXPECT_EQ(found, book[4321]) << "the first in the list's order";
    ASSERT_TRUE(m_lists->FindSpeedDial("aB", &found));
    EXPECT_EQ(found, book[10]) << "ignoring case";
    EXPECT_FALSE(m_lists->FindSpeedDial("", &found));

    CZelMenu2* list = List("phonebook");
    // The template plus the 5000 stored entries.
    ASSERT_EQ(list->GetChildCount(), 5001u);
    EXPECT_EQ(MadeEntries(list), 0u) << "no entry is made before it is looked at";

    // The settings file goes away: the look-ups do not read it.
    QzRegStoreClose();
    // With the registry closed and pointed at another file, a look-up can succeed only from the
    // book already read.
    setenv("WEMBREL_REGISTRY", (m_dir + "/other.db").c_str(), 1);
    ASSERT_TRUE(m_lists->FindSpeedDial("77", &found));
    EXPECT_EQ(found.url, "sip:4321@host");
    // An entry changed in the menu is looked up as it is now.
    CZelMenu2* entry = list->GetChild(5);
    entry->FindByName("phonebook_speed_dial")->m_textValue = "99";
    ASSERT_TRUE(m_lists->FindSpeedDial("99", &found));
    EXPECT_EQ(found.name, "N4");
    EXPECT_EQ(MadeEntries(list), 1u);
    QzRegStoreClose();
    // Points the registry back at user.db for TearDown.
    setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
}

TEST_F(MenuLists, AShutDownWritesOnlyTheBookEntriesThatChangedCameOrWent)
{
    const std::vector<ZelPhoneBookEntry> book = LargeBook(3000);
    ASSERT_TRUE(ZelStorePhoneBookEntries(*m_store, 1, book.data(), book.size()));
    Start();
    ASSERT_EQ(List("phonebook")->GetChildCount(), 3001u) << "each stored entry once, after the template";
    // A mark behind the list's back shows which stored entries a save writes again.
    const auto mark = [&](uint32_t n) {
        // Writes "mark" under stored number n (book[n - 1]) without the lists knowing; if a save
        // rewrote that number, the mark would be gone.
        ZelPhoneBookEntry marked = book[n - 1];
        marked.name = "mark";
        ASSERT_TRUE(ZelStorePhoneBookEntries(*m_store, n, &marked, 1));
    };
    const auto stored = [&] {
        // Closes first so the load reads what is on disk.
        QzRegStoreClose();
        return ZelLoadPhoneBook(*m_store);
    };
    int commits = 0;
    // The hook counts each committed transaction in commits.
    QzRegStoreSetCommitHook([](void* count) { ++*static_cast<int*>(count); }, &commits);
    mark(1);
    mark(2);
    mark(2999);
    commits = 0;
    // Nothing changed in the menu, so the save commits nothing and the marks stay.
    EXPECT_TRUE(m_lists->Save().empty());
    EXPECT_EQ(commits, 0) << "an unchanged book is not written";
    std::vector<ZelPhoneBookEntry> now = stored();
    ASSERT_EQ(now.size(), 3000u);
    EXPECT_EQ(now[1].name, "mark");

    CZelMenu2* list = List("phonebook");
    // Child 2000 is stored number 2000, which is book[1999].
    list->GetChild(2000)->FindByName("phonebook_name")->m_textValue = "edited";
    // The first entry goes: the others keep their numbers and are not written again.
    CZelMenu2* gone = list->GetChild(1);
    gone->RemoveChild();
    delete gone;
    const ZelPhoneBookEntry added{1, "New", "sip:new@host", ZelPhoneHome, "5"};
    m_lists->AddPhoneBookEntry(added);
    commits = 0;
    EXPECT_TRUE(m_lists->Save().empty());
    EXPECT_EQ(commits, 1) << "one transaction";
    // The load returns numbers 2 to 3001 in order, so now[0] is number 2, now[1998] number 2000,
    // now[2997] number 2999 and now[2999] the new entry at 3001.
    now = stored();
    ASSERT_EQ(now.size(), 3000u);
    EXPECT_EQ(now[0].name, "mark") << "entries that did not change stay as stored";
    EXPECT_EQ(now[1998].name, "edited");
    EXPECT_EQ(now[2997].name, "mark");
    EXPECT_EQ(now[2999], added) << "a new entry comes after the others";
    // The highest number in use: 3000 old numbers plus one new one.
    EXPECT_EQ(ZelPhoneBookStoredCount(*m_store), 3001u);
    EXPECT_EQ(MadeEntries(list), 1u) << "a save makes no entry";

    // A second save finds nothing to write.
    commits = 0;
    EXPECT_TRUE(m_lists->Save().empty());
    EXPECT_EQ(commits, 0);
    QzRegStoreSetCommitHook(nullptr, nullptr);
}

// The book as the form before keeps it: five values per entry, numbered by place.
void StoreOldForm(CZelSettingsStore& store, const std::vector<ZelPhoneBookEntry>& book)
{
    // Five values per entry under names ending in its 1-based place, written in one
    // WriteRegistryValues call.
    std::vector<QzRegValue> values;
    for (size_t i = 0; i < book.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        values.push_back(CZelSettingsStore::MakeNumber("address_book:ProxyID" + n, book[i].proxyId));
        values.push_back(CZelSettingsStore::MakeText("address_book:CallerIDName" + n, book[i].name));
        values.push_back(CZelSettingsStore::MakeText("address_book:CallerIDSIPURL" + n, book[i].url));
        values.push_back(CZelSettingsStore::MakeNumber("address_book:Type" + n, book[i].type));
        values.push_back(CZelSettingsStore::MakeText("address_book:SpeedDial" + n, book[i].speedDial));
    }
    ASSERT_TRUE(store.WriteRegistryValues(values));
}

size_t StoredValues(CZelSettingsStore& store, const char* prefix)
{
    size_t count = 0;
    // Reads pages of up to 1024 values under the prefix and adds up their sizes; the callback
    // returns true for every page.
    store.ReadRegistryPages(prefix, 1024, [&](const std::vector<QzRegValue>& page) {
        count += page.size();
        return true;
    });
    return count;
}

TEST_F(MenuLists, ABookStoredInTheFormBeforeIsReadTurnedAndKept)
{
    std::vector<ZelPhoneBookEntry> book = LargeBook(5000);
    book[7].speedDial = "7";
    book[9].name = "Quote \" and, comma";
    struct Case {
        const char* what;
        bool loader; // read on its thread, as the face starts it (which turns the form)
    } cases[] = {{"read by the face's start", true}, {"read where it is needed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case removes the registry file and starts from a book in the old form only.
        CloseStore();
        std::filesystem::remove(m_dir + "/user.db");
        OpenStore();
        StoreOldForm(*m_store, book);
        ZelDefaultsMap ini(true, 101, 10);
        ParseIniText(kMenuText, &ini, true);
        m_root = std::make_unique<ListRoot>();
        ASSERT_TRUE(CZelMenu2::Load(m_root.get(), ini, "menu_main"));
        m_lists = std::make_unique<CZelMenuLists>(*m_store);
        if (c.loader)
            m_lists->StartBookLoad({});
        m_lists->Fill(m_root.get());
        m_lists->TakeBook();
        // The old form reads back as the same 5000 entries, including the name with a quote and a
        // comma.
        EXPECT_EQ(m_lists->PhoneBookEntries(), book);
        // The first entry goes; the stop stores the book in the form in use.
        CZelMenu2* gone = List("phonebook")->GetChild(1);
        gone->RemoveChild();
        delete gone;
        Restart();
        const std::vector<ZelPhoneBookEntry> rest(book.begin() + 1, book.end());
        EXPECT_EQ(m_lists->PhoneBookEntries(), rest);
        EXPECT_EQ(ZelLoadPhoneBook(*m_store), rest);
        // The new form holds one address_book:Entry value per remaining entry, 4999.
        EXPECT_EQ(StoredValues(*m_store, "address_book:Entry"), rest.size());
        // Turned at the start, the form before is removed while the phone runs (a stop
        // ends that, a start goes on with it); turned by the save, at once.
        if (c.loader) {
            // In the loader case the old values are still present after the restart, so they are
            // removed here; in the other case the save already removed them.
            EXPECT_TRUE(ZelRemoveOldBookForm(*m_store, nullptr));
        }
        EXPECT_EQ(StoredValues(*m_store, "address_book:ProxyID"), 0u) << "nothing of the form before is left";
        EXPECT_EQ(StoredValues(*m_store, "address_book:CallerID"), 0u);
        EXPECT_EQ(ZelLoadPhoneBook(*m_store), rest);
        // Detached before being destroyed, in the same order Restart uses.
        m_lists->Detach();
        m_lists.reset();
        m_root.reset();
    }
}

TEST_F(MenuLists, AStoredEntryIsReadBackAsWrittenAndDamagedBytesAreNoEntry)
{
    const ZelPhoneBookEntry entry{7, "Zoë \"Z\", Smith", "sip:z@host;user=phone", ZelPhonePager, "12"};
    // Encoded and decoded with no registry involved.
    const std::vector<uint8_t> bytes = ZelEncodeBookEntry(entry);
    ZelPhoneBookEntry read;
    ASSERT_TRUE(ZelDecodeBookEntry(bytes, &read));
    EXPECT_EQ(read, entry);
    // Every truncation, from zero bytes up to one short of the whole, must fail to decode.
    for (size_t size = 0; size < bytes.size(); ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(ZelDecodeBookEntry(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size), &read));
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(ZelDecodeBookEntry(longer, &read)) << "bytes beyond the entry";
    std::vector<uint8_t> huge = bytes;
    huge[8] = 0xFF; // the name's length far beyond the bytes
    huge[11] = 0xFF;
    EXPECT_FALSE(ZelDecodeBookEntry(huge, &read));
}

TEST_F(MenuLists, RingTonesAreListedOnceSortedByNameAndWaitForTheMenu)
{
    // Each GUID differs only in its last byte.
    const auto id = [](uint8_t n) {
        GUID guid{0x01020304u, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, n}};
        return guid;
    };
    // The lists exist before the menu, so the first three tones arrive before Fill and show up
    // once it runs.
    m_lists = std::make_unique<CZelMenuLists>(*m_store);
    m_lists->NotifyRingTone(id(1), "Marimba");
    m_lists->NotifyRingTone(id(2), "Bells");
    // A second report of id 1 keeps the first name: the list shows "Marimba", not "Marimba again".
    m_lists->NotifyRingTone(id(1), "Marimba again");
    ZelDefaultsMap ini(true, 101, 10);
    ParseIniText(kMenuText, &ini, true);
    m_root = std::make_unique<ListRoot>();
    ASSERT_TRUE(CZelMenu2::Load(m_root.get(), ini, "menu_main"));
    m_lists->Fill(m_root.get());
    m_lists->NotifyRingTone(id(3), "Chimes");
    // A repeat of id 2 after Fill adds no second "Bells".
    m_lists->NotifyRingTone(id(2), "Bells");
    // Each tone appears once, sorted by name rather than by arrival.
    EXPECT_EQ(Labels("ringtones"), (std::vector<std::string>{"Bells", "Chimes", "Marimba"}));
    // The match is the GUID in braces as uppercase hex groups.
    EXPECT_EQ(List("ringtones")->GetChild(0)->m_match, "{01020304-0506-0708-090A-0B0C0D0E0F02}");
    List("ringtones")->m_textValue = "{01020304-0506-0708-090A-0B0C0D0E0F03}";
    // With childmatch, the value is shown as the label of the child whose match it equals.
    EXPECT_EQ(List("ringtones")->GetDisplayText(false), "Chimes");
}

TEST_F(MenuLists, SoundDeviceChoicesAreNumberedByTheAudioLayersTables)
{
    struct Case {
        std::vector<std::string> outputs, inputs;
        std::vector<std::string> speaker, microphone, ring;
        std::vector<std::string> speakerMatches;
    };
    const Case cases[] = {
        {{}, {}, {"(default)"}, {"(default)"}, {"(none)", "(default)"}, {"4294967295"}},
        {{"null", "wav:/tmp/out.wav"},
         {"wav:/tmp/in.wav"},
         {"(default)", "Silence (null device)", "WAV file out.wav"},
         {"(default)", "WAV file in.wav"},
         {"(none)", "(default)", "Silence (null device)", "WAV file out.wav"},
         {"4294967295", "0", "1"}},
    };
    for (const Case& c : cases) {
        QzWaveSetDevices(QzWaveDirection::Output, c.outputs);
        QzWaveSetDevices(QzWaveDirection::Input, c.inputs);
        // Start is called again for each case, so the lists are rebuilt from that case's tables.
        Start();
        EXPECT_EQ(Labels("speaker_audio_device"), c.speaker);
        EXPECT_EQ(Labels("microphone_audio_device"), c.microphone);
        EXPECT_EQ(Labels("ring_audio_device"), c.ring);
        std::vector<std::string> matches;
        for (size_t i = 0; i < List("speaker_audio_device")->GetChildCount(); ++i)
            matches.push_back(List("speaker_audio_device")->GetChild(i)->m_match);
        EXPECT_EQ(matches, c.speakerMatches);
        // The ring list's "(none)" choice always has this match.
        EXPECT_EQ(List("ring_audio_device")->GetChild(0)->m_match, "4294967294");
    }
}

TEST_F(MenuLists, HandsetChoicesComeFromTheHandsetListFile)
{
    // This setting supplies the label of the last fixed choice.
    ASSERT_TRUE(SetSettingString("ui_messages:DoNotUseUSBDevice", "Do not use", false));
    Start();
    EXPECT_EQ(Labels("usb_devices"), (std::vector<std::string>{"(default)", "Do not use"}))
        << "without a list file only the two fixed choices";
    const std::string list = m_dir + "/usb.list";
    // A line starting with '#' is skipped, each other line is name=path, and the spaces around '='
    // are trimmed from the name.
    std::ofstream(list) << "# handsets\nDesk phone=/usr/lib/desk.so\nHeadset = /usr/lib/headset.so\n";
    std::filesystem::permissions(list,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Points the list variable at the new file before Start reads it.
    setenv(ZEL_USB_PHONE_LIST_VARIABLE, list.c_str(), 1);
    Start();
    EXPECT_EQ(Labels("usb_devices"),
              (std::vector<std::string>{"(default)", "Desk phone", "Headset", "Do not use"}));
    std::vector<std::string> matches;
    for (size_t i = 0; i < List("usb_devices")->GetChildCount(); ++i)
        matches.push_back(List("usb_devices")->GetChild(i)->m_match);
    // The default choice matches the empty text, each handset its name, and the last choice
    // "none".
    EXPECT_EQ(matches, (std::vector<std::string>{"", "Desk phone", "Headset", "none"}));
}

TEST_F(MenuLists, NothingHappensBeforeTheMenuIsSetUp)
{
    // Never filled, so every call below must leave the store and the lists unchanged.
    CZelMenuLists lists(*m_store);
    lists.AddReceivedCall(0, "a", "a@host", "a@host");
    lists.AddDialedCall(0, "a", "a@host", "a@host");
    lists.MarkHistoryCallConnected("a@host");
    lists.SetHistoryCallDuration("a@host");
    lists.AddPhoneBookEntry({0, "n", "u", 0, ""});
    lists.Save();
    lists.RefreshFromSettings();
    // The default 77 comes back, so nothing was written under the first received call's key.
    EXPECT_EQ(m_store->GetInt("menu_received_calls:ProxyID1", 77), 77u);
    EXPECT_TRUE(lists.PhoneBookEntries().empty());
    ZelHistoryEntry call;
    EXPECT_FALSE(lists.GetHistoryEntry(true, 0, &call));
}

} // namespace
