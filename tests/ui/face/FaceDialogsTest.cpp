// The phone face's small dialogs without a display: what follows each answer (the
// import's options, the tips' boxes, the run-minimised question), and a real file
// imported into the menu's phone book off the face's thread, then exported again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "QzUtils/CQzLock.h"
#include "app/ZelSettings.h"
#include "tests/ui/FaceSupport.h"
#include "ui/face/CZelSmallDialogs.h"
#include "ui/face/ZelAutostart.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

using namespace facetest;
using Tip = CZelSmallDialogs::TipChecks;

class FaceDialogs : public FaceFixture
{
  protected:
    void TearDown() override
    {
        m_face.reset();
        if (!m_xdg.empty()) {
            unsetenv("XDG_CONFIG_HOME");
            std::filesystem::remove_all(m_xdg);
        }
        FaceFixture::TearDown();
    }
    // The face as a display shows it, its menu loaded; its import posts to this test.
    void StartWithMenu()
    {
        Start(true);
        LoadMenu();
        ASSERT_TRUE(m_face->IsMenuSetUp());
        Dialogs().SetPoster([this](std::function<void()> call) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_posted.push_back(std::move(call));
            m_wake.notify_all();
        });
    }
    CZelSmallDialogs& Dialogs() { return m_face->SmallDialogs(); }
    // Runs the import's calls on this thread, as the face's queue would, until it is over;
    // the status texts it showed are kept.
    bool RunImport()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        m_statuses = {m_face->Status().Text().GetString()};
        while (Dialogs().IsImporting()) {
            std::function<void()> call;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!m_wake.wait_until(lock, deadline, [this] { return !m_posted.empty(); }))
                    return false;
                call = std::move(m_posted.front());
                m_posted.pop_front();
            }
            call();
            const std::string status = m_face->Status().Text().GetString();
            if (m_statuses.back() != status)
                m_statuses.push_back(status);
        }
        return true;
    }
    std::vector<std::string> PhoneBook()
    {
        std::vector<std::string> out;
        ZelPhoneBookEntry entry;
        bool skip = false;
        for (size_t i = 0; m_face->GetMenuLists().GetPhoneBookEntry(i, &entry, &skip); ++i)
            out.push_back(std::to_string(entry.proxyId) + "|" + entry.name + "|" + entry.url + "|" +
                          std::to_string(entry.type) + "|" + entry.speedDial);
        return out;
    }
    void UseOwnAutostartFolder()
    {
        char pattern[] = "/tmp/wembrel-dialogs-xdg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_xdg = pattern;
        setenv("XDG_CONFIG_HOME", pattern, 1);
    }
    uint32_t Int(const char* key) { return GetSettingInt(key, 77); }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_posted;
    std::vector<std::string> m_statuses;
    std::string m_xdg;
};

TEST_F(FaceDialogs, ImportOptionsGoOnOnlyWithOkAndAreStoredTrimmed)
{
    StartWithMenu();
    struct Case {
        int32_t result;
        ZelImportOptions typed;
        bool goesOn;
        ZelImportOptions stored;
    };
    const Case cases[] = {
        {QZ_IDOK, {" 9\t", "\r\n#", ZelNameLastFirst}, true, {"9", "#", ZelNameLastFirst}},
        {QZ_IDCANCEL, {"8", "*", ZelNameFirstLast}, false, {"9", "#", ZelNameLastFirst}},
        {QZ_IDOK, {"", "", ZelNameFirstLast}, true, {"", "", ZelNameFirstLast}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Dialogs().AfterImportOptions(c.result, c.typed), c.goesOn) << c.result;
        const ZelImportOptions stored = ZelLoadImportOptions();
        EXPECT_EQ(stored.prefix, c.stored.prefix);
        EXPECT_EQ(stored.postfix, c.stored.postfix);
        EXPECT_EQ(stored.nameOrder, c.stored.nameOrder);
    }
}

TEST_F(FaceDialogs, NoDialogWhileTheFaceCannotAsk)
{
    struct Case {
        const char* what;
        std::function<void(CZelSIPUI&)> set;
        bool import, tips;
    };
    const Case cases[] = {
        {"ready", [](CZelSIPUI&) {}, true, true},
        {"import switched off", [this](CZelSIPUI&) { Set("settings:AllowImportOptionsDialog", "0"); }, false,
         true},
        {"a modal dialog open", [](CZelSIPUI& face) { face.SetModalDialogOpen(true); }, false, false},
        {"headless", [this](CZelSIPUI&) { Start(false); }, false, false},
    };
    for (const Case& c : cases) {
        StartWithMenu();
        c.set(*m_face);
        EXPECT_EQ(Dialogs().CanImport(), c.import) << c.what;
        EXPECT_EQ(Dialogs().WantsMinimizeTip(), c.tips) << c.what;
        EXPECT_EQ(Dialogs().WantsExitTip(), c.tips) << c.what;
        Set("settings:AllowImportOptionsDialog", "1");
    }
}

TEST_F(FaceDialogs, AnImportedFileJoinsTheMenusPhoneBookWithProgressAndIsExportedAgain)
{
    // An address book as another program writes it: a byte-order mark, a doubled quote, a
    // Windows-1252 letter, two phone columns.
    constexpr size_t kRecords = 300;
    std::string text = "\xEF\xBB\xBF"
                       "First Name,Last Name,Mobile Phone,Home Phone\r\n"
                       "\"Pat \"\"Red\"\"\",O'Brien,+1 (555) 123-4567,\r\n"
                       "Ren\xE9,Dupont,,0033-1\r\n";
    for (size_t i = 2; i < kRecords; ++i)
        text += "N" + std::to_string(i) + ",Doe," + std::to_string(5550000 + i) + ",\r\n";
    const std::string path = m_dir + "/contacts.csv";
    std::ofstream(path, std::ios::binary) << text;

    StartWithMenu();
    ZelStoreImportOptions({"9", "", ZelNameLastFirst});
    m_face->GetMenuLists().AddPhoneBookEntry({0, "Ann", "sip:ann@example.test", ZelPhoneHome, "1"});
    {
        // The import waits for the settings the face holds: the face's thread is free, and
        // a second later the import shows its progress.
        CQzSafeLock settings(m_app.GetSettings().GetLock());
        ASSERT_TRUE(Dialogs().StartImport(path, 3));
        EXPECT_TRUE(Dialogs().IsImporting());
        EXPECT_FALSE(Dialogs().StartImport(path, 3)) << "one import at a time";
        QzPlatformClockAdvance(1500);
    }
    ASSERT_TRUE(RunImport());
    ASSERT_GE(m_statuses.size(), 3u);
    EXPECT_EQ(m_statuses[1].rfind("Importing the phone book: ", 0), 0u) << m_statuses[1];
    EXPECT_EQ(m_statuses.back(), m_statuses.front()) << "the status is given back at the end";

    const std::vector<std::string> book = PhoneBook();
    ASSERT_EQ(book.size(), 1 + kRecords);
    EXPECT_EQ(book[0], "0|Ann|sip:ann@example.test|1|1");
    EXPECT_EQ(book[1], "3|O'Brien, Pat \"Red\"|915551234567|2|");
    EXPECT_EQ(book[2], "3|Dupont, Ren\xC3\xA9|900331|1|");
    EXPECT_EQ(book[kRecords], "3|Doe, N299|95550299|2|");

    // Export, then a clean phone imports the file with the same entries.
    const std::string exported = m_dir + "/out";
    ASSERT_TRUE(Dialogs().ExportTo(exported));
    std::ifstream in(exported + ".csv", std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_NE(written.str().find("3,\"O'Brien, Pat \"\"Red\"\"\",\"915551234567\",2,\"\"\r\n"),
              std::string::npos)
        << written.str().substr(0, 200);
    EXPECT_FALSE(Dialogs().ExportTo(m_dir + "/absent/out.csv"));

    m_face.reset();
    QzRegStoreClose();
    setenv("WEMBREL_REGISTRY", (m_dir + "/clean.db").c_str(), 1);
    StartWithMenu();
    ASSERT_EQ(PhoneBook().size(), 0u);
    ZelStoreImportOptions({});
    ASSERT_TRUE(Dialogs().StartImport(exported + ".csv", 3));
    ASSERT_TRUE(RunImport());
    std::vector<std::string> again = book;
    again[0] = "3|Ann|sip:ann@example.test|1|1"; // every entry belongs to the import's account
    EXPECT_EQ(PhoneBook(), again);
}

// An import that stores nothing says why, in the status and the trace, where it used to
// end as if it had worked.
TEST_F(FaceDialogs, AnImportThatStoresNothingSaysWhy)
{
    struct Case {
        const char* what;
        std::string file; // empty: no file at all
        bool settingsRefused;
        const char* why;
    } cases[] = {
        {"no such file", "", false, "the file could not be read"},
        {"names without numbers", "First Name,Last Name\r\nPat,Red\r\n", false,
         "the file holds no name with a number"},
        {"settings refused", "First Name,Mobile Phone\r\nPat,5551234\r\n", true,
         "the phone book could not be saved"},
    };
    StartWithMenu();
    const std::string prefix = [] {
        CQzString text;
        GetSettingString(&text, "ui_messages:PhoneBookNotImported", "");
        return std::string(text.GetString());
    }();
    ASSERT_FALSE(prefix.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_dir + "/import.csv";
        std::filesystem::remove(path);
        if (!c.file.empty())
            std::ofstream(path, std::ios::binary) << c.file;
        if (c.settingsRefused) {
            setenv("WEMBREL_REGISTRY", "/dev/null/wembrel/registry.db", 1);
            QzRegStoreClose();
        }
        ASSERT_TRUE(Dialogs().StartImport(path, 0));
        ASSERT_TRUE(RunImport());
        if (c.settingsRefused) {
            setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
            QzRegStoreClose();
        }
        EXPECT_EQ(m_face->Status().Text().GetString(), prefix + c.why);
        EXPECT_NE(m_face->GetDiagnosticsWindow().Trace().Text().find(prefix + c.why + "\r\n"),
                  std::string::npos);
    }
}

// A refused import's reason is over once a later import works: the status reads again as
// before the refusal, where the refusal used to come back and stay.
TEST_F(FaceDialogs, ARefusedImportIsNotSaidAgainOnceALaterImportWorked)
{
    StartWithMenu();
    m_face->Status().SetNews("Logged in");
    const std::string path = m_dir + "/import.csv";
    ASSERT_TRUE(Dialogs().StartImport(path, 0));
    ASSERT_TRUE(RunImport());
    ASSERT_NE(m_face->Status().Text().GetString(), std::string("Logged in")) << "the refusal is not said";
    std::ofstream(path, std::ios::binary) << "First Name,Mobile Phone\r\nPat,5551234\r\n";
    ASSERT_TRUE(Dialogs().StartImport(path, 0));
    ASSERT_TRUE(RunImport());
    EXPECT_EQ(m_face->Status().Text().GetString(), std::string("Logged in"));
    QzPlatformClockAdvance(2 * CZelFaceStatus::kPassingNewsShowMs);
    EXPECT_EQ(m_face->Status().Text().GetString(), std::string("Logged in"));
}

// The phone stops while an import's steps are stored but their calls have not joined them
// to the menu yet: the menu's phone book, saved over the stored one at shut-down, used to
// end the list before them.
TEST_F(FaceDialogs, EntriesStoredByAnImportAreKeptWhenThePhoneStopsBeforeTheyJoinTheMenu)
{
    constexpr size_t kRecords = 3 * CZelPhoneBookImport::kEntriesPerStep + 8;
    std::string text = "Name,Phone\r\n";
    for (size_t i = 0; i < kRecords; ++i)
        text += "N" + std::to_string(i) + "," + std::to_string(5550000 + i) + "\r\n";
    const std::string path = m_dir + "/contacts.csv";
    std::ofstream(path, std::ios::binary) << text;

    StartWithMenu();
    ZelStoreImportOptions({});
    m_face->GetMenuLists().AddPhoneBookEntry({0, "Ann", "sip:ann@example.test", ZelPhoneHome, "1"});
    ASSERT_TRUE(Dialogs().StartImport(path, 2));
    ASSERT_TRUE(qztest::WaitFor([&] { return ZelPhoneBookStoredCount(m_app.GetSettings()) == kRecords; }));
    {
        // The first step joins; the others wait in the face's queue.
        std::function<void()> first;
        ASSERT_TRUE(qztest::WaitFor([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return !m_posted.empty();
        }));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            first = std::move(m_posted.front());
            m_posted.pop_front();
        }
        first();
        ASSERT_EQ(PhoneBook().size(), 1 + CZelPhoneBookImport::kEntriesPerStep);
    }

    // The face's shut-down: the import ends, then the menu's lists are saved.
    Dialogs().Close();
    m_face->SaveMenuLists();
    const std::vector<ZelPhoneBookEntry> stored = ZelLoadPhoneBook(m_app.GetSettings());
    ASSERT_EQ(stored.size(), 1 + kRecords);
    EXPECT_EQ(stored[0].name, "Ann");
    for (size_t i = 0; i < kRecords; ++i) {
        EXPECT_EQ(stored[1 + i].name, "N" + std::to_string(i));
        EXPECT_EQ(stored[1 + i].url, std::to_string(5550000 + i));
        EXPECT_EQ(stored[1 + i].proxyId, 2u);
    }

    // The calls still queued find their steps taken.
    for (std::function<void()>& call : m_posted)
        call();
    EXPECT_FALSE(Dialogs().IsImporting());
    EXPECT_EQ(ZelLoadPhoneBook(m_app.GetSettings()).size(), 1 + kRecords);
}

TEST_F(FaceDialogs, TheExitTipSetsLaunchWithTheSessionAndStartHiddenAndCanBeSilenced)
{
    UseOwnAutostartFolder();
    StartWithMenu();
    CZelMenu2* launch = m_face->GetRootMenu()->FindByName("launchonwinstart");
    ASSERT_NE(launch, nullptr);
    EXPECT_EQ(Dialogs().ExitTipStart(), (Tip{false, false, false}));

    struct Case {
        int32_t result;
        Tip ticked;
        bool autostart;
        uint32_t startMinimized;
        bool shownAgain;
    };
    const Case cases[] = {
        {QZ_IDOK, {true, true, false}, true, 1, true},
        {QZ_IDCANCEL, {false, false, true}, true, 1, true},
        {QZ_IDOK, {false, false, true}, false, 0, false},
    };
    for (const Case& c : cases) {
        Dialogs().AfterExitTip(c.result, c.ticked);
        EXPECT_EQ(std::filesystem::exists(ZelAutostartFile()), c.autostart) << c.result;
        EXPECT_EQ(Int("settings:StartMinimized"), c.startMinimized);
        EXPECT_EQ(Dialogs().WantsExitTip(), c.shownAgain);
        EXPECT_EQ(Dialogs().ExitTipStart(), (Tip{c.autostart, c.startMinimized == 1, false}));
        EXPECT_EQ(launch->m_numberValue, c.autostart ? 1u : 0u) << "the menu's item follows";
    }
}

TEST_F(FaceDialogs, TheMinimiseTipAndTheRunMinimisedQuestionKeepTheirAnswers)
{
    StartWithMenu();
    struct Case {
        int32_t result;
        bool dontShow;
        bool shownAgain;
    };
    const Case tips[] = {
        {QZ_IDCANCEL, true, true},
        {QZ_IDOK, false, true},
        {QZ_IDOK, true, false},
    };
    for (const Case& c : tips) {
        Dialogs().AfterMinimizeTip(c.result, {c.dontShow, false, false});
        EXPECT_EQ(Dialogs().WantsMinimizeTip(), c.shownAgain) << c.result << " " << c.dontShow;
    }

    // The question is asked once a run; remembering the answer stops it for good.
    Set("settings:ShowRunMinimizedDialog", "1");
    EXPECT_TRUE(Dialogs().WantsRunMinimized());
    Dialogs().AfterRunMinimized(CZelSmallDialogs::kNo, false);
    EXPECT_FALSE(Dialogs().WantsRunMinimized());
    StartWithMenu();
    EXPECT_TRUE(Dialogs().WantsRunMinimized());
    Dialogs().AfterRunMinimized(CZelSmallDialogs::kYes, true);
    EXPECT_EQ(Int("settings:ShowRunMinimizedDialog"), 0u);
    StartWithMenu();
    EXPECT_FALSE(Dialogs().WantsRunMinimized());
}

} // namespace
