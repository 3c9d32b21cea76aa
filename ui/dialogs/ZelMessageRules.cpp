/*
 * Reads a provider's message file and runs the queue of messages it yields. CZelMessageFile keeps
 * the file's section-less keys in lower case; ReadMessage turns message n into a
 * CMessageWindowInfo and QualifiesForBuild applies its version rules. CZelMessageQueue::Add keeps
 * the messages that pass and are not already marked shown, and Tick shows the head, hides it once
 * its time is up and asks the category question once. Settings keys "displayed_message:<id>" and
 * "displayed_message_category_ignore:<category>" hold what was shown and which categories the user
 * turned off, between Add, Tick and DropHead.
 */
#include "ui/dialogs/ZelMessageRules.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelIniText.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformOpenUrl.h"

namespace
{

constexpr const char* kShownPrefix = "displayed_message:";
constexpr const char* kCategoryPrefix = "displayed_message_category_ignore:";
constexpr const char* kNoSection = "_no_section:";

// Lowers ASCII letters only; other bytes, UTF-8 included, stay as they are.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A setting that was never written: both defaults come back.
bool SettingAbsent(const std::string& key)
{
    return GetSettingInt(key.c_str(), 0) == 0 && GetSettingInt(key.c_str(), 1) == 1;
}

int32_t ClampInt32(int64_t value)
{
    // Numbers from the file are 64-bit and are clamped rather than truncated, e.g. 5000000000
    // becomes INT32_MAX and -3 becomes 0 as unsigned.
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

uint32_t ClampUint32(int64_t value)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<uint32_t>::max()));
}

} // namespace

// Because these names go into settings keys, the character set leaves out ':', spaces and control
// characters.
bool ZelIsMessageName(const std::string& name)
{
    if (name.empty() || name.size() > ZelMessageLimits::kNameLength)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-' || c == '+';
    });
}

CZelMessageFile::CZelMessageFile(const char* text, size_t length)
{
    if (text == nullptr)
        return;
    const std::string prefix = kNoSection;
    // Example: "_NO_SECTION:MessageID1=x" is stored as "messageid1"; keys that fall under any real
    // section are ignored.
    ZelReadIniEntries(text, length, [&](const std::string& key, const std::string& value) {
        // Only keys without a section count; a later line of the same key wins.
        if (key.size() > prefix.size() && Lower(key.substr(0, prefix.size())) == prefix)
            m_entries[Lower(key.substr(prefix.size()))] = value;
    });
}

const std::string& CZelMessageFile::Value(const std::string& key) const
{
    // A missing key returns a reference to this static empty string, so the returned reference
    // stays valid as long as the file or the program does.
    static const std::string empty;
    auto it = m_entries.find(Lower(key));
    return it != m_entries.end() ? it->second : empty;
}

bool CZelMessageFile::Has(const std::string& key) const
{
    return m_entries.count(Lower(key)) != 0;
}

int64_t CZelMessageFile::Number(const std::string& key, int64_t defaultValue) const
{
    auto it = m_entries.find(Lower(key));
    if (it == m_entries.end())
        return defaultValue;
    // As the settings read a number: leading digits, anything else 0; out of range clamps.
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

// A rule value of 0 means that rule is unset; the message qualifies if any rule in any rule set
// holds.
bool CZelMessageFile::QualifiesForBuild(uint32_t n, uint32_t build) const
{
    const int64_t b = build;
    struct Rules {
        int64_t older, newer, equal;
        bool None() const { return older == 0 && newer == 0 && equal == 0; }
        bool Hold(int64_t b) const
        {
            // Example: with OlderThan3=500, build 400 holds; with NewerThan3=700 and EqualTo3=600,
            // build 650 fails both.
            return (older != 0 && b < older) || (newer != 0 && b > newer) || (equal != 0 && b == equal);
        }
    };
    auto rules = [&](const std::string& suffix) {
        return Rules{Number("MessageAllVersionsOlderThanPrivateBuild" + suffix, 0),
                     Number("MessageAllVersionsNewerThanPrivateBuild" + suffix, 0),
                     Number("MessageAllVersionsEqualToPrivateBuild" + suffix, 0)};
    };
    const std::string own = std::to_string(n);
    const Rules first = rules(own);
    // Further rules are looked for only when the message has rules of its own.
    if (first.None())
        return true;
    bool holds = first.Hold(b);
    // Further sets use the suffixes "<n>-2", "<n>-3" and on up to kRules, and the first set that
    // is empty ends the search; e.g. Older3=500 and Newer3-2=550 let build 600 pass through the
    // second set.
    for (uint32_t k = 2; k <= ZelMessageLimits::kRules && !holds; ++k) {
        const Rules more = rules(own + "-" + std::to_string(k));
        if (more.None())
            break;
        holds = more.Hold(b);
    }
    return holds;
}

CZelMessageFile::Read CZelMessageFile::ReadMessage(uint32_t n, CMessageWindowInfo* out) const
{
    const std::string s = std::to_string(n);
    const std::string& id = Value("MessageID" + s);
    const std::string& text = Value("MessageText" + s);
    // A message with neither an id nor a text ends the file; the numbers after it are never read.
    if (id.empty() && text.empty())
        return Read::End;
    const std::string& url = Value("MessageURL" + s);
    const std::string& title = Value("MessageShowAgainQuestionTitle" + s);
    const std::string& question = Value("MessageShowAgainQuestionText" + s);
    const std::string& category = Value("MessageShowAgainQuestionCategory" + s);
    // A message with no id is allowed; it is never marked as shown and can be queued again on
    // every Add.
    if ((!id.empty() && !ZelIsMessageName(id)) || (!category.empty() && !ZelIsMessageName(category)) ||
        text.size() > ZelMessageLimits::kTextLength || question.size() > ZelMessageLimits::kTextLength ||
        title.size() > ZelMessageLimits::kTitleLength || url.size() > ZelMessageLimits::kUrlLength)
        return Read::Refused;
    *out = CMessageWindowInfo();
    out->id = id.c_str();
    // Free texts go through ZelValidUtf8; the id and category need no such pass, since
    // ZelIsMessageName allows only ASCII characters.
    out->text = ZelValidUtf8(text).c_str();
    out->url = url.c_str();
    out->questionTitle = ZelValidUtf8(title).c_str();
    out->questionText = ZelValidUtf8(question).c_str();
    out->questionCategory = category.c_str();
    // Defaults of 10 seconds and draw style 21 match the CMessageWindowInfo defaults.
    out->displaySeconds = ClampUint32(Number("MessageDisplayInSeconds" + s, 10));
    out->drawStyle = ClampUint32(Number("MessageDrawStlye" + s, 21));
    static constexpr const char* kAdjust[4] = {"MessageOverrideX", "MessageOverrideY", "MessageOverrideWidth",
                                               "MessageOverrideHeight"};
    for (int i = 0; i < 4; ++i)
        out->adjust[i] = ClampInt32(Number(kAdjust[i] + s, 0));
    out->force = Number("MessageShowAgainForce" + s, 0) != 0;
    return Read::Message;
}

uint32_t CZelMessageQueue::Add(const char* text, size_t length, bool inFront, uint32_t build)
{
    if (text == nullptr)
        return 0;
    const CZelMessageFile file(text, length);
    // New messages go before the first one queued before this call, in file order.
    const auto before = inFront ? m_queue.begin() : m_queue.end();
    uint32_t queued = 0;
    for (uint32_t n = 1; n <= ZelMessageLimits::kMessages; ++n) {
        CMessageWindowInfo info;
        const CZelMessageFile::Read read = file.ReadMessage(n, &info);
        if (read == CZelMessageFile::Read::End)
            break;
        const std::string s = std::to_string(n);
        const std::string id = file.Value("MessageID" + s);
        // What comes after a refused message is still read; the refused one is not queued.
        if (read == CZelMessageFile::Read::Refused || !file.QualifiesForBuild(n, build))
            continue;
        const std::string shownKey = kShownPrefix + id;
        // MessageIgnorePreviouslyShown removes the shown mark first, so a message already seen is
        // queued again.
        if (!id.empty() && file.Number("MessageIgnorePreviouslyShown" + s, 0) != 0)
            DeleteSetting(shownKey.c_str());
        if (!id.empty() && GetSettingInt(shownKey.c_str(), 0) != 0)
            continue;
        // Once kQueued messages are waiting, this message and every later one in the file are
        // dropped.
        if (m_queue.size() >= ZelMessageLimits::kQueued)
            break;
        m_queue.insert(before, std::move(info));
        ++queued;
    }
    return queued;
}

void CZelMessageQueue::Tick(uint64_t now, IZelMessageWindowActions& actions)
{
    // The first tick always asks for messages; after that it asks only when more than the interval
    // has passed, e.g. 3600 s means now greater than m_lastCheck + 3600000.
    if (!m_checked || m_lastCheck + static_cast<uint64_t>(m_intervalSeconds) * 1000 < now) {
        m_checked = true;
        m_lastCheck = now;
        actions.CheckForMessages();
    }
    if (m_queue.empty())
        return;
    CMessageWindowInfo& head = m_queue.front();
    if (head.shownAt != 0) {
        // A shown head stays until displaySeconds have passed, then it is hidden and remembered as
        // shown.
        if (head.shownAt + static_cast<uint64_t>(head.displaySeconds) * 1000 < now) {
            actions.HideMessageWindow();
            DropHead(true);
        }
        return;
    }
    const std::string category = head.questionCategory.GetString();
    const std::string categoryKey = kCategoryPrefix + category;
    // A category the user turned off drops the head unshown and unremembered, unless the message
    // sets force.
    if (!category.empty() && GetSettingInt(categoryKey.c_str(), 0) != 0 && !head.force) {
        DropHead(false);
        return;
    }
    actions.ShowMessageWindow();
    // At least 1, because 0 in shownAt means not yet shown.
    head.shownAt = std::max<uint64_t>(now, 1);
    // The question is asked only while the category setting was never written, and never while
    // another question is open, so a tick from inside the nested loop asks no second question.
    if (m_questionOpen || category.empty() || !SettingAbsent(categoryKey))
        return;
    // The question may run a loop of its own in which the queue changes: only copies are used.
    const std::string title = head.questionTitle.GetString();
    const std::string question = head.questionText.GetString();
    m_questionOpen = true;
    const bool yes = actions.AskShowAgain(title, question);
    // Yes stores 0, so the category keeps showing; No stores 1, so the check above drops later
    // messages of that category. Either way the key now exists and the question is not asked
    // again.
    SetSettingInt(categoryKey.c_str(), yes ? 0 : 1, false);
    m_questionOpen = false;
}

void CZelMessageQueue::Close(IZelMessageWindowActions& actions)
{
    // The window is hidden even when the queue is empty.
    actions.HideMessageWindow();
    if (!m_queue.empty())
        DropHead(true);
}

void CZelMessageQueue::Click(IZelMessageWindowActions& actions)
{
    if (m_queue.empty())
        return;
    const std::string url = m_queue.front().url.GetString();
    // A URL that QzPlatformIsWebUrl rejects is not opened, but the message is still closed.
    if (QzPlatformIsWebUrl(url.c_str()))
        actions.OpenUrl(url);
    Close(actions);
}

// The queue must not be empty: every caller checks that first.
void CZelMessageQueue::DropHead(bool remember)
{
    const std::string id = m_queue.front().id.GetString();
    // The mark makes later Add calls skip this id, unless a file asks with
    // MessageIgnorePreviouslyShown.
    if (remember && !id.empty())
        SetSettingInt((kShownPrefix + id).c_str(), 1, false);
    m_queue.pop_front();
}

std::string ZelMessageTitle(const std::string& text)
{
    static constexpr const char* kSpace = " \t\r\n";
    std::string rest = text;
    size_t lf = 0;
    // Example: "\n  Hello \nworld" returns "Hello"; if only blank lines come before the last
    // break, the rest after it is returned untrimmed, so "\n  x" gives "  x".
    while ((lf = rest.find('\n')) != std::string::npos) {
        std::string line = rest.substr(0, lf);
        const size_t first = line.find_first_not_of(kSpace);
        if (first != std::string::npos)
            return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
        rest.erase(0, lf + 1);
    }
    return rest;
}

QzRect ZelMessageTextRect(const QzRect& area, const int32_t adjust[4])
{
    // Within what a picture can span, whatever the server asked for.
    auto keep = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); };
    // Computed in 64 bits, so adding an adjustment near INT32_MAX cannot overflow before the
    // clamp. Example: area (0,0,100,50) with {10,5,-20,0} gives x=10, y=5, w=80, h=50, so
    // (10,5,90,55).
    const int64_t x = static_cast<int64_t>(area.left) + adjust[0];
    const int64_t y = static_cast<int64_t>(area.top) + adjust[1];
    const int64_t w = static_cast<int64_t>(area.right) - area.left + adjust[2];
    const int64_t h = static_cast<int64_t>(area.bottom) - area.top + adjust[3];
    QzRect out;
    out.left = keep(x);
    out.top = keep(y);
    out.right = keep(x + w);
    out.bottom = keep(y + h);
    return out;
}

std::string ZelValidUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t codePoint = 0;
        const size_t n = QzDecodeUtf8(p + i, text.size() - i, &codePoint);
        // A failed decode or a NUL code point replaces just the one byte, and decoding resumes at
        // the next byte, so one bad byte inside a sequence yields one U+FFFD and the following
        // bytes are tried again.
        if (n == 0 || codePoint == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}
