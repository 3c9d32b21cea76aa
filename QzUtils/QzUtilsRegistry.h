#pragma once
// Registry helpers: one operation per call on a key of a hive (HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE) named by a "\" path. All return true on success.
//
// Reads treat a value of another type than the one asked for as absent and leave their
// outputs untouched on failure. A failed write (or delete of something that exists) is
// reported to the error stack as 0x80070000 + the platform error.
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "platform/registry/QzRegistryStore.h"

// A string or expandable string value (not expanded).
bool QzRegReadString(HKEY root, const CQzString& key, const char* valueName, CQzString& text);
// A binary value in a new framework-heap block (one zero byte behind the data) that
// the caller frees; data and length are null and 0 on failure.
bool QzRegReadBinary(HKEY root, const CQzString& key, const char* valueName, uint8_t** data,
                     uint32_t* length);
bool QzRegReadDWORD(HKEY root, const CQzString& key, const char* valueName, uint32_t* value);

// Writes create the key and every missing key on the way. A string is stored with its
// terminator.
bool QzRegWriteString(HKEY root, const CQzString& key, const char* valueName, const char* text);
bool QzRegWriteBinary(HKEY root, const CQzString& key, const char* valueName, const void* data,
                      uint32_t length);
bool QzRegWriteDWORD(HKEY root, const CQzString& key, const char* valueName, uint32_t value);

// False for a missing key or value.
bool QzRegDeleteValue(HKEY root, const CQzString& key, const char* valueName);
// The key with every key and value below it, in one transaction; false for a missing key.
bool QzRegDeleteKey(HKEY root, const CQzString& key);

// Appends the names of the direct subkeys; false for a missing key.
bool QzRegEnumKeys(HKEY root, const CQzString& key, CQzList<CQzString>& names);
// Appends the names and types of the values, in registry order; false for a missing
// key or a key without values (the lists are then left as they were).
bool QzRegEnumValues(HKEY root, const CQzString& key, CQzList<CQzString>& names, CQzList<uint32_t>& types);
// Appends the names of the values of that type, in registry order; false when the
// values cannot be listed.
bool QzRegReadValueList(HKEY root, const CQzString& key, uint32_t type, CQzList<CQzString>& names);
