#pragma once
// The running trace of the diagnostics window, kept in memory whether the window shows or
// not: notes appended at the end, cut back to its last characters when it grows too long.
#include <cstddef>
#include <string>

class CZelDiagnosticsText
{
  public:
    static constexpr size_t kDefaultThreshold = 50000;
    static constexpr size_t kDefaultAfterTrim = 1000;

    // The text starts again with the maker's line and the build.
    void Reset(unsigned build);
    // Over threshold characters, the text is cut to its last afterTrim characters.
    void SetLimits(size_t threshold, size_t afterTrim);
    // Appends the text with the digest answers and nonces of its SIP messages masked.
    // False when the text was cut.
    bool Append(const char* text);
    const std::string& Text() const { return m_text; }

  private:
    std::string m_text;
    size_t m_threshold = kDefaultThreshold;
    size_t m_afterTrim = kDefaultAfterTrim;
};
