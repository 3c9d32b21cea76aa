#pragma once
// The built-in defaults (the INI resource of the defaults) as a table made at build time
// from the same text by the program's own INI reader: every start looks keys up in it
// instead of reading the text. One row per "section:key", each key once (ignoring the
// case of ASCII letters), sorted by the key with those letters folded to lower case.
#include <cstddef>
#include <cstdint>

// A row: where its key and its value (each ending in a zero byte) begin in the text.
struct ZelBuiltInDefaultRow {
    uint32_t key;
    uint32_t value;
};

extern const char g_ZelBuiltInDefaultText[];
extern const ZelBuiltInDefaultRow g_ZelBuiltInDefaultRows[];
extern const size_t g_ZelBuiltInDefaultCount;

inline const char* ZelBuiltInDefaultKey(size_t row)
{
    return g_ZelBuiltInDefaultText + g_ZelBuiltInDefaultRows[row].key;
}
inline const char* ZelBuiltInDefaultValue(size_t row)
{
    return g_ZelBuiltInDefaultText + g_ZelBuiltInDefaultRows[row].value;
}

// The row of key, compared as the settings compare keys (ASCII letters without case);
// g_ZelBuiltInDefaultCount when the defaults do not carry it.
size_t ZelFindBuiltInDefault(const char* key);
// True when some key of the table lies in that section ("section:..."), ignoring case.
bool ZelBuiltInDefaultsHaveSection(const char* section);
