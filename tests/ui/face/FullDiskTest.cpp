// The phone face's call lists on a file system that fills up: a file system of a few
// megabytes of its own (a tmpfs mounted in a mount namespace this test process enters
// before any thread exists; a user namespace around it when not root). Each call is kept
// as it ends; what cannot be kept once the disk is full is said, and the stop names it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ZelLineState.h"
#include "tests/support/QzPrivateNamespace.h"
#include "tests/ui/FaceSupport.h"

namespace
{

using namespace facetest;

// A small file system of this process's own; "" when the machine allows none.
std::string MountSmallDisk()
{
    if (!QzEnterPrivateNamespaces(CLONE_NEWNS))
        return "";
    // Nothing mounted here reaches the machine's namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "";
    char pattern[] = "/tmp/qz-fulldisk-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return "";
    if (mount("tmpfs", pattern, "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
        rmdir(pattern);
        return "";
    }
    return pattern;
}

const std::string g_disk = MountSmallDisk();

// Its mount point is a folder of the machine's: it goes at the end.
struct DiskRemover {
    ~DiskRemover()
    {
        if (g_disk.empty())
            return;
        umount2(g_disk.c_str(), MNT_DETACH);
        rmdir(g_disk.c_str());
    }
} g_diskRemover;

// Fills the disk to its last block.
void Fill(const std::string& path)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size())
        if (std::fflush(out) != 0)
            break;
    std::fclose(out);
}

class MenuRoot : public CZelMenu2, public IZelMenu2Sink
{
  public:
    bool IsRoot() const override { return true; }
    bool ValidateMenuValue(std::string&, const std::string&) override { return true; }
    void NotifySettingChanged(CZelMenu2*) override {}
    void NotifyValueChanged(CZelMenu2*) override {}
    std::string GetProxyDisplayName(uint32_t index) override { return "proxy " + std::to_string(index); }
    std::string GetPhoneTypeName(uint32_t) override { return {}; }

  protected:
    IZelMenu2Sink* RootSink() override { return this; }
};

class FullDisk : public FaceFixture
{
  protected:
    void SetUp() override
    {
        if (g_disk.empty())
            GTEST_SKIP() << "no mount namespace of our own here";
        FaceFixture::SetUp();
        // The settings file on the small disk.
        QzRegStoreClose();
        setenv("WEMBREL_REGISTRY", (g_disk + "/user.db").c_str(), 1);
    }
    void TearDown() override
    {
        if (g_disk.empty())
            return;
        m_face.reset();
        m_root.reset();
        FaceFixture::TearDown();
        for (const char* name : {"/user.db", "/user.db-wal", "/user.db-shm", "/filler"})
            unlink((g_disk + name).c_str());
    }
    void StartWithMenu()
    {
        Start();
        std::ifstream in(std::string(QZ_SOURCE_DIR) + "/resources/INI/100.ini");
        std::stringstream text;
        text << in.rdbuf();
        ZelDefaultsMap ini(true, 101, 10);
        ParseIniText(text.str().c_str(), &ini, true);
        m_root = std::make_unique<MenuRoot>();
        ASSERT_TRUE(CZelMenu2::Load(m_root.get(), ini, "menu_Main"));
        m_face->FillMenuLists(m_root.get());
        ASSERT_TRUE(m_face->GetMenuLists().IsSetUp());
    }
    // A call that rings on line 1, is answered, lasts a minute and ends.
    void AnsweredCall(const std::string& caller)
    {
        m_face->NotifyLineState(1, 0, LineIncomingStarting, 0);
        m_face->NotifyLineCallerID(1, caller.c_str(), (caller + "@example.test").c_str(), caller.c_str());
        m_face->NotifyLineState(1, 0, LineConnected, 0);
        QzPlatformClockAdvance(60000);
        m_face->NotifyLineHungUp(1);
    }
    bool StoredCall(uint32_t n)
    {
        const std::string key = "menu_received_calls:CallerIDName" + std::to_string(n);
        CQzString name;
        m_store.GetString(&name, key.c_str(), "");
        return !name.IsEmpty();
    }

    std::unique_ptr<MenuRoot> m_root;
};

} // namespace

TEST_F(FullDisk, CallsAreKeptAsTheyEndAndWhatTheStopCannotStoreIsNamed)
{
    StartWithMenu();
    AnsweredCall("bob");
    AnsweredCall("carol");
    EXPECT_TRUE(StoredCall(1) && StoredCall(2)) << "each call kept as it ended";

    Fill(g_disk + "/filler");
    const uint64_t refusedBefore = m_store.WriteFailureCount();
    AnsweredCall("dave");
    EXPECT_GT(m_store.WriteFailureCount(), refusedBefore) << "the refusal is noted (and said by the face)";
    EXPECT_FALSE(StoredCall(3));

    m_face->SaveAtStop();
    const std::vector<std::string> notStored = m_store.TakeNotStored();
    ASSERT_EQ(notStored.size(), 1u);
    EXPECT_EQ(notStored[0], "the received calls list (3 calls): database or disk is full");

    // With room again, what was kept is there at the next start.
    unlink((g_disk + "/filler").c_str());
    m_face.reset();
    m_root.reset();
    QzRegStoreClose();
    StartWithMenu();
    ZelHistoryEntry call;
    ASSERT_TRUE(m_face->GetMenuLists().GetHistoryEntry(true, 0, &call));
    EXPECT_EQ(call.name, "carol");
    ASSERT_TRUE(m_face->GetMenuLists().GetHistoryEntry(true, 1, &call));
    EXPECT_EQ(call.name, "bob");
    EXPECT_EQ(call.duration, "00:01:00");
}
