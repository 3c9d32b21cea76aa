#include "app/ZelBuiltInDefaults.h"

#include <cstdint>
#include <string>

namespace
{

unsigned char Folded(char c)
{
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

// The table's order: bytes compared with ASCII letters folded to lower case. With limit,
// only the first limit bytes of text count (a prefix that matches compares equal).
int CompareFolded(const char* key, const char* text, size_t limit)
{
    for (size_t i = 0; i < limit; ++i) {
        const unsigned char a = Folded(key[i]);
        const unsigned char b = Folded(text[i]);
        if (a != b)
            return a < b ? -1 : 1;
        if (a == 0)
            return 0;
    }
    return 0;
}

// The first row not ordered before text (its first limit bytes).
size_t LowerBound(const char* text, size_t limit)
{
    size_t first = 0;
    size_t count = g_ZelBuiltInDefaultCount;
    while (count > 0) {
        const size_t half = count / 2;
        if (CompareFolded(ZelBuiltInDefaultKey(first + half), text, limit) < 0) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return first;
}

} // namespace

size_t ZelFindBuiltInDefault(const char* key)
{
    if (key == nullptr)
        return g_ZelBuiltInDefaultCount;
    const size_t row = LowerBound(key, SIZE_MAX);
    if (row == g_ZelBuiltInDefaultCount || CompareFolded(ZelBuiltInDefaultKey(row), key, SIZE_MAX) != 0)
        return g_ZelBuiltInDefaultCount;
    return row;
}

bool ZelBuiltInDefaultsHaveSection(const char* section)
{
    if (section == nullptr || section[0] == '\0')
        return false;
    // The keys of a section are one run of the table: the first at or after "section:".
    const std::string prefix = std::string(section) + ':';
    const size_t row = LowerBound(prefix.c_str(), prefix.size());
    return row != g_ZelBuiltInDefaultCount &&
           CompareFolded(ZelBuiltInDefaultKey(row), prefix.c_str(), prefix.size()) == 0;
}
