/*
 * Tests a settings store that reads each key from the registry first, then the local INI file,
 * then the built-in resource defaults, and finally the caller's code default. The fixture gives
 * every test its own temporary directory: the registry store's user hive comes from an environment
 * variable, the machine hive from a path, and each switch is followed by QzRegStoreClose so the
 * next registry call reopens from the new place. Fixture tests load the defaults (LoadDefaults or
 * CheckIniVersion) before reading, then write registry values straight into the hive to see which
 * layer wins. The plain TESTs at the end drive ZelDefaultsMap, ParseIniText and the built-in
 * defaults table directly, with no store or registry.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "QzUtils/QzOwnedBlock.h"
#include "app/CZelSettingsStore.h"
#include "app/ZelBuiltInDefaults.h"
#include "platform/registry/QzRegistryStore.h"
#include "tests/QzNet/net/NetErrorSink.h"

namespace
{

// Registry key the store is pointed at in SetUp; the helpers default to it and to
// HKEY_CURRENT_USER, so values they write land exactly where the store reads.
const char* const kRoot = "SOFTWARE\\Test\\Wembrel";

// A private registry file and a private local INI file for each test.
class SettingsStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a pointer to a literal.
        char pattern[] = "/tmp/qz-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Overwrite is 1 so a value left by an earlier test or the shell is replaced; the close
        // that follows makes the next registry access open this file.
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        // This file is never created, so no machine-wide value reaches a test unless the test
        // builds a machine hive itself.
        QzRegStoreSetMachineHivePath((m_dir + "/absent-machine.db").c_str());
        // ZEL_LOCAL_INI_NAME is joined to "/" by literal concatenation, so it must expand to a
        // string literal.
        m_ini = m_dir + "/" ZEL_LOCAL_INI_NAME;
        m_store.SetRegistryRoot(kRoot);
        m_store.SetLocalIniPath(m_ini.c_str());
    }
    void TearDown() override
    {
        // The store is closed before the directory is removed, and the machine path and variable
        // are cleared so the next test starts from SetUp's state alone.
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath(nullptr);
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    // Binary mode passes "\r\n" and "\n" to the parser unchanged; the temporary stream is flushed
    // and closed at the end of the statement, before any later LoadDefaults reads the file.
    void WriteIni(const std::string& text) { std::ofstream(m_ini, std::ios::binary) << text; }
    // The default "<default>" shows that no layer held the key, and it differs from an empty
    // stored text.
    std::string Str(const char* key, const char* def = "<default>")
    {
        CQzString out;
        m_store.GetString(&out, key, def);
        return out.GetString();
    }
    bool InRegistry(const char* key, const char* root = kRoot, HKEY hive = HKEY_CURRENT_USER)
    {
        // Null type and data pointers ask only whether the value exists; a result of 0 means it
        // was found in that hive and root.
        return QzRegStoreQueryValue(hive, root, key, nullptr, nullptr) == 0;
    }
    void PutString(const char* key, const std::string& value, const char* root = kRoot)
    {
        // The length counts the terminating NUL, so the stored REG_SZ data carries its terminator.
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, root, key, REG_SZ, value.c_str(), value.size() + 1),
                  0u);
    }
    void PutDword(const char* key, uint32_t v, const char* root = kRoot)
    {
        // Bytes are laid out lowest first whatever the host order: 7000 = 0x1B58 becomes {0x58,
        // 0x1B, 0x00, 0x00}.
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, root, key, REG_DWORD, b, 4), 0u);
    }
    // Builds hooks whose ask always returns the fixed answer and counts the questions in *asked,
    // counts mutex creations in *mutexes, and drops error texts. The counters belong to the caller
    // and must outlive every CheckIniVersion call that uses these hooks.
    static CZelSettingsStore::IniCheckHooks Answer(bool yes, int* asked, int* mutexes)
    {
        CZelSettingsStore::IniCheckHooks hooks;
        hooks.createMutex = [mutexes] { ++*mutexes; };
        hooks.ask = [yes, asked](const CQzString&, const CQzString&) {
            ++*asked;
            return yes;
        };
        hooks.showError = [](const CQzString&, const CQzString&) {};
        return hooks;
    }

    std::string m_dir;
    std::string m_ini;
    CZelSettingsStore m_store;
};

} // namespace

TEST_F(SettingsStore, RegistryOverLocalIniOverResourceOverCodeDefault)
{
    WriteIni(
        "[hosts]\nListenRTTPBasePort=9000\n[Settings]\nTotalLines=3\n[extra]\nOnlyHere=\"local text\"\n");
    // With true the resource values are loaded as well, which is why the build number below comes
    // from the resource.
    m_store.LoadDefaults(true);

    EXPECT_EQ(m_store.GetInt("general:PrivateBuildNumber", 0), 1101u) << "from the resource";
    EXPECT_EQ(Str("g711u:RTPMap"), "pcmu/8000");
    EXPECT_EQ(m_store.GetInt("hosts:ListenRTTPBasePort", 6000), 9000u) << "local INI over the resource";
    // Section and key are both given in lower case and still find the INI's "[Settings]" /
    // "TotalLines".
    EXPECT_EQ(m_store.GetInt("settings:totallines", 6), 3u) << "keys ignore case";
    EXPECT_EQ(Str("extra:OnlyHere"), "local text");
    // A key in no layer returns the caller's default untouched, for numbers and texts alike.
    EXPECT_EQ(m_store.GetInt("nowhere:Number", 42), 42u);
    EXPECT_EQ(Str("nowhere:Text", "code"), "code");

    // The store is not reloaded after these direct registry writes, yet the next reads see them,
    // so registry values are looked up at read time.
    PutDword("hosts:ListenRTTPBasePort", 7000);
    PutString("extra:OnlyHere", "registry text");
    EXPECT_EQ(m_store.GetInt("hosts:ListenRTTPBasePort", 6000), 7000u) << "registry over both INI layers";
    EXPECT_EQ(Str("extra:OnlyHere"), "registry text");

    // Delete removes the registry value only; the INI layer below it is untouched and shows again.
    EXPECT_TRUE(m_store.Delete("hosts:ListenRTTPBasePort"));
    EXPECT_EQ(m_store.GetInt("hosts:ListenRTTPBasePort", 6000), 9000u)
        << "deleting brings the INI value back";
}

// A file up to the limit is read whole; one over it is not used at all, not read cut
// short at the limit (which would keep the keys before the cut).
TEST_F(SettingsStore, ALocalIniOverTheSizeLimitIsNotUsedAtAll)
{
    // 16 << 20 is 16777216 bytes; the loop writes files of exactly that size and of one byte more.
    constexpr size_t kLimit = 16u << 20;
    const std::string head = "[t]\nFirst=1\n";
    const std::string tail = "Last=2\n";
    for (size_t size : {kLimit, kLimit + 1}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        std::string text = head;
        // Fills the file to the exact size with one long line of ';'. For kLimit: 16777216 - 12
        // (head) - 7 (tail) - 1 (newline) = 16777196 filler characters.
        text.append(size - head.size() - tail.size() - 1, ';');
        text += '\n';
        text += tail;
        ASSERT_EQ(text.size(), size);
        WriteIni(text);
        // Reloading in each round replaces what the previous file gave; at kLimit + 1 both First
        // and Last read 0, so no part of the oversized file is kept.
        m_store.LoadDefaults(true);
        const bool used = size <= kLimit;
        EXPECT_EQ(m_store.GetInt("t:First", 0), used ? 1u : 0u);
        EXPECT_EQ(m_store.GetInt("t:Last", 0), used ? 2u : 0u);
    }
}

TEST_F(SettingsStore, ValuesOfAnotherTypeCountAsAbsent)
{
    WriteIni("[t]\nN=5\nS=text\n");
    m_store.LoadDefaults(false);
    // A REG_SZ under a key read as a number, and a REG_DWORD under a key read as a text, are both
    // passed over, so the INI values 5 and "text" show through.
    PutString("t:N", "77");
    PutDword("t:S", 9);
    EXPECT_EQ(m_store.GetInt("t:N", 0), 5u);
    EXPECT_EQ(Str("t:S"), "text");
    uint8_t blob[2] = {1, 2};
    // A REG_BINARY value is neither type, so both getters return the code default, since the INI
    // has no t:B.
    ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, "t:B", REG_BINARY, blob, 2), 0u);
    EXPECT_EQ(m_store.GetInt("t:B", 11), 11u);
    EXPECT_EQ(Str("t:B", "d"), "d");
}

TEST_F(SettingsStore, IniNumbersKeepTheir32BitPattern)
{
    // Each value is read as a 32-bit pattern: -1 and 0xFFFFFFFF and 4294967295 all give
    // 0xFFFFFFFF, -2147483648 gives 0x80000000, while "abc" and 4294967296 (one past 32 bits) give
    // 0.
    WriteIni("[n]\nminus=-1\nhexmax=0xFFFFFFFF\nmax=4294967295\nlow=-2147483648\nword=abc\nover="
             "4294967296\nzero=0\n");
    m_store.LoadDefaults(false);
    struct Case {
        const char* key;
        uint32_t want;
    } cases[] = {{"n:minus", 0xFFFFFFFFu},
                 {"n:hexmax", 0xFFFFFFFFu},
                 {"n:max", 0xFFFFFFFFu},
                 {"n:low", 0x80000000u},
                 {"n:word", 0u},
                 {"n:over", 0u},
                 {"n:zero", 0u}};
    // The default 7 never appears because every key is present in the INI; text that is no number,
    // or overflows, reads as 0 rather than as the default.
    for (const Case& c : cases)
        EXPECT_EQ(m_store.GetInt(c.key, 7), c.want) << c.key;
}

// A layout number: text that is no number must not become 0 (the layout's default holds),
// whichever layer the text or the number comes from.
TEST_F(SettingsStore, CheckedNumbersGiveTheDefaultForTextThatIsNoNumber)
{
    // The INI gives texts, numbers and an empty value; keys prefixed under_ also get a registry
    // value that overlays them.
    WriteIni("[c]\nword=abc\nzero=0\nempty=\nminus=-1\nnum=12\nunder_dword=abc\nunder_text=0\n"
             "under_good=0\n");
    m_store.LoadDefaults(false);
    PutDword("c:dword", 40);
    PutDword("c:dword_zero", 0);
    // The DWORD 0 here overlays the INI text "abc", and the expected result is the default, not 0.
    PutDword("c:under_dword", 0); // a registry 0 over text that is no number
    PutString("c:under_text", "px");
    // A registry text "0x0" over the INI's 0 is still expected to read as 0.
    PutString("c:under_good", "0x0");
    PutString("c:text_only", "5"); // a registry text alone is no number setting
    struct Case {
        const char* key;
        int32_t want;
    } cases[] = {{"c:num", 12},         {"c:minus", -1},      {"c:zero", 0},       {"c:empty", 0},
                 {"c:word", -7},        {"c:nowhere", -7},    {"c:dword", 40},     {"c:dword_zero", 0},
                 {"c:under_dword", -7}, {"c:under_text", -7}, {"c:under_good", 0}, {"c:text_only", -7}};
    // Expected results: a plain number or an empty INI value gives its number (empty gives 0);
    // "abc" or an absent key gives -7; a registry DWORD alone gives its value; a registry DWORD 0
    // over "abc" and the registry text "px" over 0 both give -7, and a lone registry text "5"
    // gives -7 as well.
    for (const Case& c : cases)
        EXPECT_EQ(m_store.GetCheckedInt(c.key, -7), c.want) << c.key;
}

TEST_F(SettingsStore, WritesTouchTheRegistryOnlyForNewValues)
{
    WriteIni("[w]\nText=same\nNum=4\n");
    m_store.LoadDefaults(false);

    // False as the last argument asks for a registry write; because "same" equals the value
    // already read from the INI, the registry stays empty and the call still succeeds.
    EXPECT_TRUE(m_store.SetString("w:Text", "same", false));
    EXPECT_FALSE(InRegistry("w:Text")) << "the value already read is not written";
    EXPECT_TRUE(m_store.SetInt("w:Num", 4, false));
    EXPECT_FALSE(InRegistry("w:Num"));

    // With no layer holding w:Empty, even an empty text counts as new and is written, and then
    // reads back as "" instead of the default.
    EXPECT_TRUE(m_store.SetString("w:Empty", "", false));
    EXPECT_TRUE(InRegistry("w:Empty")) << "an empty text stored nowhere is written";
    EXPECT_EQ(Str("w:Empty"), "");
    EXPECT_TRUE(m_store.SetInt("w:Zero", 0, false));
    EXPECT_TRUE(InRegistry("w:Zero"));

    EXPECT_TRUE(m_store.SetString("w:Text", "new", false));
    EXPECT_EQ(Str("w:Text"), "new");
    // 0xFFFFFFFF takes the full 32 bits and reads back unchanged through the registry.
    EXPECT_TRUE(m_store.SetInt("w:Num", 0xFFFFFFFFu, false));
    EXPECT_EQ(m_store.GetInt("w:Num", 0), 0xFFFFFFFFu);

    // True keeps the value among the in-memory defaults only; the registry is never written, yet
    // reads see it.
    EXPECT_TRUE(m_store.SetString("w:Mem", "in memory", true));
    EXPECT_FALSE(InRegistry("w:Mem"));
    EXPECT_EQ(Str("w:Mem"), "in memory");
    EXPECT_TRUE(m_store.SetInt("w:MemNum", 12, true));
    EXPECT_EQ(m_store.GetInt("w:MemNum", 0), 12u);
    EXPECT_FALSE(InRegistry("w:MemNum"));
}

TEST_F(SettingsStore, FailedRegistryWriteIsReported)
{
    // /dev/null is not a directory, so no hive can be created under this path; the close makes the
    // store try to reopen from it.
    setenv("WEMBREL_REGISTRY", "/dev/null/cannot/be.db", 1);
    QzRegStoreClose();
    EXPECT_FALSE(m_store.SetString("w:Text", "value", false));
    EXPECT_FALSE(m_store.SetInt("w:Num", 3, false));
    // An in-memory write still succeeds with the registry unusable.
    EXPECT_TRUE(m_store.SetString("w:Text", "value", true)) << "the defaults still take it";
}

// A disk that refuses every write makes one report until it is taken, not one per
// setting; the report names the last setting refused and the registry's reason.
TEST_F(SettingsStore, RefusedWritesCallTheHookOnceUntilTheFailureIsTaken)
{
    int calls = 0;
    // The hook is only called; the key and reason are collected afterwards through
    // TakeWriteFailure.
    m_store.SetWriteFailureHook([&calls] { ++calls; });
    std::string key, reason;
    // Nothing is pending before any write has failed.
    EXPECT_FALSE(m_store.TakeWriteFailure(&key, &reason));
    EXPECT_TRUE(m_store.SetInt("w:Fine", 1, false));
    EXPECT_EQ(calls, 0);
    setenv("WEMBREL_REGISTRY", "/dev/null/cannot/be.db", 1);
    QzRegStoreClose();
    EXPECT_FALSE(m_store.SetString("w:Text", "value", false));
    EXPECT_FALSE(m_store.SetInt("w:Num", 3, false));
    // Three refusals of different kinds (text, number, delete) make a single hook call between
    // them.
    EXPECT_FALSE(m_store.Delete("w:Gone"));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(m_store.TakeWriteFailure(&key, &reason));
    // The pending report keeps the last refused key, here the Delete, not the first one.
    EXPECT_EQ(key, "w:Gone");
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(m_store.TakeWriteFailure(&key, &reason)) << "taken once";
    // Once the report has been taken, the next refusal calls the hook again.
    EXPECT_FALSE(m_store.SetInt("w:Num", 4, false));
    EXPECT_EQ(calls, 2);
    m_store.SetWriteFailureHook(nullptr);
    // With the hook cleared, a further refusal makes no call.
    EXPECT_FALSE(m_store.SetInt("w:Num", 5, false));
    EXPECT_EQ(calls, 2);
}

TEST_F(SettingsStore, MessageTextsByIdAreCached)
{
    m_store.LoadDefaults(true);
    CQzString text;
    // LoadDefaults(true) above supplies these texts from the resource.
    m_store.GetUIMessageText(&text, UIM_MenuWindowTitle);
    EXPECT_STREQ(text.GetString(), "Menu");
    m_store.GetUIMessageText(&text, UIM_CallFailed);
    EXPECT_STREQ(text.GetString(), "Call failed: ");

    // The registry changes after the text was first read, but the id keeps its first text.
    PutString("ui_messages:MenuWindowTitle", "Changed");
    m_store.GetUIMessageText(&text, UIM_MenuWindowTitle);
    EXPECT_STREQ(text.GetString(), "Menu") << "texts are read once";

    // Reorder has not been asked for until now, so its first read finds the registry value set
    // just before it.
    PutString("ui_messages:Reorder", "Reorder tone");
    m_store.GetUIMessageText(&text, UIM_Reorder);
    EXPECT_STREQ(text.GetString(), "Reorder tone");

    // UIM_Count is one past the last id; the store returns an empty text for it, and
    // ZelUIMessageKey gives null for it below.
    m_store.GetUIMessageText(&text, UIM_Count);
    EXPECT_TRUE(text.IsEmpty()) << "id 49 names no text";
    EXPECT_STREQ(ZelUIMessageKey(UIM_YourPhoneNumberIs), "ui_messages:YourPhoneNumberIs");
    EXPECT_EQ(ZelUIMessageKey(49), nullptr);
}

TEST_F(SettingsStore, WindowRectAndColour)
{
    // g=258 is 0x102, beyond one byte, and the [c] section has no b key.
    WriteIni("[main]\nx=10\ny=-20\nwidth=300\nheight=200\n[c]\nr=1\ng=258\n");
    m_store.LoadDefaults(false);
    ZelWindowRect rect = m_store.GetWindowRect("main");
    EXPECT_EQ(rect.x, 10);
    EXPECT_EQ(rect.y, -20);
    EXPECT_EQ(rect.width, 300);
    EXPECT_EQ(rect.height, 200);
    // Red sits in the lowest byte and blue in the third: r=1 gives 0x01, g=258 keeps its low byte
    // 0x02, and the missing blue gives 0xFF, so 0xFF0201.
    EXPECT_EQ(m_store.GetColor("c"), 0xFF0201u) << "low bytes, unset blue is 0xFF";
    // A section with no colour keys gives 0xFF in all three bytes.
    EXPECT_EQ(m_store.GetColor("none"), 0xFFFFFFu);

    // SetWindowRect writes the four fields to the registry; 1 + 2 + 3 + 4 = 10 shows all four read
    // back.
    m_store.SetWindowRect("main", ZelWindowRect{1, 2, 3, 4});
    rect = m_store.GetWindowRect("main");
    EXPECT_EQ(rect.x + rect.y + rect.width + rect.height, 10);
    EXPECT_TRUE(InRegistry("main:height"));
}

TEST_F(SettingsStore, FreshStartUpgradesAndKeepsWhatItMoved)
{
    // Old names from an earlier build in the user's registry, and a machine-wide value.
    PutString("general:RegistrationServer", "pbx.example");
    // These registry names are the inputs the upgrade is expected to rename or delete, as the
    // checks after CheckIniVersion show.
    PutString("general:RegistrationServer3", "pbx3.example");
    PutDword("general:RegistrationServerEnabled", 0);
    PutDword("settings:AudioDeviceID", 2);
    PutDword("general:RegistrationServerPort5", 5060);
    PutDword("general:UseInternalIP", 1);
    {
        // The machine hive: written as a user hive, then opened as the machine's.
        setenv("WEMBREL_REGISTRY", (m_dir + "/machine.db").c_str(), 1);
        QzRegStoreClose();
        PutString("general:DisplayName", "From machine");
        PutDword("settings:TotalLines", 4);
        QzRegStoreClose();
        chmod((m_dir + "/machine.db").c_str(), 0600);
        QzRegStoreSetMachineHivePath((m_dir + "/machine.db").c_str());
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
    }
    int asked = 0, mutexes = 0;
    // Without a local INI file there is no build number to question, so the hook is never asked
    // and the check returns true.
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    EXPECT_EQ(asked, 0);

    // The old RegistrationServer names now read as ProxyServer, and the single AudioDeviceID reads
    // as both the speaker and the microphone device, while the old names are gone from the
    // registry.
    EXPECT_EQ(Str("general:ProxyServer"), "pbx.example");
    EXPECT_EQ(Str("general:ProxyServer3"), "pbx3.example");
    EXPECT_FALSE(InRegistry("general:RegistrationServer"));
    EXPECT_EQ(m_store.GetInt("general:ProxyServerEnabled", 1), 0u);
    EXPECT_EQ(m_store.GetInt("settings:SpeakerAudioDeviceID", 9), 2u);
    EXPECT_EQ(m_store.GetInt("settings:MicrophoneAudioDeviceID", 9), 2u);
    EXPECT_FALSE(InRegistry("settings:AudioDeviceID"));
    EXPECT_FALSE(InRegistry("general:RegistrationServerPort5"));
    EXPECT_FALSE(InRegistry("general:UseInternalIP"));
    // The machine hive's values are readable through the store after the upgrade.
    EXPECT_EQ(Str("general:DisplayName"), "From machine");
    EXPECT_EQ(m_store.GetInt("settings:TotalLines", 0), 4u);
    // Both markers hold the resource's build number after the first start, which is what keeps the
    // next start from running either step.
    EXPECT_EQ(m_store.GetInt("general:UpgradedRegistryAtPrivateBuildNumber", 0), 1101u);
    EXPECT_EQ(m_store.GetInt("general:CleanedRegistryAtPrivateBuildNumber", 0), 1101u);

    // The next start neither upgrades nor cleans.
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    EXPECT_EQ(Str("general:ProxyServer"), "pbx.example");
}

// Upgrade in one start, a clean (raised by a later build) in the next, then a third
// start: what the user set after the clean stays, and the machine's old values do not come
// back over it.
TEST_F(SettingsStore, UpgradeThenCleanThenNextStartKeepsTheUsersValues)
{
    {
        // The same machine-hive setup as the upgrade test, with a single display name.
        setenv("WEMBREL_REGISTRY", (m_dir + "/machine.db").c_str(), 1);
        QzRegStoreClose();
        PutString("general:DisplayName", "From machine");
        QzRegStoreClose();
        chmod((m_dir + "/machine.db").c_str(), 0600);
        QzRegStoreSetMachineHivePath((m_dir + "/machine.db").c_str());
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
    }
    int asked = 0, mutexes = 0;
    // First start: the upgrade.
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    ASSERT_EQ(Str("general:DisplayName"), "From machine");

    // Second start, of a build that asks for a clean.
    PutDword("general:CleanedRegistryAtPrivateBuildNumber", 0);
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    EXPECT_FALSE(InRegistry("general:DisplayName")) << "the clean ran";
    // The clean empties the root, yet the upgrade marker is present again afterwards, so the
    // upgrade does not rerun.
    EXPECT_EQ(m_store.GetInt("general:UpgradedRegistryAtPrivateBuildNumber", 0), 1101u);
    ASSERT_TRUE(m_store.SetString("general:DisplayName", "Mine", false));

    // Third start.
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    // The user's own value written after the clean wins; the machine's display name is not copied
    // back over it on the third start.
    EXPECT_EQ(Str("general:DisplayName"), "Mine");
}

TEST_F(SettingsStore, CleanEmptiesOnlyTheSettingsRoot)
{
    // With the upgrade marker set and no clean marker, this start runs only the clean.
    PutDword("general:UpgradedRegistryAtPrivateBuildNumber", 1101);
    PutString("settings:Stale", "old");
    // One value in the parent key and one in a subkey of the root: the clean must spare both.
    PutString("Sibling", "keep", "SOFTWARE\\Test");
    PutString("Child", "keep", "SOFTWARE\\Test\\Wembrel\\Sub");
    int asked = 0, mutexes = 0;
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    EXPECT_FALSE(InRegistry("settings:Stale"));
    EXPECT_TRUE(InRegistry("Sibling", "SOFTWARE\\Test"));
    EXPECT_TRUE(InRegistry("Child", "SOFTWARE\\Test\\Wembrel\\Sub"));
    // The clean records its build number, so the second start below leaves settings:New in place.
    EXPECT_EQ(m_store.GetInt("general:CleanedRegistryAtPrivateBuildNumber", 0), 1101u);

    // A build that does not raise the clean number keeps the settings.
    PutString("settings:New", "kept");
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    EXPECT_TRUE(InRegistry("settings:New"));

    // A store whose root is empty refuses to clean and leaves the sibling key alone.
    CZelSettingsStore rootless;
    rootless.SetRegistryRoot("");
    EXPECT_FALSE(rootless.CleanRegistry()) << "no root, nothing to clean";
    EXPECT_TRUE(InRegistry("Sibling", "SOFTWARE\\Test"));
}

TEST_F(SettingsStore, OutOfDateLocalIniIsRemovedOnlyWhenTheUserAgrees)
{
    // 1000 differs from the build number the resource gives, so the file counts as out of date.
    WriteIni("[general]\nPrivateBuildNumber=1000\n");
    int asked = 0, mutexes = 0;
    // The user says no: the check returns false and the file is kept.
    EXPECT_FALSE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(mutexes, 1) << "the instance mutex exists before the question";
    EXPECT_TRUE(std::filesystem::exists(m_ini));

    // The user says yes: the file is removed and the check returns true; the build number now
    // comes from the resource.
    EXPECT_TRUE(m_store.CheckIniVersion(Answer(true, &asked, &mutexes)));
    EXPECT_FALSE(std::filesystem::exists(m_ini));
    EXPECT_EQ(m_store.GetInt("general:PrivateBuildNumber", 0), 1101u);

    // A registry value that differs cannot be removed with the file.
    PutDword("general:PrivateBuildNumber", 900);
    std::string shown;
    CZelSettingsStore::IniCheckHooks hooks = Answer(true, &asked, &mutexes);
    hooks.showError = [&](const CQzString& text, const CQzString&) { shown = text.GetString(); };
    EXPECT_FALSE(m_store.CheckIniVersion(hooks));
    EXPECT_EQ(shown, "Could not remove INI file \"" + m_ini + "\".");
}

TEST_F(SettingsStore, UnreadableRegistryFileIsReportedAtStartAndANewOneUsed)
{
    // The scope adds an error sink for as long as it lives, and scope.added says whether that
    // succeeded.
    NetErrorSinkScope scope;
    ASSERT_TRUE(scope.added);
    // 8192 bytes of 'x' are written over the user hive, and the store is closed so the next access
    // opens that file.
    std::ofstream(m_dir + "/user.db", std::ios::binary) << std::string(8192, 'x');
    QzRegStoreClose();
    int asked = 0, mutexes = 0;
    ASSERT_TRUE(m_store.CheckIniVersion(Answer(false, &asked, &mutexes)));
    bool reported = false;
    // Looks for any report whose description mentions the unreadable file, not only the first one.
    for (const NetErrorSink::Report& report : scope.sink.Reports())
        reported = reported || report.description.find("could not be read") != std::string::npos;
    EXPECT_TRUE(reported);
    size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir))
        aside += entry.path().filename().string().rfind("user.db.damaged-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(aside, 1u);
    // Changes are kept again.
    ASSERT_TRUE(m_store.SetString("general:Kept", "yes", false));
    // Closing and reading again proves the value reached the new hive file, not only memory.
    QzRegStoreClose();
    EXPECT_EQ(Str("general:Kept"), "yes");
}

TEST_F(SettingsStore, SecretsAreStoredEncipheredAndReadBack)
{
    ASSERT_TRUE(m_store.WriteEncrypted("general:Password", "s3cret pass", false));
    uint32_t type = 0;
    std::vector<uint8_t> stored;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, "general:Password", &type, &stored), 0u);
    EXPECT_EQ(type, REG_BINARY);
    // The stored form is binary, its length a multiple of 24 and at least 1024 bytes, and the
    // plain text does not appear in it.
    EXPECT_EQ(stored.size() % 24, 0u);
    EXPECT_GE(stored.size(), 1024u);
    EXPECT_EQ(std::string(stored.begin(), stored.end()).find("s3cret"), std::string::npos);

    CQzString text;
    m_store.ReadEncrypted(&text, "general:Password", "default");
    EXPECT_STREQ(text.GetString(), "s3cret pass");

    // A text longer than the block keeps its first 1023 characters.
    std::string longText(1500, 'p');
    // 1500 characters exceed the block, so only the first 1023 come back.
    ASSERT_TRUE(m_store.WriteEncrypted("general:Long", longText.c_str(), false));
    m_store.ReadEncrypted(&text, "general:Long", "");
    EXPECT_EQ(std::string(text.GetString()), longText.substr(0, 1023));

    // The pass phrase is a setting: another phrase cannot read the value back.
    ASSERT_TRUE(m_store.SetString(ZEL_SECRET_PHRASE_KEY, "another phrase", true));
    m_store.ReadEncrypted(&text, "general:Password", "");
    EXPECT_STRNE(text.GetString(), "s3cret pass");
}

TEST_F(SettingsStore, SecretFallsBackToPlainSettingAndDefault)
{
    WriteIni("[lanthor]\nLanthorPassword=plain\n");
    m_store.LoadDefaults(false);
    CQzString text;
    // With no enciphered registry value, ReadEncrypted returns the plain INI text.
    m_store.ReadEncrypted(&text, "lanthor:LanthorPassword", "");
    EXPECT_STREQ(text.GetString(), "plain");
    m_store.ReadEncrypted(&text, "nothing:Here", "dflt");
    EXPECT_STREQ(text.GetString(), "dflt");

    // True keeps the secret in memory as plain text, readable back with no registry value.
    ASSERT_TRUE(m_store.WriteEncrypted("custom_login:Password", "mem", true));
    EXPECT_FALSE(InRegistry("custom_login:Password")) << "kept plain in memory only";
    m_store.ReadEncrypted(&text, "custom_login:Password", "");
    EXPECT_STREQ(text.GetString(), "mem");
}

TEST(SettingsDefaults, LargeIniTextKeepsEveryEntryAndTheLastWord)
{
    // A file of about a megabyte: many sections of many keys that share their first
    // characters, some given again later with another case.
    std::string text;
    // 80 sections of 400 keys give 32000 entries, each line with blanks around '=', a "; note"
    // comment and "\r\n" endings, which the parser must strip.
    constexpr int kSections = 80;
    constexpr int kKeys = 400;
    for (int s = 0; s < kSections; ++s) {
        text += "[Settings" + std::to_string(s) + "]\r\n";
        for (int k = 0; k < kKeys; ++k)
            text +=
                "ProxyServer" + std::to_string(k) + " = pbx" + std::to_string(s * kKeys + k) + " ; note\r\n";
    }
    // Section 7 and key 5 given again in another case replace the value but add no entry.
    text += "[SETTINGS7]\nproxyserver5=again\n";
    ASSERT_GT(text.size(), 1000000u);
    // Every map built in these tests uses the same constructor arguments (true, 17, 10).
    ZelDefaultsMap map(true, 17, 10);
    ParseIniText(text.c_str(), &map, true);
    EXPECT_EQ(map.GetCount(), static_cast<uint32_t>(kSections * kKeys));
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"Settings0:ProxyServer0", "pbx0"},
        {"settings79:proxyserver399", "pbx31999"},
        {"Settings7:ProxyServer5", "again"},
        {"Settings31:ProxyServer200", "pbx12600"},
    };
    for (const Case& c : cases) {
        auto* entry = map.GetAssocAt(CQzString(c.key));
        ASSERT_NE(entry, nullptr) << c.key;
        EXPECT_STREQ(entry->value.GetString(), c.value) << c.key;
    }
    EXPECT_EQ(map.GetAssocAt(CQzString("Settings80:ProxyServer0")), nullptr);
    // The first line of the file is still first.
    EXPECT_STREQ(map.GetHeadAssoc()->key.GetString(), "Settings0:ProxyServer0");

    // The file's strings and entries stand in a few large blocks, not a block each.
    EXPECT_LE(map.GetArenaBlockCount(), 2u);

    // A second file over it: its keys replace and add.
    ParseIniText("[settings0]\nPROXYSERVER0=local\nNew=1\n", &map, false);
    EXPECT_EQ(map.GetCount(), static_cast<uint32_t>(kSections * kKeys + 1));
    EXPECT_STREQ(map.GetAssocAt(CQzString("Settings0:ProxyServer0"))->value.GetString(), "local");
    EXPECT_STREQ(map.GetAssocAt(CQzString("SETTINGS0:new"))->value.GetString(), "1");
}

TEST(SettingsDefaults, KeysTheComparisonFindsEqualHashAlike)
{
    // The hash reads eight characters at a time and folds case in the whole word: keys of
    // every length around the word's size, letters next to 'A'..'Z' that must not fold,
    // bytes with the top bit set, and zero bytes (the comparison stops at the first).
    auto bytes = [](const char* text, uint32_t length) {
        CQzString string;
        string.AssignBytes(text, length);
        return string;
    };
    struct Case {
        const char* name;
        CQzString a, b;
        bool equal;
    } cases[] = {
        {"one letter", "A", "a", true},
        {"seven", "SeTtInG", "sEtTiNg", true},
        {"eight", "Settings", "SETTINGS", true},
        {"nine", "Settings:", "settings:", true},
        {"fifteen", "Settings7:Proxy", "settings7:PROXY", true},
        {"sixteen", "Settings7:ProxyS", "SETTINGS7:proxys", true},
        {"seventeen", "Settings7:ProxySe", "settings7:proxySE", true},
        {"long", "Settings12:ProxyServer123", "SETTINGS12:PROXYSERVER123", true},
        {"Z and z", "keyZ", "keyz", true},
        {"@ is not `", "key@", "key`", false},
        {"[ is not {", "key[", "key{", false},
        {"top-bit bytes are kept", "key\xC1\xDA", "key\xC1\xDA", true},
        {"top-bit bytes do not fold", "key\xC1", "key\xE1", false},
        {"empty", "", "", true},
        {"zero byte first", bytes("\0abc", 4), "", true},
        {"zero byte at a word's start", bytes("Settings\0tail", 13), "SETTINGS", true},
        {"zero byte inside a word", bytes("Sett\0ings", 9), "sett", true},
        {"zero byte after a word and a half", bytes("Settings:Pr\0x", 13), "settings:pr", true},
    };
    for (const Case& c : cases) {
        // Compare with true ignores case; each case states whether the two keys must compare
        // equal.
        ASSERT_EQ(c.a.Compare(c.b, true) == 0, c.equal) << c.name;
        if (c.equal) {
            // Keys that compare equal must hash equal, or the map would put them in different
            // buckets.
            EXPECT_EQ(ZelSettingsKeyTraits::Hash(c.a, true), ZelSettingsKeyTraits::Hash(c.b, true)) << c.name;
        }
        // A fresh map per case: equal keys must merge into one entry holding the second value,
        // unequal ones give two entries.
        ZelDefaultsMap map(true, 17, 10);
        map.SetValue(c.a, CQzString("first"));
        map.SetValue(c.b, CQzString("second"));
        EXPECT_EQ(map.GetCount(), c.equal ? 1u : 2u) << c.name;
        EXPECT_STREQ(map.GetAssocAt(c.a)->value.GetString(), c.equal ? "second" : "first") << c.name;
    }
}

TEST(SettingsDefaults, AKeyGivenAgainAnyLinesLaterKeepsItsPlaceAndTakesTheLastValue)
{
    // A file read over one already in the map, long enough to spread the map over new
    // buckets; each key is given again, in another case, some lines after its first.
    ZelDefaultsMap map(true, 17, 10);
    ParseIniText("[Early]\nKey=old\nOther=kept\n", &map, true);
    // Distances around 8 and 16 and far beyond place the repeated key close to, and far from, its
    // first appearance.
    for (int distance : {1, 2, 7, 8, 9, 15, 16, 17, 40, 1000}) {
        std::string text = "[early]\nKEY=new\n[Far]\n";
        for (int line = 0; line < 2000; ++line) {
            text += "Filler" + std::to_string(line) + "=f\n";
            if (line == 0)
                text += "Again=first\n";
            // The repeat comes right after Filler(distance - 1); for distance 1 it follows
            // Again=first directly.
            if (line + 1 == distance)
                text += "AGAIN=second\n";
        }
        // Each round works on a copy, so every distance starts from the same two keys.
        ZelDefaultsMap file(map);
        ParseIniText(text.c_str(), &file, false);
        // 2 Early keys + 2000 fillers + one Again = 2003.
        EXPECT_EQ(file.GetCount(), 2u + 2000u + 1u) << distance;
        EXPECT_STREQ(file.GetAssocAt(CQzString("EARLY:key"))->value.GetString(), "new") << distance;
        EXPECT_STREQ(file.GetAssocAt(CQzString("early:other"))->value.GetString(), "kept") << distance;
        auto* again = file.GetAssocAt(CQzString("far:again"));
        ASSERT_NE(again, nullptr) << distance;
        EXPECT_STREQ(again->value.GetString(), "second") << distance;
        // The key keeps the spelling of its first appearance, with the section as written in
        // "[Far]", while its value is the later one.
        EXPECT_STREQ(again->key.GetString(), "Far:Again") << distance;
        // The order is the order of first appearance.
        std::vector<std::string> keys;
        for (const auto& entry : file)
            keys.push_back(entry.key.GetString());
        ASSERT_EQ(keys.size(), file.GetCount());
        EXPECT_EQ(keys[0], "Early:Key");
        EXPECT_EQ(keys[1], "Early:Other");
        EXPECT_EQ(keys[2], "Far:Filler0");
        EXPECT_EQ(keys[3], "Far:Again");
        EXPECT_EQ(keys[4], "Far:Filler1");
        EXPECT_EQ(keys.back(), "Far:Filler1999");
    }
}

TEST(SettingsDefaults, StringsTakenFromTheDefaultsOutliveTheFilesTheyCameFrom)
{
    // Two files read one over the other, and a value set in memory; then every way a
    // string leaves the map. Whatever was taken must still read the same once the map
    // and the blocks its files were laid out in are gone (a string left pointing into
    // them is a use after free).
    auto map = std::make_unique<ZelDefaultsMap>(true, 17, 10);
    ParseIniText("[a]\nkeep=first\nover=old\n[b]\nquoted=\"two words\"\n", map.get(), true);
    ParseIniText("[A]\nOVER=new\nadded=second\n", map.get(), false);
    map->SetValue(CQzString("mem:set"), CQzString("by hand"));
    const std::vector<std::pair<const char*, const char*>> want = {
        {"a:keep", "first"},   {"a:over", "new"},      {"b:quoted", "two words"},
        {"A:added", "second"}, {"mem:set", "by hand"},
    };
    ASSERT_EQ(map->GetCount(), want.size());

    ZelDefaultsMap copy(*map);
    ZelDefaultsMap assigned(true, 17, 10);
    // This map holds z:z before the assignment; afterwards only the copied keys may remain.
    ParseIniText("[z]\nz=1\n", &assigned, true);
    assigned = *map;
    std::vector<CQzString> looked(want.size()), keys, values;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(map->Lookup(CQzString(want[i].first), looked[i])) << want[i].first;
    for (const auto& entry : *map) {
        keys.push_back(entry.key);
        values.push_back(entry.value);
    }
    // RemoveAll releases every arena block, and reset destroys the map itself, before any taken
    // string is read.
    map->RemoveAll();
    EXPECT_EQ(map->GetArenaBlockCount(), 0u);
    map.reset();

    ASSERT_EQ(keys.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_STREQ(looked[i].GetString(), want[i].second) << want[i].first;
        EXPECT_STREQ(values[i].GetString(), want[i].second) << want[i].first;
        EXPECT_EQ(keys[i].Compare(want[i].first, true), 0) << keys[i].GetString();
        // The copy and the assigned map must each hold every value on their own after the source
        // is gone.
        for (const ZelDefaultsMap* kept : {&copy, &assigned}) {
            auto* entry = kept->GetAssocAt(CQzString(want[i].first));
            ASSERT_NE(entry, nullptr) << want[i].first;
            EXPECT_STREQ(entry->value.GetString(), want[i].second) << want[i].first;
        }
    }
    EXPECT_EQ(assigned.GetAssocAt(CQzString("z:z")), nullptr);
}

// The built-in table is made at build time from the defaults' INI text; every key of that
// text must read from it exactly as the INI reader reads the text, whatever the case of
// the key asked for, and the table must carry no key the text does not.
TEST(BuiltInDefaults, EveryKeyOfTheIniReadsAsTheReaderReadsTheText)
{
    uint32_t length = 0;
    // The owned block frees the loaded resource text when the test ends; the length is not used.
    const TQzOwnedBlock<char> text(LoadIniResource(kZelDefaultsResourceId, &length));
    ASSERT_NE(text.get(), nullptr);
    ZelDefaultsMap parsed(true, 17, 10);
    ParseIniText(text.get(), &parsed, true);
    ASSERT_GT(parsed.GetCount(), 0u);
    // The table and the parsed text must hold the same number of keys.
    EXPECT_EQ(g_ZelBuiltInDefaultCount, parsed.GetCount());
    for (const auto& entry : parsed) {
        std::string upper = entry.key.GetString();
        std::string lower = upper;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Each key is looked up as parsed, all upper case and all lower case; all three must reach
        // the same row.
        for (const std::string& key : {std::string(entry.key.GetString()), upper, lower}) {
            const size_t row = ZelFindBuiltInDefault(key.c_str());
            ASSERT_LT(row, g_ZelBuiltInDefaultCount) << key;
            EXPECT_STREQ(ZelBuiltInDefaultValue(row), entry.value.GetString()) << key;
            EXPECT_EQ(entry.key.Compare(ZelBuiltInDefaultKey(row), true), 0) << key;
        }
        // The section is everything before the last ':', here in upper case, to check that section
        // lookup ignores case too.
        const std::string section = upper.substr(0, upper.rfind(':'));
        EXPECT_TRUE(ZelBuiltInDefaultsHaveSection(section.c_str())) << section;
    }
    // The reverse direction: every row of the table must be a key the parsed text has.
    for (size_t i = 0; i < g_ZelBuiltInDefaultCount; ++i)
        EXPECT_NE(parsed.GetAssocAt(CQzString(ZelBuiltInDefaultKey(i))), nullptr) << ZelBuiltInDefaultKey(i);
}

TEST(BuiltInDefaults, KeysAndSectionsTheIniLacksAreNotFound)
{
    // Keys near real ones that the table must not match: a prefix, an extension, a trailing blank,
    // an empty key, keys sorting before or after every entry, and a non-ASCII letter.
    const char* const absentKeys[] = {
        "",
        "general",                     // a section alone
        "general:",                    // a section with no key
        "general:PrivateBuildNumbe",   // a key cut short
        "general:PrivateBuildNumberX", // a key run on
        "general:PrivateBuildNumber ", // a trailing blank
        "!:before every key",
        "~~~:after every key",
        "general:Private\xC3\x89uildNumber", // a non-ASCII letter is no case of another
    };
    for (const char* key : absentKeys)
        EXPECT_EQ(ZelFindBuiltInDefault(key), g_ZelBuiltInDefaultCount) << key;
    // A null key is answered like any missing key, with the table's count.
    EXPECT_EQ(ZelFindBuiltInDefault(nullptr), g_ZelBuiltInDefaultCount);

    const struct {
        const char* section;
        bool known;
    } sections[] = {
        {"general", true}, {"GENERAL", true}, {"genera", false},          {"general:", false},
        {"g711u", true},   {"g711", false},   {"no_such_section", false}, {"", false},
    };
    for (const auto& c : sections)
        EXPECT_EQ(ZelBuiltInDefaultsHaveSection(c.section), c.known) << c.section;
    EXPECT_FALSE(ZelBuiltInDefaultsHaveSection(nullptr));
}

// A section counts as known from the built-in defaults, the local INI file or a value set
// in memory; reloading the defaults drops what was set in memory.
TEST_F(SettingsStore, SectionsAreKnownFromEveryLayerOfTheDefaults)
{
    WriteIni("[mine]\nOwn=1\n");
    // Before LoadDefaults nothing counts as known, not even a built-in section.
    EXPECT_FALSE(m_store.DefaultsHaveSection("general")) << "nothing loaded yet";
    m_store.LoadDefaults(true);
    EXPECT_TRUE(m_store.DefaultsHaveSection("General"));
    EXPECT_TRUE(m_store.DefaultsHaveSection("MINE"));
    EXPECT_FALSE(m_store.DefaultsHaveSection("in_memory"));
    ASSERT_TRUE(m_store.SetString("in_memory:Value", "set", true));
    EXPECT_TRUE(m_store.DefaultsHaveSection("in_memory"));
    EXPECT_EQ(Str("in_memory:Value"), "set");
    // Reloading drops the value set in memory while the local INI's section is read again.
    m_store.LoadDefaults(true);
    EXPECT_FALSE(m_store.DefaultsHaveSection("in_memory"));
    EXPECT_EQ(Str("in_memory:Value"), "<default>");
    EXPECT_TRUE(m_store.DefaultsHaveSection("mine"));
}
