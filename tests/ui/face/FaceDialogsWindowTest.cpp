// The phone face's small dialogs on a real X server (Xvfb, started here), answered as a
// person would through their controls: the phone book exported through the save chooser
// and imported again with the options dialog's prefix and name order; the exit tip turning
// launch with the session on and off; the minimise tip remembering its "don't show".
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/gui/QzPlatformFileDialog.h"
#include "tests/support/QzXvfb.h"
#include "tests/ui/FaceSupport.h"
#include "ui/face/CZelSmallDialogs.h"
#include "ui/face/ZelAutostart.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

using namespace facetest;
using qztest::WaitFor;
using D = CZelSmallDialogs;

class FaceDialogsWindow : public FaceFixture
{
  protected:
    void OnGui(std::function<void()> fn) { ASSERT_TRUE(RunOnGuiThread(std::move(fn))); }
    // Starts fn on the GUI thread without waiting: it runs a modal dialog.
    void Begin(std::function<void()> fn)
    {
        auto* call = new std::function<void()>(std::move(fn));
        ASSERT_TRUE(QzGuiPost(
            [](void* p) {
                std::unique_ptr<std::function<void()>> c(static_cast<std::function<void()>*>(p));
                (*c)();
            },
            call));
    }
    // Waits for the dialog of that id, then works its controls on the GUI thread.
    void Answer(uint32_t dialogId, std::function<void(QzHDLG)> fn)
    {
        ASSERT_TRUE(WaitFor([&] {
            bool open = false;
            OnGui([&] { open = GetOpenDialog() != nullptr && QzGuiDialogId(GetOpenDialog()) == dialogId; });
            return open;
        })) << "dialog "
            << dialogId << " did not open";
        OnGui([&] { fn(GetOpenDialog()); });
    }
    void AnswerChooser(const std::string& path)
    {
        ASSERT_TRUE(WaitFor([&] {
            bool open = false;
            OnGui([&] { open = QzGuiOpenFileChooser() != nullptr; });
            return open;
        })) << "no file chooser opened";
        OnGui([&] { QzGuiAnswerFileChooser(path); });
    }
    bool NoDialogOpen()
    {
        return WaitFor([&] {
            bool none = false;
            OnGui([&] { none = GetOpenDialog() == nullptr && QzGuiOpenFileChooser() == nullptr; });
            return none;
        });
    }
    std::vector<ZelPhoneBookEntry> Book()
    {
        std::vector<ZelPhoneBookEntry> entries;
        OnGui([&] { entries = m_face->GetMenuLists().PhoneBookEntries(); });
        return entries;
    }
};

TEST_F(FaceDialogsWindow, ExportImportAndTheTipsWorkThroughTheirDialogs)
{
#if defined(__SANITIZE_THREAD__)
    // GTK's file choosers query folders on GLib's worker threads, which hand memory over
    // through GLib's own uninstrumented locking: ThreadSanitizer would report GLib, not us.
    GTEST_SKIP() << "the desktop's file choosers under ThreadSanitizer";
#endif
    Set("general:WindowTitle", "wembrel dialogs test");
    const std::string config = m_dir + "/config";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QzPlatformClockRelease(); // GTK's own timers run on the real clock

    qztest::Xvfb server("640x480x24");
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start (is the xvfb package installed?)";
    qztest::UseDisplay(server.Display());

    m_face = std::make_unique<CZelSIPUI>(m_app);
    m_face->AttachPeers({&m_sip, nullptr, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
    FaceGuiThread gui(*m_face);
    ASSERT_TRUE(WaitFor([&] { return gui.Settled(); }));
    ASSERT_FALSE(gui.Failed()) << "no face window on " << server.Display();

    // The program's menu, loaded, with two entries in the phone book; the import's calls
    // come to this thread.
    std::atomic<bool> loaded{false};
    OnGui([&] { ASSERT_TRUE(m_face->LoadMenuOffScreen([&] { loaded = true; })); });
    ASSERT_TRUE(WaitFor([&] { return loaded.load(); }));
    OnGui([&] {
        m_face->NotifyMenuLoaded();
        ASSERT_TRUE(m_face->IsMenuSetUp());
        m_face->SmallDialogs().SetPoster([](std::function<void()> call) {
            auto* posted = new std::function<void()>(std::move(call));
            if (!QzGuiPost(
                    [](void* p) {
                        std::unique_ptr<std::function<void()>> c(static_cast<std::function<void()>*>(p));
                        (*c)();
                    },
                    posted))
                delete posted;
        });
        m_face->GetMenuLists().AddPhoneBookEntry(
            {1, "Bob \"the builder\", Jr.", "sip:200@example.test", 1, "7"});
        m_face->GetMenuLists().AddPhoneBookEntry({0, "Zo\xC3\xAB", "301", 2, ""});
    });
    const std::vector<ZelPhoneBookEntry> exported = Book();
    ASSERT_EQ(exported.size(), 2u);

    // Export: the chosen name without a suffix gets ".csv".
    Begin([&] { m_face->SmallDialogs().Export(); });
    AnswerChooser(m_dir + "/book");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(m_dir + "/book.csv"); }));
    ASSERT_TRUE(NoDialogOpen());

    // Cancelled options import nothing.
    Begin([&] { m_face->SmallDialogs().Import(4); });
    Answer(374, [](QzHDLG d) { QzGuiPostDialogCommand(d, QZ_IDCANCEL); });
    ASSERT_TRUE(NoDialogOpen());
    EXPECT_EQ(Book().size(), 2u);

    // Import with a prefix: the entries come back after the others, for account 4.
    Begin([&] { m_face->SmallDialogs().Import(4); });
    Answer(374, [](QzHDLG d) {
        QzGuiSetDlgItemText(d, D::kPrefix, " 9 ");
        // The other order chosen as a person clicks its radio button: the first goes off.
        QzGuiCheckDlgButton(d, D::kLastFirst, true);
        EXPECT_FALSE(QzGuiIsDlgButtonChecked(d, D::kFirstLast));
        QzGuiPostDialogCommand(d, QZ_IDOK);
    });
    AnswerChooser(m_dir + "/book.csv");
    ASSERT_TRUE(WaitFor([&] { return Book().size() == 4; })) << Book().size();
    const std::vector<ZelPhoneBookEntry> book = Book();
    EXPECT_EQ(book[2], (ZelPhoneBookEntry{4, "Bob \"the builder\", Jr.", "sip:9200@example.test", 1, "7"}));
    EXPECT_EQ(book[3], (ZelPhoneBookEntry{4, "Zo\xC3\xAB", "9301", 2, ""}));
    const ZelImportOptions options = ZelLoadImportOptions();
    EXPECT_EQ(options.prefix, "9") << "stored without its blanks";
    EXPECT_EQ(options.nameOrder, ZelNameLastFirst) << "the other order was cleared";
    ASSERT_TRUE(NoDialogOpen());

    // The exit tip turns launch with the session on, then off again.
    const std::string entry = config + "/autostart/wembrel.desktop";
    Begin([&] { m_face->SmallDialogs().ShowExitTip(); });
    Answer(398, [](QzHDLG d) {
        std::string caption;
        std::string text;
        EXPECT_TRUE(QzGuiGetDialogCaption(d, &caption));
        EXPECT_EQ(caption, "Usage Tip");
        EXPECT_TRUE(QzGuiGetDlgItemText(d, D::kMainText, &text));
        EXPECT_EQ(text.rfind("Closing the application window will leave it running", 0), 0u) << text;
        // No tray host runs here: the tip names the task bar and where the Exit is.
        EXPECT_NE(text.find("minimised on the task bar"), std::string::npos) << text;
        EXPECT_NE(text.find("choose Exit from the menu a right click on the phone opens"), std::string::npos)
            << text;
        EXPECT_TRUE(QzGuiGetDlgItemText(d, D::kTipCheck2, &text));
        EXPECT_EQ(text, "_Always launch the application minimised on the task bar");
        EXPECT_FALSE(QzGuiIsDlgButtonChecked(d, D::kTipCheck1));
        QzGuiCheckDlgButton(d, D::kTipCheck1, true);
        QzGuiCheckDlgButton(d, D::kTipCheck2, true);
        QzGuiPostDialogCommand(d, QZ_IDOK);
    });
    ASSERT_TRUE(NoDialogOpen());
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(ZelAutostartIsSet());
    EXPECT_EQ(GetSettingInt("settings:StartMinimized", 0), 1u);
    Begin([&] { m_face->SmallDialogs().ShowExitTip(); });
    Answer(398, [](QzHDLG d) {
        EXPECT_TRUE(QzGuiIsDlgButtonChecked(d, D::kTipCheck1)) << "shows the entry there";
        EXPECT_TRUE(QzGuiIsDlgButtonChecked(d, D::kTipCheck2));
        QzGuiCheckDlgButton(d, D::kTipCheck1, false);
        QzGuiCheckDlgButton(d, D::kTipCheck3, true);
        QzGuiPostDialogCommand(d, QZ_IDOK);
    });
    ASSERT_TRUE(NoDialogOpen());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(GetSettingInt("exit_tip_dialog:user_said_dont_show_again", 0), 1u);

    // The minimise tip: closing its window changes nothing; "don't show" is kept.
    Begin([&] { m_face->SmallDialogs().ShowMinimizeTip(); });
    Answer(397, [](QzHDLG d) {
        QzGuiCheckDlgButton(d, D::kTipCheck1, true);
        CancelOpenDialog();
    });
    ASSERT_TRUE(NoDialogOpen());
    EXPECT_EQ(GetSettingInt("minimize_tip_dialog:user_said_dont_show_again", 0), 0u);
    Begin([&] { m_face->SmallDialogs().ShowMinimizeTip(); });
    Answer(397, [](QzHDLG d) {
        QzGuiCheckDlgButton(d, D::kTipCheck1, true);
        QzGuiPostDialogCommand(d, QZ_IDOK);
    });
    ASSERT_TRUE(NoDialogOpen());
    EXPECT_EQ(GetSettingInt("minimize_tip_dialog:user_said_dont_show_again", 0), 1u);

    OnGui([&] {
        m_face->SaveMenuLists();
        m_face->CloseWindows();
    });
    unsetenv("XDG_CONFIG_HOME");
}

} // namespace
