// The phone face's call notifications reaching the call lists of the menu as the program
// loads it (resource 100), on the driven clock; the lists kept over a restart; and the
// dial history kept in the settings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/ZelLineState.h"
#include "tests/ui/FaceSupport.h"
#include "ui/face/ZelDialHistory.h"

namespace
{

using namespace facetest;

class MenuRoot : public CZelMenu2, public IZelMenu2Sink
{
  public:
    bool IsRoot() const override { return true; }
    bool ValidateMenuValue(std::string&, const std::string&) override { return true; }
    void NotifySettingChanged(CZelMenu2*) override {}
    void NotifyValueChanged(CZelMenu2*) override {}
    std::string GetProxyDisplayName(uint32_t index) override { return "proxy " + std::to_string(index); }
    std::string GetPhoneTypeName(uint32_t) override { return {}; }

  protected:
    IZelMenu2Sink* RootSink() override { return this; }
};

class FaceMenuLists : public FaceFixture
{
  protected:
    void TearDown() override
    {
        m_face.reset();
        m_root.reset();
        FaceFixture::TearDown();
    }
    // The face with the program's menu loaded and its lists filled.
    void StartWithMenu()
    {
        Start();
        std::ifstream in(std::string(QZ_SOURCE_DIR) + "/resources/INI/100.ini");
        std::stringstream text;
        text << in.rdbuf();
        ZelDefaultsMap ini(true, 101, 10);
        ParseIniText(text.str().c_str(), &ini, true);
        m_root = std::make_unique<MenuRoot>();
        ASSERT_TRUE(CZelMenu2::Load(m_root.get(), ini, "menu_Main"));
        m_face->FillMenuLists(m_root.get());
        ASSERT_TRUE(m_face->GetMenuLists().IsSetUp());
    }
    void Restart()
    {
        m_face->SaveMenuLists();
        m_face.reset();
        m_root.reset();
        StartWithMenu();
    }
    std::vector<std::string> Calls(bool received)
    {
        std::vector<std::string> calls;
        ZelHistoryEntry call;
        for (size_t i = 0; m_face->GetMenuLists().GetHistoryEntry(received, i, &call); ++i)
            calls.push_back(call.name + " " + call.shownUrl + " " + std::to_string(call.proxyId) + " " +
                            call.duration + (call.connected ? " connected" : ""));
        return calls;
    }

    std::unique_ptr<MenuRoot> m_root;
};

TEST_F(FaceMenuLists, PlacedAndReceivedCallsAreListedTimedAndKept)
{
    StartWithMenu();
    // A call placed on line 1 through account 2, answered after ringing, an hour long.
    m_face->NotifyLineState(1, 2, LineDialTone, 0);
    m_face->NotifyCallRequested(1, 2, "sip:200@127.0.0.1:5062", "call-1");
    m_face->NotifyLineState(1, 2, LineOutgoingStarting, 0);
    m_face->NotifyLineCallerID(1, "Bob", "200@127.0.0.1", "call-1");
    QzPlatformClockAdvance(4000);
    m_face->NotifyLineCallerID(1, "Bob", "200@127.0.0.1", "call-1");
    m_face->NotifyLineState(1, 2, LineConnected, 0);
    QzPlatformClockAdvance(3725000);
    m_face->NotifyLineState(1, 2, LineHangingUp, 0);
    m_face->NotifyLineHungUp(1);
    // A call that rang on line 2 and was never answered.
    m_face->NotifyLineState(2, 0, LineIncomingStarting, 0);
    m_face->NotifyLineCallerID(2, "carol@example.test", "carol@example.test", "call-2");
    QzPlatformClockAdvance(9000);
    m_face->NotifyLineHungUp(2);

    EXPECT_EQ(Calls(false), (std::vector<std::string>{"Bob 200@127.0.0.1 2 01:02:05 connected"}))
        << "the far end's caller id updates the dialled call, it is not a received one";
    EXPECT_EQ(Calls(true), (std::vector<std::string>{"carol@example.test carol@example.test 0 00:00:09"}));

    Restart();
    EXPECT_EQ(Calls(false), (std::vector<std::string>{"Bob 200@127.0.0.1 2 01:02:05 connected"}));
    EXPECT_EQ(Calls(true), (std::vector<std::string>{"carol@example.test carol@example.test 0 00:00:09"}));
}

TEST_F(FaceMenuLists, ACallerWhoCallsAgainIsListedAsTheLatestCall)
{
    StartWithMenu();
    // Bob's first call, answered and a minute long; two minutes later a second that rings
    // five seconds and is not answered.
    m_face->NotifyLineState(1, 0, LineIncomingStarting, 0);
    m_face->NotifyLineCallerID(1, "Bob", "bob@example.test", "call-1");
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    QzPlatformClockAdvance(60000);
    m_face->NotifyLineHungUp(1);
    EXPECT_EQ(Calls(true), (std::vector<std::string>{"Bob bob@example.test 0 00:01:00 connected"}));
    QzPlatformClockAdvance(120000);
    m_face->NotifyLineState(1, 0, LineIncomingStarting, 0);
    m_face->NotifyLineCallerID(1, "Bob", "bob@example.test", "call-2");
    QzPlatformClockAdvance(5000);
    m_face->NotifyLineHungUp(1);
    EXPECT_EQ(Calls(true), (std::vector<std::string>{"Bob bob@example.test 0 00:00:05"}))
        << "the one entry is the latest call's: timed from its own start, not connected";
}

TEST_F(FaceMenuLists, CallsBeforeTheMenuHasLoadedAreNotListed)
{
    Start();
    m_face->NotifyLineState(1, 0, LineIncomingStarting, 0);
    m_face->NotifyLineCallerID(1, "Bob", "bob@example.test", "call-1");
    EXPECT_FALSE(m_face->GetMenuLists().IsSetUp());
    ZelHistoryEntry call;
    EXPECT_FALSE(m_face->GetMenuLists().GetHistoryEntry(true, 0, &call));
}

TEST_F(FaceMenuLists, DialHistoryIsReadAtStartAndStaleKeysBeyondItStay)
{
    for (int n = 1; n <= 5; ++n)
        Set("last_dialed:Number" + std::to_string(n), "10" + std::to_string(n));
    Set("last_dialed:Number7", "107");
    Start();
    std::vector<std::string> shown;
    for (const CQzString& number : m_face->Dialing().History())
        shown.push_back(number.GetString());
    EXPECT_EQ(shown, (std::vector<std::string>{"101", "102", "103", "104", "105", "107"}))
        << "empty keys are passed over";

    ZelSaveDialHistory({CQzString("555"), CQzString(""), CQzString("777")});
    std::vector<std::string> stored;
    for (const CQzString& number : ZelLoadDialHistory())
        stored.push_back(number.GetString());
    EXPECT_EQ(stored, (std::vector<std::string>{"555", "102", "777", "104", "105", "107"}))
        << "an empty entry keeps its number; keys beyond the list stay";
}

// What the face keeps at stop reaches the disk in one commit, not one wait for the disk
// for each list and setting that changed, and all of it is there at the next start.
TEST_F(FaceMenuLists, CallsAreKeptAsTheyEndAndTheStopCommitsAtMostOnce)
{
    StartWithMenu();
    m_face->NotifyLineState(1, 2, LineDialTone, 0);
    m_face->NotifyCallRequested(1, 2, "sip:200@127.0.0.1:5062", "call-1");
    m_face->NotifyLineState(1, 2, LineOutgoingStarting, 0);
    m_face->NotifyLineCallerID(1, "Bob", "200@127.0.0.1", "call-1");
    m_face->NotifyLineHungUp(1);
    m_face->NotifyLineState(2, 0, LineIncomingStarting, 0);
    m_face->NotifyLineCallerID(2, "carol@example.test", "carol@example.test", "call-2");
    m_face->NotifyLineHungUp(2);
    const std::vector<std::string> placed = Calls(false);
    const std::vector<std::string> received = Calls(true);
    ASSERT_EQ(placed.size(), 1u);
    ASSERT_EQ(received.size(), 1u);

    // Stored already, as each call ended: a kill now loses neither.
    EXPECT_EQ(m_app.GetSettings().GetInt("menu_received_calls:ProxyID1", 99), 0u);
    EXPECT_EQ(m_app.GetSettings().GetInt("menu_dialed_calls:ProxyID1", 99), 2u);

    int commits = 0;
    QzRegStoreSetCommitHook([](void* count) { ++*static_cast<int*>(count); }, &commits);
    m_face->SaveAtStop();
    QzRegStoreSetCommitHook(nullptr, nullptr);
    EXPECT_LE(commits, 1);
    EXPECT_TRUE(m_app.GetSettings().TakeNotStored().empty());

    m_face.reset();
    m_root.reset();
    QzRegStoreClose();
    StartWithMenu();
    EXPECT_EQ(Calls(false), placed);
    EXPECT_EQ(Calls(true), received);
}

} // namespace
