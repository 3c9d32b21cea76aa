#pragma once
// The registry: two hives kept in SQLite databases.
//
// - The current user's hive: $WEMBREL_REGISTRY when set, else
//   $XDG_CONFIG_HOME/wembrel/registry.db (mode 0600, created on first use; a file of
//   ours is made 0600 when opened, a symbolic link at the path is refused). WAL mode;
//   every write is one transaction, so concurrent processes and a process killed in
//   the middle of a write leave it consistent; each write is on the disk when it returns
//   (except in a batch that is not durable, below).
// - The machine's hive: /etc/wembrel/registry.db, opened read-only. It is used only
//   when it is a regular file owned by root (or by the running user) that neither
//   group nor others may write; otherwise, or when it is absent, the hive is empty.
//   Keep that file in rollback-journal mode (PRAGMA journal_mode=DELETE) so that a
//   reader without write access to /etc/wembrel can open it.
//
// Keys are paths of names joined by "\" (empty names are skipped; "" is the root).
// Key and value names match without regard to ASCII case and keep the case they were
// created with. Subkeys enumerate in case-insensitive name order, values in the order
// they were first written.
//
// Every function returns a platform error number (platform/errors): 0 on success,
// 2 for a missing key or value, 5 for a write to the machine hive, others for a
// failing database (QzRegStoreLastErrorText then holds the database's message).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum QzRegRoot : uint32_t {
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
};
using HKEY = QzRegRoot;

// Value types (the stored numbers are part of the file format).
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;

struct QzRegValueInfo {
    std::string name;
    uint32_t type = REG_NONE;
    uint32_t size = 0;
};

// 0 when the key exists (the root always does).
uint32_t QzRegStoreOpenKey(HKEY root, const std::string& path);

// Creates the key and every missing key on the way.
uint32_t QzRegStoreCreateKey(HKEY root, const std::string& path);

// Reads a value: its type and its bytes. Either output may be null.
uint32_t QzRegStoreQueryValue(HKEY root, const std::string& path, const std::string& name, uint32_t* type,
                              std::vector<uint8_t>* data);

// Writes a value, creating the key path when needed. A value that exists keeps the
// case of its name and its place in the enumeration.
uint32_t QzRegStoreSetValue(HKEY root, const std::string& path, const std::string& name, uint32_t type,
                            const void* data, size_t size);

// Deletes a value and writes it anew (so it moves to the end of the enumeration and
// takes the new name's case) in one transaction: a reader sees the old value or the
// new one, never none.
uint32_t QzRegStoreReplaceValue(HKEY root, const std::string& path, const std::string& name, uint32_t type,
                                const void* data, size_t size);

uint32_t QzRegStoreDeleteValue(HKEY root, const std::string& path, const std::string& name);

// Deletes a key that has no subkeys, with its values (5 when it has subkeys or is
// the root).
uint32_t QzRegStoreDeleteKey(HKEY root, const std::string& path);

// Deletes a key with everything below it in one transaction; the root "" empties
// the hive.
uint32_t QzRegStoreDeleteTree(HKEY root, const std::string& path);

// The names of the direct subkeys, and the values of a key.
uint32_t QzRegStoreEnumKeys(HKEY root, const std::string& path, std::vector<std::string>* names);
uint32_t QzRegStoreEnumValues(HKEY root, const std::string& path, std::vector<QzRegValueInfo>* values);

// A value with its bytes.
struct QzRegValue {
    std::string name;
    uint32_t type = REG_NONE;
    std::vector<uint8_t> data;
};

// Writes many values of one key in one transaction (one savepoint inside a batch), each as
// QzRegStoreSetValue writes it: all of them or, on a failure, none.
uint32_t QzRegStoreSetValues(HKEY root, const std::string& path, const std::vector<QzRegValue>& values);

// Deletes many values of one key in one transaction (a savepoint inside a batch): all of them
// or, on a failure, none. Names that are not there are passed over.
uint32_t QzRegStoreDeleteValues(HKEY root, const std::string& path, const std::vector<std::string>& names);

// Deletes up to limit values of a key whose names begin with prefix (without regard to ASCII
// case), in one transaction; *deleted says how many went (fewer than limit: none are left).
uint32_t QzRegStoreDeleteValuePrefix(HKEY root, const std::string& path, const std::string& prefix,
                                     size_t limit, size_t* deleted);

// Up to limit values of a key whose names begin with prefix and sort after after (both
// without regard to ASCII case), in that order: a page of a large key, read in one
// transaction. The next page starts after the last name of this one.
uint32_t QzRegStoreReadValuePage(HKEY root, const std::string& path, const std::string& prefix,
                                 const std::string& after, size_t limit, std::vector<QzRegValue>* values);

// Makes the calling thread's changes to the user's hive one transaction until
// QzRegStoreEndBatch: a process that dies before the end leaves none of them. Inside the
// batch each call is a savepoint (a failed call undoes only its own changes); other
// threads' calls wait for the end. Batches do not nest. The transaction begins with the
// batch's first change: a batch that changes nothing takes no lock of the file and commits
// nothing.
//
// A batch that is not durable commits without waiting for the disk: a process killed after
// the commit keeps it; a machine that loses power may come back without it (never with
// half of it, and losing nothing committed before) until a later durable commit carries
// it to the disk. For changes a start makes again when it finds them undone.
uint32_t QzRegStoreBeginBatch(bool durable = true);

// Commits the batch (or rolls it back); an error when the commit failed, which also
// drops every change of the batch.
uint32_t QzRegStoreEndBatch(bool commit);

// Makes the calling thread's reads of the user's hive until QzRegStoreEndReads one read
// transaction: they see the file as it was at the first of them, and take its locks once
// instead of once each. Other threads' calls wait for the end, so keep it to a burst of
// reads; a write of the calling thread ends the shared transaction first (later reads see
// the write). Sessions nest (the outermost end counts); inside a batch the batch's
// transaction serves.
uint32_t QzRegStoreBeginReads();
void QzRegStoreEndReads();

// Calls hook just before each commit to the user's hive (null: none). For tests that
// kill a process at each commit in turn.
void QzRegStoreSetCommitHook(void (*hook)(void*), void* context);

// What became of the user's hive file when SQLite could not read all of it at its opening:
// every key and value that could still be read (each table read row by row, stepping over
// the pages that fail) went into a new file that took its place, and the damaged file was
// renamed aside, with the time in its name.
struct QzRegRecovery {
    std::string aside;  // where the damaged file went; "" when nothing happened
    std::string reason; // why it could not be read, in the database's words
    size_t keys = 0;    // keys and values brought into the new file
    size_t values = 0;
    bool partial = false; // rows or pages that could not be read were left behind
    std::string failed;   // why nothing could be brought over although rows were read ("" if none)
};
// The last opening's recovery (aside "" when none). Read once: the call forgets it.
QzRegRecovery QzRegStoreTakeRecovery();

// The database's message for the calling thread's last failure ("" when none).
std::string QzRegStoreLastErrorText();

// The file of the user's hive as the environment names it now.
std::string QzRegStoreUserHivePath();

// Replaces the machine hive's file (null: back to /etc/wembrel/registry.db). Only
// code sets it; nothing reads it from the environment or the command line.
void QzRegStoreSetMachineHivePath(const char* path);

// Closes both hives; the next call opens them again (and reads WEMBREL_REGISTRY anew).
void QzRegStoreClose();
