// The USB handset host on its own thread with the test plug-in (copies of it as listed
// handsets) and a recording phone face, on the driven clock: loading from the handset
// list, the plug-ins that fail, ring, mute, keys, events and the dial after the last key.
// The plug-in calls the host from threads of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "QzUtils/CQzTimer.h"
#include "app/ZelSettings.h"
#include "app/ZelUSBPhoneList.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/e2e/support/E2ETestPhoneFace.h"
#include "tests/media/manager/RtpManagerSupport.h"
#include "tests/ui/usb/TestUsbPhone.h"
#include "ui/usb/CZelUSB.h"

namespace
{

namespace fs = std::filesystem;
using rtpmgr::TestApp;
using rtpmgr::WorkThread;
using Lines = std::vector<std::string>;

// The three overrides, in the order of the three MapAudioDeviceID calls: the first call's answer
// goes to the speaker and the third's to the ring.
const char* const kOverrides[] = {"settings:SpeakerTemporyAudioDeviceIDOverride",
                                  "settings:MicrophoneTemporyAudioDeviceIDOverride",
                                  "settings:RingTemporyAudioDeviceIDOverride"};
// Matches the plug-in's default poll interval of 100, so each Advance step lands on one poll tick.
constexpr uint32_t kPollMs = 100;

// A final newline adds no empty line, and empty text gives no lines. Empty lines between two
// newlines are kept.
Lines SplitLines(const std::string& text)
{
    Lines lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms perms)
{
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// Only the owner may write a file with these permissions, which the host accepts for plug-ins.
constexpr fs::perms kOwnerWrites = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;

// One listed copy of the test plug-in, with its control face.
class Handset
{
  public:
    // dlopen of the same path in one process returns the library already loaded. So once the host
    // has loaded this path, the control face reaches the host's copy and its journal. Each path is
    // a separate copy with its own globals, which keeps the journals of A and B apart.
    explicit Handset(const fs::path& path) : m_path(path)
    {
        fs::copy_file(QZ_TEST_USB_PHONE, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, kOwnerWrites);
        m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(m_library, nullptr) << dlerror();
        auto get =
            reinterpret_cast<TestUsbPhoneGetControlFunction>(dlsym(m_library, "TestUsbPhoneGetControl"));
        m_control = get != nullptr ? get() : nullptr;
        EXPECT_NE(m_control, nullptr);
    }
    // This drops only the test's own reference to the library.
    ~Handset()
    {
        if (m_library != nullptr)
            dlclose(m_library);
    }
    Handset(const Handset&) = delete;
    Handset& operator=(const Handset&) = delete;

    const fs::path& Path() const { return m_path; }
    void Configure(const TestUsbPhoneBehaviour& behaviour) { m_control->configure(&behaviour); }
    // The calls the host made since the last look.
    Lines Calls()
    {
        // The journal is read into a 64 KiB buffer. Anything beyond that is cut off, and the cut
        // part is lost when the journal is cleared.
        std::vector<char> text(1 << 16);
        m_control->takeJournal(text.data(), text.size());
        return SplitLines(text.data());
    }
    // Reading the journal clears it, so the lines looked at here are gone for later checks.
    bool Opened()
    {
        const Lines calls = Calls();
        return std::find(calls.begin(), calls.end(), "Open") != calls.end();
    }
    void Hook(bool offHook) { m_control->hook(offHook); }
    void Key(char key) { m_control->key(key); }
    // Sends the raw bytes of the object; an int32_t sends 4 bytes.
    template <class T> void Event(uint32_t id, const T& data) { m_control->event(id, &data, sizeof(data)); }
    void Event(uint32_t id) { m_control->event(id, nullptr, 0); }
    void Event(uint32_t id, const std::vector<uint8_t>& data)
    {
        m_control->event(id, data.data(), data.size());
    }

  private:
    fs::path m_path;
    void* m_library = nullptr;
    const TestUsbPhoneControl* m_control = nullptr;
};

class UsbHostTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Switches to the driven clock, so timers move only when Advance is called.
        QzPlatformClockDrive(1000000);
        char pattern[] = "/tmp/qz-usb-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_list = m_dir / "usb-phones.list";
        // Points the host at this test's list. A is listed before B.
        setenv(ZEL_USB_PHONE_LIST_VARIABLE, m_list.c_str(), 1);
        m_a = std::make_unique<Handset>(m_dir / "handset-a.so");
        m_b = std::make_unique<Handset>(m_dir / "handset-b.so");
        WriteList("Desk A=" + m_a->Path().string() + "\nDesk B=" + m_b->Path().string() + "\n");

        m_face = new E2ETestPhoneFace();
        ASSERT_TRUE(m_face->RegisterProxies(nullptr, m_uiThread.Id()));
        m_usb = new CZelUSB(m_app);
        ASSERT_TRUE(m_usb->RegisterProxies(nullptr, m_usbThread.Id()));
        // The messages the host says are gathered under a lock, because plug-in threads can cause
        // them as well as the host's thread.
        m_usb->SetSay([this](const std::string& text) {
            std::lock_guard<std::mutex> guard(m_saidLock);
            m_said.push_back(text);
        });
        // Init(1) makes no call on either plug-in; the journals begin with the calls made by Load.
        Do([this] { m_usb->Init(1); });
    }

    void TearDown() override
    {
        // The host is shut down on its own thread before its proxies go away. The empty UI run
        // then lets anything it posted be handled before the face is unregistered. The handsets
        // are closed only after the host has released them.
        Do([this] { m_usb->Done(5); });
        m_usb->UnregisterProxies();
        m_usb->Release();
        m_uiThread.Run([] {});
        m_face->UnregisterProxies();
        m_face->Release();
        m_a.reset();
        m_b.reset();
        unsetenv(ZEL_USB_PHONE_LIST_VARIABLE);
        fs::remove_all(m_dir);
        QzPlatformClockRelease();
    }

    void WriteList(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read | fs::perms::others_read)
    {
        WriteFile(m_list, text, perms);
    }

    // Runs fn on the host's thread, then lets the phone face take what it was sent.
    void Do(std::function<void()> fn)
    {
        // The empty UI run waits until the face has handled what the host posted while fn ran.
        m_usbThread.Run(std::move(fn));
        m_uiThread.Run([] {});
    }
    void Load()
    {
        Do([this] { m_usb->Init(2); });
    }
    void Reload()
    {
        Do([this] { m_usb->NotifyReloadSettings(); });
    }
    bool HasHandset()
    {
        bool has = false;
        Do([&] { has = m_usb->HasHandset(); });
        return has;
    }
    // Moves the clock in poll-sized steps, each due timer run on the host's thread.
    void Advance(uint64_t ms) { rtpmgr::AdvanceInSteps(ms, kPollMs, m_usbThread, m_uiThread); }

    // What the phone face was told since the last look.
    Lines Told()
    {
        m_uiThread.Run([] {});
        Lines all = m_face->Events();
        // m_seen marks how far the face's events have been read. min() keeps the start index
        // within a list that has become shorter.
        Lines fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_seen, all.size())), all.end());
        m_seen = all.size();
        return fresh;
    }
    Lines Said()
    {
        std::lock_guard<std::mutex> guard(m_saidLock);
        Lines said = m_said;
        m_said.clear();
        return said;
    }
    static std::string Setting(const char* key)
    {
        CQzString value;
        // "(none)" stands for a setting that is unset.
        GetSettingString(&value, key, "(none)");
        return value.GetString();
    }
    static void SetOverrides(const char* value)
    {
        for (const char* key : kOverrides)
            SetSettingString(key, value, false);
    }
    static Lines Overrides()
    {
        Lines values;
        for (const char* key : kOverrides)
            values.push_back(Setting(key));
        return values;
    }

    TestApp m_app;
    fs::path m_dir;
    fs::path m_list;
    std::unique_ptr<Handset> m_a;
    std::unique_ptr<Handset> m_b;
    WorkThread m_uiThread;
    WorkThread m_usbThread;
    E2ETestPhoneFace* m_face = nullptr;
    CZelUSB* m_usb = nullptr;
    size_t m_seen = 0;
    std::mutex m_saidLock;
    Lines m_said;
};

const Lines kNoOverrides = {"(none)", "(none)", "(none)"};

TEST_F(UsbHostTest, LoadStartsTheFirstListedHandsetAndMapsItsSoundDevices)
{
    TestUsbPhoneBehaviour behaviour;
    behaviour.mapSet = true;
    // The speaker override becomes 7 and the ring override 9, while -1 removes the microphone
    // override that was set to "4".
    behaviour.mapTo[0] = 7;  // the speaker moves to the handset's device
    behaviour.mapTo[1] = -1; // the microphone stays
    behaviour.mapTo[2] = 9;
    m_a->Configure(behaviour);
    SetOverrides("4");
    m_app.Set("settings:USBClickAfterOffHookIsDial", 1u);
    Load();

    EXPECT_TRUE(HasHandset());
    // "SetOption 2001 1" follows the USBClickAfterOffHookIsDial setting of 1; the later reload
    // test, without that setting, sends "SetOption 2001 0". The values passed to MapAudioDeviceID
    // are -1, -1 and -2.
    EXPECT_EQ(m_a->Calls(), (Lines{"ZelGetUSBPhoneInterface v1", "Open", "Start path host", "GetPollInterval",
                                   "SetOption 2001 1", "MapAudioDeviceID -1", "MapAudioDeviceID -1",
                                   "MapAudioDeviceID -2"}));
    EXPECT_EQ(Overrides(), (Lines{"7", "(none)", "9"}));
    EXPECT_EQ(Told(), Lines{"NotifyAllowTones 0"});
    // A loaded successfully, so B, which comes later in the list, is never touched.
    EXPECT_TRUE(m_b->Calls().empty());
    EXPECT_TRUE(Said().empty());

    // Unloading stops and releases the handset and takes its sound devices back.
    Do([this] { m_usb->Done(5); });
    EXPECT_EQ(m_a->Calls(), (Lines{"Stop", "Release"}));
    EXPECT_EQ(Overrides(), kNoOverrides);
}

TEST_F(UsbHostTest, PreferenceChoosesTheHandsetByNameOrNone)
{
    struct Case {
        const char* preference;
        bool loadsA;
        bool loadsB;
        bool told;
    } cases[] = {
        {"", true, false, false},      {"desk b", false, true, false}, {"none", false, false, false},
        {"NoNe", false, false, false}, {"Desk C", false, false, true},
    };
    Load();
    for (const Case& c : cases) {
        m_app.Set("settings:PreferredUSBPhone", c.preference);
        m_a->Calls();
        m_b->Calls();
        Said();
        // Overrides are set before every reload, so a case that loads nothing has to clear them
        // itself.
        SetOverrides("4");
        Reload();
        EXPECT_EQ(m_a->Opened(), c.loadsA) << c.preference;
        EXPECT_EQ(m_b->Opened(), c.loadsB) << c.preference;
        EXPECT_EQ(HasHandset(), c.loadsA || c.loadsB) << c.preference;
        if (!c.loadsA && !c.loadsB) {
            EXPECT_EQ(Overrides(), kNoOverrides) << c.preference;
        }
        EXPECT_EQ(Said().size(), c.told ? 1u : 0u) << c.preference;
    }
}

TEST_F(UsbHostTest, AFirstPluginThatGivesNoUsableInterfaceLeavesTheNextToLoad)
{
    fs::copy_file(QZ_TEST_USB_NO_EXPORT, m_dir / "noexport.so");
    fs::permissions(m_dir / "noexport.so", kOwnerWrites);
    Handset writable(m_dir / "writable.so");
    fs::permissions(writable.Path(), kOwnerWrites | fs::perms::others_write);
    Handset groupWritable(m_dir / "group-writable.so");
    fs::permissions(groupWritable.Path(), kOwnerWrites | fs::perms::group_write);

    TestUsbPhoneBehaviour noInterface;
    noInterface.giveInterface = false;
    TestUsbPhoneBehaviour laterVersion;
    laterVersion.version = 2;
    TestUsbPhoneBehaviour noPoll;
    noPoll.clearPoll = true;
    struct Case {
        const char* what;
        fs::path path;
        TestUsbPhoneBehaviour behaviour;
        const char* told;
    } cases[] = {
        {"missing export", m_dir / "noexport.so", {}, "does not export ZelGetUSBPhoneInterface"},
        {"null interface", m_a->Path(), noInterface, "gives no handset interface"},
        {"later version", m_a->Path(), laterVersion, "speaks interface version 2, not 1"},
        {"unset operation", m_a->Path(), noPoll, "leaves operations of its interface unset"},
        {"writable by others", writable.Path(), {}, "is not a file that only root or this user may write"},
        {"writable by the group",
         groupWritable.Path(),
         {},
         "is not a file that only root or this user may write"},
        {"missing library", m_dir / "missing.so", {}, "No such file or directory"},
    };
    Load();
    for (const Case& c : cases) {
        // The same A copy serves several cases, each with its own behaviour. The noexport case
        // gives it the defaults, since A is not listed there.
        m_a->Configure(c.behaviour);
        WriteList("First=" + c.path.string() + "\nSecond=" + m_b->Path().string() + "\n");
        m_b->Calls();
        Said();
        Reload();
        EXPECT_TRUE(m_b->Opened()) << c.what;
        EXPECT_TRUE(HasHandset()) << c.what;
        const Lines said = Said();
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_NE(said[0].find(c.told), std::string::npos) << c.what << ": " << said[0];
        EXPECT_EQ(writable.Calls(), Lines{}) << c.what;
        EXPECT_EQ(groupWritable.Calls(), Lines{}) << c.what;
    }
}

// A plug-in runs with the user's rights: one that someone else could have put in place, in
// a folder they may write or own, is never loaded, however it is reached.
TEST_F(UsbHostTest, APluginInAFolderSomeoneElseControlsIsNotLoaded)
{
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    struct Case {
        const char* what;
        const char* folder;
        fs::perms perms;
        uid_t owner;
        bool throughLink; // listed through a link in a folder of ours
        const char* told;
    } cases[] = {
        {"others may write the folder", "others", open | fs::perms::others_write, 0, false,
         "is not a folder that only root or this user may write"},
        {"the group may write the folder", "group", open | fs::perms::group_write, 0, false,
         "is not a folder that only root or this user may write"},
        {"another user owns the folder", "theirs", open, 4321, false,
         "is not a folder that only root or this user may write"},
        {"a link leads into a folder others may write", "linked", open | fs::perms::others_write, 0, true,
         "is not a folder that only root or this user may write"},
        {"a sticky folder of another user", "sticky", open | fs::perms::others_write | fs::perms::sticky_bit,
         4321, false, "is not a folder that only root or this user may write"},
    };
    Load();
    for (const Case& c : cases) {
        const fs::path folder = m_dir / c.folder;
        fs::create_directory(folder);
        // The folder stays open to its owner while the plug-in is copied in. The case's owner and
        // permissions are applied after that, so they hold when the host loads.
        fs::permissions(folder, open);
        Handset planted(folder / "planted.so");
        // Owner 0 is root; 4321 is a different user. This call has to succeed, so the test needs
        // the right to change a file's owner.
        ASSERT_EQ(chown(folder.c_str(), c.owner, 0), 0) << c.what;
        fs::permissions(folder, c.perms);
        fs::path listed = planted.Path();
        if (c.throughLink) {
            // The link lies in m_dir, which is ours, and still the plug-in behind it is refused.
            listed = m_dir / (std::string(c.folder) + "-link.so");
            fs::create_symlink(planted.Path(), listed);
        }
        WriteList("First=" + listed.string() + "\nSecond=" + m_b->Path().string() + "\n");
        m_b->Calls();
        Said();
        Reload();
        EXPECT_TRUE(m_b->Opened()) << c.what;
        EXPECT_EQ(planted.Calls(), Lines{}) << c.what;
        const Lines said = Said();
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_NE(said[0].find(c.told), std::string::npos) << c.what << ": " << said[0];
        // The message names the folder at fault.
        EXPECT_NE(said[0].find(folder.string()), std::string::npos) << c.what << ": " << said[0];
    }

    // The same plug-in in a folder of ours loads; so does one in a sticky folder of root's.
    for (const char* name : {"ours", "root-sticky"}) {
        const fs::path folder = m_dir / name;
        fs::create_directory(folder);
        fs::permissions(folder, std::string(name) == "ours"
                                    ? open
                                    : open | fs::perms::others_write | fs::perms::sticky_bit);
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
        Handset good(folder / "good.so");
        WriteList("First=" + good.Path().string() + "\nSecond=" + m_b->Path().string() + "\n");
        Said();
        Reload();
        EXPECT_TRUE(good.Opened()) << name;
        EXPECT_EQ(Said(), Lines{}) << name;
    }
}

// Whoever may write a folder on the listed path chooses what its links point to: such a
// path is refused even when every link on it resolves into a folder of ours, and the
// folder is named. Links that lie in folders of ours may lead anywhere trusted.
TEST_F(UsbHostTest, APathThroughAFolderOthersMayWriteIsRefusedWhereverItsLinksLead)
{
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    const fs::path ours = m_dir / "ours";
    fs::create_directory(ours);
    fs::permissions(ours, open);
    Handset good(ours / "good.so");
    const fs::path shared = m_dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, open | fs::perms::others_write);
    fs::create_symlink(good.Path(), shared / "handset.so");
    fs::create_symlink(ours, shared / "lib");
    fs::create_symlink(shared / "handset.so", m_dir / "via-shared.so");
    fs::create_symlink(good.Path(), m_dir / "direct-link.so");
    // The relative link resolves from m_dir, and climbing through ".." stays inside folders of
    // ours.
    fs::create_symlink("ours/../ours/good.so", m_dir / "relative-link.so");
    struct Case {
        const char* what;
        fs::path listed;
        bool loaded;
    } cases[] = {
        {"the plug-in's link lies in a folder others may write", shared / "handset.so", false},
        {"a folder on the path is a link there", shared / "lib" / "good.so", false},
        {"a link of ours leads through that folder", m_dir / "via-shared.so", false},
        {"a link of ours leads straight to it", m_dir / "direct-link.so", true},
        {"a relative link of ours that climbs and comes back", m_dir / "relative-link.so", true},
    };
    Load();
    for (const Case& c : cases) {
        WriteList("First=" + c.listed.string() + "\nSecond=" + m_b->Path().string() + "\n");
        good.Calls();
        m_b->Calls();
        Said();
        Reload();
        EXPECT_EQ(good.Opened(), c.loaded) << c.what;
        EXPECT_EQ(m_b->Opened(), !c.loaded) << c.what;
        const Lines said = Said();
        if (c.loaded) {
            EXPECT_EQ(said, Lines{}) << c.what;
            continue;
        }
        ASSERT_EQ(said.size(), 1u) << c.what;
        // In every refused case the folder named is shared, even when the link goes on from there
        // into ours.
        EXPECT_NE(said[0].find(shared.string() + " is not a folder that only root or this user may write"),
                  std::string::npos)
            << c.what << ": " << said[0];
    }
}

// The file loaded is the one that was checked: another swapped in at its path in between
// is never run.
TEST_F(UsbHostTest, APluginSwappedAfterItsCheckIsNotTheOneLoaded)
{
    const fs::path other = m_dir / "swapped-in.so";
    fs::copy_file(QZ_TEST_USB_NO_EXPORT, other);
    fs::permissions(other, kOwnerWrites);
    int swaps = 0;
    // Runs with the path between the check and the load. It swaps only while the other file
    // exists, so the rename happens just once.
    ZelSetListedLibraryLoadHook([&](const std::string& path) {
        if (path == m_a->Path().string() && fs::exists(other)) {
            fs::rename(other, path);
            ++swaps;
        }
    });
    WriteList("Desk A=" + m_a->Path().string() + "\n");
    Load();
    // The hook is cleared at once, so later reloads load without interference.
    ZelSetListedLibraryLoadHook(nullptr);
    EXPECT_EQ(swaps, 1);
    EXPECT_TRUE(m_a->Opened()) << "the checked plug-in runs";
    EXPECT_TRUE(HasHandset());
    EXPECT_EQ(Said(), Lines{}) << "the swapped-in library was never looked at";

    // Directly: the handle is the checked file's, with its export, though the path now
    // names a library without it.
    const fs::path path = m_dir / "direct.so";
    fs::copy_file(QZ_TEST_USB_PHONE, path);
    fs::permissions(path, kOwnerWrites);
    fs::copy_file(QZ_TEST_USB_NO_EXPORT, other);
    fs::permissions(other, kOwnerWrites);
    // This time the hook swaps without any condition. The dlsym checks show which file the handle
    // belongs to: the misspelt export exists only in the swapped-in library.
    ZelSetListedLibraryLoadHook([&](const std::string&) { fs::rename(other, path); });
    std::string why;
    void* library = ZelLoadListedLibrary(path.string(), &why);
    ZelSetListedLibraryLoadHook(nullptr);
    ASSERT_NE(library, nullptr) << why;
    EXPECT_NE(dlsym(library, "ZelGetUSBPhoneInterface"), nullptr);
    EXPECT_EQ(dlsym(library, "ZelGetUSBPhoneInterfaceMisspelt"), nullptr);
    dlclose(library);
}

TEST_F(UsbHostTest, AListThatOthersMayWriteLoadsNothing)
{
    // Overrides are set before the load, and they end up cleared because nothing is loaded.
    SetOverrides("4");
    WriteList("Desk A=" + m_a->Path().string() + "\n", kOwnerWrites | fs::perms::others_write);
    Load();
    EXPECT_FALSE(m_a->Opened());
    EXPECT_FALSE(HasHandset());
    EXPECT_EQ(Overrides(), kNoOverrides);
    const Lines said = Said();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("is not a file that only root or this user may write"), std::string::npos)
        << said[0];
}

TEST_F(UsbHostTest, AnOpenOrStartThatFailsEndsTheSearchAndAllowsTonesAgain)
{
    TestUsbPhoneBehaviour noOpen;
    noOpen.openResult = false;
    TestUsbPhoneBehaviour noStart;
    noStart.startResult = false;
    struct Case {
        const char* what;
        TestUsbPhoneBehaviour behaviour;
        Lines calls;
        const char* told;
    } cases[] = {
        {"open", noOpen, {"ZelGetUSBPhoneInterface v1", "Open"}, "did not open"},
        {"start",
         noStart,
         {"ZelGetUSBPhoneInterface v1", "Open", "Start path host", "Release"},
         "did not start"},
    };
    const std::string list = "Desk A=" + m_a->Path().string() + "\nDesk B=" + m_b->Path().string() + "\n";
    // An empty list makes the first Load load nothing; each case then writes the real list and
    // reloads.
    WriteList("");
    Load();
    for (const Case& c : cases) {
        WriteList(list);
        m_a->Configure(c.behaviour);
        m_a->Calls();
        m_b->Calls();
        Told();
        Said();
        SetOverrides("4");
        Reload();
        EXPECT_EQ(m_a->Calls(), c.calls) << c.what;
        EXPECT_FALSE(m_b->Opened()) << c.what;
        EXPECT_FALSE(HasHandset()) << c.what;
        EXPECT_EQ(Overrides(), kNoOverrides) << c.what;
        // Tones are turned off when the handset begins to load and turned on again when it fails.
        EXPECT_EQ(Told(), (Lines{"NotifyAllowTones 0", "NotifyAllowTones 1"})) << c.what;
        Lines said = Said();
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_NE(said[0].find(c.told), std::string::npos) << c.what;

        // The plug-in's thread that still calls the host reaches nothing, and is told once.
        m_a->Hook(true);
        m_a->Key('5');
        Advance(kPollMs);
        EXPECT_EQ(Told(), Lines{}) << c.what;
        said = Said();
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_NE(said[0].find("after it was released"), std::string::npos) << c.what;
    }
}

TEST_F(UsbHostTest, APluginThatCallsAfterReleaseLeavesThePhoneRunningAndIsToldOnce)
{
    Load();
    m_a->Calls();
    Told();
    // The reload stops and releases the first load before loading A again, as the journal below
    // shows.
    Reload(); // the same handset again, behind a new face
    EXPECT_TRUE(HasHandset());
    EXPECT_EQ(Told(), Lines{"NotifyAllowTones 0"});
    const Lines said = Said();
    EXPECT_TRUE(said.empty());

    // The first load's face is dead; the plug-in's copy of the newest one still works.
    Do([this] { m_usb->Done(5); });
    // Three late calls produce one message and nothing reaches the face.
    m_a->Hook(true);
    m_a->Hook(false);
    m_a->Event(ZEL_USB_EVENT_HANG_UP);
    EXPECT_EQ(Told(), Lines{});
    const Lines late = Said();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], "USB handset \"Desk A\" called the phone after it was released; the call is ignored.");
    // "SetOption 2001 0" appears here because this test never sets USBClickAfterOffHookIsDial.
    EXPECT_EQ(m_a->Calls(), (Lines{"Stop", "Release", "ZelGetUSBPhoneInterface v1", "Open", "Start path host",
                                   "GetPollInterval", "SetOption 2001 0", "MapAudioDeviceID -1",
                                   "MapAudioDeviceID -1", "MapAudioDeviceID -2", "Stop", "Release"}));
}

TEST_F(UsbHostTest, RingingFollowsTheRequestOnlyWhileOnHook)
{
    Load();
    m_a->Calls();
    Told();
    Do([this] { m_usb->NotifyRing(1); });
    EXPECT_EQ(m_a->Calls(), Lines{"SetRinging 1"});

    // Picked up: the face hears it once, the handset stops ringing at the next tick.
    m_a->Hook(true);
    // A second report of the same hook state tells the face nothing more.
    m_a->Hook(true);
    EXPECT_EQ(Told(), Lines{"NotifyOffHook"});
    Advance(kPollMs);
    Lines calls = m_a->Calls();
    // The stop is sent at the tick, ahead of that tick's Poll.
    EXPECT_EQ(calls.front(), "SetRinging 0");

    // A ring request while off hook shows nothing; on hook again, it rings at the next tick.
    Do([this] { m_usb->NotifyRing(0); });
    Do([this] { m_usb->NotifyRing(1); });
    EXPECT_EQ(m_a->Calls(), Lines{});
    m_a->Hook(false);
    m_a->Hook(false);
    EXPECT_EQ(Told(), Lines{"NotifyOnHook"});
    EXPECT_EQ(m_a->Calls(), Lines{});
    Advance(kPollMs);
    calls = m_a->Calls();
    EXPECT_EQ(calls.front(), "SetRinging 1");
}

TEST_F(UsbHostTest, PollRunsOnEveryTickThatComesOnTime)
{
    Load();
    m_a->Calls();
    // 1000 ms at 100 ms a tick makes 10 ticks. Each tick gives the plug-in one Poll and one
    // message, id 275, with the default flag set.
    Advance(10 * kPollMs);
    Lines polls, messages;
    for (const std::string& call : m_a->Calls()) {
        if (call == "Poll")
            polls.push_back(call);
        else
            messages.push_back(call);
    }
    EXPECT_EQ(polls.size(), 10u);
    EXPECT_EQ(messages, Lines(10, "HandleWindowMessage 275 default"));
}

TEST_F(UsbHostTest, DigitsDialOnceFourSecondsAfterTheLastKey)
{
    Load();
    Told();
    for (char key : std::string("551"))
        m_a->Key(key);
    // Each key reaches the face as soon as it is pressed.
    EXPECT_EQ(Told(), (Lines{"NotifyUIEvent 5 1", "NotifyUIEvent 5 1", "NotifyUIEvent 1 1"}));
    // After 4000 ms there is no dial yet. It arrives at the next 100 ms tick and only once, as the
    // further 10 s with nothing shows.
    Advance(4000);
    EXPECT_EQ(Told(), Lines{});
    Advance(kPollMs);
    // A timed dial carries 0, while a dial from '#' carries 1.
    EXPECT_EQ(Told(), Lines{"NotifyDialIfCanDial 0"});
    Advance(10000);
    EXPECT_EQ(Told(), Lines{});

    // A hook change forgets the digits' time; without auto dial no key starts it.
    m_a->Key('2');
    m_a->Hook(true);
    Advance(5000);
    EXPECT_EQ(Told(), (Lines{"NotifyUIEvent 2 1", "NotifyOffHook"}));
    m_app.Set("settings:USBAutoDialIfNotActive", 0u);
    m_a->Key('3');
    Advance(5000);
    EXPECT_EQ(Told(), Lines{"NotifyUIEvent 3 1"});
}

TEST_F(UsbHostTest, KeysPressTheirButtonsAndHashDialsWhenTheSettingSaysSo)
{
    struct Case {
        char key;
        uint32_t hashDials;
        Lines told;
    } cases[] = {
        {'0', 1, {"NotifyUIEvent 0 1"}},  {'9', 1, {"NotifyUIEvent 9 1"}},
        {'*', 1, {"NotifyUIEvent 10 1"}}, {'#', 1, {"NotifyDialIfCanDial 1"}},
        {'#', 0, {"NotifyUIEvent 11 1"}}, {'a', 1, {}},
    };
    Load();
    Told();
    for (const Case& c : cases) {
        m_app.Set("settings:USBHashDials", c.hashDials);
        m_a->Key(c.key);
        EXPECT_EQ(Told(), c.told) << c.key << " " << c.hashDials;
    }
}

TEST_F(UsbHostTest, AudioDeviceEventsSetSpeakerMicrophoneAndRingInTurn)
{
    Load();
    SetOverrides("4");
    m_a->Calls();
    // Audio device events fill speaker, microphone and ring in turn. -1 clears the speaker, 3 goes
    // to the microphone and 5 to the ring.
    for (int32_t id : {-1, 3, 5})
        m_a->Event(ZEL_USB_EVENT_AUDIO_DEVICE, id);
    EXPECT_EQ(Overrides(), (Lines{"(none)", "3", "5"}));
    // Without data the event does nothing at all: the next one still goes to the speaker.
    m_a->Event(ZEL_USB_EVENT_AUDIO_DEVICE);
    m_a->Event(ZEL_USB_EVENT_AUDIO_DEVICE, int32_t{8});
    EXPECT_EQ(Overrides(), (Lines{"8", "3", "5"}));
    // Only four events carried data, and the event without data got no FreeEventData either. This
    // differs from the other events without data in the next test, which are handed back as null.
    EXPECT_EQ(m_a->Calls(), Lines(4, "FreeEventData 1000 own"));
}

TEST_F(UsbHostTest, HandsetEventsBecomeButtonsAndKeysOfTheFace)
{
    struct Case {
        uint32_t id;
        std::vector<uint8_t> data;
        Lines told;
    } cases[] = {
        {ZEL_USB_EVENT_MUTE, {1}, {"NotifyUIEvent 18 1"}},
        {ZEL_USB_EVENT_MUTE, {0}, {"NotifyUIEvent 18 0"}},
        {ZEL_USB_EVENT_HANG_UP, {}, {"NotifyUIEvent 24 1", "NotifyUIEvent 24 0"}},
        {ZEL_USB_EVENT_DIAL, {}, {"NotifyUIEvent 23 1", "NotifyUIEvent 23 0"}},
        {ZEL_USB_EVENT_CALL, {}, {"NotifyUIEvent 25 1", "NotifyUIEvent 25 0"}},
        {ZEL_USB_EVENT_MENU,
         {ZEL_USB_MENU_DOWN, 0, 0, 0},
         {"NotifyActivateMenuIfNotActive", "NotifyVirtualKeyDown 40 0 1", "NotifyVirtualKeyUp 40 0 1"}},
        {ZEL_USB_EVENT_MENU,
         {ZEL_USB_MENU_ESCAPE, 0, 0, 0},
         {"NotifyActivateMenuIfNotActive", "NotifyVirtualKeyDown 27 0 1", "NotifyVirtualKeyUp 27 0 1"}},
        {ZEL_USB_EVENT_MENU, {7, 0, 0, 0}, {"NotifyActivateMenuIfNotActive"}},
        {ZEL_USB_EVENT_MENU, {}, {"NotifyActivateMenuIfNotActive"}},
        {ZEL_USB_EVENT_ALLOW_TONES, {}, {"NotifyAllowTones 1"}},
        {ZEL_USB_EVENT_RESERVED1, {1, 2}, {}},
        {ZEL_USB_EVENT_RESERVED2, {}, {}},
        {ZEL_USB_EVENT_KEY, {1, 0, 0, 0, 0x41, 0, 0, 0}, {"NotifyVirtualKeyDown 65 0 0"}},
        {ZEL_USB_EVENT_KEY, {0, 0, 0, 0, 0x41, 0, 0, 0}, {"NotifyVirtualKeyUp 65 0 1"}},
        {4242, {1}, {}},
    };
    // Ties the 8-byte vectors above to the structure's size.
    static_assert(sizeof(ZelUSBKeyEvent) == 8, "the key event's data above");
    Load();
    Told();
    m_a->Calls();
    for (const Case& c : cases) {
        if (c.data.empty())
            m_a->Event(c.id);
        else
            m_a->Event(c.id, c.data);
        EXPECT_EQ(Told(), c.told) << c.id;
        EXPECT_EQ(m_a->Calls(),
                  Lines{"FreeEventData " + std::to_string(c.id) + (c.data.empty() ? " null" : " own")})
            << c.id;
    }
}

TEST_F(UsbHostTest, MuteIsSentWhenItDiffersFromWhatTheHandsetLastHad)
{
    Load();
    m_a->Calls();
    Do([this] { m_usb->NotifyUpdateMute(1); });
    // Repeating the same mute sends nothing the second time.
    Do([this] { m_usb->NotifyUpdateMute(1); });
    EXPECT_EQ(m_a->Calls(), Lines{"SetOption 2000 1"});
    // The handset's own mute button counts as sent.
    m_a->Event(ZEL_USB_EVENT_MUTE, uint8_t{0});
    Do([this] { m_usb->NotifyUpdateMute(0); });
    Do([this] { m_usb->NotifyUpdateMute(1); });
    EXPECT_EQ(m_a->Calls(), (Lines{"FreeEventData 1001 own", "SetOption 2000 1"}));
}

TEST(UsbPhoneList, ReadsNamedAbsolutePathsInOrderAndOnlyFromATrustedFile)
{
    char pattern[] = "/tmp/qz-usb-list-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path list = dir / "usb-phones.list";
    setenv(ZEL_USB_PHONE_LIST_VARIABLE, list.c_str(), 1);
    // The variable overrides where the list is read from.
    EXPECT_EQ(ZelUSBPhoneListPath(), list.string());

    std::vector<ZelUSBPhoneEntry> entries;
    std::string why;
    EXPECT_FALSE(ZelReadUSBPhoneList(&entries, &why));
    // A missing file makes the read fail, and the system's reason text ends up in why.
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;

    const fs::perms ownerOnly =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // Leading and trailing spaces and the CR are trimmed. Lines starting with '#' or ';', blank
    // lines, lines without '=', relative paths, an empty name and an empty path are all skipped.
    // The last line is read even without a final newline.
    WriteFile(list,
              "# handsets\n"
              "  Desk Phone = /opt/handsets/desk.so  \r\n"
              "\n"
              "; not this one\n"
              "no equals sign\n"
              "Relative=handsets/relative.so\n"
              "=/opt/nameless.so\n"
              "Empty=\n"
              "Cordless=/opt/handsets/cordless.so",
              ownerOnly);
    ASSERT_TRUE(ZelReadUSBPhoneList(&entries, &why)) << why;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Desk Phone");
    EXPECT_EQ(entries[0].path, "/opt/handsets/desk.so");
    EXPECT_EQ(entries[1].name, "Cordless");
    EXPECT_EQ(entries[1].path, "/opt/handsets/cordless.so");

    for (fs::perms extra : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(list, ownerOnly | extra);
        EXPECT_FALSE(ZelReadUSBPhoneList(&entries, &why));
        // The entries are emptied when the read is refused, even though the previous read had
        // filled them.
        EXPECT_TRUE(entries.empty());
    }
    fs::permissions(list, ownerOnly);
    // 70000 bytes is enough to be refused as too long.
    WriteFile(list, std::string(70000, '#'), ownerOnly);
    EXPECT_FALSE(ZelReadUSBPhoneList(&entries, &why));
    EXPECT_NE(why.find("too long"), std::string::npos) << why;

    unsetenv(ZEL_USB_PHONE_LIST_VARIABLE);
    // Without the variable, the list is read from the built-in default path.
    EXPECT_EQ(ZelUSBPhoneListPath(), ZEL_USB_PHONE_LIST_FILE);
    fs::remove_all(dir);
}

} // namespace
