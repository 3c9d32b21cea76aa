// The provider's messages on the driven clock, without a display: which messages of a
// fetched file qualify (version rules, ids shown before), the queue's order, the hourly
// check, the display time, the category question, closing and the click on the text; and
// the diagnostics trace's trimming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CZelSettingsStore.h"
#include "tests/ui/FaceSupport.h"
#include "ui/dialogs/ZelDiagnosticsText.h"
#include "ui/dialogs/ZelMessageRules.h"

namespace
{

using namespace facetest;

// What the rules asked of the window, as text.
class Actions : public IZelMessageWindowActions
{
  public:
    // Each override only appends a line to journal, so a test reads the window calls back as text
    // in the order the queue made them.
    void CheckForMessages() override { journal.push_back("check"); }
    void ShowMessageWindow() override { journal.push_back("show"); }
    void HideMessageWindow() override { journal.push_back("hide"); }
    // The question is journaled as "ask title: text", so a message without a question title or
    // text gives "ask : ". Then duringQuestion runs while the question is still open, which lets a
    // test tick or close the queue from inside this call before answer is returned.
    bool AskShowAgain(const std::string& title, const std::string& text) override
    {
        journal.push_back("ask " + title + ": " + text);
        if (duringQuestion)
            duringQuestion();
        return answer;
    }
    void OpenUrl(const std::string& url) override { journal.push_back("open " + url); }
    // Swapping with an empty vector hands back everything journaled since the previous Take and
    // leaves the journal empty, so each expectation sees only the calls of its own step.
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        out.swap(journal);
        return out;
    }
    std::vector<std::string> journal;
    bool answer = true;
    std::function<void()> duringQuestion;
};

using Strings = std::vector<std::string>;

class MessageRules : public FaceFixture
{
  protected:
    // The file's length goes along with its pointer. The count returned is the number of this
    // file's messages that were queued, 0 when none qualify.
    uint32_t Add(const std::string& file, bool inFront = false, uint32_t build = kZelPrivateBuildNumber)
    {
        return m_queue.Add(file.c_str(), file.size(), inFront, build);
    }
    // Reading drains the queue and then discards the journaled hides. After Ids the queue is empty
    // and the journal clear, so a test can add a new file without earlier messages in the way.
    Strings Ids()
    {
        Strings ids;
        // Read the queue by closing each head in turn (the window's close button).
        while (const CMessageWindowInfo* head = m_queue.Head()) {
            ids.push_back(head->id.GetString());
            m_queue.Close(m_actions);
        }
        m_actions.Take();
        return ids;
    }
    // Tick passes the driven clock's current reading, which moves only through
    // QzPlatformClockAdvance, so every interval below is exact to the millisecond.
    void Tick() { m_queue.Tick(QzGetTickCount64(), m_actions); }
    // Tests pass a default such as 7 that the rules never store, so reading it back tells a
    // missing key apart from a stored 0 or 1.
    static uint32_t Setting(const std::string& key, uint32_t defaultValue = 0)
    {
        return GetSettingInt(key.c_str(), defaultValue);
    }

    CZelMessageQueue m_queue;
    Actions m_actions;
};

// With build 1101, OlderThan and NewerThan are strict (a limit of 1101 excludes 1101 itself),
// while EqualTo must match exactly. A message with no rule reaches the build.
TEST_F(MessageRules, VersionRulesChooseTheBuildsThatSeeAMessage)
{
    struct Case {
        const char* rules;
        uint32_t build;
        bool shown;
    } cases[] = {
        {"", 1101, true},
        {"MessageAllVersionsOlderThanPrivateBuild1=1101\n", 1101, false},
        {"MessageAllVersionsOlderThanPrivateBuild1=1102\n", 1101, true},
        {"MessageAllVersionsNewerThanPrivateBuild1=1100\n", 1101, true},
        {"MessageAllVersionsNewerThanPrivateBuild1=1101\n", 1101, false},
        {"MessageAllVersionsEqualToPrivateBuild1=1101\n", 1101, true},
        {"MessageAllVersionsEqualToPrivateBuild1=1100\n", 1101, false},
        // A further rule is looked at only when the message has one of its own.
        {"MessageAllVersionsEqualToPrivateBuild1-2=1100\n", 1101, true},
        {"MessageAllVersionsEqualToPrivateBuild1=1000\nMessageAllVersionsEqualToPrivateBuild1-2=1101\n", 1101,
         true},
        {"MessageAllVersionsEqualToPrivateBuild1=1000\nMessageAllVersionsOlderThanPrivateBuild1-2=900\n"
         "MessageAllVersionsNewerThanPrivateBuild1-3=1100\n",
         1101, true},
        // The search for further rules stops at the first number without any.
        {"MessageAllVersionsEqualToPrivateBuild1=1000\nMessageAllVersionsEqualToPrivateBuild1-3=1101\n", 1101,
         false},
        {"messageallversionsolderthanprivatebuild1=1101\n", 1101, false}, // keys in any case
    };
    for (const Case& c : cases) {
        // Each case gets a fresh queue and no Tick, so nothing is shown or remembered between
        // cases and each count reflects its own rules alone.
        CZelMessageQueue queue;
        const std::string file = std::string("MessageID1=m1\nMessageText1=Hello\n") + c.rules;
        EXPECT_EQ(queue.Add(file.c_str(), file.size(), false, c.build), c.shown ? 1u : 0u) << c.rules;
    }
}

TEST_F(MessageRules, AShownIdIsSkippedUnlessTheFileAsksToForgetIt)
{
    // The id "old" is marked as shown beforehand, so only "new" of the two messages is queued.
    SetSettingInt("displayed_message:old", 1, false);
    EXPECT_EQ(Add("MessageID1=old\nMessageText1=Seen\nMessageID2=new\nMessageText2=Fresh\n"), 1u);
    EXPECT_EQ(Ids(), Strings({"new"}));
    // With MessageIgnorePreviouslyShown1 the marked message is queued again and its stored mark is
    // deleted, which is why reading it back yields the default 7.
    EXPECT_EQ(Add("MessageID1=old\nMessageText1=Seen\nMessageIgnorePreviouslyShown1=1\n"), 1u);
    EXPECT_EQ(Setting("displayed_message:old", 7), 7u) << "forgotten";
}

// Queued at the front, c and d come before a and b yet keep their own file order instead of being
// reversed; e, without the flag, goes to the back.
TEST_F(MessageRules, NewMessagesInFrontComeFirstInFileOrder)
{
    Add("MessageID1=a\nMessageText1=A\nMessageID2=b\nMessageText2=B\n");
    Add("MessageID1=c\nMessageText1=C\nMessageID2=d\nMessageText2=D\n", true);
    Add("MessageID1=e\nMessageText1=E\n");
    EXPECT_EQ(Ids(), Strings({"c", "d", "a", "b", "e"}));
    Add("MessageID1=f\nMessageText1=F\n", true); // an empty queue: appended
    EXPECT_EQ(Ids(), Strings({"f"}));
}

// Each case adds and then drains, so the cases do not see one another's messages. Without a
// message numbered 1 nothing is read. An id with a path, a colon or 65 characters, a category with
// a backslash, an overlong text or URL, or a section header drops the message, while an empty id
// is accepted. A dropped first message does not stop the second.
TEST_F(MessageRules, AFileFromTheServerIsReadWithinBounds)
{
    const std::string longText(ZelMessageLimits::kTextLength + 1, 'x');
    struct Case {
        std::string file;
        Strings queued;
    } cases[] = {
        {"", {}},
        {"MessageText2=no first message\n", {}},
        {"MessageID1=\nMessageText1=Text without id\n", {""}},
        {"MessageID1=../../x\nMessageText1=a\nMessageID2=ok\nMessageText2=b\n", {"ok"}},
        {"MessageID1=a:b\nMessageText1=a\n", {}},
        {"MessageID1=" + std::string(65, 'i') + "\nMessageText1=a\n", {}},
        {"MessageID1=c\nMessageText1=a\nMessageShowAgainQuestionCategory1=x\\y\n", {}},
        {"MessageID1=t\nMessageText1=" + longText + "\n", {}},
        {"MessageID1=u\nMessageText1=a\nMessageURL1=http://" + std::string(2048, 'u') + "\n", {}},
        {"[section]\nMessageID1=s\nMessageText1=in a section\n", {}},
    };
    for (const Case& c : cases) {
        Add(c.file);
        EXPECT_EQ(Ids(), c.queued) << c.file.substr(0, 80);
    }
    // Many messages: the file is read up to its bound.
    std::string many;
    // kMessages + 10 valid messages are built, so a count of exactly kMessages shows that reading
    // stops at the bound instead of rejecting the file.
    for (uint32_t n = 1; n <= ZelMessageLimits::kMessages + 10; ++n)
        many += "MessageID" + std::to_string(n) + "=m" + std::to_string(n) + "\nMessageText" +
                std::to_string(n) + "=x\n";
    EXPECT_EQ(Add(many), ZelMessageLimits::kMessages);
}

TEST_F(MessageRules, FieldsTakeTheirDefaultsAndNumbersStayInRange)
{
    Add("MessageID1=a\nMessageText1=A\n"
        "MessageID2=b\nMessageText2=\"B \xFF\"\nMessageDisplayInSeconds2=-5\nMessageDrawStlye2=36\n"
        "MessageOverrideX2=99999999999\nMessageOverrideY2=-99999999999\nMessageOverrideWidth2=7\n"
        "MessageOverrideHeight2=-3\nMessageShowAgainForce2=2\nMessageURL2=https://example.test/b\n");
    const CMessageWindowInfo* a = m_queue.Head();
    ASSERT_NE(a, nullptr);
    // Message a carries only id and text, so it shows the defaults: 10 seconds, draw style 21, not
    // forced.
    EXPECT_EQ(a->displaySeconds, 10u);
    EXPECT_EQ(a->drawStyle, 21u);
    EXPECT_FALSE(a->force);
    m_queue.Close(m_actions);
    const CMessageWindowInfo* b = m_queue.Head();
    ASSERT_NE(b, nullptr);
    // The quotes around the text are stripped, and the byte 0xFF, not valid UTF-8, becomes the
    // replacement character U+FFFD encoded in UTF-8.
    EXPECT_STREQ(b->text.GetString(), "B \xEF\xBF\xBD") << "an invalid byte is replaced";
    // A negative display time becomes 0. Offsets too large for 32 bits clamp to INT32_MAX and
    // INT32_MIN, and a force value of 2 counts as set.
    EXPECT_EQ(b->displaySeconds, 0u);
    EXPECT_EQ(b->drawStyle, 36u);
    EXPECT_EQ(b->adjust[0], INT32_MAX);
    EXPECT_EQ(b->adjust[1], INT32_MIN);
    EXPECT_TRUE(b->force);
    // The base rect is 175 wide (190 - 15) and 136 high (187 - 51). Offsets 1,2,3,4 move the
    // origin to 16,53 and grow the size by 3 and 4, giving right 194 and bottom 193. With the
    // clamped offsets the edges stop at the 16-bit limits 32767 and -32768 instead of wrapping.
    const QzRect moved = ZelMessageTextRect({15, 51, 190, 187}, b->adjust);
    EXPECT_EQ(moved.left, 32767);
    EXPECT_EQ(moved.right, 32767);
    EXPECT_EQ(moved.top, -32768);
    const int32_t small[4] = {1, 2, 3, 4};
    const QzRect r = ZelMessageTextRect({15, 51, 190, 187}, small);
    EXPECT_EQ(r.left, 16);
    EXPECT_EQ(r.top, 53);
    EXPECT_EQ(r.right, 16 + 175 + 3);
    EXPECT_EQ(r.bottom, 53 + 136 + 4);
}

TEST_F(MessageRules, TheCheckRunsAtStartThenOncePerInterval)
{
    // The interval is in seconds: 3600 s is 3,600,000 ms. The first Tick checks at once.
    m_queue.SetCheckInterval(3600);
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"check"}));
    // After exactly 3,600,000 ms there is no check yet. A check needs strictly more than the
    // interval, so one further millisecond triggers it.
    QzPlatformClockAdvance(3600000);
    Tick();
    EXPECT_TRUE(m_actions.Take().empty()) << "not yet later than the interval";
    QzPlatformClockAdvance(1);
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"check"}));
}

TEST_F(MessageRules, AMessageShowsForItsTimeAndIsRememberedOnce)
{
    // The huge interval keeps later ticks from adding a second "check" to the journal.
    m_queue.SetCheckInterval(1000000);
    Add("MessageID1=a\nMessageText1=A\nMessageDisplayInSeconds1=5\nMessageID2=b\nMessageText2=B\n");
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"check", "show"}));
    // Message a is shown for 5 s. At 5000 ms it still shows; at 5001 ms it hides and its id is
    // stored as displayed. The next Tick brings b.
    QzPlatformClockAdvance(5000);
    Tick();
    EXPECT_TRUE(m_actions.Take().empty());
    QzPlatformClockAdvance(1);
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"hide"}));
    EXPECT_EQ(Setting("displayed_message:a"), 1u);
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"show"}));
    EXPECT_STREQ(m_queue.Head()->id.GetString(), "b");
    // Fetched again: the shown one stays away.
    EXPECT_EQ(Add("MessageID1=a\nMessageText1=A\n"), 0u);
}

TEST_F(MessageRules, TheCategoryQuestionIsAskedOnceAndNoHidesTheCategory)
{
    m_queue.SetCheckInterval(1000000);
    const std::string file =
        "MessageID1=a\nMessageText1=A\nMessageShowAgainQuestionCategory1=news\n"
        "MessageShowAgainQuestionTitle1=News\nMessageShowAgainQuestionText1=\"More news?\"\n"
        "MessageID2=b\nMessageText2=B\nMessageShowAgainQuestionCategory2=news\n"
        "MessageID3=c\nMessageText3=C\nMessageShowAgainQuestionCategory3=news\n"
        "MessageShowAgainForce3=1\n";
    Add(file);
    // Answering no stores the category as ignored (1) at once, while a is still showing.
    m_actions.answer = false;
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"check", "show", "ask News: More news?"}));
    EXPECT_EQ(Setting("displayed_message_category_ignore:news", 7), 1u);
    m_queue.Close(m_actions);
    // The journaled hide is a's close. Message b is dropped without being shown or remembered, and
    // c becomes the head.
    Tick(); // b: its category is switched off
    EXPECT_EQ(m_actions.Take(), Strings({"hide"}));
    EXPECT_STREQ(m_queue.Head()->id.GetString(), "c");
    EXPECT_EQ(Setting("displayed_message:b", 7), 7u) << "dropped, not shown";
    // c is forced past the ignored category. Since the category was already answered, no question
    // follows.
    Tick(); // c is forced; the category was answered: no second question
    EXPECT_EQ(m_actions.Take(), Strings({"show"}));

    // Yes keeps the category and is not asked again either.
    DeleteSetting("displayed_message_category_ignore:news");
    // Closing c gives the first "hide" of the next expected journal. Message d has no question
    // title or text, hence "ask : ". Message e shows without a second question, because the yes
    // answer is stored as 0.
    m_queue.Close(m_actions);
    Add("MessageID1=d\nMessageText1=D\nMessageShowAgainQuestionCategory1=news\n"
        "MessageID2=e\nMessageText2=E\nMessageShowAgainQuestionCategory2=news\n");
    m_actions.answer = true;
    Tick();
    m_queue.Close(m_actions);
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"hide", "show", "ask : ", "hide", "show"}));
    EXPECT_EQ(Setting("displayed_message_category_ignore:news", 7), 0u);
}

TEST_F(MessageRules, TheQueueMayChangeWhileTheQuestionIsOpen)
{
    m_queue.SetCheckInterval(1000000);
    Add("MessageID1=a\nMessageText1=A\nMessageShowAgainQuestionCategory1=tips\n"
        "MessageID2=b\nMessageText2=B\nMessageShowAgainQuestionCategory2=offers\n");
    // While the box is open the face's tick goes on: the message times out and the next
    // one shows, whose own question waits.
    m_actions.duringQuestion = [&] {
        // Clearing the hook first makes it run only for a's question. Inside it, 11 s passes a's
        // default 10 s: the first Tick hides a, the second shows b without asking b's question
        // while a's box is open, and Close hides b.
        m_actions.duringQuestion = nullptr;
        QzPlatformClockAdvance(11000);
        Tick();
        Tick();
        m_queue.Close(m_actions);
    };
    Tick();
    EXPECT_EQ(m_actions.Take(), Strings({"check", "show", "ask : ", "hide", "show", "hide"}));
    // a's question is answered yes (0) even though the queue has moved on. b's category was never
    // asked, so its key stays missing.
    EXPECT_EQ(Setting("displayed_message_category_ignore:tips", 7), 0u);
    EXPECT_EQ(Setting("displayed_message_category_ignore:offers", 7), 7u) << "not asked while a box was open";
    EXPECT_EQ(m_queue.Head(), nullptr);
}

TEST_F(MessageRules, AClickOpensOnlyAWebAddressAndClosesTheMessage)
{
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.test/offer?id=1", true},
        {"HTTP://example.test/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"", false},
    };
    // MessageIgnorePreviouslyShown1 lets the same id m be queued again, although the previous
    // case's click marked it shown.
    for (const Case& c : cases) {
        Add(std::string("MessageID1=m\nMessageText1=T\nMessageURL1=") + c.url +
            "\nMessageIgnorePreviouslyShown1=1\n");
        // Click acts on the head without a Tick. Only an http or https address, with the scheme in
        // any case, is opened. Each click closes the message and marks its id shown.
        m_queue.Click(m_actions);
        const Strings expected =
            c.opened ? Strings({"open " + std::string(c.url), "hide"}) : Strings({"hide"});
        EXPECT_EQ(m_actions.Take(), expected) << c.url;
        EXPECT_EQ(m_queue.Head(), nullptr);
        EXPECT_EQ(Setting("displayed_message:m"), 1u);
    }
}

TEST(MessageTitle, TheFirstNonEmptyLineTrimmed)
{
    struct Case {
        const char* text;
        const char* title;
    } cases[] = {
        {"One line", "One line"},
        {"  \t\r\n  First \r\nSecond", "First"},
        {"\n\n  rest without a break  ", "  rest without a break  "},
        {"", ""},
    };
    // A first non-empty line ended by a break is trimmed. A last line without a break is returned
    // with its blanks, and empty text gives an empty title.
    for (const Case& c : cases)
        EXPECT_EQ(ZelMessageTitle(c.text), c.title) << c.text;
}

TEST(DiagnosticsText, PastTheThresholdOnlyTheLastCharactersStay)
{
    CZelDiagnosticsText text;
    text.Reset(1101);
    // The header from Reset ends with these 25 characters: a CRLF, the 19 of "Private build: 1101"
    // and two CRLFs. They stand at the very end.
    EXPECT_EQ(text.Text().rfind("\r\nPrivate build: 1101\r\n\r\n"), text.Text().size() - 25);
    // The text may grow to 100000 characters. An append beyond that keeps only the last 20000.
    text.SetLimits(100000, 20000);
    for (int i = 0;; ++i) {
        const std::string line = "SEND >> 127.0.0.1:5060 " + std::to_string(i) + "\r\n";
        // Lines are added only while the total stays within 100000, and each such Append returns
        // true.
        if (text.Text().size() + line.size() > 100000)
            break;
        ASSERT_TRUE(text.Append(line.c_str()));
    }
    // Longer than any line before: past the threshold for sure.
    const std::string last = "RECEIVE << 127.0.0.1:5060\r\nSIP/2.0 200 OK\r\n";
    const std::string whole = text.Text() + last;
    // The overflowing Append returns false. The text becomes the last 20000 characters of what it
    // would have been with that line, so the header at the start is gone.
    EXPECT_FALSE(text.Append(last.c_str()));
    EXPECT_EQ(text.Text(), whole.substr(whole.size() - 20000));
    EXPECT_EQ(text.Text().find("Private build"), std::string::npos) << "the header goes with the rest";

    // Never cut inside a character.
    CZelDiagnosticsText wide;
    // The 14 bytes pass the limit of 10. The last 3 would start in the middle of a two-byte
    // character, so the cut moves to the next character's start and only the final 2 bytes stay.
    wide.SetLimits(10, 3);
    wide.Append("abcdefgh\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(wide.Text(), "\xC3\xA9");
}

// The trace shows SIP messages, but never the digest answers and nonces in them: the two
// together can be tried against guessed passwords offline.
TEST(DiagnosticsText, DigestAnswersAndNoncesAreMaskedWhereverTheyStand)
{
    // m is the mask each hidden value becomes, quotes included. In the expected lines it marks
    // where masking happened.
    const std::string m = "\"\xE2\x80\xA6\"";
    struct Case {
        const char* what;
        std::string line;
        std::string shown;
    } cases[] = {
        {"authorization",
         "Authorization: Digest username=\"bob\", realm=\"r\", nonce=\"n-123\", response=\"0123abcd\"",
         "Authorization: Digest username=\"bob\", realm=\"r\", nonce=" + m + ", response=" + m},
        {"proxy authorization, tokens without quotes",
         "Proxy-Authorization: Digest response=feed,nonce=n1,username=\"bob\"",
         "Proxy-Authorization: Digest response=" + m + ",nonce=" + m + ",username=\"bob\""},
        {"client nonce and count", "Authorization: Digest cnonce=\"c-9\", nc=00000001, qop=auth",
         "Authorization: Digest cnonce=" + m + ", nc=00000001, qop=auth"},
        {"challenge", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n-456\", algorithm=MD5",
         "WWW-Authenticate: Digest realm=\"r\", nonce=" + m + ", algorithm=MD5"},
        {"proxy challenge, two schemes",
         "Proxy-Authenticate: Digest nonce=\"a\", Digest nonce=\"b\", opaque=\"o\"",
         "Proxy-Authenticate: Digest nonce=" + m + ", Digest nonce=" + m + ", opaque=\"o\""},
        {"names in any case, blanks around", "authorization :Digest RESPONSE = \"x\" , Nonce= \"y\"",
         "authorization :Digest RESPONSE = " + m + " , Nonce= " + m},
        {"quotes escaped inside", "Authorization: Digest response=\"a\\\"b\", uri=\"sip:x\"",
         "Authorization: Digest response=" + m + ", uri=\"sip:x\""},
        {"folded line", "Authorization: Digest username=\"bob\",\r\n response=\"0123abcd\"",
         "Authorization: Digest username=\"bob\",\r\n response=" + m},
        {"a parameter that only ends like one", "Authorization: Digest xresponse=\"kept\", nonces=1",
         "Authorization: Digest xresponse=\"kept\", nonces=1"},
        {"another header", "Subject: response=\"kept\", nonce=\"kept\"",
         "Subject: response=\"kept\", nonce=\"kept\""},
        {"a header that only begins like one", "Authorization-Info: nextnonce=\"kept\"",
         "Authorization-Info: nextnonce=\"kept\""},
    };
    // Each case runs inside a REGISTER message, once with CRLF and once with bare LF line ends. In
    // these cases response, nonce and cnonce are masked in the four authentication headers. Names
    // must match whole, in any case, and a folded continuation line belongs to its header. Other
    // parameters and headers stay as they are.
    for (const Case& c : cases) {
        for (const char* end : {"\r\n", "\n"}) {
            const std::string message = "REGISTER sip:pbx.test SIP/2.0" + std::string(end) + c.line + end +
                                        "Content-Length: 0" + end + end;
            CZelDiagnosticsText text;
            text.Append(message.c_str());
            EXPECT_EQ(text.Text(), "REGISTER sip:pbx.test SIP/2.0" + std::string(end) + c.shown + end +
                                       "Content-Length: 0" + end + end)
                << c.what;
        }
    }
    // The body is the peer's, not a header: it stays as it came.
    CZelDiagnosticsText body;
    // After the blank line the text is the message body, so a header-like line there is not
    // masked.
    body.Append("SIP/2.0 200 OK\r\nContent-Length: 24\r\n\r\nAuthorization: response=1");
    EXPECT_NE(body.Text().find("response=1"), std::string::npos);
}

} // namespace
