#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/CQzString.h"

namespace
{

std::vector<std::string> Split(const char* line)
{
    CQzModuleBase* module = new CQzModuleBase();
    module->Init(nullptr, line, 5);
    std::vector<std::string> args;
    for (int32_t i = 0; i < module->GetArgumentCount(); ++i)
        args.emplace_back(module->GetArguments()[i]);
    if (module->GetArgumentCount() == 0) {
        EXPECT_EQ(module->GetArguments(), nullptr);
    }
    module->Release();
    return args;
}

using Args = std::vector<std::string>;

TEST(ModuleBase, CommandLineSplitting)
{
    struct {
        const char* line;
        Args expected;
    } cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {nullptr, {}},
        {"", {}},
        {"    ", {}},
        {"  one   two  ", {"one", "two"}},
        {"\"quoted\"tail next", {"quoted", "next"}}, // text behind a closing quote belongs to nothing
        {"ab\"cd ef", {"ab\"cd", "ef"}},             // a quote inside an argument is a character
        {"\"open to the end", {"open to the end"}},
        {"\"\" x", {"", "x"}},
        {"-r=Software\\Test -headless", {"-r=Software\\Test", "-headless"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Split(c.line), c.expected) << (c.line != nullptr ? c.line : "(null)");
}

struct Recorder : CQzModuleBase {
    std::vector<std::string> calls;
    bool frameworkResult = true;
    Args mainArgs;

    bool StartFrameworkModules(bool start, uintptr_t) override
    {
        calls.push_back(start ? "framework start" : "framework stop");
        return frameworkResult;
    }
    bool OnStart() override
    {
        calls.push_back("OnStart");
        return true;
    }
    void OnStop() override { calls.push_back("OnStop"); }
    int32_t Main(int32_t argc, char** argv) override
    {
        for (int32_t i = 0; i < argc; ++i)
            mainArgs.emplace_back(argv[i]);
        return 42;
    }
};

TEST(ModuleBase, StartAndStopOrder)
{
    Recorder* m = new Recorder();
    EXPECT_TRUE(m->Start());
    m->Stop();
    EXPECT_EQ(m->calls, (Args{"framework start", "OnStart", "OnStop", "framework stop"}));
    m->Release();

    // Framework modules that fail: Start fails and OnStart is not called.
    m = new Recorder();
    m->frameworkResult = false;
    EXPECT_FALSE(m->Start());
    EXPECT_EQ(m->calls, (Args{"framework start"}));
    m->Release();
    QzErrorSinkExit();
}

TEST(ModuleBase, RunPassesTheArguments)
{
    Recorder* m = new Recorder();
    m->Init(nullptr, "prog -x y", 1);
    EXPECT_EQ(m->Run(), 42);
    EXPECT_EQ(m->mainArgs, (Args{"prog", "-x", "y"}));
    m->mainArgs.clear();
    m->SetSkipFirstArgument(true);
    EXPECT_EQ(m->Run(), 42);
    EXPECT_EQ(m->mainArgs, (Args{"-x", "y"}));
    EXPECT_EQ(m->GetShowCommand(), 1);
    m->Release();
}

TEST(ModuleBase, ProgramAndHostedModules)
{
    int anchor = 0;
    CQzModuleBase* program = new CQzModuleBase();
    EXPECT_EQ(program->GetInstance(), QZ_INSTANCE_NONE);
    EXPECT_EQ(program->GetResourceInstance(), QZ_INSTANCE_NONE);
    EXPECT_EQ(program->GetShowCommand(), 5);
    program->Init(&anchor, "x", 5);
    EXPECT_EQ(program->GetInstance(), &anchor);
    EXPECT_EQ(program->GetResourceInstance(), nullptr);
    EXPECT_NE(std::string(program->GetModulePath()).find("QzUtils_errors_tests"), std::string::npos);
    EXPECT_FALSE(program->IsHosted());
    EXPECT_FALSE(program->GetTypeFlag());
    EXPECT_TRUE(program->GetInverseTypeFlag());
    EXPECT_FALSE(program->GetReservedFlag());
    EXPECT_EQ(program->GetErrorSinkRegistryPath(), nullptr);

    CQzUtilsModule* utils = new CQzUtilsModule();
    utils->InitHosted(program->GetInstance(), program->GetResourceInstance(), program->GetModulePath());
    EXPECT_TRUE(utils->IsHosted());
    EXPECT_FALSE(utils->GetTypeFlag());
    EXPECT_FALSE(utils->GetInverseTypeFlag());
    EXPECT_STREQ(utils->GetModulePath(), program->GetModulePath());
    EXPECT_EQ(utils->GetErrorCodeMap(), g_QzUtilsErrorCodes);
    utils->Release();
    program->Release();
}

TEST(ModuleBase, ModuleNameIsProcessWide)
{
    CQzUtilsModule* a = new CQzUtilsModule();
    CQzModuleBase* b = new CQzModuleBase();
    ASSERT_TRUE(a->OnStart());
    EXPECT_TRUE(b->GetModuleName().IsEmpty());
    a->SetModuleName("Phone");
    EXPECT_STREQ(b->GetModuleName().GetString(), "Phone");
    b->SetModuleName(nullptr);
    EXPECT_TRUE(a->GetModuleName().IsEmpty());
    a->SetModuleName("Again");
    a->OnStop();
    EXPECT_TRUE(CQzModuleBase::GetProcessModuleName().IsEmpty());
    a->Release();
    b->Release();
}

TEST(ModuleBase, ReleaseThreadDataFreesTheStack)
{
    QzReportError(true, 0x80004005u, nullptr, 1, nullptr, nullptr, 0);
    CQzUtilsModule* utils = new CQzUtilsModule();
    utils->ReleaseThreadData();
    // A new stack comes with a new serial.
    CQzErrorStack* first = QzGetThreadErrorStack();
    uint32_t serial = first->serial;
    EXPECT_EQ(first->count, 0u);
    utils->ReleaseThreadData();
    EXPECT_GT(QzGetThreadErrorStack()->serial, serial);
    QzFreeThreadErrorStack();
    utils->Release();
}

TEST(StringTexts, LoadStringFallsBackToTheModuleTable)
{
    CQzUtilsModule* utils = new CQzUtilsModule();
    CQzString text("old");
    bool found = false;
    EXPECT_TRUE(text.LoadString(utils, nullptr, 150, &found));
    EXPECT_TRUE(found);
    EXPECT_STREQ(text.GetString(), "Unable to create directory \"%s\".");

    EXPECT_FALSE(text.LoadString(utils, nullptr, 999999, &found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(text.IsEmpty());

    text = "x";
    EXPECT_FALSE(text.LoadString(nullptr, nullptr, 150, &found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(text.IsEmpty());
    utils->Release();
}

TEST(StringTexts, SystemErrorTexts)
{
    CQzString text;
    EXPECT_TRUE(text.FormatSystemError(5));
    EXPECT_STREQ(text.GetString(), "Access was denied.\n");
    EXPECT_TRUE(text.FormatSystemError(183));
    EXPECT_FALSE(text.FormatSystemError(0xFFFF));
    EXPECT_TRUE(text.IsEmpty());
}

} // namespace
