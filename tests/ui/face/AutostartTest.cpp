// Launch with the session: the autostart entry in a private XDG_CONFIG_HOME, its Exec line
// read back by GLib's key-file and shell-argument parsers (the rules the session's
// launcher follows) and checked by desktop-file-validate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <string>

#include "ui/face/ZelAutostart.h"

namespace
{

// The program an Exec value starts, as the launcher reads it: the key file's string
// escapes, then the quoted argument.
std::string LaunchedProgram(const std::string& file)
{
    // Returns an empty string when the file cannot be loaded, has no Exec key, fails shell parsing
    // or yields more than one argument. An Exec with extra arguments therefore never matches a
    // program.
    GKeyFile* keys = g_key_file_new();
    std::string program;
    if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1)
            program = argv[0];
        // g_strfreev and g_free accept null, so freeing here is also correct after a failed load
        // or parse.
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_free(keys);
    // Field codes: "%%" is a literal '%'.
    std::string unfielded;
    // Only a doubled percent collapses: "100%%" becomes "100%", and a lone '%' is kept as it is.
    for (size_t i = 0; i < program.size(); ++i) {
        unfielded += program[i];
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%')
            ++i;
    }
    return unfielded;
}

// The whole entry, printed beside a failed check.
std::string Read(const std::string& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Autostart : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-autostart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The old value is kept, and whether there was one at all, so TearDown can restore or
        // unset it.
        const char* old = getenv("XDG_CONFIG_HOME");
        m_hadConfig = old != nullptr;
        if (m_hadConfig)
            m_oldConfig = old;
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
        // The path ZelAutostartFile is expected to give under the private configuration directory.
        m_file = m_dir + "/config/autostart/wembrel.desktop";
    }
    void TearDown() override
    {
        if (m_hadConfig)
            setenv("XDG_CONFIG_HOME", m_oldConfig.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(m_dir);
    }

    std::string m_dir;
    std::string m_file;
    bool m_hadConfig = false;
    std::string m_oldConfig;
};

TEST_F(Autostart, TheEntryStartsThisProgramByItsPathWhateverItHolds)
{
    EXPECT_EQ(ZelAutostartFile(), m_file);
    // Paths with blanks, quotes, shell metacharacters, a backslash, a percent sign and non-ASCII
    // letters. Each must come back unchanged through the key-file and shell parsing.
    const char* const programs[] = {
        "/usr/bin/wembrel",
        "/home/a user/My Phone/wembrel",
        "/opt/say \"hello\"/wembrel",
        "/opt/$HOME/`id`/back\\slash/100%/wembrel",
        "/opt/it's;&|<>*?#~=/wembrel",
        "/opt/Téléphone/wembrel",
    };
    const bool validate = system("command -v desktop-file-validate >/dev/null 2>&1") == 0;
    for (const std::string program : programs) {
        ASSERT_TRUE(ZelAutostartSetFor(program, true)) << program;
        EXPECT_TRUE(ZelAutostartIsSetFor(program)) << program;
        // Appending a character to the path must not match, so the check compares whole paths.
        EXPECT_FALSE(ZelAutostartIsSetFor(program + "2")) << "another program is not the one set";
        EXPECT_EQ(LaunchedProgram(m_file), program) << Read(m_file);
        if (validate) {
            EXPECT_EQ(system(("desktop-file-validate '" + m_file + "' >/dev/null").c_str()), 0)
                << Read(m_file);
        }
    }
    // The skip comes after the loop, so the round-trip checks have already run when the validator
    // is missing.
    if (!validate)
        GTEST_SKIP()
            << "desktop-file-validate (desktop-file-utils) is not installed: the entries were not validated";
}

TEST_F(Autostart, TurningItOffRemovesTheEntry)
{
    const std::string program = "/usr/bin/wembrel";
    EXPECT_FALSE(ZelAutostartIsSetFor(program));
    // Removing an entry that does not exist still reports success.
    EXPECT_TRUE(ZelAutostartSetFor(program, false)) << "nothing to remove is no failure";
    ASSERT_TRUE(ZelAutostartSetFor(program, true));
    ASSERT_TRUE(std::filesystem::exists(m_file));
    ASSERT_TRUE(ZelAutostartSetFor(program, true)) << "setting it again replaces the entry";
    EXPECT_TRUE(ZelAutostartSetFor(program, false));
    EXPECT_FALSE(std::filesystem::exists(m_file));
    EXPECT_FALSE(ZelAutostartIsSetFor(program));
    // The directory must be empty after the removal, so writing the entry leaves no other file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir + "/config/autostart"),
                            std::filesystem::directory_iterator()),
              0)
        << "no temporary file is left behind";
}

TEST_F(Autostart, AnEntryNamingTheProgramOtherwiseDoesNotCount)
{
    std::filesystem::create_directories(m_dir + "/config/autostart");
    struct Case {
        const char* text;
        bool counts;
    };
    // Only a quoted single-argument Exec in the Desktop Entry group counts, and CRLF line ends are
    // accepted. An unquoted path, an extra argument, a different case, another group and an empty
    // file do not count.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=\"/usr/bin/wembrel\"\n", true},
        {"[Desktop Entry]\r\nExec=\"/usr/bin/wembrel\"\r\n", true},
        {"[Desktop Entry]\nExec=/usr/bin/wembrel\n", false}, // without quotes
        {"[Desktop Entry]\nExec=\"/usr/bin/wembrel\" --other\n", false},
        {"[Desktop Entry]\nExec=\"/USR/BIN/WEMBREL\"\n", false},
        {"[Other Group]\nExec=\"/usr/bin/wembrel\"\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Each case overwrites the entry, so no earlier case's text is left over.
        std::ofstream(m_file, std::ios::trunc) << c.text;
        EXPECT_EQ(ZelAutostartIsSetFor("/usr/bin/wembrel"), c.counts) << c.text;
    }
}

TEST_F(Autostart, APathThatCannotBeNamedWritesNothing)
{
    // A relative path, a newline, a tab, bytes that are not UTF-8, and an empty string all give an
    // empty Exec value and write no file.
    for (const std::string& program :
         {std::string("relative/wembrel"), std::string("/opt/new\nline/wembrel"),
          std::string("/opt/tab\t/wembrel"), std::string("/opt/\xff\xfe/wembrel"), std::string()}) {
        EXPECT_EQ(ZelAutostartExecValue(program), "");
        EXPECT_FALSE(ZelAutostartSetFor(program, true));
        EXPECT_FALSE(std::filesystem::exists(m_file));
    }
    // Inside the quoted argument, '"' and '\' each get a backslash, giving \" and \\. The key file
    // then doubles every backslash, giving \\" and \\\\, and '%' becomes the field code %%.
    EXPECT_EQ(ZelAutostartExecValue("/opt/a\"b\\c%d"), "\"/opt/a\\\\\"b\\\\\\\\c%%d\"");
}

TEST_F(Autostart, WithoutXdgConfigHomeTheEntryGoesUnderHome)
{
    unsetenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    // Only non-fatal checks follow, so HOME is restored at the end even when one of them fails.
    const std::string oldHome = home != nullptr ? home : "";
    setenv("HOME", m_dir.c_str(), 1);
    EXPECT_EQ(ZelAutostartFile(), m_dir + "/.config/autostart/wembrel.desktop");
    EXPECT_TRUE(ZelAutostartSetFor("/usr/bin/wembrel", true));
    EXPECT_TRUE(std::filesystem::exists(m_dir + "/.config/autostart/wembrel.desktop"));
    if (home != nullptr)
        setenv("HOME", oldHome.c_str(), 1);
    else
        unsetenv("HOME");
}

} // namespace
