#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/CZelCodecTable.h"
#include "app/CZelSettingsStore.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

const char* const kRoot = "SOFTWARE\\Test\\Codecs";

class CodecTable : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-codecs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        m_store.SetRegistryRoot(kRoot);
        m_store.SetLocalIniPath((m_dir + "/local.ini").c_str());
    }
    void TearDown() override
    {
        QzRegStoreClose();
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    void LocalOnly(const std::string& text)
    {
        std::ofstream(m_dir + "/local.ini") << text;
        m_store.LoadDefaults(false);
    }

    std::string m_dir;
    CZelSettingsStore m_store;
};

} // namespace

TEST_F(CodecTable, DefaultListEnumeratesInOrder)
{
    m_store.LoadDefaults(true);
    CZelCodecTable table(&m_store);
    ASSERT_EQ(table.GetNumberOfCodecs(), 6u);
    struct Row {
        bool allow, enabled;
        uint32_t magic;
        const char* rtpmap;
        uint32_t internal, dtmf, order;
    } rows[] = {
        {true, true, 0, "pcmu/8000", 0, 160, 1},   {true, true, 8, "pcma/8000", 8, 160, 2},
        {true, true, 3, "gsm/8000", 3, 160, 3},    {false, false, 4, "G723/8000", 4, 240, 4},
        {true, true, 98, "iLBC/8000", 98, 240, 5}, {true, true, 97, "speex/8000", 97, 160, 6},
    };
    for (uint32_t i = 0; i < 6; ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(table.GetCodecAllowEnable(i), r.allow) << i;
        EXPECT_EQ(table.GetCodecEnabled(i), r.enabled) << i;
        EXPECT_EQ(table.GetCodecMagicNumber(i), r.magic) << i;
        CQzString map;
        table.GetCodecRTPMap(&map, i);
        EXPECT_STREQ(map.GetString(), r.rtpmap) << i;
        EXPECT_EQ(table.GetCodecInternalMagicNumber(i), r.internal) << i;
        EXPECT_EQ(table.GetCodecDTMFSamplesPerFrame(i), r.dtmf) << i;
        EXPECT_EQ(table.GetCodecOrder(i), r.order) << i;
        EXPECT_EQ(table.FindCodecValue(i), r.internal) << i;
        EXPECT_EQ(table.FindCodecIndex(r.internal), static_cast<int32_t>(i)) << i;
    }
    EXPECT_EQ(table.FindCodecIndex(97), 5);
    EXPECT_EQ(table.FindCodecIndex(18), -1) << "g729 is known but not in the list";
    EXPECT_EQ(table.FindCodecValue(9), 0u);
    EXPECT_EQ(table.GetCodecOrder(6), 0u) << "past the list";
    CQzString none;
    table.GetCodecSettingString(&none, 6, "RTPMap");
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(CodecTable, RegistryFieldWinsAndEnableIsWritten)
{
    m_store.LoadDefaults(true);
    CZelCodecTable table(&m_store);
    uint8_t zero[4] = {0, 0, 0, 0};
    ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, kRoot, "g711u:Enabled", REG_DWORD, zero, 4), 0u);
    EXPECT_FALSE(table.GetCodecEnabled(0));

    EXPECT_TRUE(table.SetCodecEnabled(3, true));
    EXPECT_TRUE(table.GetCodecEnabled(3));
    EXPECT_EQ(QzRegStoreQueryValue(HKEY_CURRENT_USER, kRoot, "g723:Enabled", nullptr, nullptr), 0u);
    EXPECT_FALSE(table.SetCodecEnabled(6, true));
}

TEST_F(CodecTable, ListEndsAtTheFirstGapAndLaterDuplicateWins)
{
    LocalOnly(
        "[codecs]\ncodec1=a\ncodec2=b\ncodec4=d\n[a]\nInternalMagicNumber=7\n[b]\nInternalMagicNumber=7\n");
    CZelCodecTable table(&m_store);
    EXPECT_EQ(table.GetNumberOfCodecs(), 2u);
    EXPECT_EQ(table.FindCodecIndex(7), 1);
    EXPECT_EQ(table.FindCodecValue(0), 7u);

    // The list is kept once built, even when the settings change.
    ASSERT_TRUE(m_store.SetString("codecs:codec3", "c", false));
    EXPECT_EQ(table.GetNumberOfCodecs(), 2u);
}

TEST_F(CodecTable, EmptyListIsLookedForAgain)
{
    LocalOnly("[codecs]\n");
    CZelCodecTable table(&m_store);
    EXPECT_EQ(table.GetNumberOfCodecs(), 0u);
    EXPECT_EQ(table.FindCodecIndex(0), -1);
    ASSERT_TRUE(m_store.SetString("codecs:codec1", "x", false));
    EXPECT_EQ(table.GetNumberOfCodecs(), 1u);
}
