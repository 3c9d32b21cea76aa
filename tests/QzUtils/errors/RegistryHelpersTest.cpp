#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "QzUtils/QzUtilsRegistry.h"

namespace
{

std::vector<std::string> ToVector(const CQzList<CQzString>& list)
{
    std::vector<std::string> out;
    for (const CQzString& s : list)
        out.emplace_back(s.GetString());
    return out;
}

class RegistryHelpers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/wembrel-reghelp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("WEMBREL_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        QzRegStoreSetMachineHivePath((m_dir + "/absent.db").c_str());
        QzRegStoreClose();
        QzFreeThreadErrorStack();
    }
    void TearDown() override
    {
        QzFreeThreadErrorStack();
        QzRegStoreClose();
        QzRegStoreSetMachineHivePath(nullptr);
        unsetenv("WEMBREL_REGISTRY");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string m_dir;
};

TEST_F(RegistryHelpers, TypedReadsTreatOtherTypesAsAbsent)
{
    const CQzString key("Software\\Test\\Deep\\Path");
    ASSERT_TRUE(QzRegWriteString(HKEY_CURRENT_USER, key, "Text", "hello"));
    ASSERT_TRUE(QzRegWriteDWORD(HKEY_CURRENT_USER, key, "Number", 0xFFFFFFFFu));
    const uint8_t bytes[] = {0, 1, 2, 255};
    ASSERT_TRUE(QzRegWriteBinary(HKEY_CURRENT_USER, key, "Blob", bytes, sizeof(bytes)));
    ASSERT_TRUE(QzRegWriteBinary(HKEY_CURRENT_USER, key, "EmptyBlob", nullptr, 0));
    ASSERT_TRUE(QzRegWriteString(HKEY_CURRENT_USER, key, "Empty", ""));

    CQzString text("unchanged");
    uint32_t number = 7;
    uint8_t* data = nullptr;
    uint32_t length = 0;

    EXPECT_TRUE(QzRegReadString(HKEY_CURRENT_USER, key, "text", text));
    EXPECT_STREQ(text.GetString(), "hello");
    EXPECT_TRUE(QzRegReadDWORD(HKEY_CURRENT_USER, key, "Number", &number));
    EXPECT_EQ(number, 0xFFFFFFFFu);
    ASSERT_TRUE(QzRegReadBinary(HKEY_CURRENT_USER, key, "Blob", &data, &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(data, bytes, 4), 0);
    QzFree(data);
    ASSERT_TRUE(QzRegReadBinary(HKEY_CURRENT_USER, key, "EmptyBlob", &data, &length));
    EXPECT_EQ(length, 0u);
    QzFree(data);
    EXPECT_TRUE(QzRegReadString(HKEY_CURRENT_USER, key, "Empty", text));
    EXPECT_TRUE(text.IsEmpty());
    // An empty text is stored as its terminator alone.
    std::vector<uint8_t> raw;
    ASSERT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, key.GetString(), "Empty", nullptr, &raw), 0u);
    EXPECT_EQ(raw, std::vector<uint8_t>{0});

    text = "unchanged";
    number = 7;
    EXPECT_FALSE(QzRegReadDWORD(HKEY_CURRENT_USER, key, "Text", &number));
    EXPECT_EQ(number, 7u);
    EXPECT_FALSE(QzRegReadString(HKEY_CURRENT_USER, key, "Number", text));
    EXPECT_FALSE(QzRegReadString(HKEY_CURRENT_USER, key, "Blob", text));
    EXPECT_STREQ(text.GetString(), "unchanged");
    data = reinterpret_cast<uint8_t*>(&number);
    length = 5;
    EXPECT_FALSE(QzRegReadBinary(HKEY_CURRENT_USER, key, "Text", &data, &length));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    // Missing value, missing key.
    EXPECT_FALSE(QzRegReadString(HKEY_CURRENT_USER, key, "Nope", text));
    EXPECT_FALSE(QzRegReadString(HKEY_CURRENT_USER, "Software\\Nope", "Text", text));
    EXPECT_STREQ(text.GetString(), "unchanged");

    // An expandable string reads as a string, not expanded.
    const char expand[] = "%HOME%/x";
    ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, key.GetString(), "Expand", REG_EXPAND_SZ, expand,
                                 sizeof(expand)),
              0u);
    EXPECT_TRUE(QzRegReadString(HKEY_CURRENT_USER, key, "Expand", text));
    EXPECT_STREQ(text.GetString(), "%HOME%/x");
    EXPECT_EQ(QzGetThreadErrorStack()->count, 0u);
}

TEST_F(RegistryHelpers, DeleteValueAndKeys)
{
    ASSERT_TRUE(QzRegWriteDWORD(HKEY_CURRENT_USER, "Root\\A\\B", "v", 1));
    ASSERT_TRUE(QzRegWriteDWORD(HKEY_CURRENT_USER, "Root\\A\\C\\D", "v", 2));
    ASSERT_TRUE(QzRegWriteDWORD(HKEY_CURRENT_USER, "Root\\Keep", "v", 3));

    EXPECT_TRUE(QzRegDeleteValue(HKEY_CURRENT_USER, "Root\\Keep", "V"));
    EXPECT_FALSE(QzRegDeleteValue(HKEY_CURRENT_USER, "Root\\Keep", "v"));
    EXPECT_FALSE(QzRegDeleteValue(HKEY_CURRENT_USER, "Root\\Missing", "v"));

    EXPECT_TRUE(QzRegDeleteKey(HKEY_CURRENT_USER, "Root\\A"));
    CQzList<CQzString> keys;
    ASSERT_TRUE(QzRegEnumKeys(HKEY_CURRENT_USER, "Root", keys));
    EXPECT_EQ(ToVector(keys), std::vector<std::string>{"Keep"});
    EXPECT_FALSE(QzRegDeleteKey(HKEY_CURRENT_USER, "Root\\A"));
    EXPECT_FALSE(QzRegEnumKeys(HKEY_CURRENT_USER, "Root\\A", keys));
    // Nothing above was a failure worth reporting.
    EXPECT_EQ(QzGetThreadErrorStack()->count, 0u);
}

TEST_F(RegistryHelpers, ListingValues)
{
    ASSERT_TRUE(QzRegWriteString(HKEY_CURRENT_USER, "List", "s1", "x"));
    ASSERT_TRUE(QzRegWriteDWORD(HKEY_CURRENT_USER, "List", "d1", 1));
    ASSERT_TRUE(QzRegWriteString(HKEY_CURRENT_USER, "List", "s2", "y"));

    CQzList<CQzString> names;
    CQzList<uint32_t> types;
    ASSERT_TRUE(QzRegEnumValues(HKEY_CURRENT_USER, "List", names, types));
    EXPECT_EQ(ToVector(names), (std::vector<std::string>{"s1", "d1", "s2"}));
    std::vector<uint32_t> typeVector(types.begin(), types.end());
    EXPECT_EQ(typeVector, (std::vector<uint32_t>{REG_SZ, REG_DWORD, REG_SZ}));

    CQzList<CQzString> strings;
    ASSERT_TRUE(QzRegReadValueList(HKEY_CURRENT_USER, "List", REG_SZ, strings));
    EXPECT_EQ(ToVector(strings), (std::vector<std::string>{"s1", "s2"}));

    // A key without values lists nothing and says so.
    ASSERT_TRUE(QzRegWriteDWORD(HKEY_CURRENT_USER, "Empty\\Child", "v", 1));
    CQzList<CQzString> none;
    CQzList<uint32_t> noTypes;
    EXPECT_FALSE(QzRegEnumValues(HKEY_CURRENT_USER, "Empty", none, noTypes));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_TRUE(noTypes.IsEmpty());
    EXPECT_FALSE(QzRegReadValueList(HKEY_CURRENT_USER, "Empty", REG_SZ, none));
    EXPECT_FALSE(QzRegReadValueList(HKEY_CURRENT_USER, "Missing", REG_SZ, none));
}

TEST_F(RegistryHelpers, FailedWritesAreReported)
{
    // The machine hive is read-only.
    EXPECT_FALSE(QzRegWriteString(HKEY_LOCAL_MACHINE, "Software\\X", "Name", "v"));
    const QzErrorStackElement* e = QzGetThreadErrorStack()->GetLast();
    EXPECT_EQ(e->code, 0x80070005u);
    EXPECT_STREQ(e->description, "Unable to write registry value \"Name\" under \"Software\\X\".");

    // A user hive that cannot be opened: its folder is a plain file. (A damaged file
    // would be moved aside and replaced.)
    std::string blocker = m_dir + "/plain-file";
    std::ofstream(blocker) << "x";
    std::string junk = blocker + "/registry.db";
    setenv("WEMBREL_REGISTRY", junk.c_str(), 1);
    QzRegStoreClose();
    errno = ENOENT;
    EXPECT_FALSE(QzRegWriteDWORD(HKEY_CURRENT_USER, "K", "n", 1));
    e = QzGetThreadErrorStack()->GetLast();
    // The store's folder is not there: a path not found, whatever an earlier call left in errno.
    EXPECT_EQ(e->code, 0x80070000u | 3u);
    EXPECT_STREQ(e->description, "Unable to write registry value \"n\" under \"K\".");
    errno = EEXIST;
    EXPECT_FALSE(QzRegDeleteKey(HKEY_CURRENT_USER, "K"));
    EXPECT_EQ(QzGetThreadErrorStack()->GetLast()->code, 0x80070000u | 3u);
}

} // namespace
