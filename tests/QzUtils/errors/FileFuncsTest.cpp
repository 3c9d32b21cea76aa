#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/QzFileFuncs.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{

namespace fs = std::filesystem;

std::vector<std::string> ToVector(const CQzList<CQzString>& list)
{
    std::vector<std::string> out;
    for (const CQzString& s : list)
        out.emplace_back(s.GetString());
    return out;
}

class FileFuncs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/wembrel-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_utils = new CQzUtilsModule();
        CQzUtilsModule::SetCurrentModule(m_utils);
        QzFreeThreadErrorStack();
    }
    void TearDown() override
    {
        QzFreeThreadErrorStack();
        CQzUtilsModule::SetCurrentModule(nullptr);
        m_utils->Release();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string Path(const std::string& rest) const { return m_dir + "/" + rest; }
    void Write(const std::string& rest, const std::string& content) const
    {
        std::ofstream(Path(rest), std::ios::binary) << content;
    }
    static const QzErrorStackElement* LastReport() { return QzGetThreadErrorStack()->GetLast(); }

    std::string m_dir;
    CQzUtilsModule* m_utils = nullptr;
};

TEST(FilePaths, Canonical)
{
    struct {
        const char* in;
        bool lower;
        bool convert;
        const char* out;
    } cases[] = {
        {"/a//b/./c/../d/", false, true, "/a/b/d"},
        {"/A//B/./C/../D/", true, true, "/a/b/d"},
        {"a/../../x", false, true, "../x"},
        {"/../x", false, true, "/x"},
        {"../../x", false, true, "../../x"},
        {"a\\b", false, true, "a/b"},
        {"a\\b", false, false, "a\\b"},
        {" \t/x/y \n", false, true, "/x/y"},
        {"", false, true, ""},
        {"   ", false, true, ""},
        {"/", false, true, "/"},
        {"///", false, true, "/"},
        {"a/..", false, true, ""},
        {"./a/.", false, true, "a"},
        {"x/../../..", false, true, "../.."},
        // Native names keep their dots, spaces and colons.
        {"/dir. /file.txt.", false, true, "/dir. /file.txt."},
        {"/a/.../b:c", false, true, "/a/.../b:c"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(QzGetFullPath(c.in, c.lower, c.convert).GetString(), c.out) << "[" << c.in << "]";
}

TEST(FilePaths, SplitMakeAndParent)
{
    struct {
        const char* path;
        const char* directory;
        const char* name;
        const char* suffix;
    } splits[] = {
        {"/dir/file.tar.gz", "/dir", "file.tar", "gz"},
        {"file", "", "file", ""},
        {"/file.txt", "/", "file", "txt"},
        {"a/b/", "a/b", "", ""},
        {"/dir.d/file", "/dir.d", "file", ""},
    };
    for (const auto& c : splits) {
        CQzString drive("x"), directory, name, suffix;
        QzSplitPath(c.path, &drive, &directory, &name, &suffix);
        EXPECT_TRUE(drive.IsEmpty());
        EXPECT_STREQ(directory.GetString(), c.directory) << c.path;
        EXPECT_STREQ(name.GetString(), c.name) << c.path;
        EXPECT_STREQ(suffix.GetString(), c.suffix) << c.path;
    }

    EXPECT_STREQ(QzMakePath("", "dir", "name", "txt").GetString(), "dir/name.txt");
    EXPECT_STREQ(QzMakePath("", "/dir/", "name", ".txt").GetString(), "/dir/name.txt");
    EXPECT_STREQ(QzMakePath("/base", "sub\\dir", "n", "").GetString(), "/base/sub/dir/n");
    EXPECT_STREQ(QzMakePath("", "", "", "").GetString(), "");

    EXPECT_STREQ(QzGetParentDirectory("/a/b/c.txt").GetString(), "/a/b");
    EXPECT_STREQ(QzGetParentDirectory("/c").GetString(), "/");
    EXPECT_STREQ(QzGetParentDirectory("c").GetString(), "");
}

TEST_F(FileFuncs, CreateDirectoryMakesTheMissingParents)
{
    std::string deep = Path("one/two/three");
    EXPECT_TRUE(QzCreateDirectory(deep.c_str()));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(QzCreateDirectory(deep.c_str())); // already there
    EXPECT_EQ(QzGetThreadErrorStack()->count, 0u);
}

TEST_F(FileFuncs, CreateDirectoryWhereAFileStandsFails)
{
    Write("file", "x");
    EXPECT_FALSE(QzCreateDirectory(Path("file").c_str()));
    EXPECT_EQ(LastReport()->code, 0x800700B7u);
    EXPECT_EQ(std::string(LastReport()->description), "Unable to create directory \"" + Path("file") + "\".");
    EXPECT_EQ(LastReport()->level, 6u);

    // Below the file: the parent's failure is re-reported with its code for the path asked for.
    std::string below = Path("file/sub/deeper");
    EXPECT_FALSE(QzCreateDirectory(below.c_str()));
    EXPECT_EQ(LastReport()->code, 0x800700B7u);
    EXPECT_EQ(std::string(LastReport()->description), "Unable to create directory \"" + below + "\".");
}

TEST_F(FileFuncs, DeleteFile)
{
    Write("gone", "x");
    EXPECT_TRUE(QzDeleteFile(Path("gone").c_str()));
    EXPECT_FALSE(fs::exists(Path("gone")));
    EXPECT_TRUE(QzDeleteFile(""));

    Write("readonly", "x");
    chmod(Path("readonly").c_str(), 0444);
    EXPECT_TRUE(QzDeleteFile(Path("readonly").c_str()));

    struct {
        std::string path;
        uint32_t code;
    } failures[] = {
        {Path("missing"), 0x80070002u},
        {Path("missing-dir/file"), 0x80070003u},
    };
    for (const auto& c : failures) {
        EXPECT_FALSE(QzDeleteFile(c.path.c_str()));
        EXPECT_EQ(LastReport()->code, c.code) << c.path;
        EXPECT_EQ(std::string(LastReport()->description), "Unable to delete file \"" + c.path + "\".");
        EXPECT_NE(LastReport()->text, nullptr); // the platform's text of the error
    }

    // A directory is not a file.
    fs::create_directory(Path("adir"));
    EXPECT_FALSE(QzDeleteFile(Path("adir").c_str()));
    EXPECT_EQ(LastReport()->code, 0x80070005u);
    EXPECT_TRUE(fs::is_directory(Path("adir")));
}

TEST_F(FileFuncs, MoveFileNeverReplaces)
{
    Write("from", "data");
    EXPECT_TRUE(QzMoveFile(Path("from").c_str(), Path("to").c_str()));
    EXPECT_FALSE(fs::exists(Path("from")));
    EXPECT_TRUE(fs::exists(Path("to")));

    Write("other", "other");
    EXPECT_FALSE(QzMoveFile(Path("other").c_str(), Path("to").c_str()));
    EXPECT_EQ(LastReport()->code, 0x800700B7u);
    EXPECT_EQ(std::string(LastReport()->description),
              "Unable to move file from \"" + Path("other") + "\" to \"" + Path("to") + "\".");
    std::ifstream kept(Path("to"));
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "data");

    EXPECT_FALSE(QzMoveFile(Path("nothing").c_str(), Path("x").c_str()));
    EXPECT_EQ(LastReport()->code, 0x80070002u);
}

TEST_F(FileFuncs, FileExists)
{
    Write("here", "x");
    fs::create_directory(Path("dir"));
    EXPECT_TRUE(QzFileExists(Path("here").c_str()));
    EXPECT_FALSE(QzFileExists(Path("dir").c_str()));
    EXPECT_FALSE(QzFileExists(Path("nothing").c_str()));
    EXPECT_FALSE(QzFileExists(""));

    std::string relative = fs::relative(Path("here")).string();
    ASSERT_NE(relative[0], '/');
    EXPECT_FALSE(QzFileExists(relative.c_str()));
    EXPECT_TRUE(QzFileExists(relative.c_str(), true));
}

TEST_F(FileFuncs, ReadFile)
{
    Write("data", std::string("abc\0def", 7));
    uint8_t* data = nullptr;
    uint32_t size = 99;
    ASSERT_TRUE(QzReadFile(Path("data").c_str(), &data, &size));
    ASSERT_EQ(size, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 7), std::string("abc\0def", 7));
    EXPECT_EQ(data[7], 0);
    EXPECT_EQ(QzBlockSize(data), 8u);
    QzFree(data);

    ASSERT_TRUE(QzReadFile(Path("data").c_str(), &data, &size, 2));
    EXPECT_EQ(size, 2u);
    EXPECT_STREQ(reinterpret_cast<char*>(data), "ab");
    QzFree(data);

    Write("empty", "");
    ASSERT_TRUE(QzReadFile(Path("empty").c_str(), &data, &size));
    EXPECT_EQ(size, 0u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    QzFree(data);

    EXPECT_FALSE(QzReadFile(Path("missing").c_str(), &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    fs::create_directory(Path("dir"));
    EXPECT_FALSE(QzReadFile(Path("dir").c_str(), &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_FALSE(QzReadFile("", &data, &size));
}

TEST_F(FileFuncs, EnumDirectory)
{
    Write("b.ini", "");
    Write("a.ini", "");
    Write("c.txt", "");
    Write("noext", "");
    fs::create_directory(Path("sub.ini"));
    CQzList<CQzString> names;
    names.AddTail("stale");

    ASSERT_TRUE(QzEnumDirectory(Path("*.ini").c_str(), names, false, true));
    EXPECT_EQ(ToVector(names), (std::vector<std::string>{"a.ini", "b.ini"}));
    ASSERT_TRUE(QzEnumDirectory(Path("*.ini").c_str(), names, true, true));
    EXPECT_EQ(ToVector(names), (std::vector<std::string>{"a.ini", "b.ini", "sub.ini"}));
    ASSERT_TRUE(QzEnumDirectory(Path("*.*").c_str(), names, true, false));
    EXPECT_EQ(ToVector(names), (std::vector<std::string>{"sub.ini"}));
    ASSERT_TRUE(QzEnumDirectory(Path("*").c_str(), names, false, true));
    EXPECT_EQ(ToVector(names), (std::vector<std::string>{"a.ini", "b.ini", "c.txt", "noext"}));
    ASSERT_TRUE(QzEnumDirectory(Path("?.txt").c_str(), names, false, true));
    EXPECT_EQ(ToVector(names), (std::vector<std::string>{"c.txt"}));

    EXPECT_FALSE(QzEnumDirectory(Path("*.wav").c_str(), names, true, true));
    EXPECT_TRUE(names.IsEmpty());
    EXPECT_FALSE(QzEnumDirectory(Path("missing/*").c_str(), names, true, true));
    EXPECT_FALSE(QzEnumDirectory("", names, true, true));
}

TEST_F(FileFuncs, DiskFreeSpaceAndSpecialFolders)
{
    uint64_t available = 1, total = 0, free = 0;
    ASSERT_TRUE(QzGetDiskFreeSpace(m_dir.c_str(), &available, &total, &free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_LE(available, free);
    EXPECT_FALSE(QzGetDiskFreeSpace(Path("missing").c_str(), &available, &total, &free));
    EXPECT_EQ(total, 0u);

    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old != nullptr ? old : "";
    setenv("XDG_DATA_HOME", (m_dir + "//data/").c_str(), 1);
    EXPECT_STREQ(QzGetSpecialFolderPath(28).GetString(), (m_dir + "/data").c_str());
    EXPECT_TRUE(QzGetSpecialFolderPath(12345).IsEmpty());
    if (old != nullptr)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

} // namespace
