#pragma once
// Resources compiled into the program: files of resources/TYPE/ID.ext (or NAME.ext),
// found by type (compared ignoring case) and numeric id or name.
#include <cstddef>
#include <cstdint>

struct QzResourceEntry {
    const char* type;    // folder name, e.g. "INI", "BITMAP", "WAVE"
    uint32_t id;         // numeric id, 0 when the resource has a name instead
    const char* name;    // file name up to its first '.', e.g. "130"
    const uint8_t* data; // followed by one zero byte
    const uint8_t* end;  // one past the last byte of the resource (the zero byte)
};

// The table is generated from resources/ at build time; it ends with a null type.
extern const QzResourceEntry g_QzResourceTable[];

// False (and null, 0) when no resource of that type has that id.
bool QzPlatformFindResource(const char* type, uint32_t id, const uint8_t** data, size_t* size);
bool QzPlatformFindResourceByName(const char* type, const char* name, const uint8_t** data, size_t* size);
