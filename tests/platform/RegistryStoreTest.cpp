#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/errors/QzPlatformErrors.h"
#include "platform/registry/QzRegistryStore.h"

extern char** environ;

namespace
{

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

uint32_t SetString(HKEY root, const std::string& key, const std::string& name, const std::string& text)
{
    return QzRegStoreSetValue(root, key, name, REG_SZ, text.c_str(), text.size() + 1);
}

uint32_t SetDword(const std::string& key, const std::string& name, uint32_t v)
{
    return QzRegStoreSetValue(HKEY_CURRENT_USER, key, name, REG_DWORD, &v, sizeof(v));
}

// A child process whose standard output the test reads line by line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string pending;

    bool Start(const std::vector<std::string>& args)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
        return rc == 0;
    }

    // Reads what is there within the time-out; false at end of output.
    bool Read(std::vector<uint32_t>& lines, int timeoutMs)
    {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return true;
        char buffer[4096];
        ssize_t n = read(out, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines.push_back(static_cast<uint32_t>(std::stoul(pending.substr(0, nl))));
            pending.erase(0, nl + 1);
        }
        return true;
    }

    int Wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        close(out);
        return status;
    }
};

class RegistryStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/wembrel-reg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_file = m_dir + "/user/registry.db";
        setenv("WEMBREL_REGISTRY", m_file.c_str(), 1);
        QzRegStoreSetMachineHivePath((m_dir + "/machine.db").c_str());
        QzRegStoreClose();
    }

    void TearDown() override
    {
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath(nullptr);
        unsetenv("WEMBREL_REGISTRY");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Builds a machine hive file through the user hive's code, then makes it the
    // machine hive in rollback-journal mode.
    template <typename Fill> void MakeMachineHive(Fill fill, mode_t mode = 0644)
    {
        std::string machine = m_dir + "/machine.db";
        setenv("WEMBREL_REGISTRY", machine.c_str(), 1);
        QzRegStoreClose();
        fill();
        QzRegStoreClose();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(machine.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        chmod(machine.c_str(), mode);
        setenv("WEMBREL_REGISTRY", m_file.c_str(), 1);
        QzRegStoreSetMachineHivePath(machine.c_str());
    }

    std::string m_dir;
    std::string m_file;
};

TEST_F(RegistryStore, ValuesKeepTheirTypeAndBytes)
{
    const std::string key = "Software\\Test";
    uint32_t dword = 0xDEADBEEF;
    const uint8_t blob[] = {0, 1, 2, 0xFF, 0};
    struct Case {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {"Text", REG_SZ, {'h', 'i', 0}},
        {"Path", REG_EXPAND_SZ, Bytes(std::string("%HOME%\\x") + '\0')},
        {"Number", REG_DWORD,
         std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&dword), reinterpret_cast<uint8_t*>(&dword) + 4)},
        {"Blob", REG_BINARY, std::vector<uint8_t>(blob, blob + sizeof(blob))},
        {"Empty", REG_BINARY, {}},
        {"", REG_SZ, {0}},
    };
    for (const Case& c : cases)
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, key, c.name, c.type, c.data.data(), c.data.size()),
                  0u)
            << c.name;
    for (const Case& c : cases) {
        uint32_t type = 99;
        std::vector<uint8_t> data{7};
        ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, key, c.name, &type, &data), 0u) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    // Rewriting a value may change its type.
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, key, "Number", "42"), 0u);
    uint32_t type = 0;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, key, "Number", &type, nullptr), 0u);
    EXPECT_EQ(type, REG_SZ);
}

TEST_F(RegistryStore, MissingKeysAndValues)
{
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, ""), 0u);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "Nope"), QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Nope", "x", nullptr, nullptr),
              QZ_ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(QzRegStoreCreateKey(HKEY_CURRENT_USER, "A\\B"), 0u);
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "A\\B", "x", nullptr, nullptr),
              QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzRegStoreDeleteValue(HKEY_CURRENT_USER, "A\\B", "x"), QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzRegStoreDeleteValue(HKEY_CURRENT_USER, "A\\C", "x"), QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzRegStoreDeleteKey(HKEY_CURRENT_USER, "A\\C"), QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzRegStoreDeleteTree(HKEY_CURRENT_USER, "A\\C"), QZ_ERROR_FILE_NOT_FOUND);
    // A failed read creates nothing.
    std::vector<std::string> keys;
    ASSERT_EQ(QzRegStoreEnumKeys(HKEY_CURRENT_USER, "A", &keys), 0u);
    EXPECT_EQ(keys, std::vector<std::string>{"B"});
}

TEST_F(RegistryStore, KeysAndValueNamesIgnoreCaseAndKeepIt)
{
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\MixedCase\\Inner", "ValueName", "one"), 0u);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "SOFTWARE\\mixedcase\\INNER"), 0u);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "\\software\\\\MixedCase\\inner\\"), 0u);

    // Writing through another spelling reaches the same key and value.
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "software\\MIXEDCASE\\inner", "VALUENAME", "two"), 0u);
    std::vector<std::string> keys;
    ASSERT_EQ(QzRegStoreEnumKeys(HKEY_CURRENT_USER, "software", &keys), 0u);
    EXPECT_EQ(keys, std::vector<std::string>{"MixedCase"});
    std::vector<QzRegValueInfo> values;
    ASSERT_EQ(QzRegStoreEnumValues(HKEY_CURRENT_USER, "Software\\MixedCase\\Inner", &values), 0u);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "ValueName");
    std::vector<uint8_t> data;
    ASSERT_EQ(
        QzRegStoreQueryValue(HKEY_CURRENT_USER, "Software\\MixedCase\\Inner", "valuename", nullptr, &data),
        0u);
    EXPECT_EQ(data, Bytes(std::string("two") + '\0'));
}

TEST_F(RegistryStore, DeleteKeyRefusesSubkeysAndDeleteTreeTakesAll)
{
    ASSERT_EQ(SetDword("Root\\A\\A1", "v", 1), 0u);
    ASSERT_EQ(SetDword("Root\\A\\A2\\Deep", "v", 2), 0u);
    ASSERT_EQ(SetDword("Root\\A", "v", 3), 0u);
    ASSERT_EQ(SetDword("Root\\B", "v", 4), 0u);

    EXPECT_EQ(QzRegStoreDeleteKey(HKEY_CURRENT_USER, "Root\\A"), QZ_ERROR_ACCESS_DENIED);
    EXPECT_EQ(QzRegStoreDeleteKey(HKEY_CURRENT_USER, ""), QZ_ERROR_ACCESS_DENIED);
    EXPECT_EQ(QzRegStoreDeleteKey(HKEY_CURRENT_USER, "Root\\A\\A1"), 0u);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "Root\\A\\A1"), QZ_ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(QzRegStoreDeleteTree(HKEY_CURRENT_USER, "root\\a"), 0u);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "Root\\A"), QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "Root\\A\\A2\\Deep"), QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Root\\B", "v", nullptr, nullptr), 0u);

    // Values of a deleted tree do not come back with a key of the same name.
    ASSERT_EQ(QzRegStoreCreateKey(HKEY_CURRENT_USER, "Root\\A"), 0u);
    std::vector<QzRegValueInfo> values{{"stale", 1, 1}};
    ASSERT_EQ(QzRegStoreEnumValues(HKEY_CURRENT_USER, "Root\\A", &values), 0u);
    EXPECT_TRUE(values.empty());

    ASSERT_EQ(QzRegStoreDeleteTree(HKEY_CURRENT_USER, ""), 0u);
    std::vector<std::string> keys{"stale"};
    ASSERT_EQ(QzRegStoreEnumKeys(HKEY_CURRENT_USER, "", &keys), 0u);
    EXPECT_TRUE(keys.empty());
}

TEST_F(RegistryStore, EnumerationOrderIsStable)
{
    for (const char* k : {"delta", "Bravo", "alpha", "Charlie"})
        ASSERT_EQ(QzRegStoreCreateKey(HKEY_CURRENT_USER, std::string("Order\\") + k), 0u);
    for (const char* v : {"z", "a", "M"})
        ASSERT_EQ(SetDword("Order", v, 1), 0u);
    ASSERT_EQ(SetDword("Order", "A", 2), 0u); // a rewrite keeps its place

    std::vector<std::string> keys;
    ASSERT_EQ(QzRegStoreEnumKeys(HKEY_CURRENT_USER, "Order", &keys), 0u);
    EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "Bravo", "Charlie", "delta"}));
    std::vector<QzRegValueInfo> values;
    ASSERT_EQ(QzRegStoreEnumValues(HKEY_CURRENT_USER, "Order", &values), 0u);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "z");
    EXPECT_EQ(values[1].name, "a");
    EXPECT_EQ(values[2].name, "M");
    EXPECT_EQ(values[1].type, REG_DWORD);
    EXPECT_EQ(values[1].size, 4u);

    // The same order after the file is opened again.
    QzRegStoreClose();
    std::vector<std::string> again;
    ASSERT_EQ(QzRegStoreEnumKeys(HKEY_CURRENT_USER, "Order", &again), 0u);
    EXPECT_EQ(again, keys);
}

TEST_F(RegistryStore, UserHiveIsPrivateAndInWalMode)
{
    ASSERT_EQ(SetDword("K", "v", 1), 0u);
    struct stat st {
    };
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_dir + "/user").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st2 = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st2, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st2), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st2, 0)), "wal");
    sqlite3_finalize(st2);
    sqlite3_close(db);
}

TEST_F(RegistryStore, UserHiveDefaultsToXdgConfigHome)
{
    unsetenv("WEMBREL_REGISTRY");
    setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
    EXPECT_EQ(QzRegStoreUserHivePath(), m_dir + "/config/wembrel/registry.db");
    ASSERT_EQ(SetDword("K", "v", 1), 0u);
    EXPECT_TRUE(fs::exists(m_dir + "/config/wembrel/registry.db"));
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(RegistryStore, FailuresAreReportedToTheCaller)
{
    // A folder that cannot be made: the write fails and says so.
    setenv("WEMBREL_REGISTRY", "/dev/null/wembrel/registry.db", 1);
    QzRegStoreClose();
    EXPECT_NE(SetDword("K", "v", 1), 0u);
    EXPECT_FALSE(QzRegStoreLastErrorText().empty());
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(RegistryStore, UnreadableFileIsMovedAsideAndANewOneUsed)
{
    // A database whose table pages were overwritten still opens; its first full read fails.
    ASSERT_EQ(SetDword("K", "v", 1), 0u);
    QzRegStoreClose();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::string good = ReadAll(m_file);
    ASSERT_GE(good.size(), 3 * 4096u);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not a database", std::string(4096, 'x')},
        {"damaged pages", good.substr(0, 4096) + std::string(good.size() - 4096, '\x5A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_dir + "/user");
        fs::create_directories(m_dir + "/user");
        std::ofstream(m_file, std::ios::binary) << c.bytes;
        QzRegStoreClose();
        EXPECT_EQ(SetDword("K", "w", 2), 0u) << QzRegStoreLastErrorText();
        const QzRegRecovery recovery = QzRegStoreTakeRecovery();
        const std::string aside = recovery.aside;
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(recovery.values, 0u) << "nothing could be read";
        EXPECT_FALSE(recovery.reason.empty());
        EXPECT_EQ(recovery.reason.find("not an error"), std::string::npos) << recovery.reason;
        EXPECT_EQ(fs::path(aside).parent_path(), fs::path(m_file).parent_path());
        EXPECT_EQ(aside.rfind(m_file + ".damaged-", 0), 0u) << aside;
        EXPECT_EQ(ReadAll(aside), c.bytes) << "the damaged file is kept as it was";
        EXPECT_EQ(QzRegStoreTakeRecovery().aside, "") << "told once";
        uint32_t type = 0;
        std::vector<uint8_t> data;
        EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "K", "w", &type, &data), 0u);
        QzRegStoreClose();
        EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "K", "w", &type, &data), 0u) << "the change lasts";
        EXPECT_EQ(QzRegStoreTakeRecovery().aside, "");
    }
}

// Bytes [at, at + size) of a file overwritten with noise.
void Damage(const std::string& path, size_t at, size_t size)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string noise(size, '\0');
    uint32_t x = 0x9E3779B9u;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    file.seekp(static_cast<std::streamoff>(at));
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// The root page of a table or index of a file, as its schema names it.
int RootPage(const std::string& path, const char* name)
{
    sqlite3* db = nullptr;
    int page = 0;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name=?1", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW)
            page = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return page;
}

TEST_F(RegistryStore, AFileThatCannotBeFullyReadGivesEveryReadableValueToTheNewOne)
{
    // Settings, an account and a phone book of a thousand entries, as a phone keeps them.
    constexpr int kEntries = 1000;
    const std::string root = "SOFTWARE\\Kestrun\\Phone";
    auto fill = [&] {
        ASSERT_EQ(QzRegStoreBeginBatch(), 0u);
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, root, "general:ProxyServer", "sip.example.test"), 0u);
        ASSERT_EQ(SetDword(root, "settings:TotalLines", 4), 0u);
        ASSERT_EQ(SetDword(root + "\\Accounts\\One", "enabled", 1), 0u);
        for (int i = 1; i <= kEntries; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "address_book:Entry%04d", i);
            ASSERT_EQ(SetString(HKEY_CURRENT_USER, root, name,
                                "marker-" + std::to_string(i) + std::string(40, '.')),
                      0u);
        }
        ASSERT_EQ(QzRegStoreEndBatch(true), 0u);
        QzRegStoreClose();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    const auto has = [&](const std::string& key, const std::string& name) {
        return QzRegStoreQueryValue(HKEY_CURRENT_USER, key, name, nullptr, nullptr) == 0;
    };
    const auto entry = [&](int i) {
        char name[32];
        std::snprintf(name, sizeof name, "address_book:Entry%04d", i);
        return has(root, name);
    };
    std::vector<int> kept; // entries on pages left whole between damaged ones
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool all; // every value comes back
    } cases[] = {
        {"an index page overwritten",
         [&] {
             const int page = RootPage(m_file, "sqlite_autoindex_reg_values_1");
             ASSERT_GT(page, 1);
             Damage(m_file, static_cast<size_t>(page - 1) * 4096, 4096);
         },
         true},
        {"a page of values in the middle overwritten",
         [&] {
             const std::string bytes = ReadAll(m_file);
             const size_t at = bytes.find("marker-500.");
             ASSERT_NE(at, std::string::npos);
             Damage(m_file, at / 4096 * 4096, 4096);
         },
         false},
        {"the file cut to half", [&] { fs::resize_file(m_file, fs::file_size(m_file) / 2 / 4096 * 4096); },
         false},
        {"stretches of damaged pages with a good page between them and the next damaged one",
         [&] {
             // The pages of values in the order of their entries, each with its entries.
             const std::string bytes = ReadAll(m_file);
             std::vector<size_t> pages;
             std::map<size_t, std::vector<int>> on;
             for (int i = 1; i <= kEntries; ++i) {
                 const size_t at = bytes.find("marker-" + std::to_string(i) + ".");
                 ASSERT_NE(at, std::string::npos);
                 if (pages.empty() || pages.back() != at / 4096)
                     pages.push_back(at / 4096);
                 on[at / 4096].push_back(i);
             }
             // Three damaged pages, a good one, a damaged one, a good one; then the same
             // with four: steps growing over the damage can pass the good page.
             size_t next = 2;
             for (const size_t stretch : {size_t{3}, size_t{4}}) {
                 ASSERT_LT(next + stretch + 2, pages.size());
                 for (size_t k = 0; k < stretch; ++k)
                     Damage(m_file, pages[next++] * 4096, 4096);
                 kept.insert(kept.end(), on[pages[next]].begin(), on[pages[next]].end());
                 ++next;
                 Damage(m_file, pages[next++] * 4096, 4096);
                 ++next;
             }
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QzRegStoreClose();
        fs::remove_all(m_dir + "/user");
        fs::create_directories(m_dir + "/user");
        fill();
        kept.clear();
        c.damage();
        const std::string damaged = ReadAll(m_file);

        EXPECT_TRUE(has(root, "general:ProxyServer")) << QzRegStoreLastErrorText();
        const QzRegRecovery recovery = QzRegStoreTakeRecovery();
        ASSERT_FALSE(recovery.aside.empty());
        EXPECT_EQ(ReadAll(recovery.aside), damaged) << "the damaged file is kept as it was";
        EXPECT_EQ(recovery.reason.find("not an error"), std::string::npos) << recovery.reason;
        EXPECT_FALSE(recovery.reason.empty());
        EXPECT_EQ(recovery.partial, !c.all);
        int entries = 0;
        for (int i = 1; i <= kEntries; ++i)
            entries += entry(i) ? 1 : 0;
        EXPECT_EQ(recovery.values, static_cast<size_t>(entries) + 3);
        EXPECT_EQ(recovery.keys, 5u);
        EXPECT_TRUE(has(root, "settings:TotalLines"));
        EXPECT_TRUE(has(root + "\\Accounts\\One", "enabled"));
        EXPECT_TRUE(entry(1)) << "the first pages hold the first entries";
        if (c.all) {
            EXPECT_EQ(entries, kEntries);
        } else {
            EXPECT_LT(entries, kEntries);
            EXPECT_GT(entries, kEntries / 3);
        }
        if (std::string(c.what).find("middle") != std::string::npos) {
            EXPECT_TRUE(entry(kEntries)) << "values after the damaged page come back too";
        }
        for (int i : kept)
            EXPECT_TRUE(entry(i)) << "entry " << i << " on a page left whole";

        // The new file is sound, is written to, and is not recovered again.
        EXPECT_EQ(SetDword(root, "settings:After", 1), 0u);
        QzRegStoreClose();
        EXPECT_TRUE(has(root, "settings:After"));
        EXPECT_EQ(QzRegStoreTakeRecovery().aside, "");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(m_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
        sqlite3_finalize(st);
        sqlite3_close(db);
        EXPECT_FALSE(fs::exists(m_file + "-recovering"));
    }
}

// The user_version a file says, or -1 when it cannot be read.
int SchemaVersionOf(const std::string& path)
{
    sqlite3* db = nullptr;
    int version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return version;
}

TEST_F(RegistryStore, AnExistingFileIsTakenByWhatItHoldsNotByItsVersionAlone)
{
    // Files as an earlier start, an older program, a newer one or a hand left them.
    constexpr const char* kKeys = "CREATE TABLE reg_keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
                                  " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));";
    constexpr const char* kValues = "CREATE TABLE reg_values(key INTEGER NOT NULL, name TEXT NOT NULL COLLATE"
                                    " NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, name));";
    const std::string both = std::string(kKeys) + kValues;
    struct Case {
        const char* what;
        std::string sql; // run on a new file before the store opens it
        bool opens;
        int versionAfter;
    } cases[] = {
        {"set up before", both + "PRAGMA user_version=1;", true, 1},
        {"from before the version mark", both, true, 1},
        {"marked but without tables", "PRAGMA user_version=1;", true, 1},
        {"marked but without the values table", std::string(kKeys) + "PRAGMA user_version=1;", true, 1},
        {"from a newer program", both + "PRAGMA user_version=2;", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QzRegStoreClose();
        fs::remove_all(m_dir + "/user");
        fs::create_directories(m_dir + "/user");
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        uint32_t written = SetDword("K", "v", 7);
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (c.opens) {
            EXPECT_EQ(written, 0u) << QzRegStoreLastErrorText();
            QzRegStoreClose();
            EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "K", "v", &type, &data), 0u)
                << "the write lasts";
            EXPECT_EQ(data, std::vector<uint8_t>({7, 0, 0, 0}));
        } else {
            EXPECT_EQ(written, QZ_ERROR_BADDB);
            EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "K", "v", &type, &data), QZ_ERROR_BADDB);
        }
        EXPECT_EQ(QzRegStoreTakeRecovery().aside, "") << "no file here is damaged";
        QzRegStoreClose();
        EXPECT_EQ(SchemaVersionOf(m_file), c.versionAfter);
    }
}

TEST_F(RegistryStore, ExistingFileIsMadePrivateAndALinkIsNotFollowed)
{
    ASSERT_EQ(SetDword("K", "v", 1), 0u);
    QzRegStoreClose();
    ASSERT_EQ(chmod(m_file.c_str(), 0644), 0);
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "K", "v", nullptr, nullptr), 0u);
    struct stat st {
    };
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QzRegStoreClose();

    // A link at the path, to a file elsewhere: refused, the target untouched.
    std::string target = m_dir + "/elsewhere.db";
    fs::rename(m_file, target);
    fs::remove(m_file + "-wal");
    fs::remove(m_file + "-shm");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    std::string before = ReadAll(target);
    fs::create_symlink(target, m_file);
    EXPECT_NE(SetDword("K", "v", 2), 0u);
    EXPECT_FALSE(QzRegStoreLastErrorText().empty());
    EXPECT_EQ(ReadAll(target), before);
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(fs::is_symlink(m_file)) << "a link is not moved aside either";
    EXPECT_EQ(QzRegStoreTakeRecovery().aside, "");
}

TEST_F(RegistryStore, MachineHiveIsReadOnlyAndAbsentMeansEmpty)
{
    // Absent: an empty root, nothing below it.
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_LOCAL_MACHINE, ""), 0u);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_LOCAL_MACHINE, "Software"), QZ_ERROR_FILE_NOT_FOUND);
    std::vector<std::string> keys{"stale"};
    EXPECT_EQ(QzRegStoreEnumKeys(HKEY_LOCAL_MACHINE, "", &keys), 0u);
    EXPECT_TRUE(keys.empty());

    MakeMachineHive([] { ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\Sinks", "one", "/x.so"), 0u); });
    std::vector<uint8_t> data;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_LOCAL_MACHINE, "software\\sinks", "ONE", nullptr, &data), 0u);
    EXPECT_EQ(data, Bytes(std::string("/x.so") + '\0'));
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "Software\\Sinks", "two", "/y.so"), QZ_ERROR_ACCESS_DENIED);
    EXPECT_EQ(QzRegStoreDeleteValue(HKEY_LOCAL_MACHINE, "Software\\Sinks", "one"), QZ_ERROR_ACCESS_DENIED);
    EXPECT_EQ(QzRegStoreDeleteTree(HKEY_LOCAL_MACHINE, "Software"), QZ_ERROR_ACCESS_DENIED);
    // The user's hive is another file.
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_CURRENT_USER, "Software\\Sinks"), QZ_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStore, MachineHiveThatOthersMayWriteIsIgnored)
{
    MakeMachineHive([] { ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\Sinks", "one", "/x.so"), 0u); },
                    0666);
    EXPECT_EQ(QzRegStoreOpenKey(HKEY_LOCAL_MACHINE, "Software\\Sinks"), QZ_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryStore, ThreadsWritingAtOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (uint32_t i = 0; i < 50; ++i)
                EXPECT_EQ(SetDword("Threads\\T" + std::to_string(t), "v" + std::to_string(i), i), 0u);
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t) {
        std::vector<QzRegValueInfo> values;
        ASSERT_EQ(QzRegStoreEnumValues(HKEY_CURRENT_USER, "Threads\\T" + std::to_string(t), &values), 0u);
        EXPECT_EQ(values.size(), 50u);
    }
}

// A batch is one transaction: rolled back, none of its changes stay; a call that fails
// inside it undoes only its own; another thread's change waits for its end.
TEST_F(RegistryStore, ABatchIsOneTransaction)
{
    auto has = [](const std::string& name) {
        return QzRegStoreQueryValue(HKEY_CURRENT_USER, "Batch", name, nullptr, nullptr) == 0;
    };
    ASSERT_EQ(QzRegStoreBeginBatch(), 0u);
    EXPECT_EQ(QzRegStoreBeginBatch(), QZ_ERROR_INVALID_PARAMETER) << "batches do not nest";
    ASSERT_EQ(SetDword("Batch", "a", 1), 0u);
    EXPECT_TRUE(has("a")) << "the batch reads its own changes";
    ASSERT_EQ(QzRegStoreEndBatch(false), 0u);
    EXPECT_FALSE(has("a"));

    ASSERT_EQ(QzRegStoreBeginBatch(), 0u);
    ASSERT_EQ(SetDword("Batch", "a", 1), 0u);
    EXPECT_EQ(QzRegStoreDeleteKey(HKEY_CURRENT_USER, ""), QZ_ERROR_ACCESS_DENIED);
    std::atomic<bool> otherDone{false};
    std::thread other([&] {
        EXPECT_EQ(SetDword("Batch", "other", 3), 0u);
        otherDone = true;
    });
    ASSERT_EQ(SetDword("Batch", "b", 2), 0u);
    EXPECT_FALSE(otherDone) << "another thread's write went into the batch";
    ASSERT_EQ(QzRegStoreEndBatch(true), 0u);
    other.join();
    EXPECT_TRUE(has("a"));
    EXPECT_TRUE(has("b"));
    EXPECT_TRUE(has("other"));
    EXPECT_EQ(QzRegStoreEndBatch(true), QZ_ERROR_INVALID_PARAMETER) << "no batch is open";

    // A hive closed inside a batch dropped its changes: the end says so.
    ASSERT_EQ(QzRegStoreBeginBatch(), 0u);
    ASSERT_EQ(SetDword("Batch", "c", 4), 0u);
    QzRegStoreClose();
    EXPECT_NE(QzRegStoreEndBatch(true), 0u);
    EXPECT_FALSE(has("c"));
}

// A read session's reads share one snapshot of the file; a write of its own thread ends
// the snapshot first (a write on a snapshot older than another process's commit would be
// refused), and the session's end lets later reads see what others wrote meanwhile.
TEST_F(RegistryStore, AReadSessionIsOneSnapshotThatWritesAndItsEndLeave)
{
    ASSERT_EQ(SetDword("Reads", "v", 1), 0u);
    // Another process's connection to the same file.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 10000);
    auto otherWrites = [other](uint32_t v) {
        const std::string sql =
            "UPDATE reg_values SET data=X'0" + std::string(1, "0123456789"[v]) + "000000' WHERE name='v'";
        ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    };
    auto read = [] {
        std::vector<uint8_t> data;
        uint32_t v = 0;
        if (QzRegStoreQueryValue(HKEY_CURRENT_USER, "Reads", "v", nullptr, &data) == 0 && data.size() == 4)
            std::memcpy(&v, data.data(), 4);
        return v;
    };

    ASSERT_EQ(QzRegStoreBeginReads(), 0u);
    EXPECT_EQ(read(), 1u);
    otherWrites(2);
    EXPECT_EQ(read(), 1u) << "the session's reads are one snapshot";
    EXPECT_EQ(SetDword("Reads", "w", 3), 0u) << "a write inside the session was refused";
    EXPECT_EQ(read(), 2u) << "the write left the old snapshot";
    ASSERT_EQ(QzRegStoreBeginReads(), 0u); // nested: the outer end counts
    otherWrites(4);
    QzRegStoreEndReads();
    EXPECT_EQ(read(), 2u);
    QzRegStoreEndReads();
    EXPECT_EQ(read(), 4u) << "the session's snapshot outlived its end";

    // A batch of the session's thread takes over; the session goes on after it.
    ASSERT_EQ(QzRegStoreBeginReads(), 0u);
    EXPECT_EQ(read(), 4u);
    otherWrites(5);
    ASSERT_EQ(QzRegStoreBeginBatch(), 0u);
    EXPECT_EQ(read(), 5u);
    ASSERT_EQ(SetDword("Reads", "x", 6), 0u);
    ASSERT_EQ(QzRegStoreEndBatch(true), 0u);
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Reads", "x", nullptr, nullptr), 0u);
    QzRegStoreEndReads();
    sqlite3_close(other);
}

// Inside a read session the reads are answered from what the session read before: they
// must give what reads outside one give, whatever the case of the names, for values that
// are there, absent, or in a key that is not there, and a change of the session's own
// thread must be read back.
TEST_F(RegistryStore, AReadSessionReadsWhatReadsOutsideOneRead)
{
    const std::vector<uint8_t> binary = {0x00, 0xFF, 0x10, 0x00};
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\Vendor\\App", "Name", "alice"), 0u);
    ASSERT_EQ(SetDword("Software\\Vendor\\App", "Port", 5060), 0u);
    ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, "Software\\Vendor\\App", "Blob", REG_BINARY,
                                 binary.data(), binary.size()),
              0u);
    ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, "Software\\Vendor\\App", "Empty", REG_SZ, nullptr, 0),
              0u);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\Vendor\\App\\Sub", "Name", "bob"), 0u);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "", "AtRoot", "r"), 0u);

    struct Case {
        const char* key;
        const char* name;
    } cases[] = {
        {"Software\\Vendor\\App", "Name"},
        {"SOFTWARE\\vendor\\app", "nAME"},
        {"Software\\Vendor\\App", "Port"},
        {"Software\\Vendor\\App", "Blob"},
        {"Software\\Vendor\\App", "Empty"},
        {"Software\\Vendor\\App", "Absent"},
        {"Software\\Vendor\\App\\Sub", "Name"},
        {"software\\VENDOR\\app\\sub", "name"},
        {"Software\\\\Vendor\\App\\", "Port"},
        {"Software\\Vendor\\Nowhere", "Name"},
        {"Nowhere", "Name"},
        {"", "AtRoot"},
        {"", "Name"},
    };
    struct Read {
        uint32_t error = 0;
        uint32_t type = 0;
        std::vector<uint8_t> data;
        bool operator==(const Read&) const = default;
    };
    auto read = [](const Case& c) {
        Read r;
        r.error = QzRegStoreQueryValue(HKEY_CURRENT_USER, c.key, c.name, &r.type, &r.data);
        return r;
    };
    std::vector<Read> outside;
    for (const Case& c : cases)
        outside.push_back(read(c));
    EXPECT_EQ(outside[0].data, Bytes(std::string("alice", 6)));
    EXPECT_EQ(outside[5].error, QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(outside[9].error, QZ_ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(QzRegStoreBeginReads(), 0u);
    for (int round = 0; round < 2; ++round) { // the second from what the first read
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Read inside = read(cases[i]);
            EXPECT_TRUE(inside == outside[i])
                << "round " << round << ": " << cases[i].key << " " << cases[i].name;
        }
    }
    // Changes of the session's own thread: a value, a new key, a deleted value and tree.
    ASSERT_EQ(SetDword("software\\vendor\\app", "PORT", 5070), 0u);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\Vendor\\Nowhere", "Name", "carol"), 0u);
    ASSERT_EQ(QzRegStoreDeleteValue(HKEY_CURRENT_USER, "Software\\Vendor\\App", "Name"), 0u);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Software\\Vendor\\App", "Port", &type, &data), 0u);
    uint32_t port = 0;
    ASSERT_EQ(data.size(), 4u);
    std::memcpy(&port, data.data(), 4);
    EXPECT_EQ(port, 5070u);
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Software\\Vendor\\Nowhere", "name", &type, &data), 0u);
    EXPECT_EQ(data, Bytes(std::string("carol", 6)));
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Software\\Vendor\\App", "Name", nullptr, nullptr),
              QZ_ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(QzRegStoreDeleteTree(HKEY_CURRENT_USER, "Software\\Vendor\\App"), 0u);
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Software\\Vendor\\App\\Sub", "Name", nullptr, nullptr),
              QZ_ERROR_FILE_NOT_FOUND);
    QzRegStoreEndReads();
}

// A key with more values than a session reads whole (a phone book among the settings):
// the session answers each name as the file does, and a page read walks the names of one
// prefix in order, ignoring case, and no further.
TEST_F(RegistryStore, ALargeKeyIsReadByNameInASessionAndByPages)
{
    constexpr uint32_t kValues = 10000;
    ASSERT_EQ(QzRegStoreBeginBatch(), 0u);
    for (uint32_t i = 1; i <= kValues; ++i)
        ASSERT_EQ(SetDword("Big", "book:ProxyID" + std::to_string(i), i), 0u);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Big", "BOOK:Name1", "ann"), 0u);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Big", "booka", "not in the section"), 0u);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Big", "settings:X", "x"), 0u);
    ASSERT_EQ(QzRegStoreEndBatch(true), 0u);

    ASSERT_EQ(QzRegStoreBeginReads(), 0u);
    for (const uint32_t i : {1u, 4096u, 8193u, kValues}) {
        std::vector<uint8_t> data;
        ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Big", "BOOK:proxyid" + std::to_string(i), nullptr,
                                       &data),
                  0u);
        uint32_t v = 0;
        ASSERT_EQ(data.size(), 4u);
        std::memcpy(&v, data.data(), 4);
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, "Big", "book:ProxyID0", nullptr, nullptr),
              QZ_ERROR_FILE_NOT_FOUND);
    QzRegStoreEndReads();

    std::vector<std::string> names;
    std::string after = "book:";
    std::vector<QzRegValue> page;
    do {
        ASSERT_EQ(QzRegStoreReadValuePage(HKEY_CURRENT_USER, "big", "Book:", after, 3000, &page), 0u);
        for (const QzRegValue& value : page)
            names.push_back(value.name);
        if (!page.empty())
            after = page.back().name;
    } while (page.size() == 3000);
    ASSERT_EQ(names.size(), kValues + 1);
    EXPECT_EQ(names.front(), "BOOK:Name1");
    EXPECT_EQ(names[1], "book:ProxyID1");
    EXPECT_EQ(names[2], "book:ProxyID10") << "in name order";
    EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
}

TEST_F(RegistryStore, TwoProcessesWritingAtOnce)
{
    // The file exists (with its schema) before the writers race for it.
    ASSERT_EQ(QzRegStoreCreateKey(HKEY_CURRENT_USER, "Shared"), 0u);
    constexpr uint32_t kCount = 150;
    Child a, b;
    ASSERT_TRUE(a.Start({QZ_REGISTRY_WRITER, m_file, "Shared", "a", std::to_string(kCount)}));
    ASSERT_TRUE(b.Start({QZ_REGISTRY_WRITER, m_file, "Shared", "b", std::to_string(kCount)}));
    std::vector<uint32_t> la, lb;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool aOpen = true, bOpen = true;
    while ((aOpen || bOpen) && std::chrono::steady_clock::now() < deadline) {
        if (aOpen)
            aOpen = a.Read(la, 50);
        if (bOpen)
            bOpen = b.Read(lb, 50);
    }
    int sa = a.Wait(), sb = b.Wait();
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    EXPECT_EQ(la.size(), kCount);
    EXPECT_EQ(lb.size(), kCount);

    std::vector<QzRegValueInfo> values;
    ASSERT_EQ(QzRegStoreEnumValues(HKEY_CURRENT_USER, "Shared", &values), 0u);
    EXPECT_EQ(values.size(), 2 * kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        for (const char* prefix : {"a", "b"}) {
            std::vector<uint8_t> data;
            ASSERT_EQ(
                QzRegStoreQueryValue(HKEY_CURRENT_USER, "Shared", prefix + std::to_string(i), nullptr, &data),
                0u);
            uint32_t v = 0;
            ASSERT_EQ(data.size(), 4u);
            std::memcpy(&v, data.data(), 4);
            EXPECT_EQ(v, i);
        }
    }
}

TEST_F(RegistryStore, WriterKilledMidLoopLosesNoCommittedWrite)
{
    Child w;
    ASSERT_TRUE(w.Start({QZ_REGISTRY_WRITER, m_file, "Killed\\Loop", "v", "0"}));
    std::vector<uint32_t> committed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (committed.size() < 200 && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(w.Read(committed, 50));
    kill(w.pid, SIGKILL);
    // Indexes the writer printed before it died were committed too.
    while (w.Read(committed, 1000) && std::chrono::steady_clock::now() < deadline) {
    }
    int status = w.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(committed.size(), 200u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);

    for (uint32_t i : committed) {
        std::vector<uint8_t> data;
        ASSERT_EQ(
            QzRegStoreQueryValue(HKEY_CURRENT_USER, "Killed\\Loop", "v" + std::to_string(i), nullptr, &data),
            0u)
            << i;
        uint32_t v = 0;
        ASSERT_EQ(data.size(), 4u);
        std::memcpy(&v, data.data(), 4);
        EXPECT_EQ(v, i);
    }
    // And the store still takes writes.
    EXPECT_EQ(SetDword("Killed\\Loop", "after", 1), 0u);
}

} // namespace
