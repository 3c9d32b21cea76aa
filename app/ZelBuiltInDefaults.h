#pragma once
// The built-in defaults (the INI resource of the defaults) as a table made at build time
// from the same text by the program's own INI reader: every start looks keys up in it
// instead of reading the text. One row per "section:key", each key once (ignoring the
// case of ASCII letters), sorted by the key with those letters folded to lower case.
#include <cstddef>

struct ZelBuiltInDefault {
    const char* key;
    const char* value;
};

extern const ZelBuiltInDefault g_ZelBuiltInDefaults[];
extern const size_t g_ZelBuiltInDefaultCount;

// The row of key, compared as the settings compare keys (ASCII letters without case);
// null when the defaults do not carry it.
const ZelBuiltInDefault* ZelFindBuiltInDefault(const char* key);
// True when some key of the table lies in that section ("section:..."), ignoring case.
bool ZelBuiltInDefaultsHaveSection(const char* section);
