/*
 * Text helpers for the face: a configured message by id, control bytes replaced for display, and a
 * long text split into pieces through a caller's fits test. ZelTextPages works on bytes but steps
 * by whole UTF-8 characters through NextCharacter. ZelCallerPages joins caller names after a
 * prefix, then falls back to short names and to ZelTextPages.
 */
#include "ui/face/ZelFaceText.h"

#include "app/ZelSettings.h"

std::string ZelFaceMessage(uint32_t id)
{
    CQzString text;
    GetUIMessageText(&text, id);
    return text.GetString();
}

CQzString ZelFacePrintable(const char* text)
{
    CQzString shown(text);
    for (uint32_t i = 0; i < shown.GetLength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        // Only bytes below 0x20 and 0x7F are replaced; bytes from 0x80 up are kept, so UTF-8
        // letters pass through.
        if (c < 0x20 || c == 0x7F)
            shown[i] = '?';
    }
    return shown;
}

namespace
{

constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Where the next UTF-8 character after at starts.
size_t NextCharacter(const std::string& text, size_t at)
{
    // Skips continuation bytes (10xxxxxx), so a cut never splits a multibyte character.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

} // namespace

std::vector<std::string> ZelTextPages(const std::string& text,
                                      const std::function<bool(const std::string&)>& fits)
{
    if (text.empty() || fits(text))
        return {text};
    std::vector<std::string> pages;
    size_t at = 0;
    while (at < text.size()) {
        const std::string lead = pages.empty() ? "" : std::string(kEllipsis) + " ";
        // The rest fits whole: the last piece.
        if (fits(lead + text.substr(at))) {
            pages.push_back(lead + text.substr(at));
            break;
        }
        // The longest run of whole words that fits with the marks, else as many characters.
        size_t end = at;
        size_t wordEnd = std::string::npos;
        // Grows the piece one character at a time while it fits with the trailing mark,
        // remembering the last end that falls on a blank or the text's end. For "one two three",
        // where "one two …" fits but "one two t …" does not, the piece is "one two …" and the next
        // starts at "three".
        for (size_t next = NextCharacter(text, at); next <= text.size(); next = NextCharacter(text, next)) {
            const bool atBlank = next == text.size() || text[next] == ' ';
            if (!fits(lead + text.substr(at, next - at) + " " + kEllipsis))
                break;
            end = next;
            if (atBlank)
                wordEnd = next;
            if (next == text.size())
                break;
        }
        if (wordEnd != std::string::npos)
            end = wordEnd;
        // Not one character fits: it goes alone, so the text still moves on.
        if (end == at)
            end = NextCharacter(text, at);
        pages.push_back(lead + text.substr(at, end - at) + " " + kEllipsis);
        at = end;
        // Blanks at the cut are dropped so the next piece starts with a word.
        while (at < text.size() && text[at] == ' ')
            ++at;
    }
    return pages;
}

std::string ZelCallerShortName(const std::string& name)
{
    // A name with no '@' or starting with one stays whole. A sip: or sips: prefix in any case is
    // skipped, so "SIPS:bob@host" gives "bob", while "sip:@host" stays whole.
    const size_t at = name.find('@');
    if (at == std::string::npos || at == 0)
        return name;
    size_t from = 0;
    for (const char* scheme : {"sip:", "sips:"}) {
        const std::string s = scheme;
        if (name.size() >= s.size() &&
            CQzString(name.substr(0, s.size()).c_str()).Compare(s.c_str(), true) == 0)
            from = s.size();
    }
    return at > from ? name.substr(from, at - from) : name;
}

std::vector<std::string> ZelCallerPages(const std::string& prefix, const std::vector<std::string>& names,
                                        const std::function<bool(const std::string&)>& fits)
{
    const auto joined = [&](bool shortNames) {
        std::string text = prefix;
        for (size_t i = 0; i < names.size(); ++i)
            text += (i == 0 ? "" : ", ") + (shortNames ? ZelCallerShortName(names[i]) : names[i]);
        return text;
    };
    const std::string full = joined(false);
    if (fits(full))
        return {full};
    return ZelTextPages(joined(true), fits);
}
