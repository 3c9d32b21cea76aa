#include "platform/registry/QzRegistryStore.h"

#include <algorithm>
#include <strings.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug/QzPlatformDebug.h"
#include "platform/errors/QzPlatformErrors.h"
#include "platform/shell/QzPlatformShell.h"

namespace
{

constexpr const char* kDefaultMachineHive = "/etc/wembrel/registry.db";
constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 10000;

// The root key has id 0 and no row of its own.
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS reg_keys("
                                " id INTEGER PRIMARY KEY,"
                                " parent INTEGER NOT NULL,"
                                " name TEXT NOT NULL COLLATE NOCASE,"
                                " UNIQUE(parent, name));"
                                "CREATE TABLE IF NOT EXISTS reg_values("
                                " key INTEGER NOT NULL,"
                                " name TEXT NOT NULL COLLATE NOCASE,"
                                " type INTEGER NOT NULL,"
                                " data BLOB NOT NULL,"
                                " UNIQUE(key, name));";

// A statement of an open hive, kept prepared between calls: parsing the SQL of every
// look-up was most of the cost of reading a setting.
struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false; // in use by a live Statement; a nested use prepares its own
};

struct Hive {
    sqlite3* db = nullptr;
    bool tried = false; // the machine hive is looked for once; absent stays absent
    std::map<const char*, CachedStatement> statements; // by the SQL text's address
};

std::mutex g_mutex;
Hive g_user;
Hive g_machine;
std::string g_machinePath;
thread_local std::string t_lastError;

// A batch: the changes one thread makes to the user's hive between QzRegStoreBeginBatch
// and QzRegStoreEndBatch, in one transaction. Other threads wait for its end.
bool g_batchOpen = false;
// The batch's transaction has begun: it begins at the batch's first change, so that a
// batch that changes nothing takes no write lock and makes no commit.
bool g_batchBegun = false;
std::thread::id g_batchThread;
std::condition_variable g_batchEnded;

// A read session: one thread's reads of the user's hive between QzRegStoreBeginReads and
// QzRegStoreEndReads share one read transaction, opened at the first of them. Other
// threads wait for its end, as for a batch; a write of its own thread ends the
// transaction first (the next read opens another).
bool g_readsOpen = false;
std::thread::id g_readsThread;
int g_readsDepth = 0;
bool g_readsTxn = false;

// What the read session's transaction has read of the user's hive. That transaction sees
// one state of the file, so a key or value read once reads the same until it ends (a
// write of the session's thread, a batch, the session's end or a close): a burst of
// settings reads asks hundreds of names of one key, most of them set nowhere, and each
// asked the file for every step of the key's path and then for the name.
struct SessionValue {
    uint32_t type = 0;
    std::vector<uint8_t> data;
};
struct SessionCache {
    std::unordered_map<std::string, int64_t> keys; // folded path to id; -1: no such key
    std::unordered_map<int64_t, std::unordered_map<std::string, SessionValue>> values; // by key, folded name
    std::unordered_set<int64_t> largeKeys; // keys too large to read whole
};
SessionCache g_session;

void (*g_commitHook)(void*) = nullptr;
void* g_commitHookContext = nullptr;

int OnCommit(void*)
{
    if (g_commitHook != nullptr)
        g_commitHook(g_commitHookContext);
    return 0;
}

uint32_t MapSqlite(int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return QZ_ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QZ_ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return QZ_ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_FORMAT:
        return QZ_ERROR_BADDB;
    case SQLITE_CANTOPEN:
        return QZ_ERROR_CANTOPEN;
    case SQLITE_FULL:
        return QZ_ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return QZ_ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
        return QZ_ERROR_INVALID_PARAMETER;
    default:
        return QZ_ERROR_REGISTRY_IO_FAILED;
    }
}

uint32_t Fail(sqlite3* db, int rc, const char* what)
{
    t_lastError = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    QzPlatformDebugPrintf("registry: %s failed: %s\n", what, t_lastError.c_str());
    return MapSqlite(rc);
}

// Every use is under the store's lock. A statement on an open hive's database comes from
// the hive's cache and goes back to it reset.
class Statement
{
  public:
    Statement(sqlite3* db, const char* sql)
    {
        Hive* hive = db == g_user.db ? &g_user : db == g_machine.db ? &g_machine : nullptr;
        if (hive != nullptr && db != nullptr) {
            CachedStatement& cached = hive->statements[sql];
            if (!cached.busy) {
                m_rc = cached.stmt != nullptr ? SQLITE_OK
                                              : sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT,
                                                                   &cached.stmt, nullptr);
                if (m_rc == SQLITE_OK) {
                    m_stmt = cached.stmt;
                    m_cached = &cached;
                    cached.busy = true;
                    return;
                }
                cached.stmt = nullptr;
            }
        }
        m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
    }
    ~Statement()
    {
        if (m_cached == nullptr) {
            sqlite3_finalize(m_stmt);
            return;
        }
        // Reset ends the statement's read, so its transaction can commit.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        m_cached->busy = false;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_rc == SQLITE_OK; }
    int Rc() const { return m_rc; }
    sqlite3_stmt* Get() const { return m_stmt; }

    void Bind(int i, int64_t v) { Keep(sqlite3_bind_int64(m_stmt, i, v)); }
    void Bind(int i, const std::string& v)
    {
        Keep(sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    void BindBlob(int i, const void* data, size_t size)
    {
        if (size == 0 || data == nullptr)
            Keep(sqlite3_bind_zeroblob(m_stmt, i, 0));
        else
            Keep(sqlite3_bind_blob64(m_stmt, i, data, size, SQLITE_TRANSIENT));
    }

    // SQLITE_ROW, SQLITE_DONE or an error (also one kept from preparing or binding).
    int Step()
    {
        if (m_rc != SQLITE_OK)
            return m_rc;
        int rc = sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            m_rc = rc;
        return rc;
    }

  private:
    void Keep(int rc)
    {
        if (m_rc == SQLITE_OK && rc != SQLITE_OK)
            m_rc = rc;
    }

    sqlite3_stmt* m_stmt = nullptr;
    CachedStatement* m_cached = nullptr;
    int m_rc;
};

// A transaction that rolls back unless committed. Inside an open batch it is a
// savepoint of the batch's transaction: a failed call undoes only its own changes; a
// read there needs none. Its statements come from the hive's cache: parsing them anew
// for every call was most of the cost of a batch of many settings.
class Transaction
{
  public:
    explicit Transaction(sqlite3* db) : m_db(db) {}
    ~Transaction()
    {
        if (!m_open)
            return;
        if (m_nested) {
            Run("ROLLBACK TO qz_call");
            Run("RELEASE qz_call");
        } else {
            Run("ROLLBACK");
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    uint32_t Begin(bool write)
    {
        m_nested = sqlite3_get_autocommit(m_db) == 0;
        if (m_nested && !write)
            return QZ_ERROR_SUCCESS;
        int rc = Run(m_nested ? "SAVEPOINT qz_call" : write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (rc != SQLITE_DONE)
            return Fail(m_db, rc, "begin");
        m_open = true;
        return QZ_ERROR_SUCCESS;
    }

    uint32_t Commit()
    {
        if (!m_open)
            return QZ_ERROR_SUCCESS;
        int rc = Run(m_nested ? "RELEASE qz_call" : "COMMIT");
        if (rc != SQLITE_DONE)
            return Fail(m_db, rc, "commit");
        m_open = false;
        return QZ_ERROR_SUCCESS;
    }

  private:
    int Run(const char* sql)
    {
        Statement st(m_db, sql);
        return st.Step();
    }

    sqlite3* m_db;
    bool m_open = false;
    bool m_nested = false;
};

// Takes the store's lock once no other thread's batch is open.
std::unique_lock<std::mutex> LockStore()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_batchEnded.wait(lock, [] {
        const std::thread::id self = std::this_thread::get_id();
        return (!g_batchOpen || g_batchThread == self) && (!g_readsOpen || g_readsThread == self);
    });
    return lock;
}

std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path, start, end - start);
        start = end + 1;
    }
    return parts;
}

bool MakeDirs(const std::string& dir)
{
    if (dir.empty())
        return true;
    struct stat st {
    };
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        // The caller reports errno: not whatever an earlier call left there.
        errno = ENOTDIR;
        return false;
    }
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash)))
        return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Ends the read session's transaction (if open) before a write or a close.
void EndReadsTransaction()
{
    g_session.keys.clear();
    g_session.values.clear();
    g_session.largeKeys.clear();
    if (!g_readsTxn)
        return;
    g_readsTxn = false;
    if (g_user.db != nullptr && sqlite3_get_autocommit(g_user.db) == 0)
        sqlite3_exec(g_user.db, "COMMIT", nullptr, nullptr, nullptr); // a read: nothing to lose
}

// Inside a read session, opens its transaction for a read of the user's hive.
void OpenReadsTransaction(sqlite3* db)
{
    if (!g_readsOpen || g_readsTxn || g_batchOpen || db != g_user.db || sqlite3_get_autocommit(db) == 0)
        return;
    // Failing that, each read takes its own transaction as outside a session.
    g_readsTxn = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Begins the open batch's transaction before its first change (in the batch's thread).
uint32_t EnterBatch(sqlite3* db)
{
    if (!g_batchOpen || g_batchBegun || g_batchThread != std::this_thread::get_id() || db != g_user.db)
        return QZ_ERROR_SUCCESS;
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return Fail(db, rc, "batch begin");
    g_batchBegun = true;
    return QZ_ERROR_SUCCESS;
}

void CloseHive(Hive& hive)
{
    if (&hive == &g_user)
        EndReadsTransaction();
    for (auto& [sql, cached] : hive.statements)
        sqlite3_finalize(cached.stmt);
    hive.statements.clear();
    if (hive.db != nullptr)
        sqlite3_close_v2(hive.db); // rolls back an open batch
    hive.db = nullptr;
    hive.tried = false;
}

// Once, before SQLite sets itself up (the store is its only user in the process, and every
// open is under the store's lock). By default each connection takes a block of twenty
// page-cache slots at its first read and writes into every slot: on a settings file of a
// few pages that made twenty-odd fresh heap pages per connection, each a page fault,
// before the first setting was read. Without it the cache takes each page as it reads it.
void ConfigureSqlite()
{
    static bool configured = false;
    if (configured)
        return;
    configured = true;
    // Refused (harmlessly) when something in the process opened SQLite first.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
}

void Harden(sqlite3* db)
{
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

// Every commit outside a batch that is not durable waits for the disk.
int RestoreDurableCommits(sqlite3* db)
{
    return sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
}

int ReadSchemaVersion(sqlite3* db, int* version)
{
    Statement statement(db, "PRAGMA user_version");
    int rc = statement.Step();
    if (rc != SQLITE_ROW)
        return rc;
    *version = sqlite3_column_int(statement.Get(), 0);
    return SQLITE_OK;
}

bool HasSchemaTables(sqlite3* db)
{
    for (const char* table : {"reg_keys", "reg_values"})
        if (sqlite3_table_column_metadata(db, "main", table, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr) != SQLITE_OK)
            return false;
    return true;
}

uint32_t PrepareSchema(sqlite3* db)
{
    // WAL keeps readers and the writer apart and survives a writer killed mid-write;
    // FULL makes every commit durable before it returns.
    int rc;
    {
        Statement wal(db, "PRAGMA journal_mode=WAL");
        rc = wal.Step();
        if (rc != SQLITE_ROW)
            return Fail(db, rc, "WAL mode");
        const unsigned char* mode = sqlite3_column_text(wal.Get(), 0);
        if (mode == nullptr || sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") != 0) {
            t_lastError = "the database refused WAL mode";
            QzPlatformDebugOutput("registry: the database refused WAL mode\n");
            return QZ_ERROR_CANTOPEN;
        }
    }
    rc = RestoreDurableCommits(db);
    if (rc != SQLITE_OK)
        return Fail(db, rc, "synchronous mode");

    // A file set up by an earlier start needs no write transaction, whose write lock
    // every start would otherwise take and release. A file that cannot be written still
    // goes through it, and fails there as it always did.
    int found = 0;
    rc = ReadSchemaVersion(db, &found);
    if (rc != SQLITE_OK)
        return Fail(db, rc, "schema version");
    if (found == kSchemaVersion && HasSchemaTables(db) && sqlite3_db_readonly(db, "main") == 0)
        return QZ_ERROR_SUCCESS;

    Transaction txn(db);
    uint32_t err = txn.Begin(true);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    // Again under the write lock: another process may have set the file up meanwhile.
    rc = ReadSchemaVersion(db, &found);
    if (rc != SQLITE_OK)
        return Fail(db, rc, "schema version");
    if (found > kSchemaVersion) {
        t_lastError = "the registry database comes from a newer program";
        QzPlatformDebugOutput("registry: the database comes from a newer program\n");
        return QZ_ERROR_BADDB;
    }
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return Fail(db, rc, "schema");
    if (found < kSchemaVersion) {
        rc = sqlite3_exec(db, "PRAGMA user_version=1", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return Fail(db, rc, "schema version");
    }
    return txn.Commit();
}

// What the last open did with a file SQLite could not read (aside "" when nothing).
QzRegRecovery g_recovery;

bool IsDamage(int rc)
{
    return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT;
}

// Reads every page's structure once: a file that only looks like a database fails here
// rather than on some later read.
int CheckReadable(sqlite3* db)
{
    Statement check(db, "PRAGMA quick_check(1)");
    int rc = check.Step();
    if (rc != SQLITE_ROW)
        return rc;
    const unsigned char* verdict = sqlite3_column_text(check.Get(), 0);
    if (verdict == nullptr || sqlite3_stricmp(reinterpret_cast<const char*>(verdict), "ok") != 0) {
        // The check's own words: the database has no message of its own for this.
        std::string text = verdict != nullptr ? reinterpret_cast<const char*>(verdict) : "no verdict";
        std::replace(text.begin(), text.end(), '\n', ' ');
        t_lastError = "the file's check failed: " + text;
        return SQLITE_CORRUPT;
    }
    return SQLITE_OK;
}

// Renames the file and its journal files to one name carrying the time, in the same
// folder; the new name, or "" when the file could not be moved.
std::string MoveAside(const std::string& path)
{
    char stamp[32] = {};
    time_t now = time(nullptr);
    struct tm local {
    };
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    std::string aside = path + ".damaged-" + stamp;
    for (int n = 2; access(aside.c_str(), F_OK) == 0 && n < 1000; ++n)
        aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
    if (rename(path.c_str(), aside.c_str()) != 0)
        return std::string();
    for (const char* journal : {"-wal", "-shm", "-journal"})
        rename((path + journal).c_str(), (aside + journal).c_str());
    return aside;
}

// Makes the file private to the user unless it is no plain file of ours; never follows
// a symbolic link at the path. 0 when the file is absent or fit to open.
uint32_t CheckExistingFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return QZ_ERROR_SUCCESS;
        uint32_t err = errno == ELOOP ? QZ_ERROR_ACCESS_DENIED : QzPlatformLastError(path.c_str());
        t_lastError = (errno == ELOOP ? "refusing the symbolic link " : "cannot open ") + path;
        QzPlatformDebugPrintf("registry: %s\n", t_lastError.c_str());
        return err;
    }
    struct stat st {
    };
    uint32_t err = QZ_ERROR_SUCCESS;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        t_lastError = path + " is not a plain file";
        err = QZ_ERROR_ACCESS_DENIED;
    } else if (st.st_uid == geteuid() && (st.st_mode & 0077) != 0) {
        fchmod(fd, 0600);
    }
    close(fd);
    return err;
}

uint32_t OpenUserFile(const std::string& path, sqlite3** out, int* damage)
{
    *damage = SQLITE_OK;
    for (const char* journal : {"", "-wal", "-shm"}) {
        uint32_t err = CheckExistingFile(path + journal);
        if (err != QZ_ERROR_SUCCESS)
            return err;
    }
    // Made here, not by SQLite, so that it is private to the user from the start; the
    // database's journal files take the same mode.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    } else if (errno != EEXIST) {
        uint32_t err = QzPlatformLastError(path.c_str());
        t_lastError = "cannot create " + path;
        QzPlatformDebugPrintf("registry: %s\n", t_lastError.c_str());
        return err;
    }
    ConfigureSqlite();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        uint32_t err = Fail(db, rc, "open");
        sqlite3_close_v2(db);
        return err;
    }
    Harden(db);
    sqlite3_commit_hook(db, OnCommit, nullptr);
    rc = CheckReadable(db);
    if (IsDamage(rc)) {
        *damage = rc;
        // A verdict of the check carries its own text; an error of the read, the database's.
        if (t_lastError.empty())
            Fail(db, rc, "check");
        else
            QzPlatformDebugPrintf("registry: check failed: %s\n", t_lastError.c_str());
        sqlite3_close_v2(db);
        return MapSqlite(rc);
    }
    uint32_t err = PrepareSchema(db);
    if (err != QZ_ERROR_SUCCESS) {
        if (err == QZ_ERROR_BADDB && IsDamage(sqlite3_extended_errcode(db)))
            *damage = sqlite3_extended_errcode(db);
        sqlite3_close_v2(db);
        return err;
    }
    *out = db;
    return QZ_ERROR_SUCCESS;
}

// ---- salvage of a file SQLite cannot fully read

// Bounds on a salvage: stretches of damage stepped over, and rows read in all.
constexpr int kMostDamagedStretches = 100000;
constexpr int64_t kMostSalvagedRows = 50000000;

void RemoveDatabaseFiles(const std::string& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        unlink((path + suffix).c_str());
}

// Renames a closed database with its journal files; false when the file itself could not
// be moved.
bool MoveDatabaseFiles(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0)
        return false;
    for (const char* suffix : {"-wal", "-shm"}) {
        // Journal files at the target belong to no file now: the new one's, or none.
        if (rename((from + suffix).c_str(), (to + suffix).c_str()) != 0)
            unlink((to + suffix).c_str());
    }
    return true;
}

// A read of one row of a table by rowid (ordered by rowid from ?1), made once for the many
// starts a salvage tries.
class Probe
{
  public:
    Probe(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr); }
    ~Probe() { sqlite3_finalize(m_stmt); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // True when the read can start at from.
    bool ReadableFrom(int64_t from)
    {
        if (m_stmt == nullptr)
            return false;
        sqlite3_reset(m_stmt);
        sqlite3_bind_int64(m_stmt, 1, from);
        const int rc = sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

// The lowest rowid above failed (a start from which the read fails) from which the read
// goes on; false when no start reads, or when the budget ran out first. A far start that
// reads is found by steps growing twofold, which cross wide runs of damage or of rowids no
// row has at little cost. The starts below it are then tried one by one: a readable page
// may lie between two damaged ones that the steps went past, and rowids are dense, so
// these are about as many as the rows the damage holds; each is charged as a row.
bool NextReadable(Probe& probe, int64_t failed, int64_t* budget, int64_t* next)
{
    const int64_t first = std::max<int64_t>(failed, 0);
    int64_t bad = first;
    int64_t good = 0;
    for (uint64_t step = 1;; step *= 2) {
        if (static_cast<uint64_t>(INT64_MAX - bad) <= step) {
            if (!probe.ReadableFrom(INT64_MAX))
                return false;
            good = INT64_MAX;
            break;
        }
        good = bad + static_cast<int64_t>(step);
        if (probe.ReadableFrom(good))
            break;
        bad = good;
    }
    for (int64_t at = first + 1; at < good; ++at) {
        if (--*budget < 0)
            return false;
        if (probe.ReadableFrom(at)) {
            *next = at;
            return true;
        }
    }
    *next = good;
    return true;
}

// Reads a table row by row in rowid order (sql: its rowid first, from ?1 on), stepping
// over the pages that fail; row takes each row and says whether it was usable. Sets
// *partial when anything was stepped over or refused.
template <typename Row>
void ScanRows(sqlite3* db, const std::string& sql, int64_t* budget, bool* partial, Row row)
{
    Probe probe(db, sql + " LIMIT 1");
    int64_t from = INT64_MIN;
    for (int stretch = 0; stretch <= kMostDamagedStretches; ++stretch) {
        Statement st(db, sql.c_str());
        st.Bind(1, from);
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            if (--*budget < 0) {
                *partial = true;
                return;
            }
            const int64_t rowid = sqlite3_column_int64(st.Get(), 0);
            if (!row(st.Get()))
                *partial = true;
            if (rowid == INT64_MAX)
                return;
            from = std::max(from, rowid + 1);
        }
        if (rc == SQLITE_DONE)
            return;
        *partial = true;
        if (!NextReadable(probe, from, budget, &from))
            return;
    }
    *partial = true;
}

// Copies every key that can be reached from the root and every value of those keys that
// can still be read from the damaged file at path into a new file beside it; its name,
// or "" when nothing could be brought over (recovery says how much was, and why not).
std::string SalvageInto(const std::string& path, QzRegRecovery* recovery)
{
    sqlite3* from = nullptr;
    if (sqlite3_open_v2(path.c_str(), &from,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(from);
        return std::string();
    }
    // Read-only, and nothing in its schema runs. Its schema is taken as writable, which is
    // what lets SQLite read a file shorter than its header says (it writes nothing here).
    sqlite3_db_config(from, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_exec(from, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
    // A page that only looks right is refused rather than read as rows.
    sqlite3_exec(from, "PRAGMA cell_size_check=ON", nullptr, nullptr, nullptr);
    int64_t budget = kMostSalvagedRows;

    // The keys, each under its parent; only those the root reaches are kept.
    std::map<int64_t, std::pair<int64_t, std::string>> keys;
    ScanRows(from, "SELECT rowid, parent, name FROM reg_keys NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid",
             &budget, &recovery->partial, [&](sqlite3_stmt* st) {
                 const int64_t id = sqlite3_column_int64(st, 0);
                 if (id <= 0 || sqlite3_column_type(st, 1) != SQLITE_INTEGER ||
                     sqlite3_column_type(st, 2) != SQLITE_TEXT)
                     return false;
                 keys[id] = {sqlite3_column_int64(st, 1),
                             std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                                         static_cast<size_t>(sqlite3_column_bytes(st, 2)))};
                 return true;
             });
    std::multimap<int64_t, int64_t> children;
    for (const auto& [id, key] : keys)
        children.emplace(key.first, id);
    std::unordered_set<int64_t> reached{0};
    std::vector<int64_t> pending{0};
    while (!pending.empty()) {
        const int64_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it)
            if (reached.insert(it->second).second)
                pending.push_back(it->second);
    }
    if (reached.size() - 1 != keys.size())
        recovery->partial = true;

    const std::string into = path + "-recovering";
    RemoveDatabaseFiles(into);
    sqlite3* to = nullptr;
    int damage = SQLITE_OK;
    if (OpenUserFile(into, &to, &damage) != QZ_ERROR_SUCCESS) {
        recovery->failed = "no new file could be made: " + t_lastError;
        sqlite3_close_v2(from);
        RemoveDatabaseFiles(into);
        return std::string();
    }
    sqlite3_commit_hook(to, nullptr, nullptr);
    sqlite3_stmt* addKey = nullptr;
    sqlite3_stmt* addValue = nullptr;
    int rc = sqlite3_exec(to, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(to, "INSERT OR IGNORE INTO reg_keys(id, parent, name) VALUES(?1, ?2, ?3)", -1,
                                &addKey, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(to,
                                "INSERT OR IGNORE INTO reg_values(rowid, key, name, type, data)"
                                " VALUES(?1, ?2, ?3, ?4, ?5)",
                                -1, &addValue, nullptr);
    const auto run = [&](sqlite3_stmt* st) {
        const int step = sqlite3_step(st);
        const bool added = step == SQLITE_DONE && sqlite3_changes(to) > 0;
        if (step != SQLITE_DONE && rc == SQLITE_OK)
            rc = step;
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return added;
    };
    for (const auto& [id, key] : keys) {
        if (rc != SQLITE_OK || reached.count(id) == 0)
            continue;
        sqlite3_bind_int64(addKey, 1, id);
        sqlite3_bind_int64(addKey, 2, key.first);
        sqlite3_bind_text(addKey, 3, key.second.data(), static_cast<int>(key.second.size()), SQLITE_STATIC);
        if (run(addKey))
            ++recovery->keys;
        else
            recovery->partial = true;
    }
    if (rc == SQLITE_OK)
        ScanRows(from,
                 "SELECT rowid, key, name, type, data FROM reg_values NOT INDEXED WHERE rowid >= ?1 ORDER BY "
                 "rowid",
                 &budget, &recovery->partial, [&](sqlite3_stmt* st) {
                     if (rc != SQLITE_OK || reached.count(sqlite3_column_int64(st, 1)) == 0 ||
                         sqlite3_column_type(st, 2) != SQLITE_TEXT ||
                         sqlite3_column_type(st, 3) != SQLITE_INTEGER)
                         return false;
                     const int64_t type = sqlite3_column_int64(st, 3);
                     if (type < 0 || type > UINT32_MAX)
                         return false;
                     sqlite3_bind_int64(addValue, 1, sqlite3_column_int64(st, 0));
                     sqlite3_bind_int64(addValue, 2, sqlite3_column_int64(st, 1));
                     sqlite3_bind_text(addValue, 3, reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                                       sqlite3_column_bytes(st, 2), SQLITE_TRANSIENT);
                     sqlite3_bind_int64(addValue, 4, type);
                     const void* data = sqlite3_column_blob(st, 4);
                     const int size = sqlite3_column_bytes(st, 4);
                     if (data != nullptr && size > 0)
                         sqlite3_bind_blob(addValue, 5, data, size, SQLITE_TRANSIENT);
                     else
                         sqlite3_bind_zeroblob(addValue, 5, 0);
                     if (!run(addValue))
                         return false;
                     ++recovery->values;
                     return true;
                 });
    sqlite3_finalize(addKey);
    sqlite3_finalize(addValue);
    sqlite3_close_v2(from);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(to, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        recovery->failed = std::string("the new file could not be written: ") + sqlite3_errmsg(to);
        recovery->keys = recovery->values = 0;
    }
    // One file, with nothing left in its journal, to move into the damaged one's place.
    if (rc == SQLITE_OK)
        sqlite3_exec(to, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close_v2(to);
    if (recovery->keys == 0 && recovery->values == 0) {
        RemoveDatabaseFiles(into);
        return std::string();
    }
    return into;
}

uint32_t OpenUserHive(sqlite3** out)
{
    if (g_user.db != nullptr) {
        *out = g_user.db;
        return QZ_ERROR_SUCCESS;
    }
    std::string path = QzRegStoreUserHivePath();
    if (path.empty()) {
        t_lastError = "no folder for the registry (neither WEMBREL_REGISTRY nor a home folder)";
        return QZ_ERROR_CANTOPEN;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) {
        t_lastError = "cannot create the folder of " + path;
        QzPlatformDebugPrintf("registry: %s\n", t_lastError.c_str());
        return QzPlatformLastError();
    }
    sqlite3* db = nullptr;
    int damage = SQLITE_OK;
    t_lastError.clear();
    uint32_t err = OpenUserFile(path, &db, &damage);
    if (err != QZ_ERROR_SUCCESS && damage != SQLITE_OK) {
        // Running on defaults with every change dropped is worse than a fresh store, and a
        // fresh store is worse than what can still be read: that goes into a new file, the
        // damaged one is kept aside for the user, and the new one takes its place.
        QzRegRecovery recovery;
        recovery.reason = t_lastError.empty() ? sqlite3_errstr(damage) : t_lastError;
        const std::string salvaged = SalvageInto(path, &recovery);
        recovery.aside = MoveAside(path);
        if (recovery.aside.empty()) {
            if (!salvaged.empty())
                RemoveDatabaseFiles(salvaged);
            return err;
        }
        if (!salvaged.empty() && !MoveDatabaseFiles(salvaged, path)) {
            recovery.failed = "the new file could not take the old one's place";
            recovery.keys = recovery.values = 0;
            RemoveDatabaseFiles(salvaged);
        }
        if (recovery.values == 0 && recovery.keys == 0)
            std::fprintf(stderr,
                         "wembrel: the settings file %s could not be read (%s)%s%s; it was moved to %s and a "
                         "new one is used\n",
                         path.c_str(), recovery.reason.c_str(), recovery.failed.empty() ? "" : "; ",
                         recovery.failed.c_str(), recovery.aside.c_str());
        else
            std::fprintf(
                stderr,
                "wembrel: the settings file %s could not be fully read (%s); %zu settings in %zu keys "
                "were recovered into a new file%s; the damaged file was moved to %s\n",
                path.c_str(), recovery.reason.c_str(), recovery.values, recovery.keys,
                recovery.partial ? " (what could not be read was left behind)" : " (all of them)",
                recovery.aside.c_str());
        g_recovery = std::move(recovery);
        err = OpenUserFile(path, &db, &damage);
    }
    if (err != QZ_ERROR_SUCCESS)
        return err;
    g_user.db = db;
    *out = db;
    return QZ_ERROR_SUCCESS;
}

// Null in *out (with success) when the machine hive is absent or not trusted.
uint32_t OpenMachineHive(sqlite3** out)
{
    *out = nullptr;
    if (g_machine.tried) {
        *out = g_machine.db;
        return QZ_ERROR_SUCCESS;
    }
    g_machine.tried = true;
    std::string path = g_machinePath.empty() ? kDefaultMachineHive : g_machinePath;
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0)
        return QZ_ERROR_SUCCESS;
    // It names the error-sink plug-ins the program loads: only its owner may write it.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 022) != 0) {
        QzPlatformDebugPrintf("registry: %s is ignored: not a file that only root may write\n", path.c_str());
        return QZ_ERROR_SUCCESS;
    }
    ConfigureSqlite();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Fail(db, rc, "open of the machine hive");
        sqlite3_close_v2(db);
        return QZ_ERROR_SUCCESS;
    }
    Harden(db);
    g_machine.db = db;
    *out = db;
    return QZ_ERROR_SUCCESS;
}

// The database of a hive; null with success for an absent machine hive.
uint32_t OpenHive(HKEY root, bool write, sqlite3** db)
{
    *db = nullptr;
    switch (root) {
    case HKEY_CURRENT_USER:
        return OpenUserHive(db);
    case HKEY_LOCAL_MACHINE:
        if (write) {
            t_lastError = "the machine hive is read-only";
            return QZ_ERROR_ACCESS_DENIED;
        }
        return OpenMachineHive(db);
    default:
        t_lastError = "unknown root key";
        return QZ_ERROR_INVALID_HANDLE;
    }
}

uint32_t FindChild(sqlite3* db, int64_t parent, const std::string& name, int64_t* id)
{
    Statement st(db, "SELECT id FROM reg_keys WHERE parent=?1 AND name=?2");
    st.Bind(1, parent);
    st.Bind(2, name);
    int rc = st.Step();
    if (rc == SQLITE_ROW) {
        *id = sqlite3_column_int64(st.Get(), 0);
        return QZ_ERROR_SUCCESS;
    }
    if (rc == SQLITE_DONE)
        return QZ_ERROR_FILE_NOT_FOUND;
    return Fail(db, rc, "key look-up");
}

uint32_t FindKey(sqlite3* db, const std::string& path, int64_t* id)
{
    *id = 0;
    for (const std::string& part : SplitPath(path)) {
        uint32_t err = FindChild(db, *id, part, id);
        if (err != QZ_ERROR_SUCCESS)
            return err;
    }
    return QZ_ERROR_SUCCESS;
}

// Names of keys and values compare as SQLite's NOCASE does: ASCII letters only.
std::string Folded(const std::string& text)
{
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// True while reads of db go through the read session's own transaction.
bool InSessionSnapshot(sqlite3* db)
{
    return g_readsTxn && !g_batchOpen && db != nullptr && db == g_user.db && sqlite3_get_autocommit(db) == 0;
}

// FindKey, answered from the session's snapshot when it read the path before.
uint32_t FindKeyInSession(sqlite3* db, const std::string& path, int64_t* id)
{
    std::string folded;
    for (const std::string& part : SplitPath(path)) {
        folded += '\\';
        folded += Folded(part);
    }
    auto known = g_session.keys.find(folded);
    if (known != g_session.keys.end()) {
        *id = known->second;
        return known->second < 0 ? QZ_ERROR_FILE_NOT_FOUND : QZ_ERROR_SUCCESS;
    }
    uint32_t err = FindKey(db, path, id);
    if (err == QZ_ERROR_SUCCESS || err == QZ_ERROR_FILE_NOT_FOUND)
        g_session.keys.emplace(std::move(folded), err == QZ_ERROR_SUCCESS ? *id : -1);
    return err;
}

// The values of a key in the session's snapshot, read in one query the first time. A key
// of more than kSessionKeyValues values (a phone book of thousands of entries lies among
// the settings) is not read whole: *out is null and each name is asked of the file.
constexpr int64_t kSessionKeyValues = 8192;

uint32_t SessionValues(sqlite3* db, int64_t id, const std::unordered_map<std::string, SessionValue>** out)
{
    *out = nullptr;
    if (g_session.largeKeys.count(id) != 0)
        return QZ_ERROR_SUCCESS;
    auto known = g_session.values.find(id);
    if (known != g_session.values.end()) {
        *out = &known->second;
        return QZ_ERROR_SUCCESS;
    }
    std::unordered_map<std::string, SessionValue> values;
    Statement st(db, "SELECT name, type, data FROM reg_values WHERE key=?1 LIMIT ?2");
    st.Bind(1, id);
    st.Bind(2, kSessionKeyValues + 1);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        if (values.size() >= static_cast<size_t>(kSessionKeyValues)) {
            g_session.largeKeys.insert(id);
            return QZ_ERROR_SUCCESS;
        }
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.Get(), 0));
        SessionValue& value = values[Folded(std::string(
            name != nullptr ? name : "", static_cast<size_t>(sqlite3_column_bytes(st.Get(), 0))))];
        value.type = static_cast<uint32_t>(sqlite3_column_int64(st.Get(), 1));
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st.Get(), 2));
        const int size = sqlite3_column_bytes(st.Get(), 2);
        if (bytes != nullptr && size > 0)
            value.data.assign(bytes, bytes + size);
    }
    if (rc != SQLITE_DONE)
        return Fail(db, rc, "value read");
    *out = &g_session.values.emplace(id, std::move(values)).first->second;
    return QZ_ERROR_SUCCESS;
}

uint32_t EnsureKey(sqlite3* db, const std::string& path, int64_t* id)
{
    *id = 0;
    for (const std::string& part : SplitPath(path)) {
        int64_t child = 0;
        uint32_t err = FindChild(db, *id, part, &child);
        if (err == QZ_ERROR_FILE_NOT_FOUND) {
            Statement st(db, "INSERT INTO reg_keys(parent, name) VALUES(?1, ?2)");
            st.Bind(1, *id);
            st.Bind(2, part);
            int rc = st.Step();
            if (rc != SQLITE_DONE)
                return Fail(db, rc, "key creation");
            child = sqlite3_last_insert_rowid(db);
        } else if (err != QZ_ERROR_SUCCESS) {
            return err;
        }
        *id = child;
    }
    return QZ_ERROR_SUCCESS;
}

uint32_t Exec(sqlite3* db, const char* sql, int64_t id, const char* what)
{
    Statement st(db, sql);
    st.Bind(1, id);
    int rc = st.Step();
    return rc == SQLITE_DONE ? QZ_ERROR_SUCCESS : Fail(db, rc, what);
}

// Runs body inside a transaction on the hive's database, under the store's lock.
// A read of the absent machine hive sees only an empty root.
template <typename Body> uint32_t WithHive(HKEY root, bool write, const std::string& path, Body body)
{
    std::unique_lock<std::mutex> lock = LockStore();
    t_lastError.clear();
    sqlite3* db = nullptr;
    uint32_t err = OpenHive(root, write, &db);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    if (db == nullptr)
        return SplitPath(path).empty() ? body(nullptr, int64_t{-1}) : QZ_ERROR_FILE_NOT_FOUND;
    if (write) {
        EndReadsTransaction();
        err = EnterBatch(db);
        if (err != QZ_ERROR_SUCCESS)
            return err;
    } else {
        OpenReadsTransaction(db);
    }
    // A read inside an open transaction (a batch's or a read session's) needs none of its
    // own: it changes nothing that a failure would have to undo.
    const bool inOpen = !write && sqlite3_get_autocommit(db) == 0;
    Transaction txn(db);
    if (!inOpen) {
        err = txn.Begin(write);
        if (err != QZ_ERROR_SUCCESS)
            return err;
    }
    int64_t id = 0;
    err = write                   ? EnsureKey(db, path, &id)
          : InSessionSnapshot(db) ? FindKeyInSession(db, path, &id)
                                  : FindKey(db, path, &id);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    err = body(db, id);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    return inOpen ? QZ_ERROR_SUCCESS : txn.Commit();
}

// Like WithHive for changes that must not create the key they name.
template <typename Body> uint32_t ChangeExisting(HKEY root, const std::string& path, Body body)
{
    std::unique_lock<std::mutex> lock = LockStore();
    t_lastError.clear();
    sqlite3* db = nullptr;
    uint32_t err = OpenHive(root, true, &db);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    EndReadsTransaction();
    err = EnterBatch(db);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    Transaction txn(db);
    err = txn.Begin(true);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    int64_t id = 0;
    err = FindKey(db, path, &id);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    err = body(db, id);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    return txn.Commit();
}

} // namespace

uint32_t QzRegStoreOpenKey(HKEY root, const std::string& path)
{
    return WithHive(root, false, path, [](sqlite3*, int64_t) { return QZ_ERROR_SUCCESS; });
}

uint32_t QzRegStoreCreateKey(HKEY root, const std::string& path)
{
    return WithHive(root, true, path, [](sqlite3*, int64_t) { return QZ_ERROR_SUCCESS; });
}

uint32_t QzRegStoreQueryValue(HKEY root, const std::string& path, const std::string& name, uint32_t* type,
                              std::vector<uint8_t>* data)
{
    return WithHive(root, false, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        if (db == nullptr)
            return QZ_ERROR_FILE_NOT_FOUND;
        const std::unordered_map<std::string, SessionValue>* values = nullptr;
        if (InSessionSnapshot(db)) {
            uint32_t err = SessionValues(db, id, &values);
            if (err != QZ_ERROR_SUCCESS)
                return err;
        }
        if (values != nullptr) {
            auto found = values->find(Folded(name));
            if (found == values->end())
                return QZ_ERROR_FILE_NOT_FOUND;
            if (type != nullptr)
                *type = found->second.type;
            if (data != nullptr)
                *data = found->second.data;
            return QZ_ERROR_SUCCESS;
        }
        Statement st(db, "SELECT type, data FROM reg_values WHERE key=?1 AND name=?2");
        st.Bind(1, id);
        st.Bind(2, name);
        int rc = st.Step();
        if (rc == SQLITE_DONE)
            return QZ_ERROR_FILE_NOT_FOUND;
        if (rc != SQLITE_ROW)
            return Fail(db, rc, "value read");
        if (type != nullptr)
            *type = static_cast<uint32_t>(sqlite3_column_int64(st.Get(), 0));
        if (data != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st.Get(), 1));
            int size = sqlite3_column_bytes(st.Get(), 1);
            if (bytes != nullptr && size > 0)
                data->assign(bytes, bytes + size);
            else
                data->clear();
        }
        return QZ_ERROR_SUCCESS;
    });
}

namespace
{

uint32_t WriteValue(HKEY root, const std::string& path, const std::string& name, uint32_t type,
                    const void* data, size_t size, bool replace)
{
    if (data == nullptr && size != 0) {
        t_lastError = "no data";
        return QZ_ERROR_INVALID_PARAMETER;
    }
    return WithHive(root, true, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        if (replace) {
            Statement del(db, "DELETE FROM reg_values WHERE key=?1 AND name=?2");
            del.Bind(1, id);
            del.Bind(2, name);
            int rc = del.Step();
            if (rc != SQLITE_DONE)
                return Fail(db, rc, "value delete");
        }
        Statement st(db, "INSERT INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                         " ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
        st.Bind(1, id);
        st.Bind(2, name);
        st.Bind(3, static_cast<int64_t>(type));
        st.BindBlob(4, data, size);
        int rc = st.Step();
        return rc == SQLITE_DONE ? QZ_ERROR_SUCCESS : Fail(db, rc, "value write");
    });
}

} // namespace

uint32_t QzRegStoreSetValue(HKEY root, const std::string& path, const std::string& name, uint32_t type,
                            const void* data, size_t size)
{
    return WriteValue(root, path, name, type, data, size, false);
}

uint32_t QzRegStoreReplaceValue(HKEY root, const std::string& path, const std::string& name, uint32_t type,
                                const void* data, size_t size)
{
    return WriteValue(root, path, name, type, data, size, true);
}

uint32_t QzRegStoreSetValues(HKEY root, const std::string& path, const std::vector<QzRegValue>& values)
{
    if (values.empty())
        return QZ_ERROR_SUCCESS;
    return WithHive(root, true, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        for (const QzRegValue& value : values) {
            Statement st(db, "INSERT INTO reg_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
                             " ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data");
            st.Bind(1, id);
            st.Bind(2, value.name);
            st.Bind(3, static_cast<int64_t>(value.type));
            st.BindBlob(4, value.data.data(), value.data.size());
            const int rc = st.Step();
            if (rc != SQLITE_DONE)
                return Fail(db, rc, "value write");
        }
        return QZ_ERROR_SUCCESS;
    });
}

uint32_t QzRegStoreDeleteValue(HKEY root, const std::string& path, const std::string& name)
{
    return ChangeExisting(root, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        Statement st(db, "DELETE FROM reg_values WHERE key=?1 AND name=?2");
        st.Bind(1, id);
        st.Bind(2, name);
        int rc = st.Step();
        if (rc != SQLITE_DONE)
            return Fail(db, rc, "value delete");
        return sqlite3_changes(db) > 0 ? QZ_ERROR_SUCCESS : QZ_ERROR_FILE_NOT_FOUND;
    });
}

uint32_t QzRegStoreDeleteValues(HKEY root, const std::string& path, const std::vector<std::string>& names)
{
    if (names.empty())
        return QZ_ERROR_SUCCESS;
    const uint32_t err = ChangeExisting(root, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        for (const std::string& name : names) {
            Statement st(db, "DELETE FROM reg_values WHERE key=?1 AND name=?2");
            st.Bind(1, id);
            st.Bind(2, name);
            const int rc = st.Step();
            if (rc != SQLITE_DONE)
                return Fail(db, rc, "value delete");
        }
        return QZ_ERROR_SUCCESS;
    });
    // No key: none of its values is there.
    return err == QZ_ERROR_FILE_NOT_FOUND ? QZ_ERROR_SUCCESS : err;
}

uint32_t QzRegStoreDeleteValuePrefix(HKEY root, const std::string& path, const std::string& prefix,
                                     size_t limit, size_t* deleted)
{
    *deleted = 0;
    if (prefix.empty() || limit == 0)
        return QZ_ERROR_INVALID_PARAMETER;
    // The names from the prefix up to the prefix with its last character raised, as a page
    // is read.
    std::string end = prefix;
    end.back() = static_cast<char>(end.back() + 1);
    const uint32_t err = ChangeExisting(root, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        Statement st(db, "DELETE FROM reg_values WHERE rowid IN (SELECT rowid FROM reg_values WHERE key=?1"
                         " AND name>=?2 AND name<?3 LIMIT ?4)");
        st.Bind(1, id);
        st.Bind(2, prefix);
        st.Bind(3, end);
        st.Bind(4, static_cast<int64_t>(std::min<size_t>(limit, INT32_MAX)));
        const int rc = st.Step();
        if (rc != SQLITE_DONE)
            return Fail(db, rc, "value delete");
        *deleted = static_cast<size_t>(sqlite3_changes(db));
        return QZ_ERROR_SUCCESS;
    });
    return err == QZ_ERROR_FILE_NOT_FOUND ? QZ_ERROR_SUCCESS : err;
}

uint32_t QzRegStoreDeleteKey(HKEY root, const std::string& path)
{
    return ChangeExisting(root, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        if (id == 0) {
            t_lastError = "the root key cannot be deleted";
            return QZ_ERROR_ACCESS_DENIED;
        }
        Statement children(db, "SELECT 1 FROM reg_keys WHERE parent=?1 LIMIT 1");
        children.Bind(1, id);
        int rc = children.Step();
        if (rc == SQLITE_ROW) {
            t_lastError = "the key has subkeys";
            return QZ_ERROR_ACCESS_DENIED;
        }
        if (rc != SQLITE_DONE)
            return Fail(db, rc, "key delete");
        uint32_t err = Exec(db, "DELETE FROM reg_values WHERE key=?1", id, "key delete");
        if (err != QZ_ERROR_SUCCESS)
            return err;
        return Exec(db, "DELETE FROM reg_keys WHERE id=?1", id, "key delete");
    });
}

uint32_t QzRegStoreDeleteTree(HKEY root, const std::string& path)
{
    return ChangeExisting(root, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        // UNION (not UNION ALL): a damaged file with a cycle of keys still ends.
        static const char* const kSubtree = "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION"
                                            " SELECT k.id FROM reg_keys k JOIN sub ON k.parent = sub.id) ";
        std::string values =
            std::string(kSubtree) + "DELETE FROM reg_values WHERE key IN (SELECT id FROM sub)";
        std::string keys = std::string(kSubtree) + "DELETE FROM reg_keys WHERE id IN (SELECT id FROM sub)";
        uint32_t err = Exec(db, values.c_str(), id, "tree delete");
        if (err != QZ_ERROR_SUCCESS)
            return err;
        return Exec(db, keys.c_str(), id, "tree delete");
    });
}

uint32_t QzRegStoreEnumKeys(HKEY root, const std::string& path, std::vector<std::string>* names)
{
    std::vector<std::string> found;
    uint32_t err = WithHive(root, false, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        if (db == nullptr)
            return QZ_ERROR_SUCCESS;
        Statement st(db, "SELECT name FROM reg_keys WHERE parent=?1 ORDER BY name COLLATE NOCASE, name, id");
        st.Bind(1, id);
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.Get(), 0));
            found.emplace_back(text != nullptr ? text : "",
                               static_cast<size_t>(sqlite3_column_bytes(st.Get(), 0)));
        }
        return rc == SQLITE_DONE ? QZ_ERROR_SUCCESS : Fail(db, rc, "key listing");
    });
    if (err == QZ_ERROR_SUCCESS && names != nullptr)
        *names = std::move(found);
    return err;
}

uint32_t QzRegStoreEnumValues(HKEY root, const std::string& path, std::vector<QzRegValueInfo>* values)
{
    std::vector<QzRegValueInfo> found;
    uint32_t err = WithHive(root, false, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        if (db == nullptr)
            return QZ_ERROR_SUCCESS;
        Statement st(db, "SELECT name, type, length(data) FROM reg_values WHERE key=?1 ORDER BY rowid");
        st.Bind(1, id);
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            QzRegValueInfo info;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.Get(), 0));
            info.name.assign(text != nullptr ? text : "",
                             static_cast<size_t>(sqlite3_column_bytes(st.Get(), 0)));
            info.type = static_cast<uint32_t>(sqlite3_column_int64(st.Get(), 1));
            info.size = static_cast<uint32_t>(sqlite3_column_int64(st.Get(), 2));
            found.push_back(std::move(info));
        }
        return rc == SQLITE_DONE ? QZ_ERROR_SUCCESS : Fail(db, rc, "value listing");
    });
    if (err == QZ_ERROR_SUCCESS && values != nullptr)
        *values = std::move(found);
    return err;
}

uint32_t QzRegStoreReadValuePage(HKEY root, const std::string& path, const std::string& prefix,
                                 const std::string& after, size_t limit, std::vector<QzRegValue>* values)
{
    values->clear();
    if (prefix.empty() || limit == 0)
        return QZ_ERROR_INVALID_PARAMETER;
    // Names from the prefix up to the prefix with its last character raised: the range the
    // index on (key, name) holds them in.
    std::string end = prefix;
    end.back() = static_cast<char>(end.back() + 1);
    std::vector<QzRegValue> found;
    uint32_t err = WithHive(root, false, path, [&](sqlite3* db, int64_t id) -> uint32_t {
        if (db == nullptr)
            return QZ_ERROR_SUCCESS;
        // One lower bound, so that the index starts the page where it starts: with two, the
        // page would be sought from the prefix and every page read all before it again.
        const bool fromPrefix = strcasecmp(after.c_str(), prefix.c_str()) < 0;
        Statement st(db, fromPrefix ? "SELECT name, type, data FROM reg_values WHERE key=?1 AND name>=?2"
                                      " AND name<?3 ORDER BY name LIMIT ?4"
                                    : "SELECT name, type, data FROM reg_values WHERE key=?1 AND name>?2"
                                      " AND name<?3 ORDER BY name LIMIT ?4");
        st.Bind(1, id);
        st.Bind(2, fromPrefix ? prefix : after);
        st.Bind(3, end);
        st.Bind(4, static_cast<int64_t>(std::min<size_t>(limit, INT32_MAX)));
        int rc;
        while ((rc = st.Step()) == SQLITE_ROW) {
            QzRegValue value;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.Get(), 0));
            value.name.assign(text != nullptr ? text : "",
                              static_cast<size_t>(sqlite3_column_bytes(st.Get(), 0)));
            value.type = static_cast<uint32_t>(sqlite3_column_int64(st.Get(), 1));
            const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st.Get(), 2));
            const int size = sqlite3_column_bytes(st.Get(), 2);
            if (bytes != nullptr && size > 0)
                value.data.assign(bytes, bytes + size);
            found.push_back(std::move(value));
        }
        return rc == SQLITE_DONE ? QZ_ERROR_SUCCESS : Fail(db, rc, "value page");
    });
    if (err == QZ_ERROR_SUCCESS)
        *values = std::move(found);
    return err;
}

uint32_t QzRegStoreBeginBatch(bool durable)
{
    std::unique_lock<std::mutex> lock = LockStore();
    t_lastError.clear();
    if (g_batchOpen) {
        t_lastError = "a batch is open already";
        return QZ_ERROR_INVALID_PARAMETER;
    }
    sqlite3* db = nullptr;
    uint32_t err = OpenUserHive(&db);
    if (err != QZ_ERROR_SUCCESS)
        return err;
    EndReadsTransaction();
    // The safety level cannot change inside a transaction: set for the batch's commit
    // here, and back to every commit on the disk at the batch's end.
    if (!durable) {
        int rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return Fail(db, rc, "batch safety level");
    }
    // Its transaction begins with its first change.
    g_batchOpen = true;
    g_batchBegun = false;
    g_batchThread = std::this_thread::get_id();
    return QZ_ERROR_SUCCESS;
}

uint32_t QzRegStoreEndBatch(bool commit)
{
    std::unique_lock<std::mutex> lock = LockStore();
    t_lastError.clear();
    if (!g_batchOpen) {
        t_lastError = "no batch is open";
        return QZ_ERROR_INVALID_PARAMETER;
    }
    uint32_t err = QZ_ERROR_SUCCESS;
    if (g_user.db != nullptr && sqlite3_get_autocommit(g_user.db) == 0) {
        int rc = sqlite3_exec(g_user.db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            err = Fail(g_user.db, rc, commit ? "batch commit" : "batch rollback");
            sqlite3_exec(g_user.db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } else if (commit && g_batchBegun) {
        // The hive was closed inside the batch, which dropped its changes.
        t_lastError = "the batch was rolled back";
        err = QZ_ERROR_REGISTRY_IO_FAILED;
    }
    if (g_user.db != nullptr)
        RestoreDurableCommits(g_user.db);
    g_batchOpen = false;
    g_batchBegun = false;
    g_batchEnded.notify_all();
    return err;
}

uint32_t QzRegStoreBeginReads()
{
    std::unique_lock<std::mutex> lock = LockStore();
    if (g_readsOpen) {
        ++g_readsDepth; // this thread's: another's would have been waited for
        return QZ_ERROR_SUCCESS;
    }
    g_readsOpen = true;
    g_readsThread = std::this_thread::get_id();
    g_readsDepth = 1;
    g_readsTxn = false;
    return QZ_ERROR_SUCCESS;
}

void QzRegStoreEndReads()
{
    std::unique_lock<std::mutex> lock = LockStore();
    if (!g_readsOpen || --g_readsDepth > 0)
        return;
    EndReadsTransaction();
    g_readsOpen = false;
    g_batchEnded.notify_all();
}

void QzRegStoreSetCommitHook(void (*hook)(void*), void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_commitHook = hook;
    g_commitHookContext = context;
}

QzRegRecovery QzRegStoreTakeRecovery()
{
    std::unique_lock<std::mutex> lock = LockStore();
    QzRegRecovery recovery;
    std::swap(recovery, g_recovery);
    return recovery;
}

std::string QzRegStoreLastErrorText()
{
    return t_lastError;
}

std::string QzRegStoreUserHivePath()
{
    const char* over = std::getenv("WEMBREL_REGISTRY");
    if (over != nullptr && *over != '\0')
        return over;
    std::string config = QzPlatformConfigHome();
    if (config.empty())
        return std::string();
    return config + "/wembrel/registry.db";
}

void QzRegStoreSetMachineHivePath(const char* path)
{
    std::unique_lock<std::mutex> lock = LockStore();
    g_machinePath = path != nullptr ? path : "";
    CloseHive(g_machine);
}

void QzRegStoreClose()
{
    std::unique_lock<std::mutex> lock = LockStore();
    CloseHive(g_user);
    CloseHive(g_machine);
}
