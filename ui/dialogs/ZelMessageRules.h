#pragma once
// The provider's short messages: the message file the HTTP calls component fetches is read
// into a queue, and the queue is worked on the face's tick (show the head, ask its
// category's show-again question once, hide it when its time is up, remember what was
// shown). No window here: what the window does is asked of an IZelMessageWindowActions,
// so the rules run without a display.
//
// The file comes from a server: every count, length and id is bounded, an id or category
// (each becomes part of a settings key) is a plain name, texts are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "QzUtils/CQzString.h"
#include "platform/gui/QzPlatformGdi.h"

struct CMessageWindowInfo {
    uint64_t shownAt = 0; // tick of the showing, 0 = not yet shown
    uint32_t displaySeconds = 10;
    CQzString id;
    CQzString text;
    CQzString url;
    uint32_t drawStyle = 21;          // centred both ways, words wrapped
    int32_t adjust[4] = {0, 0, 0, 0}; // added to the message area's x, y, width, height
    CQzString questionTitle;
    CQzString questionText;
    CQzString questionCategory;
    bool force = false;
};

// Bounds on what a message file may hold; a message beyond them is not queued.
struct ZelMessageLimits {
    static constexpr uint32_t kMessages = 64;   // messages read from one file
    static constexpr uint32_t kRules = 64;      // further version rules of one message
    static constexpr size_t kNameLength = 64;   // id and category
    static constexpr size_t kTextLength = 4096; // message text and question text
    static constexpr size_t kTitleLength = 256; // question title
    static constexpr size_t kUrlLength = 2048;
    static constexpr uint32_t kQueued = 256; // messages waiting at once
};

// An id or category fit for a settings key: 1 to 64 letters, digits, '.', '_', '-' or '+'.
bool ZelIsMessageName(const std::string& name);

// A fetched message file: its keys (without a section) read case-insensitively.
class CZelMessageFile
{
  public:
    // Reads the file (INI text without sections).
    CZelMessageFile(const char* text, size_t length);
    // The value of "_no_section:<key>", empty when absent.
    const std::string& Value(const std::string& key) const;
    int64_t Number(const std::string& key, int64_t defaultValue) const;
    bool Has(const std::string& key) const;
    // Whether the build passes the version rules of message n.
    bool QualifiesForBuild(uint32_t n, uint32_t build) const;
    // Message n as a record: End when it names no id and no text, Refused when it breaks
    // a bound.
    enum class Read { Message, End, Refused };
    Read ReadMessage(uint32_t n, CMessageWindowInfo* out) const;

  private:
    std::map<std::string, std::string> m_entries; // lower-case key without its section, value
};

// What the window does for the rules; the face implements it on its own thread.
class IZelMessageWindowActions
{
  public:
    virtual void CheckForMessages() = 0;
    // The window at its place, topmost, not activated, painted with the head message.
    virtual void ShowMessageWindow() = 0;
    virtual void HideMessageWindow() = 0;
    // The Yes/No show-again question; true for Yes. May run a nested loop: the queue can
    // change before it returns.
    virtual bool AskShowAgain(const std::string& title, const std::string& text) = 0;
    virtual void OpenUrl(const std::string& url) = 0;

  protected:
    ~IZelMessageWindowActions() = default;
};

class CZelMessageQueue
{
  public:
    // Parses a fetched file and queues its messages that qualify for the build; inFront puts
    // them (in file order) before what was queued already. The count queued.
    uint32_t Add(const char* text, size_t length, bool inFront, uint32_t build);
    // One run of the face's tick at now (ms).
    void Tick(uint64_t now, IZelMessageWindowActions& actions);
    // The close button: hides the window and forgets the head, remembered as shown.
    void Close(IZelMessageWindowActions& actions);
    // A click on the text: opens the head's URL (a web address only), then closes.
    void Click(IZelMessageWindowActions& actions);

    void SetCheckInterval(uint32_t seconds) { m_intervalSeconds = seconds; }
    const CMessageWindowInfo* Head() const { return m_queue.empty() ? nullptr : &m_queue.front(); }
    size_t Size() const { return m_queue.size(); }
    bool IsQuestionOpen() const { return m_questionOpen; }

  private:
    void DropHead(bool remember);

    std::list<CMessageWindowInfo> m_queue;
    bool m_checked = false;
    uint64_t m_lastCheck = 0;
    uint32_t m_intervalSeconds = 3600;
    bool m_questionOpen = false;
};

// The title a minimised message window shows: the text's first non-empty line, trimmed of
// spaces, tabs, CR and LF; a text without a line break stays as it is.
std::string ZelMessageTitle(const std::string& text);
// The message area with the message's adjustment added, kept within what a picture spans.
QzRect ZelMessageTextRect(const QzRect& area, const int32_t adjust[4]);
// The text with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string ZelValidUtf8(const std::string& text);
