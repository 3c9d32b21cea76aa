// Transferring a call from the face, off-screen against a stand-in of the SIP component:
// the transfer button is offered on a call that is up, Ctrl+T starts the entry of a
// target (typed, pasted or completed from the dial history), a second press or Enter
// sends it on the call's account, Backspace, Escape or a call's end leave the entry, a
// target that cannot be called is refused and kept, and with a second call up the two
// calls are joined.
#include <gtest/gtest.h>

#include <functional>

#include "app/ZelLineState.h"
#include "tests/ui/FaceSupport.h"

namespace
{

using namespace facetest;

constexpr uint32_t kVkEscape = 0x1B;

class FaceTransfer : public FaceFixture
{
  protected:
    // The line's record, or the record a hung-up line left behind.
    const CZelSIPUI::TLineInfo* Line(uint32_t line)
    {
        const CZelSIPUI::TLineInfo* pending = m_face->Lines().Pending();
        if (m_face->Lines().Find(line) == nullptr && pending != nullptr && pending->line == line)
            return pending;
        return m_face->Lines().Find(line);
    }
    // A call in this state on the line, made the current line.
    void CallOn(uint32_t line, uint32_t state = LineConnected, uint32_t account = 0)
    {
        m_face->NotifyLineState(line, account, state, 0);
        if (m_face->Lines().Current() != static_cast<int32_t>(line))
            Press(ZEL_EL_LINE1 + line - 1);
        ASSERT_EQ(m_face->Lines().Current(), static_cast<int32_t>(line));
    }
    bool Offered()
    {
        const CZelButton* button = m_face->GetSkin().Button(ZEL_EL_TRANSFER);
        return button->IsVisible() && button->IsEnabled();
    }
    bool Entering(uint32_t line = 1) { return Line(line) != nullptr && Line(line)->transferEntry; }
    std::string Target(uint32_t line = 1)
    {
        return Line(line) != nullptr ? Line(line)->transferTarget.GetString() : "(none)";
    }
    void CtrlT() { Key('T', ZEL_MOD_CTRL); }
    // What was asked of the SIP component, without line choices, key tones and the call
    // options every start and settings reload hands on.
    Journal Requests()
    {
        Journal out;
        for (const std::string& entry : Asked())
            if (entry.rfind("dtmf ", 0) != 0 && entry.rfind("select ", 0) != 0 &&
                entry.rfind("dnd ", 0) != 0 && entry.rfind("autoanswer ", 0) != 0)
                out.push_back(entry);
        return out;
    }
    // Account 2 on a domain of its own.
    void SecondAccount()
    {
        Set("general:Username2", "alice2");
        Set("general:DisplayName2", "Alice Two");
        Set("general:Domain2", "two.test");
    }
};

TEST_F(FaceTransfer, TransferIsOfferedOnlyWhileTheCurrentCallIsUp)
{
    struct Row {
        uint32_t state;
        bool offered;
    };
    const Row rows[] = {
        {LineDialTone, false},      {LineDigits, false},        {LineRinging, false},
        {LineOutgoingReady, false}, {LineRemoteRinging, false}, {LineAnswering, false},
        {LineResuming, true},       {LineConnected, true},      {LinePlacingOnHold, true},
        {LineOnHold, true},         {LineToVoiceMail, false},   {LineBusy, false},
        {LineHangingUp, false},     {LineReleased, false},      {LineFree, false},
    };
    Start();
    EXPECT_FALSE(Offered()) << "no call";
    for (const Row& row : rows) {
        CallOn(1, row.state);
        EXPECT_EQ(Offered(), row.offered) << "state " << row.state;
        // Ctrl+T reaches the button only while it is offered.
        CtrlT();
        EXPECT_EQ(Entering(), row.offered) << "state " << row.state;
        Key(kVkEscape);
        EXPECT_FALSE(Entering());
    }

    CallOn(1, LineConnected);
    ASSERT_TRUE(Offered());
    Press(ZEL_EL_LINE1);
    EXPECT_FALSE(Offered()) << "a call that is not the current line";
    Press(ZEL_EL_LINE1);
    ASSERT_TRUE(Offered());
    m_face->NotifyReloadSettings();
    EXPECT_TRUE(Offered()) << "a settings reload hides the button of a call that is up";

    m_face->NotifyEnableConferencing(1);
    m_face->NotifyEnableConferencingForLine(1, 1);
    EXPECT_FALSE(Offered()) << "in the conference";
    m_face->NotifyEnableConferencing(0);

    CallOn(1, LineConnected);
    ASSERT_TRUE(Offered());
    m_face->NotifyLineHungUp(1);
    EXPECT_FALSE(Offered()) << "the call ended";
    EXPECT_EQ(Requests(), Journal{}) << "offering transfer asks nothing of the SIP side";
}

TEST_F(FaceTransfer, ATargetEnteredIsSentToTheCallsFarEndOnTheCallsAccount)
{
    struct Row {
        const char* how;
        uint32_t account; // of the call
        std::function<void()> enter;
        std::function<void()> finish;
        const char* sent;
    };
    const Row rows[] = {
        {"typed, Ctrl+T", 0, [&] { Type("5551234"); }, [&] { CtrlT(); },
         "transfer 1 sip:5551234@example.test"},
        {"typed, Enter", 0, [&] { Type("5551234"); }, [&] { Key(ZEL_VK_RETURN); },
         "transfer 1 sip:5551234@example.test"},
        {"typed, the button clicked", 0, [&] { Type("5551234"); }, [&] { Press(ZEL_EL_TRANSFER); },
         "transfer 1 sip:5551234@example.test"},
        {"the keypad clicked", 0,
         [&] {
             for (uint32_t key : {5u, 5u, 5u, 1u, 2u, 3u, 4u})
                 Press(ZEL_EL_BUTTON0 + key);
         },
         [&] { CtrlT(); }, "transfer 1 sip:5551234@example.test"},
        {"pasted with blanks and a line end", 0, [&] { m_face->PasteText("555 12\r\n34"); }, [&] { CtrlT(); },
         "transfer 1 sip:5551234@example.test"},
        {"completed from the history", 0,
         [&] {
             Type("55");
             Key(ZEL_VK_TAB);
         },
         [&] { CtrlT(); }, "transfer 1 sip:5550100@example.test"},
        {"an address typed", 0, [&] { Type("bob@example.org"); }, [&] { CtrlT(); },
         "transfer 1 sip:bob@example.org"},
        {"on a call of account 2", 2, [&] { Type("5551234"); }, [&] { CtrlT(); },
         "transfer 1 sip:5551234@two.test"},
        {"on a call of account 2 to account 0", 2, [&] { Type("#05551234"); }, [&] { CtrlT(); },
         "transfer 1 sip:05551234@example.test"},
        {"on a call of account 2 a speed-dial number", 2, [&] { Type("8"); }, [&] { CtrlT(); },
         "transfer 1 sip:bob@example.org"},
    };
    SecondAccount();
    Set("settings:DefaultLettersToDigitMode", "0"); // typed letters stay letters
    Set("last_dialed:Number1", "5550100");
    Set("address_book:ProxyID1", "0");
    Set("address_book:CallerIDSIPURL1", "bob@example.org");
    Set("address_book:SpeedDial1", "8");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        Start();
        CallOn(1, LineConnected, row.account);
        Asked();
        CtrlT();
        ASSERT_TRUE(Entering());
        EXPECT_EQ(Target(), "");
        CZelSkin& skin = m_face->GetSkin();
        EXPECT_EQ(skin.GetBitmapSet(ZEL_EL_DIAL), 1u) << "dial waits while a target is entered";
        EXPECT_FALSE(skin.Button(ZEL_EL_HANGUP)->IsEnabled());
        row.enter();
        EXPECT_TRUE(Entering());
        EXPECT_EQ(Line(1)->dial.GetString(), std::string()) << "the target is not dialed";
        EXPECT_EQ(Requests(), Journal{}) << "nothing leaves while the target is typed";
        EXPECT_EQ(m_face->CopyText().GetString(), Target()) << "copy gives the target";
        row.finish();
        EXPECT_EQ(Requests(), Journal{row.sent});
        EXPECT_FALSE(Entering());
        EXPECT_EQ(Target(), "");
        EXPECT_EQ(skin.GetBitmapSet(ZEL_EL_DIAL), 0u);
        EXPECT_TRUE(skin.Button(ZEL_EL_HANGUP)->IsEnabled());
    }
}

TEST_F(FaceTransfer, TheEntryEndsWithoutSendingWhenLeftOrWhenTheCallEnds)
{
    struct Row {
        const char* how;
        const char* typed;
        std::function<void()> leave;
    };
    const Row rows[] = {
        {"Ctrl+T on an empty target", "", [&] { CtrlT(); }},
        {"Enter on an empty target", "", [&] { Key(ZEL_VK_RETURN); }},
        {"Backspace on an empty target", "", [&] { Key(ZEL_VK_BACK); }},
        {"Backspace over the last digit", "5", [&] { Key(ZEL_VK_BACK); }},
        {"Escape over typed digits", "555", [&] { Key(kVkEscape); }},
        {"the far end hangs up", "555", [&] { m_face->NotifyLineState(1, 0, LineHangingUp, 0); }},
        {"the line is released", "555", [&] { m_face->NotifyLineHungUp(1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.how);
        Start();
        CallOn(1);
        Asked();
        CtrlT();
        Type(row.typed);
        ASSERT_TRUE(Entering());
        EXPECT_EQ(Target(), row.typed);
        row.leave();
        EXPECT_FALSE(Entering());
        EXPECT_EQ(Target(), "");
        EXPECT_EQ(Requests(), Journal{}) << "nothing is transferred";
    }

    // Backspace takes one digit at a time; the entry stays until the target is empty.
    Start();
    CallOn(1);
    CtrlT();
    Type("55");
    Key(ZEL_VK_BACK);
    EXPECT_TRUE(Entering());
    EXPECT_EQ(Target(), "5");
    // A held call keeps its entry; a new entry starts empty.
    m_face->NotifyLineState(1, 0, LinePlacingOnHold, 0);
    m_face->NotifyLineState(1, 0, LineOnHold, 0);
    EXPECT_TRUE(Entering());
    Key(kVkEscape);
    CtrlT();
    EXPECT_EQ(Target(), "");
}

TEST_F(FaceTransfer, ATargetThatCannotBeCalledIsRefusedAndKept)
{
    struct Row {
        const char* history; // completes what is typed
        const char* typed;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    // Targets from a dial history the settings file holds, which anyone may have written.
    const Row rows[] = {
        {"555 1234", "5", {}},
        {"555\t1234", "5", {}},
        {"555\x01"
         "1234",
         "5",
         {}},
        {"bob@ex<ample.org", "b", {}},
        {"bob>@example.org", "b", {}},
        {"<sip:bob@example.org>", "<", {}},
        {"bob@example.org", "b", {{"settings:AllowDialURI", "0"}}},
        {"#55551234", "#", {}}, // no such account
    };
    for (const Row& row : rows) {
        std::string shown = row.history;
        for (char& c : shown)
            c = static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        SCOPED_TRACE(shown);
        Set("last_dialed:Number1", row.history);
        for (const auto& [key, value] : row.settings)
            Set(key, value);
        Start();
        CallOn(1);
        Asked();
        CtrlT();
        // The history's entry reaches the target through the completion.
        m_face->OnDigit(row.typed[0]);
        Key(ZEL_VK_TAB);
        ASSERT_EQ(Target(), row.history);
        CtrlT();
        Key(ZEL_VK_RETURN);
        EXPECT_EQ(Requests(), Journal{}) << "nothing is sent";
        EXPECT_TRUE(Entering()) << "the target stays to be mended";
        EXPECT_EQ(Target(), row.history);
        for (const auto& [key, value] : row.settings)
            Set(key, "1");
    }
}

TEST_F(FaceTransfer, WithASecondCallUpTransferJoinsTheTwoCalls)
{
    struct Row {
        uint32_t other; // the state of the call on line 1
        bool joined;
    };
    const Row rows[] = {
        {LineOnHold, true},   {LineConnected, true}, {LinePlacingOnHold, true},  {LineResuming, true},
        {LineRinging, false}, {LineDigits, false},   {LineRemoteRinging, false}, {LineHangingUp, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.other);
        Start();
        m_face->NotifyLineState(1, 0, row.other, 0);
        CallOn(2);
        Asked();
        CtrlT();
        if (row.joined) {
            // The current call's far end is asked to take over the other call.
            EXPECT_EQ(Requests(), Journal{"attended 1 2"});
            EXPECT_FALSE(Entering(2));
        } else {
            EXPECT_EQ(Requests(), Journal{});
            EXPECT_TRUE(Entering(2)) << "a call that is not up is no party to a transfer";
        }
    }
}

} // namespace
