#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "app/ZelCommandLine.h"

namespace
{

bool Parse(std::vector<const char*> args, ZelCommandLine* out)
{
    return ZelParseCommandLine(static_cast<int>(args.size()), args.data(), out);
}

} // namespace

TEST(CommandLine, OptionsIgnoreCaseAndFirstBareArgumentWins)
{
    ZelCommandLine cl;
    ASSERT_TRUE(Parse({"-M=first", "-x", "--what", "sip:alice@pbx1", "-HeadLess", "200", "-m=Second",
                       "-R=SOFTWARE\\Test\\Root"},
                      &cl));
    EXPECT_STREQ(cl.mutexName.GetString(), "Second");
    EXPECT_TRUE(cl.headless);
    EXPECT_STREQ(cl.dialTarget.GetString(), "sip:alice@pbx1");
    EXPECT_TRUE(cl.rootGiven);
    EXPECT_STREQ(cl.registryRoot.GetString(), "SOFTWARE\\Test\\Root");
    EXPECT_TRUE(cl.error.IsEmpty());

    ZelCommandLine none;
    ASSERT_TRUE(Parse({}, &none));
    EXPECT_FALSE(none.headless);
    EXPECT_FALSE(none.rootGiven);
    EXPECT_TRUE(none.dialTarget.IsEmpty());
    EXPECT_TRUE(none.mutexName.IsEmpty());

    ZelCommandLine emptyMutex;
    ASSERT_TRUE(Parse({"-m=abc", "-m="}, &emptyMutex)) << "an empty -m= asks for no mutex";
    EXPECT_TRUE(emptyMutex.mutexName.IsEmpty());

    ZelCommandLine headlessOnly;
    ASSERT_TRUE(Parse({"-headlessly", "-headless=1"}, &headlessOnly));
    EXPECT_FALSE(headlessOnly.headless) << "only the exact option counts";
}

TEST(CommandLine, NamesThatWouldLeaveOurFoldersAreRefused)
{
    const std::string longRoot(kZelMaxRegistryRoot + 1, 'k');
    const std::string longMutex(201, 'm');
    const std::string fitRoot = "-r=" + std::string(kZelMaxRegistryRoot, 'k');
    struct Case {
        std::string arg;
        bool ok;
    } cases[] = {
        {"-r=", false},
        {"-r=\\\\", false},
        {"-r=SOFTWARE\\..\\Other", false},
        {"-r=..", false},
        {"-r=SOFTWARE\\.", false},
        {"-r=" + longRoot, false},
        {fitRoot, true},
        {"-r=SOFTWARE\\a..b", true},
        {"-m=a/b", false},
        {"-m=..", false},
        {"-m=.", false},
        {"-m=" + longMutex, false},
        {"-m=Global\\Name", true},
    };
    for (const Case& c : cases) {
        ZelCommandLine cl;
        bool ok = Parse({c.arg.c_str()}, &cl);
        EXPECT_EQ(ok, c.ok) << c.arg.substr(0, 40);
        EXPECT_EQ(cl.error.IsEmpty(), c.ok) << c.arg.substr(0, 40);
    }
    ZelCommandLine cl;
    EXPECT_FALSE(Parse({"-r="}, &cl));
    EXPECT_STREQ(cl.error.GetString(), "The settings root given with -r= is empty.");
}

TEST(CommandLine, HandOverCarriesNameTargetAndNul)
{
    CQzString data = ZelBuildInstanceCopyData("sip:200@pbx1");
    const std::string want = std::string(ZEL_INSTANCE_MESSAGE_NAME) + "sip:200@pbx1";
    EXPECT_EQ(std::string(data.GetString()), want);

    const uintptr_t id = 0xC0DE;
    COPYDATASTRUCT cds;
    cds.dwData = id;
    cds.cbData = data.GetLength() + 1;
    cds.lpData = data.GetString();
    EXPECT_STREQ(ZelParseInstanceCopyData(&cds, id).GetString(), "sip:200@pbx1");
}

TEST(CommandLine, ForeignOrShortCopyDataGivesNoTarget)
{
    const uintptr_t id = 0xC0DE;
    const std::string name = ZEL_INSTANCE_MESSAGE_NAME;
    const std::string full = name + "555";
    struct Case {
        const char* what;
        uintptr_t dwData;
        std::string bytes;
        uint32_t cbData;
        const char* want;
    } cases[] = {
        {"other dwData", id + 1, full, static_cast<uint32_t>(full.size() + 1), ""},
        {"shorter than the name", id, full, static_cast<uint32_t>(name.size() - 1), ""},
        {"name alone", id, name, static_cast<uint32_t>(name.size()), ""},
        {"name differs in case", id, "ZEL685DBC1B49BF4AF4BC999C3A7CD25C9B555", 38, ""},
        {"target cut at cbData", id, full, static_cast<uint32_t>(name.size() + 2), "55"},
        {"stops at the NUL", id,
         name + std::string("12\0"
                            "34",
                            5),
         static_cast<uint32_t>(name.size() + 5), "12"},
    };
    for (const Case& c : cases) {
        // The bytes sit in a block of exactly cbData, so a read past it is caught.
        std::vector<char> block(c.bytes.begin(),
                                c.bytes.begin() + std::min<size_t>(c.cbData, c.bytes.size()));
        COPYDATASTRUCT cds;
        cds.dwData = c.dwData;
        cds.cbData = c.cbData;
        cds.lpData = block.data();
        EXPECT_STREQ(ZelParseInstanceCopyData(&cds, id).GetString(), c.want) << c.what;
    }
    EXPECT_TRUE(ZelParseInstanceCopyData(nullptr, id).IsEmpty());
    COPYDATASTRUCT null;
    null.dwData = id;
    null.cbData = 100;
    EXPECT_TRUE(ZelParseInstanceCopyData(&null, id).IsEmpty());
}
