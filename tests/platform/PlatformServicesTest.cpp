#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug/QzPlatformDebug.h"
#include "platform/dl/QzPlatformDl.h"
#include "platform/errors/QzPlatformErrors.h"
#include "platform/shell/QzPlatformShell.h"

namespace
{

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

  private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

TEST(PlatformErrors, ErrnoMapsToTheNumbersTheFrameworkBranchesOn)
{
    struct {
        int err;
        uint32_t expected;
    } cases[] = {
        {0, 0},           {EACCES, 5},   {EPERM, 5},  {EROFS, 5},   {EEXIST, 183}, {ENOTDIR, 3},
        {ENOTEMPTY, 145}, {ENOSPC, 112}, {EXDEV, 17}, {EINVAL, 87}, {EMFILE, 4},   {ENAMETOOLONG, 206},
        {ENOENT, 2},      {EIO, 1117},   {EBUSY, 32}, {EDOM, 31},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QzPlatformErrorFromErrno(c.err), c.expected) << c.err;
}

TEST(PlatformErrors, MissingFileAndMissingFolderDiffer)
{
    std::string dir = ::testing::TempDir();
    EXPECT_EQ(QzPlatformErrorFromErrno(ENOENT, (dir + "/no-such-file").c_str()), QZ_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QzPlatformErrorFromErrno(ENOENT, (dir + "/no-such-dir/file").c_str()), QZ_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(QzPlatformErrorFromErrno(ENOENT, "relative-no-such-file"), QZ_ERROR_FILE_NOT_FOUND);

    // As it comes from a real call.
    errno = 0;
    ASSERT_EQ(mkdir((dir + "/no-such-dir/sub").c_str(), 0700), -1);
    EXPECT_EQ(QzPlatformLastError((dir + "/no-such-dir/sub").c_str()), QZ_ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
}

TEST(PlatformErrors, TextsEndWithALineBreak)
{
    for (uint32_t e : {2u, 3u, 5u, 18u, 183u, 259u}) {
        const char* text = QzPlatformErrorText(e);
        ASSERT_NE(text, nullptr) << e;
        EXPECT_EQ(text[std::strlen(text) - 1], '\n');
    }
    EXPECT_EQ(QzPlatformErrorText(0xFFFF), nullptr);
}

TEST(PlatformDl, LoadsALibraryAndFindsItsExports)
{
    void* lib = QzPlatformLoadLibrary("libm.so.6");
    ASSERT_NE(lib, nullptr) << QzPlatformDlError();
    auto cosine = reinterpret_cast<double (*)(double)>(QzPlatformGetProcAddress(lib, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(QzPlatformGetProcAddress(lib, "NoSuchExport"), nullptr);
    EXPECT_NE(QzPlatformDlError(), "");
    QzPlatformFreeLibrary(lib);

    EXPECT_EQ(QzPlatformLoadLibrary("/no/such/library.so"), nullptr);
    EXPECT_NE(QzPlatformDlError(), "");
    EXPECT_EQ(QzPlatformLoadLibrary(nullptr), nullptr);
    QzPlatformFreeLibrary(nullptr);
}

TEST(PlatformShell, SpecialFoldersFollowXdg)
{
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
        EXPECT_EQ(QzPlatformSpecialFolder(QZ_CSIDL_LOCAL_APPDATA), "/home/tester/.local/share");
        EXPECT_EQ(QzPlatformSpecialFolder(QZ_CSIDL_APPDATA), "/home/tester/.config");
        EXPECT_EQ(QzPlatformSpecialFolder(QZ_CSIDL_CACHE), "/home/tester/.cache");
        EXPECT_EQ(QzPlatformSpecialFolder(QZ_CSIDL_PERSONAL), "/home/tester");
        EXPECT_EQ(QzPlatformSpecialFolder(QZ_CSIDL_DESKTOPDIRECTORY), "/home/tester/Desktop");
    }
    {
        ScopedEnv data("XDG_DATA_HOME", "/data/dir/");
        ScopedEnv config("XDG_CONFIG_HOME", "/conf");
        EXPECT_EQ(QzPlatformSpecialFolder(28), "/data/dir");
        EXPECT_EQ(QzPlatformConfigHome(), "/conf");
    }
    EXPECT_EQ(QzPlatformSpecialFolder(9999), "");
}

TEST(PlatformShell, HomeFallsBackToThePasswordDatabase)
{
    ScopedEnv home("HOME", nullptr);
    std::string dir = QzPlatformHomeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir[0], '/');
}

TEST(PlatformShell, ExecutablePathIsThisTest)
{
    std::string exe = QzPlatformExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe[0], '/');
    EXPECT_NE(exe.find("platform_tests"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(exe));
}

// Captures what is written to standard error while it lives.
class StderrCapture
{
  public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        char tmpl[] = "/tmp/wembrel-stderr-XXXXXX";
        m_fd = mkstemp(tmpl);
        unlink(tmpl);
        dup2(m_fd, STDERR_FILENO);
    }
    ~StderrCapture() { Stop(); }
    std::string Stop()
    {
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
            lseek(m_fd, 0, SEEK_SET);
            char buffer[4096];
            ssize_t n;
            while ((n = read(m_fd, buffer, sizeof(buffer))) > 0)
                m_text.append(buffer, static_cast<size_t>(n));
            close(m_fd);
        }
        return m_text;
    }

  private:
    int m_saved = -1;
    int m_fd = -1;
    std::string m_text;
};

TEST(PlatformDebug, WritesToStandardErrorOnlyWhenAskedFor)
{
    {
        ScopedEnv debug("WEMBREL_DEBUG", nullptr);
        StderrCapture capture;
        QzPlatformDebugOutput("hidden\n");
        QzPlatformDebugPrintf("hidden %d\n", 1);
        EXPECT_EQ(capture.Stop(), "");
    }
    {
        ScopedEnv debug("WEMBREL_DEBUG", "0");
        StderrCapture capture;
        QzPlatformDebugOutput("hidden\n");
        EXPECT_EQ(capture.Stop(), "");
    }
    {
        ScopedEnv debug("WEMBREL_DEBUG", "1");
        StderrCapture capture;
        QzPlatformDebugOutput("shown ");
        QzPlatformDebugPrintf("%s %d\n", "and", 42);
        QzPlatformDebugOutput(nullptr);
        EXPECT_EQ(capture.Stop(), "shown and 42\n");
    }
}

} // namespace
