#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzProxy.h"
#include "program/CZelWembrelModule.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"

namespace
{

// A module whose components are a thread that asks the module to quit, as the phone
// face does when the user exits.
class TestModule : public CZelWembrelModule
{
  public:
    explicit TestModule(bool start) : m_start(start) {}
    ~TestModule() override
    {
        if (m_quitter.joinable())
            m_quitter.join();
    }
    bool CreateComponents() override
    {
        ++created;
        if (!m_start)
            return false;
        m_quitter = std::thread([this] { Quit(); });
        return true;
    }
    void DestroyComponents() override
    {
        ++destroyed;
        for (const std::string& what : notStoredAtStop)
            GetSettings().NoteNotStored(what, "database or disk is full");
    }

    int created = 0;
    int destroyed = 0;
    // What the components' stop could not store.
    std::vector<std::string> notStoredAtStop;

  private:
    bool m_start;
    std::thread m_quitter;
};

// Work posted to the main thread: counts its runs and ends the loop.
struct QuitStub : IQzStub {
    int runs = 0;
    int32_t Execute(void*) override
    {
        ++runs;
        GetAppModule()->Quit();
        return 0;
    }
    void Discard(void*) override {}
};

class WorkModule : public CZelWembrelModule
{
  public:
    bool CreateComponents() override
    {
        m_poster = std::thread([this] { QzPostWork(nullptr, GetMainThreadId(), &stub, nullptr); });
        return true;
    }
    void DestroyComponents() override { m_poster.join(); }
    QuitStub stub;

  private:
    std::thread m_poster;
};

class ModuleRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-modrun-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
    }
    void TearDown() override
    {
        QzRegStoreClose();
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    int32_t Run(TestModule* module, std::initializer_list<const char*> args)
    {
        std::vector<char*> argv;
        for (const char* a : args)
            argv.push_back(const_cast<char*>(a));
        return module->Main(static_cast<int32_t>(argv.size()), argv.data());
    }

    std::string m_dir;
};

} // namespace

TEST_F(ModuleRun, LoopRunsUntilQuitAndComponentsGoDown)
{
    TestModule* module = new TestModule(true);
    EXPECT_EQ(GetAppModule(), module);
    EXPECT_EQ(Run(module, {"-headless", "-r=SOFTWARE\\Test\\Run", "5551234", "-m=ExtraMutex"}), 0);
    EXPECT_EQ(module->created, 1);
    EXPECT_EQ(module->destroyed, 1);
    EXPECT_TRUE(module->IsHeadless());
    EXPECT_STREQ(module->GetSettings().GetRegistryRoot().GetString(), "SOFTWARE\\Test\\Run");
    EXPECT_EQ(GetSettingInt("general:PrivateBuildNumber", 0), 1101u) << "settings were loaded";

    CQzString target;
    module->TakeCommandLineTarget(&target);
    EXPECT_STREQ(target.GetString(), "5551234");
    module->TakeCommandLineTarget(&target);
    EXPECT_TRUE(target.IsEmpty()) << "handed out once";

    // The extra mutex is made once on request and released with the run.
    module->CreateCommandLineMutex();
    CQzInstanceMutex other;
    bool exists = false;
    ASSERT_TRUE(other.Create("ExtraMutex", &exists));
    EXPECT_TRUE(exists);
    module->Release();
    EXPECT_EQ(GetAppModule(), nullptr);
}

TEST_F(ModuleRun, WhatTheStopCouldNotStoreIsNamedAndEndsTheRunWithItsOwnCode)
{
    struct Case {
        std::vector<std::string> notStored;
        int32_t code;
    } cases[] = {{{}, 0}, {{"the received calls list (2 calls)", "the phone book's changes"}, 4}};
    for (const Case& c : cases) {
        TestModule* module = new TestModule(true);
        module->notStoredAtStop = c.notStored;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(module, {"-headless"}), c.code);
        EXPECT_EQ(c.code, c.notStored.empty() ? 0 : CZelWembrelModule::kExitNotStored);
        const std::string said = testing::internal::GetCapturedStderr();
        for (const std::string& what : c.notStored)
            EXPECT_NE(said.find("wembrel: not stored at exit: " + what + ": database or disk is full\n"),
                      std::string::npos)
                << said;
        EXPECT_EQ(module->ExitCodeAfterStop(), 0) << "said once";
        module->Release();
    }
}

TEST_F(ModuleRun, WithoutComponentsTheRunFails)
{
    TestModule* module = new TestModule(false);
    EXPECT_EQ(Run(module, {"-headless"}), -1);
    EXPECT_EQ(module->created, 1);
    EXPECT_EQ(module->destroyed, 0);
    module->Release();
}

TEST_F(ModuleRun, SecondInstanceLoadsNothing)
{
    CQzInstanceMutex first;
    bool exists = true;
    ASSERT_TRUE(first.Create(ZEL_INSTANCE_MUTEX_NAME, &exists));
    TestModule* module = new TestModule(true);
    EXPECT_EQ(Run(module, {"sip:bob@pbx"}), -1);
    EXPECT_EQ(module->created, 0);
    EXPECT_EQ(GetSettingInt("general:PrivateBuildNumber", 7), 7u) << "no settings loaded";
    module->Release();
}

TEST_F(ModuleRun, WorkPostedToTheMainThreadRunsInItsLoop)
{
    WorkModule* module = new WorkModule();
    char headless[] = "-headless";
    char* argv[] = {headless};
    EXPECT_EQ(module->Main(1, argv), 0);
    EXPECT_EQ(module->stub.runs, 1);
    module->Release();
}
