// The phone face's logic off-screen, against stand-ins of the SIP component and the
// hand-set host, on the driven clock: line states and their looks, dialing rules, letters
// mode, typed and pasted text, the tick's exit and show rules, status texts, settings
// reloads and the account list.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/ZelFirewallType.h"
#include "app/ZelLineState.h"
#include "tests/ui/FaceSupport.h"
#include "ui/face/ZelFaceText.h"

namespace
{

using namespace facetest;

class Face : public FaceFixture
{
  protected:
    std::string Text(const char* key)
    {
        CQzString text;
        GetSettingString(&text, key, "");
        return text.GetString();
    }
    const CZelSIPUI::TLineInfo* Line(uint32_t line) { return m_face->Lines().Find(line); }
    std::string Dial(uint32_t line)
    {
        return Line(line) != nullptr ? Line(line)->dial.GetString() : "(none)";
    }
};

// A text too long for its field is read piece by piece: every piece fits, the words are
// whole where they can be, and the pieces say that the text goes on.
TEST(FaceText, ALongTextIsShownInPiecesThatEachFit)
{
    const std::string more = "\xE2\x80\xA6";
    struct Case {
        const char* what;
        std::string text;
        size_t room; // bytes that fit
        std::vector<std::string> pages;
    } cases[] = {
        {"fits", "Logged in", 20, {"Logged in"}},
        {"empty", "", 5, {""}},
        {"two pieces at a word",
         "Could not import data: the file is larger",
         30,
         {"Could not import data: the " + more, more + " file is larger"}},
        {"pieces between",
         "aaa bbb ccc ddd eee fff",
         12,
         {"aaa bbb " + more, more + " ccc " + more, more + " ddd " + more, more + " eee fff"}},
        {"a word longer than the field is cut",
         "abcdefghijkl",
         9,
         {"abcde " + more, more + " f " + more, more + " g " + more, more + " hijkl"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fits = [&](const std::string& piece) { return piece.size() <= c.room; };
        const std::vector<std::string> pages = ZelTextPages(c.text, fits);
        EXPECT_EQ(pages, c.pages);
        for (const std::string& page : pages)
            EXPECT_TRUE(fits(page)) << page;
    }
}

// A conference's callers are all read: in full where they fit, by their user parts where
// not, and in turns when even those are too long.
TEST(FaceText, ConferenceCallersFitByTheirUserPartsOrInTurns)
{
    const std::string more = "\xE2\x80\xA6";
    struct Case {
        const char* what;
        std::vector<std::string> names;
        size_t room; // bytes that fit
        std::vector<std::string> pages;
    } cases[] = {
        {"in full",
         {"bob@example.test", "carol@example.test"},
         60,
         {"ID: bob@example.test, carol@example.test"}},
        {"by user parts", {"bob@example.test", "sip:carol@example.test"}, 30, {"ID: bob, carol"}},
        {"a scheme in capitals and a name that is no address",
         {"SIPS:dave@example.test", "Eve Smith"},
         30,
         {"ID: dave, Eve Smith"}},
        {"in turns",
         {"bob@example.test", "carol@example.test", "dave@example.test"},
         14,
         {"ID: bob, " + more, more + " carol, " + more, more + " dave"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fits = [&](const std::string& piece) { return piece.size() <= c.room; };
        EXPECT_EQ(ZelCallerPages("ID: ", c.names, fits), c.pages);
    }
}

// A face at rest is not drawn again; what time changes on it is: a status too long for its
// field turns to its next piece, passing news gives way, even where a paint came between
// (an expose draws only a part of the screen). Once the status fits again nothing turns.
TEST_F(Face, AFaceAtRestIsNotDrawnAgainButALongStatusTurnsItsPieces)
{
    Start(true);
    const CZelRectangle& bg = m_face->GetSkin().GetBackground();
    QzHDC dc = QzCreateMemoryDC(bg.width, bg.height);
    auto message = [&] {
        for (const CZelFacePainter::TText& text : m_face->Painter().Texts(QzGetTickCount64()))
            if (text.field == CZelSkin::MessageText)
                return text.text;
        return std::string();
    };
    m_face->Status().SetNews("Logged in");
    m_face->PaintFace(dc);
    QzPlatformClockAdvance(60000);
    EXPECT_FALSE(m_face->Painter().TextsChanged(QzGetTickCount64())) << "at rest";

    m_face->NotifyNATMode(false, ZEL_FIREWALL_OPEN_IP);
    m_face->PaintFace(dc);
    QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs);
    m_face->PaintFace(dc);
    EXPECT_EQ(message(), "Logged in");
    EXPECT_TRUE(m_face->Painter().TextsChanged(QzGetTickCount64()))
        << "a paint after the news passed hides the change from the face's next look";

    const std::string longText = "Could not import data: the file is larger than 64 MB and was not read";
    m_face->Status().SetNews(longText.c_str());
    m_face->PaintFace(dc);
    std::string read = message();
    EXPECT_NE(read, longText) << "the field holds less";
    for (int turn = 0; turn < 5 && read.find(" MB ") == std::string::npos; ++turn) {
        QzPlatformClockAdvance(CZelFacePainter::kPageTurnMs);
        EXPECT_TRUE(m_face->Painter().TextsChanged(QzGetTickCount64())) << "the next piece is not drawn";
        // As the face's look does: the whole face is drawn again.
        m_face->InvalidateWindow(nullptr);
        m_face->PaintFace(dc);
        read += " | " + message();
    }
    for (const char* word : {"Could", "import", "larger", "64 MB", "read"})
        EXPECT_NE(read.find(word), std::string::npos) << word << " never shows: " << read;

    ASSERT_TRUE(m_face->Painter().IsPaging());
    m_face->Status().SetNews(CQzString());
    m_face->PaintFace(dc);
    EXPECT_FALSE(m_face->Painter().IsPaging()) << "an empty status still turns pieces (the tick never rests)";
    QzDeleteDC(dc);
}

// A long problem said while a standing trouble stands: it stays until every piece of it has
// shown, before the trouble reads again.
TEST_F(Face, ALongProblemOverAStandingTroubleIsReadWhole)
{
    Start(true);
    const CZelRectangle& bg = m_face->GetSkin().GetBackground();
    QzHDC dc = QzCreateMemoryDC(bg.width, bg.height);
    auto message = [&] {
        for (const CZelFacePainter::TText& text : m_face->Painter().Texts(QzGetTickCount64()))
            if (text.field == CZelSkin::MessageText)
                return text.text;
        return std::string();
    };
    m_face->Status().OnAudioState(ZEL_AUDIO_NO_SOUND_CARD);
    const std::string trouble = m_face->Status().Text().GetString();
    ASSERT_FALSE(trouble.empty());
    QzPlatformClockAdvance(10000);
    const std::string problem = "Could not import data: the file has a zero byte at line 12345 "
                                "column 17, where it was cut short; nothing after it was read";
    m_face->Status().SayProblem(CZelFaceStatus::EProblem::PhoneBook, problem);
    std::string read;
    for (int step = 0; step < 80 && message() != trouble; ++step) {
        m_face->PaintFace(dc);
        const std::string now = message();
        if (read.find(now) == std::string::npos)
            read += now + " | ";
        QzPlatformClockAdvance(250);
    }
    for (const char* word : {"Could", "zero", "12345", "short", "read"})
        EXPECT_NE(read.find(word), std::string::npos) << word << " never shows: " << read;
    EXPECT_EQ(message(), trouble) << "the trouble does not read again";
    QzDeleteDC(dc);
}

// What NAT discovery found is passing news: after a settings change it does not take the
// place of "Logged in" for good.
TEST_F(Face, WhatNatDiscoveryFoundPassesAndTheLoginReadsAgain)
{
    Start();
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    const std::string registered = m_face->Status().Text().GetString();
    ASSERT_FALSE(registered.empty());
    m_face->NotifyNATMode(true, ZEL_FIREWALL_OPEN_IP);
    m_face->NotifyNATMode(false, ZEL_FIREWALL_OPEN_IP);
    const std::string found = m_face->Status().Text().GetString();
    EXPECT_NE(found, registered) << "what discovery found is said";
    QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs);
    EXPECT_EQ(m_face->Status().Text().GetString(), registered);
    // Without a login to go back to, what it found stays.
    m_face->Status().SetNews(CQzString());
    m_face->NotifyNATMode(false, ZEL_FIREWALL_OPEN_IP);
    QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs);
    EXPECT_EQ(m_face->Status().Text().GetString(), found);
}

TEST_F(Face, EachLineStateShowsItsText)
{
    struct Row {
        uint32_t state;
        const char* text; // null: the text before stays
    };
    const Row rows[] = {
        {LineDialTone, "Enter Phone Number"},
        {LineDigits, "Enter Phone Number"},
        {LineIncomingStarting, "Call Incoming"},
        {LineIncomingReady, "Call Incoming"},
        {LineRinging, "Call Incoming"},
        {LineOutgoingStarting, "Dialing"},
        {LineOutgoingReady, "Dialing"},
        {LineConnecting, "Connecting"},
        {LineTrying, "Trying"},
        {LineEarlyMedia, "Session Progress"},
        {LineRemoteRinging, "Ringing"},
        {LineBeingForwarded, "Forwarding"},
        {LineQueued, "Queued"},
        {LineAnswering, "Answering"},
        {LineResuming, "Reestablishing"},
        {LineConnected, "Connected"},
        {LinePlacingOnHold, "Placing On hold"},
        {LineOnHold, "Call On Hold"},
        {LineToVoiceMail, "Sending to Voice Mail"},
        {LineBusy, "Busy"},
        {LineReorder, nullptr}, // no text unless configured
        {LineIgnored, "Busy"},
        {LineHangingUp, "Hanging Up"},
        {LineReleased, nullptr},
        {LineFree, nullptr},
    };
    Start();
    std::string before = "(none)";
    for (const Row& row : rows) {
        m_face->NotifyLineState(1, 0, row.state, 0);
        ASSERT_NE(Line(1), nullptr);
        const std::string expected = row.text != nullptr ? row.text : before;
        EXPECT_FALSE(expected.empty()) << row.state;
        if (before != "(none)" || row.text != nullptr) {
            EXPECT_EQ(Line(1)->message.GetString(), expected) << "state " << row.state;
        }
        before = Line(1)->message.GetString();
    }
}

TEST_F(Face, LineButtonsAndDialButtonsFollowTheSelection)
{
    Start();
    Asked(); // the call options the start hands on
    CZelSkin& skin = m_face->GetSkin();
    struct Look {
        uint32_t dialSet;
        bool dialActive;
        uint32_t hangupSet;
        bool hangupActive;
    };
    auto look = [&] {
        return Look{skin.GetBitmapSet(ZEL_EL_DIAL), skin.Button(ZEL_EL_DIAL)->IsEnabled(),
                    skin.GetBitmapSet(ZEL_EL_HANGUP), skin.Button(ZEL_EL_HANGUP)->IsEnabled()};
    };
    auto expect = [&](Look want, const char* when) {
        const Look got = look();
        EXPECT_EQ(got.dialSet, want.dialSet) << when;
        EXPECT_EQ(got.dialActive, want.dialActive) << when;
        EXPECT_EQ(got.hangupSet, want.hangupSet) << when;
        EXPECT_EQ(got.hangupActive, want.hangupActive) << when;
    };
    expect({0, true, 1, false}, "no line");

    // A call rings on line 2: its button blinks until it is the current line.
    m_face->NotifyLineState(2, 0, LineRinging, 0);
    EXPECT_TRUE(skin.Button(ZEL_EL_LINE1 + 1)->IsBlinking());
    Press(ZEL_EL_LINE1 + 1);
    EXPECT_EQ(m_face->Lines().Current(), 2);
    EXPECT_FALSE(skin.Button(ZEL_EL_LINE1 + 1)->IsBlinking()) << "current and lit";
    EXPECT_TRUE(skin.Button(ZEL_EL_LINE1 + 1)->IsDown());
    EXPECT_EQ(skin.GetBitmapSet(ZEL_EL_LINE1 + 1), 1u);
    expect({0, true, 0, true}, "a line with a record");
    EXPECT_EQ(Asked(), (Journal{"select 2"})) << "selecting a ringing line answers it";

    // Pressing the current line's button again selects none; the line blinks again.
    Press(ZEL_EL_LINE1 + 1);
    EXPECT_EQ(m_face->Lines().Current(), -1);
    EXPECT_TRUE(skin.Button(ZEL_EL_LINE1 + 1)->IsBlinking());
    EXPECT_EQ(Asked(), (Journal{"select -1"}));

    // A line without a record; line 2 still rings, and hang-up refuses it.
    Press(ZEL_EL_LINE1);
    expect({1, true, 0, true}, "a line without a record");
    EXPECT_FALSE(skin.Button(ZEL_EL_LINE1)->IsBlinking());

    // Conferencing on, nothing current: the conference view, which hang-up ends.
    m_face->NotifyEnableConferencing(1);
    expect({1, false, 0, true}, "the conference view");
}

// Hang-up is never a dead end: while the display names a ringing call it refuses that call
// (busy here, as do-not-disturb), whatever call is chosen; then a chosen call it ends, and
// in the conference view, its lines lit, it ends every call of it. The button, its key
// (Ctrl+H) and a click act alike.
TEST_F(Face, HangUpRefusesTheRingingCallShownThenEndsTheChosenOneOrTheWholeConference)
{
    const auto conference = [](CZelSIPUI& face) {
        face.NotifyLineState(1, 0, LineConnected, 0);
        face.NotifyLineState(2, 0, LineConnected, 0);
        face.NotifyLineCallerID(1, "Bob", "sip:bob@example.test", "a");
        face.NotifyLineCallerID(2, "Carol", "sip:carol@example.test", "b");
        face.NotifyEnableConferencing(1);
        face.NotifyEnableConferencingForLine(1, 1);
        face.NotifyEnableConferencingForLine(2, 1);
    };
    struct Case {
        const char* name;
        std::function<void(CZelSIPUI&)> calls;
        uint32_t ringing; // the line the display names as ringing (0: none)
        Journal asked;    // at the first press
        Journal then;     // at the next, once the ringing call is refused
    } const cases[] = {
        {"a call rings, none is chosen",
         [](CZelSIPUI& face) { face.NotifyLineState(2, 0, LineRinging, 0); },
         2,
         {"ignore 2"},
         {}},
        {"a call is chosen while another rings",
         [this](CZelSIPUI& face) {
             face.NotifyLineState(1, 0, LineConnected, 0);
             Press(ZEL_EL_LINE1);
             face.NotifyLineState(2, 0, LineRinging, 0);
         },
         2,
         {"ignore 2"},
         {"hangup 1"}},
        {"a conference of two calls", conference, 0, {"hangup 1", "hangup 2"}, {}},
        {"a conference of two calls while a third rings",
         [&](CZelSIPUI& face) {
             conference(face);
             face.NotifyLineState(3, 0, LineRinging, 0);
             face.NotifyLineCallerID(3, "Dave", "sip:dave@example.test", "c");
         },
         3,
         {"ignore 3"},
         {"hangup 1", "hangup 2"}},
    };
    for (const bool byKey : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (byKey ? ", Ctrl+H" : ", a click"));
            Start();
            c.calls(*m_face);
            Asked();
            EXPECT_EQ(m_face->Lines().DisplayedIncoming(),
                      c.ringing > 0 ? static_cast<int32_t>(c.ringing) : -1);
            CZelSkin& skin = m_face->GetSkin();
            EXPECT_EQ(skin.GetBitmapSet(ZEL_EL_HANGUP), 0u);
            EXPECT_TRUE(skin.Button(ZEL_EL_HANGUP)->IsEnabled());
            if (m_face->Lines().InConferenceView()) {
                for (uint32_t line : {1u, 2u})
                    EXPECT_TRUE(skin.Button(ZEL_EL_LINE1 + line - 1)->IsDown())
                        << "line " << line << " unlit";
            }
            const auto hangUp = [&] {
                if (byKey)
                    Key('H', ZEL_MOD_CTRL);
                else
                    Press(ZEL_EL_HANGUP);
            };
            hangUp();
            EXPECT_EQ(Asked(), c.asked);
            if (c.ringing == 0)
                continue;
            m_face->NotifyLineState(c.ringing, 0, LineIgnored, 0);
            m_face->NotifyLineHungUp(c.ringing);
            hangUp();
            EXPECT_EQ(Asked(), c.then) << "the next press";
        }
    }
}

// The conference's caller line on the face names every caller where a person reads it.
TEST_F(Face, AConferenceNamesEveryCallerInItsField)
{
    Start(true);
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    m_face->NotifyLineState(2, 0, LineConnected, 0);
    m_face->NotifyLineCallerID(1, "bob@example.test", "sip:bob@example.test", "a");
    m_face->NotifyLineCallerID(2, "carol@example.test", "sip:carol@example.test", "b");
    m_face->NotifyEnableConferencing(1);
    m_face->NotifyEnableConferencingForLine(1, 1);
    m_face->NotifyEnableConferencingForLine(2, 1);
    ASSERT_TRUE(m_face->Lines().InConferenceView());
    std::string caller;
    for (const CZelFacePainter::TText& text : m_face->Painter().Texts(QzGetTickCount64()))
        if (text.field == CZelSkin::CallerIdText)
            caller = text.text;
    EXPECT_EQ(caller, "Caller ID: bob, carol") << "the full addresses do not fit the field";
}

// The codec row shows which codecs are on whatever the calls do ("+" lit, "-" not); the
// call's codec in use shows its own look ("*") beside that.
TEST_F(Face, TheCodecRowShowsTheCodecsThatAreOnThroughCallsAndTyping)
{
    Start();
    CZelSkin& skin = m_face->GetSkin();
    auto row = [&] {
        std::string out;
        for (uint32_t id = ZEL_EL_G711U; id <= ZEL_EL_GSM; ++id) {
            EXPECT_EQ(skin.IsLit(id), skin.Button(id)->IsDown()) << "element " << id;
            out += skin.IsLit(id) ? "+" : "-";
            out += skin.GetBitmapSet(id) == 1 ? "*" : "";
        }
        return out;
    };
    EXPECT_EQ(row(), "++--+++") << "at start: PCMU, PCMA, SPX, iLBC and GSM are on";
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* row;
    } const steps[] = {
        {"a call up on PCMU",
         [&] {
             m_face->NotifyLineState(1, 0, LineConnected, 0);
             Press(ZEL_EL_LINE1);
             m_face->NotifyUsingCodec(1, 0);
         },
         "+*+--+++"},
        {"the call ended",
         [&] {
             m_face->NotifyLineState(1, 0, LineHangingUp, 0);
             m_face->NotifyLineHungUp(1);
         },
         "++--+++"},
        {"a digit typed", [&] { Type("5"); }, "++--+++"},
        {"SPX switched off", [&] { Press(ZEL_EL_SPEEX); }, "++---++"},
        {"SPX switched on", [&] { Press(ZEL_EL_SPEEX); }, "++--+++"},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(row(), step.row) << step.what;
    }
}

// A key held on the face as another window takes the keyboard (the trace window F9 opens,
// a window a person clicks into) sends its release there: the face lets it go, so that the
// same key pressed on the face again counts, a repeated digit as much as hang-up.
TEST_F(Face, AKeyWhoseReleaseWentToAnotherWindowCountsWhenPressedAgain)
{
    Start();
    auto send = [&](uint32_t message, uintptr_t key, intptr_t modifiers = 0) {
        bool handled = true;
        m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, message, key, modifiers}, handled);
    };
    {
        SCOPED_TRACE("a digit, pressed by its character");
        send(QZ_WM_KEYDOWN, '5');
        send(QZ_WM_CHAR, '5');
        send(QZ_WM_KILLFOCUS, 0);
        send(QZ_WM_KEYDOWN, '5');
        send(QZ_WM_CHAR, '5');
        send(QZ_WM_KEYUP, '5');
        EXPECT_EQ(Dial(1), "55");
        EXPECT_FALSE(m_face->GetSkin().Button(ZEL_EL_BUTTON0 + 5)->IsDown()) << "the key is still held";
    }
    {
        SCOPED_TRACE("hang-up, pressed by its key (Ctrl+H)");
        m_face->NotifyLineState(1, 0, LineConnected, 0);
        Asked();
        send(QZ_WM_KEYDOWN, 'H', ZEL_MOD_CTRL);
        send(QZ_WM_KILLFOCUS, 0);
        send(QZ_WM_KEYDOWN, 'H', ZEL_MOD_CTRL);
        send(QZ_WM_KEYUP, 'H', ZEL_MOD_CTRL);
        EXPECT_EQ(Asked(), (Journal{"hangup 1", "hangup 1"}));
    }
}

// Two quick clicks on a toggle (the menu button) are two presses: the window's second
// press comes with a double-click message after it, which presses nothing more.
TEST_F(Face, ADoubleClickOnAToggleTogglesItTwice)
{
    Start();
    CZelButton* menu = m_face->GetSkin().Button(ZEL_EL_MENU);
    const CZelRectangle rect = menu->GetRectangle();
    const intptr_t at = QzMakePointParam(rect.x + rect.width / 2, rect.y + rect.height / 2);
    for (const bool startsDown : {false, true}) {
        SCOPED_TRACE(startsDown ? "open" : "closed");
        menu->SetChecked(startsDown, false);
        for (uint32_t message :
             {QZ_WM_LBUTTONDOWN, QZ_WM_LBUTTONUP, QZ_WM_LBUTTONDOWN, QZ_WM_LBUTTONDBLCLK, QZ_WM_LBUTTONUP}) {
            bool handled = true;
            m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, message, 0, at}, handled);
        }
        EXPECT_EQ(menu->IsDown(), startsDown);
    }
}

// The ignore key (Ctrl+I) silences the calls that ring, neither answering nor refusing
// them: the hand-set stops ringing, and rings again for the next call.
TEST_F(Face, TheIgnoreKeySilencesTheRingingWithoutAnsweringOrRefusing)
{
    Start();
    m_face->NotifyLineState(1, 0, LineRinging, 0);
    m_journal.Take();
    Key('I', ZEL_MOD_CTRL);
    EXPECT_EQ(m_journal.Take(), Journal{"ring 0"});
    EXPECT_EQ(Line(1)->state, LineRinging);
    m_face->NotifyLineState(2, 0, LineRinging, 0);
    EXPECT_EQ(m_journal.Take(), Journal{"ring 1"});
}

TEST_F(Face, LineButtonsOfLinesTheSipComponentDoesNotHaveDoNothing)
{
    Set("settings:TotalLines", "2");
    Start();
    Asked();
    // Hidden buttons take no click, but an element can be set from outside.
    for (uint32_t element = ZEL_EL_LINE1 + 2; element <= ZEL_EL_LINE6; ++element) {
        Press(element);
        m_face->NotifyUIEvent(element, 1);
    }
    EXPECT_EQ(Asked(), Journal{});
    EXPECT_EQ(m_face->Lines().Current(), -1);
    // Lines beyond any the components number are no lines at all.
    m_face->NotifyLineState(7, 0, LineRinging, 0);
    m_face->NotifyLineState(0, 0, LineRinging, 0);
    EXPECT_EQ(m_face->Lines().Find(7), nullptr);
    EXPECT_EQ(m_face->Lines().Find(0), nullptr);
}

TEST_F(Face, TotalLinesAreBoundedByTheHiddenCountAndSix)
{
    struct Row {
        const char* total;
        const char* hidden;
        uint32_t lines;
        uint32_t linesHidden;
    };
    for (const Row row : {Row{"9", "0", 1, 1}, Row{"3", "3", 3, 3}, Row{"9", "9", 6, 6}, Row{"4", "2", 2, 2},
                          Row{"0", "5", 1, 5}}) {
        Set("settings:TotalLines", row.total);
        Set("settings:TotalLinesIncludingHidden", row.hidden);
        Start();
        EXPECT_EQ(m_face->Lines().Shown(), row.lines) << row.total << "/" << row.hidden;
        EXPECT_EQ(m_face->Lines().WithHidden(), row.linesHidden) << row.total << "/" << row.hidden;
    }
}

TEST_F(Face, CallTimerStartsOnceAndStopsAtTheEnd)
{
    Start();
    m_face->NotifyLineState(1, 0, LineRemoteRinging, 0);
    EXPECT_EQ(Line(1)->callStart, 0u);
    QzPlatformClockAdvance(1000);
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    const uint64_t start = Line(1)->callStart;
    EXPECT_NE(start, 0u);
    QzPlatformClockAdvance(5000);
    m_face->NotifyLineState(1, 0, LineOnHold, 0);
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    EXPECT_EQ(Line(1)->callStart, start) << "resume does not restart the timer";
    QzPlatformClockAdvance(3000);
    m_face->NotifyLineState(1, 0, LineHangingUp, 0);
    EXPECT_EQ(Line(1)->callEnd, start + 8000);
    m_face->NotifyLineHungUp(1);
    EXPECT_EQ(m_face->Lines().Find(1), nullptr);
    ASSERT_NE(m_face->Lines().Pending(), nullptr);
    EXPECT_EQ(m_face->Lines().Pending()->callEnd, start + 8000) << "stamped once";

    // A hang-up before the call was answered leaves no end.
    m_face->NotifyLineState(2, 0, LineRemoteRinging, 0);
    m_face->NotifyLineHungUp(2);
    EXPECT_EQ(m_face->Lines().Pending()->callEnd, 0u);
}

TEST_F(Face, TwoRingingLinesTakeTurnsOnTheDisplay)
{
    Set("settings:FlashIncomingCallDisplayInMilliseconds", "1500");
    Start();
    ASSERT_EQ(m_face->Lines().FlashPeriod(), 1500u);
    QzPlatformClockDrive(3000000); // a whole number of turns
    m_face->NotifyLineState(2, 0, LineRinging, 0);
    m_face->NotifyLineState(1, 0, LineRinging, 0);
    std::vector<int32_t> shown;
    for (int step = 0; step < 6; ++step) {
        m_face->Tick();
        shown.push_back(m_face->Lines().DisplayedIncoming());
        QzPlatformClockAdvance(750);
    }
    EXPECT_EQ(shown, (std::vector<int32_t>{2, 2, 1, 1, 2, 2})) << "in the order the lines came";
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    m_face->NotifyLineState(2, 0, LineConnected, 0);
    m_face->Tick();
    EXPECT_EQ(m_face->Lines().DisplayedIncoming(), -1);
}

TEST_F(Face, DialStringsBecomeAddressesByTheDialRules)
{
    // Account 2 on its own domain; account 3 dials IP addresses; account 4 is switched off.
    Set("general:Username2", "alice2");
    Set("general:DisplayName2", "Alice Two");
    Set("general:Domain2", "two.test");
    Set("general:DisplayName3", "Direct");
    Set("general:DirectDialIP3", "1");
    Set("general:Username4", "alice4");
    Set("general:DisplayName4", "Alice Four");
    Set("general:Domain4", "four.test");
    Set("general:ProxyServerEnabled4", "0");
    Set("address_book:ProxyID1", "0");
    Set("address_book:CallerIDSIPURL1", "bob@example.org");
    Set("address_book:SpeedDial1", "8");
    Set("address_book:ProxyID2", "2");
    Set("address_book:CallerIDSIPURL2", "carol");
    Set("address_book:SpeedDial2", "7");
    struct Row {
        const char* typed;
        const char* address; // null: no call
        uint32_t account;
        std::vector<std::pair<const char*, const char*>> settings;
    };
    const Row rows[] = {
        {"5551234", "sip:5551234@example.test", 0, {}},
        {"sip:5551234", "sip:5551234@example.test", 0, {}},
        {"#25551234", "sip:5551234@two.test", 2, {}},
        {"#05551234", "sip:05551234@example.test", 0, {}},
        {"#45551234", nullptr, 0, {}}, // switched off
        {"#55551234", nullptr, 0, {}}, // no such account
        {"*25551234", "sip:*25551234@example.test", 0, {}},
        {"*25551234", "sip:5551234@two.test", 2, {{"settings:DialAlternativeProxy", "*"}}},
        {"25551234", "sip:5551234@two.test", 2, {{"settings:DialAlternativeProxy", ""}}},
        {"555-(123)", "sip:555123@example.test", 0, {{"settings:DialStripCharacters", "-()"}}},
        {"5551234", "sip:95551234@example.test", 0, {{"general:DialPrefix", "9"}}},
        {"#310.0.0.5", "sip:10.0.0.5", 3, {}},
        {"#310.0.0.5", "sip:100@10.0.0.5", 3, {{"general:DialPrefix3", "100"}}},
        {"bob@example.org", "sip:bob@example.org", 0, {}},
        {"bob@example.org", nullptr, 0, {{"settings:AllowDialURI", "0"}}},
        {"8", "sip:bob@example.org", 0, {}},
        {"7", "sip:carol@two.test", 2, {}},
        {"", nullptr, 0, {}},
        {"#2", nullptr, 0, {}},
        // Nothing that would break out of the address.
        {"bob@ex<ample.org", nullptr, 0, {}},
        {"bob>@example.org", nullptr, 0, {}},
        {"bo\"b@example.org", nullptr, 0, {}},
        {"555 1234", nullptr, 0, {}},
        {"555\r\n1234", nullptr, 0, {}},
        {"555\t1234", nullptr, 0, {}},
    };
    for (const Row& row : rows) {
        for (const auto& [key, value] : row.settings)
            Set(key, value);
        Start();
        CQzString text(row.typed);
        uint32_t account = 99;
        const bool built = m_face->Dialing().BuildDialURI(&text, &account);
        EXPECT_EQ(built, row.address != nullptr) << "\"" << row.typed << "\" gave " << text.GetString();
        if (built && row.address != nullptr) {
            EXPECT_EQ(text.GetString(), std::string(row.address)) << row.typed;
            EXPECT_EQ(account, row.account) << row.typed;
        }
        // Back to how the table starts.
        for (const auto& [key, value] : row.settings)
            Set(key, key == std::string("settings:DialAlternativeProxy") ? "#"
                     : key == std::string("settings:AllowDialURI")       ? "1"
                                                                         : "");
    }
}

TEST_F(Face, TypingAndTheDialButtonPlaceTheCall)
{
    Start();
    Asked();
    Type("555");
    EXPECT_EQ(m_face->Lines().Current(), 1) << "the first line takes the digits";
    EXPECT_EQ(Dial(1), "555");
    // The line is asked for dialing, not selected: a call that took it meanwhile is not answered.
    EXPECT_EQ(Asked(), (Journal{"dial on 1", "digits 1 1", "dtmf 1 5", "digits 1 1", "dtmf 1 5", "digits 1 1",
                                "dtmf 1 5"}));
    m_face->NotifyLineState(1, 0, LineDigits, 0);
    Press(ZEL_EL_DIAL);
    EXPECT_EQ(Asked(), (Journal{"call 1 sip:555@example.test 0"}));
    ASSERT_FALSE(m_face->Dialing().History().empty());
    EXPECT_EQ(m_face->Dialing().History().front().GetString(), std::string("555"));

    // In the call the hang-up button ends it.
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    Press(ZEL_EL_HANGUP);
    EXPECT_EQ(Asked(), (Journal{"hangup 1"}));
}

TEST_F(Face, DraggingTheFaceStoresItsNewOrigin)
{
    Set("background:x", "40");
    Set("background:y", "30");
    Start();
    auto mouse = [&](uint32_t message, int32_t x, int32_t y) {
        bool handled = true;
        m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, message, 0, QzMakePointParam(x, y)}, handled);
    };
    // Grabbed in the title strip, away from its buttons; each move is seen from the window,
    // which has followed the one before.
    mouse(QZ_WM_LBUTTONDOWN, 150, 20);
    mouse(QZ_WM_MOUSEMOVE, 160, 25);
    mouse(QZ_WM_MOUSEMOVE, 155, 20);
    mouse(QZ_WM_LBUTTONUP, 155, 20);
    EXPECT_EQ(GetSettingInt("background:x", 0), 55u);
    EXPECT_EQ(GetSettingInt("background:y", 0), 35u);
    // A later start places the face there.
    Start();
    EXPECT_EQ(m_face->GetSkin().GetBackground().x, 55);
    EXPECT_EQ(m_face->GetSkin().GetBackground().y, 35);
    // A press on a button drags nothing.
    const CZelRectangle close = m_face->GetSkin().Button(ZEL_EL_CLOSE)->GetRectangle();
    mouse(QZ_WM_LBUTTONDOWN, close.x + 2, close.y + 2);
    mouse(QZ_WM_MOUSEMOVE, close.x + 40, close.y + 2);
    mouse(QZ_WM_LBUTTONUP, close.x + 40, close.y + 2);
    EXPECT_EQ(m_face->GetSkin().GetBackground().x, 55);
}

TEST_F(Face, HandsetPressesWorkTheFaceWithAndWithoutItsPictures)
{
    auto dialFromHandset = [&] {
        for (uint32_t element : {ZEL_EL_BUTTON0 + 4u, ZEL_EL_BUTTON0 + 2u}) {
            m_face->NotifyUIEvent(element, 1);
            m_face->NotifyUIEvent(element, 0);
        }
        m_face->NotifyLineState(1, 0, LineDigits, 0);
        m_face->NotifyUIEvent(ZEL_EL_DIAL, 1);
        m_face->NotifyUIEvent(ZEL_EL_DIAL, 0);
        Journal asked = Asked();
        EXPECT_FALSE(asked.empty());
        if (!asked.empty()) {
            EXPECT_EQ(asked.back(), "call 1 sip:42@example.test 0");
        }
        m_face->NotifyLineState(1, 0, LineConnected, 0);
        m_face->NotifyUIEvent(ZEL_EL_HANGUP, 1);
        EXPECT_EQ(Asked(), (Journal{"hangup 1"}));
        // Switches of the face the program does not show do nothing without pictures.
        m_face->NotifyUIEvent(ZEL_EL_CONFERENCE, 1);
        m_face->NotifyUIEvent(ZEL_EL_AUTO_CONFERENCE, 1);
        m_face->NotifyUIEvent(ZEL_EL_G711U, 0);
    };
    Start();
    Asked();
    dialFromHandset();

    // Headless: no pictures are loaded, the presses still dial.
    m_face = std::make_unique<CZelSIPUI>(m_app);
    m_face->AttachPeers({&m_sip, nullptr, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
    ASSERT_TRUE(m_face->OpenWindows(true));
    ASSERT_FALSE(m_face->GetSkin().IsLoaded());
    Asked();
    dialFromHandset();
    m_face->CloseWindows();
}

TEST_F(Face, PastedTextDialsAsTypedWithoutBlanksOrControls)
{
    Start();
    Asked();
    m_face->PasteText("555 12\r\n34");
    EXPECT_EQ(Dial(1), "5551234") << "blanks and line ends are no part of a number";
    EXPECT_TRUE(m_face->Dialing().IsLettersKept()) << "a pasted blank does not switch the typing mode";
    m_face->NotifyLineState(1, 0, LineDigits, 0);
    m_face->DialOrHangup(true);
    Journal asked = Asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "call 1 sip:5551234@example.test 0");

    // What cannot be part of an address is dropped while typing; the rest dials.
    Start();
    Asked();
    m_face->PasteText("<sip:bob@example.org>\"\x01");
    EXPECT_EQ(Dial(1), "sip:bob@example.org");
    m_face->NotifyLineState(1, 0, LineDigits, 0);
    m_face->DialOrHangup(true);
    asked = Asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "call 1 sip:bob@example.org 0");

    // Copy gives back the line's dial string.
    EXPECT_EQ(m_face->CopyText().GetString(), std::string("sip:bob@example.org"));
}

TEST_F(Face, LettersModeCyclesTheKeypadGroups)
{
    struct Row {
        const char* keys; // keypad characters, after "##00" switched letters mode on
        const char* dial;
    };
    const Row rows[] = {
        {"2", "2"},    {"22", "a"},     {"222", "b"}, {"2222", "c"},  {"22222", "2"},
        {"23", "23"},  {"#2", "2"},     {"##", "##"}, {"#2#2", "22"}, {"25*", "2"},
        {"1111", "-"}, {"777777", "7"}, {"##00", ""}, {"99999", "z"},
    };
    for (const Row& row : rows) {
        Start();
        Type("##00");
        ASSERT_TRUE(m_face->Dialing().IsLettersMode());
        ASSERT_EQ(Dial(1), "");
        Type(row.keys);
        EXPECT_EQ(Dial(1), row.dial) << row.keys;
    }
    // "##00" switches it off again and leaves nothing behind.
    Start();
    Type("##00");
    Type("##00");
    EXPECT_FALSE(m_face->Dialing().IsLettersMode());
    Type("22");
    EXPECT_EQ(Dial(1), "22");
}

TEST_F(Face, TypedLettersFollowTheTypingMode)
{
    // Letters stay letters (the shipped default): a typed address reads as typed.
    Start();
    ASSERT_TRUE(m_face->Dialing().IsLettersKept());
    Type("bob@x.org");
    EXPECT_EQ(Dial(1), "bob@x.org");
    Type("!<>");
    EXPECT_EQ(Dial(1), "bob@x.org");
    // Ctrl+V and Alt+letter are commands: their characters type nothing.
    for (const intptr_t modifiers : {intptr_t{ZEL_MOD_CTRL}, intptr_t{ZEL_MOD_ALT}}) {
        bool handled = true;
        m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, QZ_WM_CHAR, 'v', modifiers}, handled);
    }
    EXPECT_EQ(Dial(1), "bob@x.org");
    // A blank switches to letters as keypad digits and stores the choice.
    Type(" ");
    EXPECT_FALSE(m_face->Dialing().IsLettersKept());
    EXPECT_EQ(GetSettingInt("settings:DefaultLettersToDigitMode", 9), 1u);
    Type("call");
    EXPECT_EQ(Dial(1), "bob@x.org2255");
    // The stored choice holds at the next start.
    Start();
    EXPECT_FALSE(m_face->Dialing().IsLettersKept());

    // Without dial URIs letters are always keypad digits and a blank switches nothing.
    Set("settings:AllowDialURI", "0");
    Set("settings:DefaultLettersToDigitMode", "0");
    Start();
    Type("ab c");
    EXPECT_EQ(Dial(1), "222");
}

TEST_F(Face, DialHistoryKeepsFiftyMostRecentFirstAndSuggests)
{
    Start();
    auto dialOnce = [&](const std::string& number) {
        Type(number);
        m_face->NotifyLineState(1, 0, LineDigits, 0);
        m_face->DialOrHangup(true);
        m_face->NotifyLineState(1, 0, LineHangingUp, 0);
        m_face->NotifyLineHungUp(1);
        Press(ZEL_EL_LINE1); // current again: none
        if (m_face->Lines().Current() == 1)
            Press(ZEL_EL_LINE1);
    };
    for (int n = 0; n < 51; ++n)
        dialOnce(std::to_string(1000 + n));
    ASSERT_EQ(m_face->Dialing().History().size(), CZelFaceDialing::kHistoryLimit);
    EXPECT_EQ(m_face->Dialing().History().front().GetString(), std::string("1050"));
    EXPECT_EQ(m_face->Dialing().History().back().GetString(), std::string("1001")) << "the first one went";
    dialOnce("1020");
    EXPECT_EQ(m_face->Dialing().History().front().GetString(), std::string("1020"));
    EXPECT_EQ(m_face->Dialing().History().size(), CZelFaceDialing::kHistoryLimit) << "moved, not repeated";

    // Typing the start of an entry suggests the most recent match; tab takes it.
    Type("103");
    ASSERT_NE(Line(1), nullptr);
    EXPECT_EQ(Line(1)->suggestion.GetString(), std::string("1039"));
    Key(ZEL_VK_TAB);
    EXPECT_EQ(Dial(1), "1039");
    EXPECT_EQ(Line(1)->suggestion.GetString(), std::string()) << "nothing longer to offer";
    Key(ZEL_VK_BACK);
    EXPECT_EQ(Dial(1), "103");
}

TEST_F(Face, ServiceCodeCleansTheRegistryAndEmptiesTheHistory)
{
    Start();
    Type("555");
    m_face->NotifyLineState(1, 0, LineDigits, 0);
    m_face->DialOrHangup(true);
    m_face->NotifyLineHungUp(1);
    Press(ZEL_EL_LINE1);
    Asked();
    ASSERT_EQ(m_face->Dialing().History().size(), 1u);
    Type("***482");
    m_face->NotifyLineState(1, 0, LineDigits, 0);
    m_face->DialOrHangup(true);
    EXPECT_EQ(m_app.cleans, 1);
    Journal asked = Asked();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[asked.size() - 2], "call 1 sip:***482@example.test 0");
    EXPECT_EQ(asked.back(), "hangup 1");
    EXPECT_TRUE(m_face->Dialing().History().empty());

    Set("settings:AllowCleanRegistry", "0");
    Start();
    Type("***482");
    m_face->NotifyLineState(1, 0, LineDigits, 0);
    m_face->DialOrHangup(true);
    EXPECT_EQ(m_app.cleans, 1);
}

TEST_F(Face, CommandLineTargetIsDialedOnceOnRegistration)
{
    m_app.commandLineTarget = "5551234";
    Start();
    Asked();
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    EXPECT_EQ(Asked(), (Journal{"dial on 1"}));
    // The SIP component took and selected the line: the call is placed there.
    TakeLineForDialing(1);
    EXPECT_EQ(Asked(), (Journal{"call 1 sip:5551234@example.test 0"}));
    m_face->NotifyLineState(1, 0, LineOutgoingStarting, 0);
    m_face->NotifyCallRequested(1, 0, "sip:5551234@example.test", "id1");
    EXPECT_EQ(Asked(), Journal{});
    EXPECT_EQ(m_face->Lines().Current(), 1);
    EXPECT_EQ(Dial(1), "5551234");
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    EXPECT_EQ(Asked(), Journal{});
}

// A dial handed over from outside asks the SIP component for a free line for dialing, which
// selects it, and is placed only on the line it took: a call answered on a line that is not
// selected is put on hold, and the face may hear of the call after its answer. A line the
// face thought free but that a call took meanwhile is never selected (that would answer it).
// Whatever was chosen or ended meanwhile, the number handed over is called, unless the line
// chosen holds a call (selecting another would hold it); a redial gives way to any line
// chosen. A number not called is said.
TEST_F(Face, AHandedOverDialIsPlacedOnTheLineTheSipComponentTookForIt)
{
    const char* kAddress = "sip:5551234@example.test";
    struct Case {
        const char* name;
        std::function<void(CZelSIPUI&)> answer;
        int32_t currentAfter;
        Journal askedAfter;
        std::string dialOn2;
        bool redial = false; // the last number dialled again, not handed over
        std::string news;    // what the status then says (empty: not looked at)
    } cases[] = {
        {"taken where asked",
         [this](CZelSIPUI&) { TakeLineForDialing(1); },
         1,
         {std::string("call 1 ") + kAddress + " 0"},
         "(none)",
         false,
         ""},
        {"a call took line 1 first: line 2 taken",
         [&](CZelSIPUI& face) {
             face.NotifyLineState(1, 0, LineIncomingStarting, 1);
             TakeLineForDialing(2);
         },
         2,
         {std::string("call 2 ") + kAddress + " 0"},
         "5551234",
         false,
         ""},
        {"every line taken: not placed",
         [&](CZelSIPUI& face) {
             face.NotifyLineState(1, 0, LineRinging, 1);
             face.NotifyRequestLineSelect(0xFFFFFFFFu, ZEL_SELECT_TAKEN_FOR_DIALING);
         },
         -1,
         {"select -1"},
         "(none)",
         false,
         ""},
        {"the person picked line 3 before the answer: still placed, its line selected again",
         [this](CZelSIPUI&) {
             Press(ZEL_EL_LINE1 + 2);
             TakeLineForDialing(1);
         },
         1,
         {"select 3", "select 1", std::string("call 1 ") + kAddress + " 0"},
         "(none)",
         false,
         ""},
        {"a call took line 1 and ended before the answer: placed on line 2",
         [&](CZelSIPUI& face) {
             face.NotifyLineState(1, 0, LineIncomingStarting, 1);
             face.NotifyLineHungUp(1);
             TakeLineForDialing(2);
         },
         2,
         {"select -1", "select 2", std::string("call 2 ") + kAddress + " 0"},
         "5551234",
         false,
         ""},
        {"the person answered a call on line 3 before the answer: it stays chosen, nothing placed",
         [this](CZelSIPUI& face) {
             face.NotifyLineState(3, 0, LineRinging, 1);
             Press(ZEL_EL_LINE1 + 2);
             TakeLineForDialing(1);
         },
         3,
         {"select 3"},
         "(none)",
         false,
         "Call failed: 5551234 not called: a call was chosen meanwhile"},
        {"redial, taken where asked",
         [this](CZelSIPUI&) { TakeLineForDialing(1); },
         1,
         {std::string("call 1 ") + kAddress + " 0"},
         "(none)",
         true,
         ""},
        {"redial, the person picked line 3 before the answer: that pick stands, nothing placed",
         [this](CZelSIPUI&) {
             Press(ZEL_EL_LINE1 + 2);
             TakeLineForDialing(1);
         },
         3,
         {"select 3"},
         "(none)",
         true,
         "Call failed: 5551234 not called: another line was chosen"},
        {"redial, the person answered a call on line 3 before the answer: nothing placed",
         [this](CZelSIPUI& face) {
             face.NotifyLineState(3, 0, LineRinging, 1);
             Press(ZEL_EL_LINE1 + 2);
             TakeLineForDialing(1);
         },
         3,
         {"select 3"},
         "(none)",
         true,
         "Call failed: 5551234 not called: a call was chosen meanwhile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.redial)
            Set("settings:LastDialed", "5551234");
        Start();
        Asked();
        if (c.redial)
            m_face->OnElementEvent(ZEL_EL_DIGITS_TEXT, 1);
        else
            m_face->DialTarget("5551234");
        EXPECT_EQ(Asked(), (Journal{"dial on 1"})) << "placed or selected before the line was taken";
        c.answer(*m_face);
        EXPECT_EQ(Asked(), c.askedAfter);
        EXPECT_EQ(m_face->Lines().Current(), c.currentAfter);
        EXPECT_EQ(Dial(2), c.dialOn2);
        if (!c.news.empty()) {
            EXPECT_EQ(m_face->Status().News().GetString(), c.news);
        }
        // The ringing call on line 1 carries no digits of the dial.
        if (Line(1) != nullptr && ZelLineIncoming(Line(1)->state)) {
            EXPECT_EQ(Dial(1), "");
        }
        // The SIP component's news of the call placed selects nothing more.
        if (c.currentAfter > 0 && c.askedAfter.size() == 1 && c.askedAfter[0].rfind("call ", 0) == 0) {
            m_face->NotifyLineState(static_cast<uint32_t>(c.currentAfter), 0, LineOutgoingStarting, 0);
            m_face->NotifyCallRequested(static_cast<uint32_t>(c.currentAfter), 0, kAddress, "id");
            EXPECT_EQ(Asked(), Journal{});
        }
    }
}

// A key pressed on a line the face thinks free asks the SIP component for that line for
// dialing, never selecting it (which would answer a call that took it meanwhile); the
// digits go to the line the SIP component took, keys pressed before its answer too.
TEST_F(Face, TheFirstKeyOnAFreeLineAsksItForDialingAndTheDigitsFollowTheLineTaken)
{
    struct Case {
        const char* name;
        std::function<void(CZelSIPUI&)> answer;
        int32_t currentAfter;
        Journal askedAfter;
        std::string dialOn1;
        std::string dialOn2;
    } cases[] = {
        {"taken as asked",
         [](CZelSIPUI& face) {
             face.NotifyLineState(1, 0, LineDialTone, 0);
             face.NotifyRequestLineSelect(1, ZEL_SELECT_TAKEN_FOR_DIALING);
         },
         1,
         {},
         "5",
         "(none)"},
        {"a call took line 1 first, a key pressed meanwhile: line 2 takes both keys",
         [this](CZelSIPUI& face) {
             face.NotifyLineState(1, 0, LineIncomingStarting, 1);
             Press(ZEL_EL_BUTTON0 + 6);
             face.NotifyLineState(2, 0, LineDialTone, 0);
             face.NotifyRequestLineSelect(2, ZEL_SELECT_TAKEN_FOR_DIALING);
         },
         2,
         {"digits 2 1"},
         "",
         "56"},
        {"every line taken: nothing is selected",
         [](CZelSIPUI& face) {
             face.NotifyLineState(1, 0, LineRinging, 1);
             face.NotifyRequestLineSelect(0xFFFFFFFFu, ZEL_SELECT_TAKEN_FOR_DIALING);
         },
         -1,
         {"select -1"},
         "",
         "(none)"},
        {"the person picked line 2 before the answer: that pick stands",
         [this](CZelSIPUI& face) {
             Press(ZEL_EL_LINE1 + 1);
             face.NotifyLineState(1, 0, LineIncomingStarting, 1);
             face.NotifyRequestLineSelect(3, ZEL_SELECT_TAKEN_FOR_DIALING);
         },
         2,
         {"select 2"},
         "",
         "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        Asked();
        Press(ZEL_EL_BUTTON0 + 5);
        EXPECT_EQ(Asked(), (Journal{"dial on 1", "digits 1 1", "dtmf 1 5"})) << "nothing selected";
        c.answer(*m_face);
        EXPECT_EQ(Asked(), c.askedAfter);
        EXPECT_EQ(m_face->Lines().Current(), c.currentAfter);
        EXPECT_EQ(Dial(1), c.dialOn1);
        EXPECT_EQ(Dial(2), c.dialOn2);
    }
}

// Do not disturb and auto-answer reach the SIP component at the start and after its
// settings reload (which clears them), and from their switches; the face shows them lit.
TEST_F(Face, CallOptionsReachTheSipComponentFromTheStoredSettingsAndTheirSwitches)
{
    struct Case {
        const char* dnd;
        const char* autoAnswer;
    } cases[] = {{"0", "0"}, {"1", "0"}, {"0", "1"}, {"1", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("DND ") + c.dnd + ", auto-answer " + c.autoAnswer);
        Set("settings:DNDEnabled", c.dnd);
        Set("settings:AutoAnswerEnabled", c.autoAnswer);
        Start();
        const Journal options{std::string("dnd ") + c.dnd, std::string("autoanswer ") + c.autoAnswer};
        EXPECT_EQ(Asked(), options) << "at the start";
        for (const auto& [element, on] :
             {std::pair{ZEL_EL_DND, *c.dnd == '1'}, std::pair{ZEL_EL_AUTO_ANSWER, *c.autoAnswer == '1'}}) {
            EXPECT_EQ(m_face->GetSkin().Button(element)->IsDown(), on) << element;
            EXPECT_EQ(m_face->GetSkin().GetBitmapSet(element), on ? 1u : 0u) << element;
        }
        // As the menu: the setting written, then everything reloads.
        m_face->GetMenuSink().NotifySettingChanged(nullptr);
        Journal reload = Asked();
        ASSERT_FALSE(reload.empty());
        EXPECT_EQ(Journal(reload.end() - 3, reload.end()), (Journal{"sip reload", options[0], options[1]}))
            << "the options must follow the SIP component's reload";
    }
    // The hidden switches, set from outside (a hand-set), are stored and take effect; with
    // the face's pictures and without them.
    for (const bool pictures : {true, false}) {
        SCOPED_TRACE(pictures ? "with pictures" : "headless");
        ASSERT_TRUE(SetSettingInt("settings:DNDEnabled", 0, false));
        ASSERT_TRUE(SetSettingInt("settings:AutoAnswerEnabled", 0, false));
        if (pictures) {
            Start();
        } else {
            m_face = std::make_unique<CZelSIPUI>(m_app);
            m_face->AttachPeers({&m_sip, nullptr, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
        }
        Asked();
        m_face->NotifyUIEvent(ZEL_EL_DND, 1);
        EXPECT_EQ(Asked(), (Journal{"dnd 1", "autoanswer 0"}));
        EXPECT_EQ(GetSettingInt("settings:DNDEnabled", 9), 1u);
        m_face->NotifyUIEvent(ZEL_EL_AUTO_ANSWER, 1);
        EXPECT_EQ(Asked(), (Journal{"dnd 1", "autoanswer 1"}));
        m_face->NotifyUIEvent(ZEL_EL_DND, 0);
        EXPECT_EQ(Asked(), (Journal{"dnd 0", "autoanswer 1"}));
        EXPECT_EQ(GetSettingInt("settings:DNDEnabled", 9), 0u);
        EXPECT_EQ(GetSettingInt("settings:AutoAnswerEnabled", 9), 1u);
        if (pictures) {
            EXPECT_EQ(m_face->GetSkin().GetBitmapSet(ZEL_EL_AUTO_ANSWER), 1u);
        }
    }
}

TEST_F(Face, ASettingsProblemStandsBetweenTheStartsNewsForAMinute)
{
    Start(true);
    const std::string damaged = "The settings file was damaged: 7 settings recovered";
    m_face->Status().SayProblem(CZelFaceStatus::EProblem::Settings, damaged);
    m_face->NotifyNATMode(1, 0);
    const std::string news = m_face->Status().News().GetString();
    EXPECT_NE(news, damaged);
    EXPECT_EQ(m_face->Status().Text().GetString(), news) << "passing news first";
    QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs);
    EXPECT_EQ(m_face->Status().Text().GetString(), damaged) << "then the problem again, not lost under it";
    QzPlatformClockAdvance(CZelFaceStatus::kSettingsProblemStandsMs);
    EXPECT_EQ(m_face->Status().Text().GetString(), news);
}

TEST_F(Face, StatusTextsFollowTheirNotifications)
{
    // Each notification in turn, and the status line it leaves, in the shipped words.
    struct Step {
        const char* what;
        std::function<void(CZelSIPUI&)> notify;
        const char* status;
    };
    auto reg = [](uint32_t state) { return [state](CZelSIPUI& f) { f.NotifyRegister(state); }; };
    auto relay = [](uint32_t state) { return [state](CZelSIPUI& f) { f.NotifyLanthor(state); }; };
    auto audio = [](uint32_t state) { return [state](CZelSIPUI& f) { f.NotifyAudioState(state); }; };
    auto nat = [](bool discovering, uint32_t type) {
        return [discovering, type](CZelSIPUI& f) { f.NotifyNATMode(discovering, type); };
    };
    const Step steps[] = {
        {"registered", reg(ZEL_REGISTER_ALL_REGISTERED), "Logged in - Enter Phone Number"},
        {"relay down: not the relay's text", relay(0), "Logged in - Enter Phone Number"},
        {"relay connecting", relay(1), "Connecting Lanthor..."},
        {"relay connected", relay(2), "Connected Lanthor"},
        {"relay down", relay(0), ""},
        {"registration retrying", reg(ZEL_REGISTER_RETRYING), "Login timed out! Contact Network Admin."},
        {"an unknown registration state", reg(7), "Login timed out! Contact Network Admin."},
        {"registering", reg(ZEL_REGISTER_UNDER_WAY), "Logging in..."},
        {"audio fine and unchanged", audio(ZEL_AUDIO_WORKING), "Logging in..."},
        {"audio device in use", audio(ZEL_AUDIO_ALLOCATED), "Unable to open audio: device in use"},
        {"bad audio device", audio(ZEL_AUDIO_BAD_DEVICE), "Unable to open audio: bad audio device"},
        {"no audio driver", audio(ZEL_AUDIO_NO_DRIVER), "Unable to open audio: no audio driver"},
        {"no memory for audio", audio(ZEL_AUDIO_NO_MEMORY), "Unable to open audio: no memory"},
        {"bad audio format", audio(ZEL_AUDIO_BAD_FORMAT), "Unable to open audio: bad audio format"},
        {"unsupported audio format", audio(ZEL_AUDIO_FAILED),
         "Unable to open audio: unsupported audio format"},
        {"audio fine again", audio(ZEL_AUDIO_WORKING), "Audio OK"},
        {"an unknown audio state", audio(9), "Audio OK"},
        {"discovering", nat(true, ZEL_FIREWALL_OPEN_IP), "Discovering Firewall..."},
        {"open IP", nat(false, ZEL_FIREWALL_OPEN_IP), "Discovered Open IP"},
        {"full cone", nat(false, ZEL_FIREWALL_FULL_CONE), "Discovered Full Cone NAT Firewall"},
        {"restricted cone", nat(false, ZEL_FIREWALL_RESTRICTED_CONE),
         "Discovered Restricted Cone NAT Firewall"},
        {"port restricted cone", nat(false, ZEL_FIREWALL_PORT_RESTRICTED_CONE),
         "Discovered Port Restricted Cone NAT Firewall"},
        {"symmetric NAT", nat(false, ZEL_FIREWALL_SYMMETRIC_NAT), "Discovered Symmetric NAT Firewall"},
        {"restricted firewall", nat(false, ZEL_FIREWALL_RESTRICTED_FIREWALL),
         "Discovered Restricted Firewall"},
        {"symmetric firewall", nat(false, ZEL_FIREWALL_SYMMETRIC_FIREWALL), "Discovered Symmetric Firewall"},
        {"blocked", nat(false, ZEL_FIREWALL_BLOCKED), "Discovered Blocked Firewall"},
        {"relay without RTP", nat(false, ZEL_FIREWALL_RELAY_WITHOUT_RTP), "Using Lanthor Without RTP"},
        {"relay with RTP", nat(false, ZEL_FIREWALL_RELAY_WITH_RTP), "Using Lanthor With RTP"},
        {"single mapped port NAT", nat(false, ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_NAT),
         "Discovered Single Mapped Port Symmetric NAT Firewall"},
        {"port restricted single mapped port NAT",
         nat(false, ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_NAT),
         "Discovered Port Restricted Single Mapped Port Symmetric NAT Firewall"},
        {"single mapped port firewall", nat(false, ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL),
         "Discovered Single Mapped Port Symmetric Firewall"},
        {"port restricted single mapped port firewall",
         nat(false, ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_FIREWALL),
         "Discovered Port Restricted Single Mapped Port Symmetric Firewall"},
        {"discovery skipped", nat(false, ZEL_FIREWALL_NOT_DISCOVERED), "Firewall Discovery Skipped"},
        // The news is empty: the login that timed out still stands.
        {"an unknown firewall type", nat(false, ZEL_FIREWALL_TYPE_COUNT),
         "Login timed out! Contact Network Admin."},
    };
    Start();
    for (const Step& step : steps) {
        step.notify(*m_face);
        EXPECT_EQ(m_face->Status().Text().GetString(), std::string(step.status)) << step.what;
    }

    m_face->NotifyBalanceUpdated("Balance=12.50\nUSBOffHookPopToTop=0\n");
    EXPECT_EQ(m_face->Status().Balance().GetString(), std::string("12.50"));

    // While exiting, registration reads as logging out.
    m_face->OnElementEvent(ZEL_EL_EXIT, 1);
    m_face->NotifyRegister(ZEL_REGISTER_UNDER_WAY);
    EXPECT_EQ(m_face->Status().Text().GetString(), std::string("Logging out..."));
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    EXPECT_EQ(m_face->Status().Text().GetString(), std::string("Logged out"));
}

// A calibrated silence level is applied and stored at once: the reload at the wizard's end
// reads it rather than the level before, and no restart is needed for it to hold.
TEST_F(Face, ACalibratedSilenceLevelIsAppliedAndStoredAtOnce)
{
    Start();
    Asked();
    m_face->NotifyCalibrateAudioComplete(420);
    EXPECT_EQ(GetSettingInt("settings:SilenceDetectionLevel", 0), 420u);
    const Journal asked = Asked();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "silence 420"), asked.end())
        << testing::PrintToString(asked);
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    EXPECT_EQ(GetSettingInt("settings:SilenceDetectionLevel", 0), 420u);
    EXPECT_EQ(m_face->GetSkin().Meter(ZEL_EL_MICROPHONE_METER)->GetPosition(), 420);
}

TEST_F(Face, TickEndsTheExitOnceUnregistered)
{
    Start();
    m_face->NotifyLineState(1, 0, LineConnected, 0);
    Asked();
    m_face->OnElementEvent(ZEL_EL_EXIT, 1);
    EXPECT_EQ(Asked(), (Journal{"hangup 1", "close"}));
    EXPECT_TRUE(m_face->IsExiting());
    m_face->Tick();
    EXPECT_EQ(m_app.quits, 0) << "not before the SIP component is done";
    m_face->NotifyProtocolShutdownOk();
    m_face->Tick();
    EXPECT_EQ(m_app.quits, 0) << "a line is left and the 20 ms have not passed";
    QzPlatformClockAdvance(21);
    m_face->Tick();
    EXPECT_EQ(m_app.quits, 1);
    m_face->Tick();
    EXPECT_EQ(m_app.quits, 1) << "once";

    // With no line left it ends as soon as the SIP component is done, not at a tick.
    Start();
    m_app.quits = 0;
    m_face->OnElementEvent(ZEL_EL_EXIT, 1);
    m_face->NotifyProtocolShutdownOk();
    EXPECT_EQ(m_app.quits, 1);
    m_face->Tick();
    EXPECT_EQ(m_app.quits, 1) << "once";
    // While exiting a line that appears is hung up at once.
    Asked();
    m_face->NotifyLineState(2, 0, LineRinging, 0);
    EXPECT_EQ(Asked(), (Journal{"hangup 2"}));

    // A quit signal asks the SIP component beside the face, so its answer may come first:
    // the exit then ends as soon as it begins.
    Start();
    m_app.quits = 0;
    m_face->NotifyProtocolShutdownOk();
    EXPECT_EQ(m_app.quits, 0) << "no exit was asked of the face yet";
    m_face->OnElementEvent(ZEL_EL_EXIT, 1);
    EXPECT_EQ(m_app.quits, 1);
}

TEST_F(Face, TickBringsTheFaceForwardFromTheSecondRequestOn)
{
    Start(true);
    m_face->NotifyLineState(1, 0, LineRinging, 1);
    m_face->Tick();
    EXPECT_EQ(m_face->GetBringToFrontCount(), 0u) << "the first request after the start is consumed";
    EXPECT_FALSE(m_face->IsShowPending());
    m_face->NotifyLineState(2, 0, LineRinging, 1);
    m_face->Tick();
    EXPECT_EQ(m_face->GetBringToFrontCount(), 1u);
    m_face->Tick();
    EXPECT_EQ(m_face->GetBringToFrontCount(), 1u);

    // Headless never brings anything forward.
    Start(false);
    for (int n = 0; n < 3; ++n) {
        m_face->NotifyLineState(1, 0, LineRinging, 1);
        m_face->Tick();
    }
    EXPECT_EQ(m_face->GetBringToFrontCount(), 0u);
}

// The keyboard taken from another program's window brings the phone's windows up with the
// face at the next tick. Its own windows passing the keyboard around ask nothing (raising
// them activates the face again), nor does a minimised face, nor a face that lost the
// keyboard again before the tick; a ringing call's request outlives that.
TEST_F(Face, TheKeyboardTakenFromAnotherProgramBringsThePhonesWindowsUpOnce)
{
    Start(true);
    const auto send = [&](uint32_t message, uintptr_t wParam, intptr_t lParam) {
        bool handled = true;
        m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, message, wParam, lParam}, handled);
    };
    const auto focus = [&](uintptr_t state, intptr_t fromOurs) {
        send(QZ_WM_ACTIVATE, state, fromOurs);
        send((state & QZ_WA_ACTIVE) != 0 ? QZ_WM_SETFOCUS : QZ_WM_KILLFOCUS, 0, 0);
    };
    focus(QZ_WA_ACTIVE, 0);
    m_face->Tick(); // the start's own request
    EXPECT_TRUE(m_face->HasFocus());
    struct Case {
        const char* what;
        uintptr_t state;
        intptr_t fromOurs;
        bool lostBeforeTick;
        bool brings;
    } cases[] = {
        {"from another program", QZ_WA_ACTIVE, 0, false, true},
        {"from a window of the phone", QZ_WA_ACTIVE, 1, false, false},
        {"minimised", QZ_WA_ACTIVE | QZ_WA_MINIMIZED, 0, false, false},
        {"going to another program", QZ_WA_INACTIVE, 0, false, false},
        {"gone again before the tick", QZ_WA_ACTIVE, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t before = m_face->GetBringToFrontCount();
        focus(c.state, c.fromOurs);
        if (c.lostBeforeTick)
            focus(QZ_WA_INACTIVE, 0);
        m_face->Tick();
        EXPECT_EQ(m_face->GetBringToFrontCount() - before, c.brings ? 1u : 0u);
        EXPECT_FALSE(m_face->IsShowPending());
    }
    const uint32_t before = m_face->GetBringToFrontCount();
    focus(QZ_WA_ACTIVE, 0);
    m_face->NotifyLineState(1, 0, LineRinging, 1);
    focus(QZ_WA_INACTIVE, 0);
    m_face->Tick();
    EXPECT_EQ(m_face->GetBringToFrontCount() - before, 1u) << "the ringing call does not come forward";
}

// The push-to-talk key as a hot key talks at once, once until the tick's poll sees it let
// go; another key, or the key while push-to-talk is off, does nothing (no button is left
// held down).
TEST_F(Face, ThePushToTalkHotKeyTalksOnceUntilItIsLetGo)
{
    const auto hotKey = [&](uint32_t key) {
        bool handled = true;
        m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, QZ_WM_HOTKEY, 1, static_cast<intptr_t>(key) << 16},
                                handled);
    };
    Set("settings:PushToTalk", "1");
    Start(true);
    Asked();
    const uint32_t f12 = 123;
    hotKey(f12);
    hotKey(f12);
    EXPECT_EQ(Asked(), Journal{"talk 1"});
    m_face->Tick(); // no key is held on this desktop
    EXPECT_EQ(Asked(), Journal{"talk 0"});
    hotKey(f12 - 1);
    EXPECT_EQ(Asked(), Journal{});

    Set("settings:PushToTalk", "0");
    Start(true);
    Asked();
    hotKey(f12);
    EXPECT_EQ(Asked(), Journal{});
    EXPECT_FALSE(m_face->GetSkin().Button(ZEL_EL_PUSH_TO_TALK)->IsDown());
}

// The call timer reads 0:00:00 until a call starts and holds a call's time once it ended;
// an ended call chosen again says how it ended, until the program is on its way out, when
// the status says how that goes.
TEST_F(Face, TheTimerReadsFromTheStartAndAnEndedCallSaysHowItEnded)
{
    Start(true);
    const auto text = [&](CZelSkin::TextField field) {
        for (const CZelFacePainter::TText& t : m_face->Painter().Texts(QzGetTickCount64()))
            if (t.field == field)
                return t.text;
        return std::string("(none)");
    };
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    const std::string status = m_face->Status().Text().GetString();
    EXPECT_EQ(text(CZelSkin::TimerText), "Call Timer: 0:00:00");
    EXPECT_EQ(text(CZelSkin::MessageText), status);

    m_face->NotifyLineState(1, 0, LineConnected, 0);
    m_face->NotifyRequestLineSelect(1, 0);
    QzPlatformClockAdvance(65000);
    EXPECT_EQ(text(CZelSkin::TimerText), "Call Timer: 0:01:05");
    m_face->NotifyLineMessage(1, 4, "Hung up");
    m_face->NotifyLineHungUp(1);
    QzPlatformClockAdvance(10000);
    EXPECT_EQ(text(CZelSkin::TimerText), "Call Timer: 0:00:00") << "no line is chosen";
    EXPECT_EQ(text(CZelSkin::MessageText), status);

    m_face->OnElementEvent(ZEL_EL_LINE1, 1);
    EXPECT_EQ(text(CZelSkin::TimerText), "Call Timer: 0:01:05") << "the ended call's time";
    EXPECT_EQ(text(CZelSkin::MessageText), "Hung up");
    m_face->Status().SetNews("Logging out...");
    m_face->OnElementEvent(ZEL_EL_EXIT, 1);
    EXPECT_EQ(text(CZelSkin::MessageText), m_face->Status().Text().GetString());
}

// The meters tell how a call sounds: the audio manager hears the microphone whenever a
// line is open, but a line at dial tone, a call on hold, or a level that comes after the
// call ended lights nothing (a face at rest stood fully lit by its microphone).
TEST_F(Face, TheMetersShowOnlyACallThatCarriesVoice)
{
    Start(true);
    const auto levels = [&] {
        return std::make_pair(m_face->GetSkin().Meter(ZEL_EL_MICROPHONE_METER)->GetLevel(),
                              m_face->GetSkin().Meter(ZEL_EL_SPEAKER_METER)->GetLevel());
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        bool shown;
    } steps[] = {
        {"a line at dial tone", [&] { TakeLineForDialing(1); }, false},
        {"the call is up", [&] { m_face->NotifyLineState(1, 0, LineConnected, 0); }, true},
        {"the call on hold, another line at dial tone",
         [&] {
             m_face->NotifyLineState(1, 0, LineOnHold, 0);
             TakeLineForDialing(2);
         },
         false},
        {"the call resumed", [&] { m_face->NotifyLineState(1, 0, LineConnected, 0); }, true},
        {"the call ended",
         [&] {
             m_face->NotifyLineState(2, 0, LineFree, 0);
             m_face->NotifyLineHungUp(2);
             m_face->NotifyLineState(1, 0, LineHangingUp, 0);
             m_face->NotifyLineHungUp(1);
         },
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        m_face->NotifyLevels(3000, 7000);
        step.act();
        if (!step.shown) {
            EXPECT_EQ(levels(), std::make_pair(0, 0)) << "a level before stays";
        }
        m_face->NotifyLevels(3000, 7000);
        EXPECT_EQ(levels(), step.shown ? std::make_pair(7000, 3000) : std::make_pair(0, 0));
    }
}

// The sliders' levels are stored at the exit from where the sliders stand: a level the menu
// writes must move its slider, or the exit writes the old level back over it; a slider moved
// on the face keeps its place through a reload for another setting.
TEST_F(Face, ASliderFollowsALevelWrittenElsewhereAndKeepsItsOwnMove)
{
    Start(true);
    CZelMeterBar* microphone = m_face->GetSkin().Meter(ZEL_EL_MICROPHONE_SLIDER);
    CZelMeterBar* speaker = m_face->GetSkin().Meter(ZEL_EL_SPEAKER_SLIDER);
    microphone->SetPosition(150, true);
    Set("settings:DNDEnabled", "1");
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    EXPECT_EQ(microphone->GetPosition(), 150) << "the face's own move was undone by a reload";

    Set("settings:SpeakerLevel", "40");
    Asked();
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    EXPECT_EQ(speaker->GetPosition(), 40) << "the level the menu wrote is not shown";
    EXPECT_EQ(microphone->GetPosition(), 150);
    const Journal asked = Asked();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "speaker level 40"), asked.end())
        << "the audio was not told";
    Set("settings:MicrophoneLevel", "60");
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    EXPECT_EQ(microphone->GetPosition(), 60);
}

TEST_F(Face, ReloadByTypeReachesTheComponentsThatCacheSettings)
{
    struct Row {
        uint32_t type;
        Journal asked;
        int networkReloads; // the module reads its network settings again
    };
    const Row rows[] = {
        // The SIP component's reload clears the call options: they follow it.
        {ZEL_RELOAD_GENERAL, {"sip reload", "dnd 0", "autoanswer 0"}, 1},
        {ZEL_RELOAD_ACCOUNTS, {"sip changed"}, 0},
        {ZEL_RELOAD_NETWORK, {"relay reload", "sip changed"}, 0},
        {ZEL_RELOAD_FACE, {}, 0},
        {ZEL_RELOAD_ANNOUNCEMENTS, {"announcements reload"}, 0},
        {5, {}, 0},
    };
    for (const Row& row : rows) {
        Start();
        Asked();
        m_app.networkReloads = 0;
        m_face->NotifyReloadSettingsByType(row.type);
        EXPECT_EQ(Asked(), row.asked) << "type " << row.type;
        EXPECT_EQ(m_app.networkReloads, row.networkReloads) << "type " << row.type;
    }

    // Type 0 reads the face's own settings again; type 1 the accounts.
    Start();
    Set("settings:AllowDialURI", "0");
    Set("general:Domain", "changed.test");
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_ACCOUNTS);
    CQzString text("bob@x.org");
    uint32_t account = 0;
    EXPECT_TRUE(m_face->Dialing().BuildDialURI(&text, &account)) << "type 1 leaves the general settings";
    text = "555";
    EXPECT_TRUE(m_face->Dialing().BuildDialURI(&text, &account));
    EXPECT_EQ(text.GetString(), std::string("sip:555@changed.test"));
    m_face->NotifyReloadSettingsByType(ZEL_RELOAD_GENERAL);
    text = "bob@x.org";
    EXPECT_FALSE(m_face->Dialing().BuildDialURI(&text, &account));
}

TEST_F(Face, AccountListFallsBackToTheDefaultRecord)
{
    DeleteSetting("general:Username");
    m_store.LoadDefaults(true);
    Set("general:Username3", "carol");
    Set("general:DisplayName3", "Carol");
    Set("general:Domain3", "three.test");
    Set("general:DisplayName5", "Direct");
    Set("general:DirectDialIP5", "1");
    Start();
    const ZelFaceAccount* five = m_face->GetProxyInfo(5, true);
    ASSERT_NE(five, nullptr);
    EXPECT_TRUE(five->directDialIP);
    EXPECT_EQ(m_face->GetProxyInfo(6, true), nullptr);
    const ZelFaceAccount* fallback = m_face->GetProxyInfo(6, false);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback, m_face->GetProxyInfo(0, false)) << "the default record";
    EXPECT_FALSE(fallback->IsUsable());
    EXPECT_EQ(m_face->FirstAccountUserName().GetString(), std::string("carol"));

    // The account menu: a direct-dial account counts as registered without registering.
    m_face->NotifyRegisterForProxyID(3, ZEL_ACCOUNT_REGISTERED);
    std::vector<ZelMenuEntry> entries = m_face->AccountMenuEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].command, 4u);
    EXPECT_EQ(entries[0].text, "Proxy 3 - three.test: Registered");
    EXPECT_EQ(entries[1].text, "Proxy 5 - Direct Dial IP: Registered");
    m_face->NotifyRegisterForProxyID(3, ZEL_ACCOUNT_RETRYING);
    EXPECT_EQ(m_face->AccountMenuEntries()[0].text, "Proxy 3 - three.test: Registering...");
}

// While the phone exits, an account's answer is that of its un-registration: the account
// stops counting as registered instead of staying so.
TEST_F(Face, AnAccountAnsweringWhileThePhoneExitsNoLongerCountsAsRegistered)
{
    Start();
    m_face->NotifyRegisterForProxyID(1, ZEL_ACCOUNT_REGISTERED);
    m_face->NotifyRegisterForProxyID(2, ZEL_ACCOUNT_REGISTERED);
    ASSERT_TRUE(m_face->Status().IsRegistered(1));
    m_face->OnElementEvent(ZEL_EL_EXIT, 1);
    ASSERT_TRUE(m_face->IsExiting());
    m_face->NotifyRegisterForProxyID(1, ZEL_ACCOUNT_REGISTERED);
    m_face->NotifyRegisterForProxyID(3, ZEL_ACCOUNT_REGISTERED);
    EXPECT_FALSE(m_face->Status().IsRegistered(1));
    EXPECT_FALSE(m_face->Status().IsRegistered(3));
    EXPECT_TRUE(m_face->Status().IsRegistered(2)) << "an account that did not answer is left as it was";
}

// Saving the account list writes every account back, a missing one as the default record.
TEST_F(Face, SavingTheAccountsWritesEachBackAMissingOneAsTheDefaultRecord)
{
    DeleteSetting("general:Username");
    m_store.LoadDefaults(true);
    Set("general:Username3", "carol");
    Set("general:Domain3", "three.test");
    Set("general:DisplayName5", "Direct");
    Set("general:DirectDialIP5", "1");
    Start();
    m_app.rewritten.clear();
    m_face->SaveProxyList();
    EXPECT_EQ(m_app.rewritten,
              (std::vector<std::string>{"0 default", "1 default", "2 default", "3 account", "4 default",
                                        "5 account", "6 default", "7 default", "8 default", "9 default"}));
    EXPECT_NE(m_face->GetProxyInfo(3, true), nullptr) << "reloaded";
}

TEST_F(Face, AccountMenuActsOnlyOnAccountsItHas)
{
    Set("general:Username2", "alice2");
    Set("general:DisplayName2", "Alice Two");
    Set("general:Domain2", "two.test");
    Start();
    Asked();
    // Commands of accounts that do not exist, or beyond any account, do nothing.
    for (uint32_t command : {0u, 4u, 10u, 11u, 200u, 0xFFFFFFFFu})
        m_face->OnAccountMenuChoice(command);
    EXPECT_EQ(Asked(), Journal{});
    EXPECT_EQ(m_face->Lines().Find(1), nullptr);

    // Account 2 puts its prefix in front of the number; account 0 takes it away again.
    Type("555");
    Asked();
    m_face->OnAccountMenuChoice(3);
    EXPECT_EQ(Dial(1), "#2555");
    m_face->OnAccountMenuChoice(1);
    EXPECT_EQ(Dial(1), "555");
}

// A registrar's refusal is named with its own words and stays named while the account is
// tried again; only an unanswered attempt reads as a time-out, and a login ends both.
TEST_F(Face, ARefusedRegistrationIsNamedUntilItsAccountRegisters)
{
    Start();
    const std::string refused = Text("ui_messages:RegisterRefused");
    ASSERT_FALSE(refused.empty());
    struct Step {
        const char* what;
        std::function<void(CZelSIPUI&)> tell;
        std::string status;
    } steps[] = {
        {"refused", [](CZelSIPUI& f) { f.NotifyRegisterRefused(0, 403, "Forbidden"); },
         refused + "403 Forbidden"},
        {"tried again", [](CZelSIPUI& f) { f.NotifyRegister(ZEL_REGISTER_RETRYING); },
         refused + "403 Forbidden"},
        {"another account is fine",
         [](CZelSIPUI& f) { f.NotifyRegisterForProxyID(1, ZEL_ACCOUNT_REGISTERED); },
         refused + "403 Forbidden"},
        {"registered",
         [](CZelSIPUI& f) {
             f.NotifyRegisterForProxyID(0, ZEL_ACCOUNT_REGISTERED);
             f.NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
         },
         Text("ui_messages:Registered")},
        {"timed out", [](CZelSIPUI& f) { f.NotifyRegister(ZEL_REGISTER_RETRYING); },
         Text("ui_messages:RegisterFailed")},
        {"unknown user", [](CZelSIPUI& f) { f.NotifyRegisterRefused(2, 404, "Not Found"); },
         refused + "404 Not Found"},
        {"new credentials",
         [](CZelSIPUI& f) {
             f.NotifyReloadSettingsByType(ZEL_RELOAD_ACCOUNTS);
             f.NotifyRegister(ZEL_REGISTER_RETRYING);
         },
         Text("ui_messages:RegisterFailed")},
        // The registrar's words are outside input: printable, and of a bounded length.
        {"hostile reason",
         [](CZelSIPUI& f) {
             f.NotifyRegisterRefused(0, 403, ("No\x1b]0;x\x07" + std::string(300, 'z')).c_str());
         },
         refused + "403 No?]0;x?" + std::string(100 - 8, 'z')},
        {"beyond the accounts", [](CZelSIPUI& f) { f.NotifyRegisterRefused(10, 403, "Forbidden"); },
         refused + "403 No?]0;x?" + std::string(100 - 8, 'z')},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.tell(*m_face);
        EXPECT_EQ(m_face->Status().Text().GetString(), step.status);
    }
    const std::string& trace = m_face->GetDiagnosticsWindow().Trace().Text();
    EXPECT_NE(trace.find(refused + "403 Forbidden\r\n\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(refused + "404 Not Found\r\n\r\n"), std::string::npos) << trace;
}

// Headless nobody sees the status: standard error says each new trouble once, and again
// only after the account registered in between.
TEST_F(Face, HeadlessAPhoneThatCannotRegisterSaysSoOnceOnStandardError)
{
    Start();
    ASSERT_TRUE(m_face->IsHeadless());
    const std::string refused = Text("ui_messages:RegisterRefused");
    testing::internal::CaptureStderr();
    m_face->NotifyRegisterRefused(0, 403, "Forbidden");
    m_face->NotifyRegister(ZEL_REGISTER_RETRYING);
    m_face->NotifyRegisterRefused(0, 403, "Forbidden");
    m_face->NotifyRegisterForProxyID(0, ZEL_ACCOUNT_REGISTERED);
    m_face->NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
    m_face->NotifyRegister(ZEL_REGISTER_RETRYING);
    m_face->NotifyRegister(ZEL_REGISTER_RETRYING);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "wembrel: " + refused + "403 Forbidden\nwembrel: " + Text("ui_messages:RegisterFailed") + "\n");
}

// A refused call keeps its reason on its line for a while, then the line is let go; a line
// that ended otherwise, or moved on, is left alone.
TEST_F(Face, ARefusedCallShowsItsReasonForAWhileThenItsLineIsLetGo)
{
    Start();
    Asked();
    m_face->NotifyLineState(1, 0, LineTrying, 0);
    m_face->NotifyLineState(1, 0, LineReorder, 0);
    m_face->NotifyLineMessage(1, 7, "Call failed: 404 Not Found");
    m_face->NotifyLineState(2, 0, LineConnected, 0);
    m_face->NotifyLineMessage(2, 4, "Hung up");
    m_face->NotifyLineState(3, 0, LineReorder, 0);
    m_face->NotifyLineMessage(3, 7, "Call failed: 486 Busy Here");
    m_face->NotifyLineState(3, 0, LineDialTone, 0);
    EXPECT_EQ(Line(1)->message.GetString(), std::string("Call failed: 404 Not Found"));
    QzPlatformClockAdvance(CZelSIPUI::kCallFailedShowMs - 1);
    m_face->Tick();
    EXPECT_EQ(Asked(), Journal{});
    QzPlatformClockAdvance(1);
    m_face->Tick();
    EXPECT_EQ(Asked(), Journal{"hangup 1"});
    m_face->Tick();
    EXPECT_EQ(Asked(), Journal{}) << "asked once";
}

TEST_F(Face, ARefusedSettingsWriteIsSaidWithItsReason)
{
    Start();
    // The registry's file cannot be made: every write fails.
    setenv("WEMBREL_REGISTRY", "/dev/null/wembrel/registry.db", 1);
    QzRegStoreClose();
    EXPECT_FALSE(SetSettingInt("settings:DNDEnabled", 1, false));
    EXPECT_FALSE(SetSettingInt("settings:AutoAnswerEnabled", 1, false));
    testing::internal::CaptureStderr();
    m_face->SaySettingsNotSaved();
    m_face->SaySettingsNotSaved();
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string prefix = Text("ui_messages:SettingsNotSaved");
    ASSERT_FALSE(prefix.empty());
    const std::string status = m_face->Status().Text().GetString();
    EXPECT_EQ(status.rfind(prefix, 0), 0u) << status;
    EXPECT_GT(status.size(), prefix.size()) << "the reason follows";
    // The last refused key goes to the trace and standard error, once.
    EXPECT_EQ(said, "wembrel: " + status + " (settings:AutoAnswerEnabled)\n");
    EXPECT_NE(
        m_face->GetDiagnosticsWindow().Trace().Text().find(status + " (settings:AutoAnswerEnabled)\r\n"),
        std::string::npos);
    setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
    QzRegStoreClose();
}

// A trouble that stays true stays in the status line: passing news (the firewall found,
// logging in, logged in) shows for a while, then the trouble comes back until it ends.
TEST_F(Face, AStandingTroubleComesBackAfterPassingNewsUntilItEnds)
{
    const std::string refused = Text("ui_messages:RegisterRefused") + "403 Forbidden";
    struct Case {
        const char* name;
        std::function<void(CZelSIPUI&)> raise;
        std::string trouble;
        std::function<void(CZelSIPUI&)> end;
    } cases[] = {
        {"no sound card", [](CZelSIPUI& f) { f.NotifyAudioState(ZEL_AUDIO_NO_SOUND_CARD); },
         Text("ui_messages:AudioNoSoundCard"), [](CZelSIPUI& f) { f.NotifyAudioState(ZEL_AUDIO_WORKING); }},
        {"a device in use", [](CZelSIPUI& f) { f.NotifyAudioState(ZEL_AUDIO_ALLOCATED); },
         Text("ui_messages:AudioDeviceInUse"), [](CZelSIPUI& f) { f.NotifyAudioState(ZEL_AUDIO_WORKING); }},
        {"a refused login", [](CZelSIPUI& f) { f.NotifyRegisterRefused(0, 403, "Forbidden"); }, refused,
         [](CZelSIPUI& f) {
             f.NotifyRegisterForProxyID(0, ZEL_ACCOUNT_REGISTERED);
             f.NotifyRegister(ZEL_REGISTER_ALL_REGISTERED);
         }},
        {"a login timed out", [](CZelSIPUI& f) { f.NotifyRegister(ZEL_REGISTER_RETRYING); },
         Text("ui_messages:RegisterFailed"),
         [](CZelSIPUI& f) { f.NotifyRegister(ZEL_REGISTER_ALL_REGISTERED); }},
    };
    const std::vector<std::pair<std::string, std::function<void(CZelSIPUI&)>>> news = {
        {Text("ui_messages:FirewallNotDiscoveredNAT"),
         [](CZelSIPUI& f) { f.NotifyNATMode(false, ZEL_FIREWALL_NOT_DISCOVERED); }},
        {Text("ui_messages:FirewallFullConeNAT"),
         [](CZelSIPUI& f) { f.NotifyNATMode(false, ZEL_FIREWALL_FULL_CONE); }},
        {Text("ui_messages:NotRegistered"), [](CZelSIPUI& f) { f.NotifyRegister(ZEL_REGISTER_UNDER_WAY); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.trouble.empty());
        Start();
        c.raise(*m_face);
        EXPECT_EQ(m_face->Status().Text().GetString(), c.trouble);
        for (const auto& [text, tell] : news) {
            SCOPED_TRACE("news: " + text);
            tell(*m_face);
            EXPECT_EQ(m_face->Status().Text().GetString(), text) << "news shows for its time";
            QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs - 1);
            EXPECT_EQ(m_face->Status().Text().GetString(), text);
            QzPlatformClockAdvance(1);
            EXPECT_EQ(m_face->Status().Text().GetString(), c.trouble) << "the trouble is back";
        }
        c.end(*m_face);
        const std::string after = m_face->Status().Text().GetString();
        QzPlatformClockAdvance(CZelFaceStatus::kPassingNewsShowMs);
        EXPECT_EQ(m_face->Status().Text().GetString(), after) << "an ended trouble does not come back";
        EXPECT_NE(after, c.trouble);
    }
}

TEST_F(Face, WithoutASoundCardTheStatusSaysCallsWillBeSilent)
{
    Start();
    m_face->NotifyAudioState(ZEL_AUDIO_NO_SOUND_CARD);
    EXPECT_EQ(m_face->Status().Text().GetString(), Text("ui_messages:AudioNoSoundCard"));
    EXPECT_FALSE(Text("ui_messages:AudioNoSoundCard").empty());
}

// The start's "no sound card" line is left out only where every device set, both ways, is
// the silent device or a WAV file: an ALSA device is a sound card's.
TEST(FaceAudio, OnlyTheSilentDeviceAndWavFilesNeedNoSoundCard)
{
    struct Case {
        const char* outputs;
        const char* inputs;
        bool needNone;
    } const cases[] = {
        {"null", "null", true},
        {"wav:/tmp/out.wav", "wav:/tmp/in.wav|null", true},
        {"|null|", "wav:/tmp/in.wav", true},
        {"", "", false},
        {"null", "", false},
        {"|", "null", false},
        {"alsa:default", "alsa:default", false},
        {"null", "alsa:hw:1", false},
        {"wav:/tmp/out.wav|alsa:default", "null", false},
        {"nul", "null", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZelDevicesNeedNoSoundCard(c.outputs, c.inputs), c.needNone)
            << "outputs \"" << c.outputs << "\", inputs \"" << c.inputs << "\"";
}

} // namespace
