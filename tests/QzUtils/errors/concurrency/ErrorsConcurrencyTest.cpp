#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/QzUtilsRegistry.h"

namespace
{

// A sink that many threads call at once.
struct CountingSink : IQzErrorSink {
    std::atomic<int> elements{0};
    std::atomic<int> stackElements{0};
    std::atomic<int> messages{0};

    static CountingSink* Self(IQzErrorSink* s) { return static_cast<CountingSink*>(s); }
    static void Nothing(IQzErrorSink*) {}
    static void Message(IQzErrorSink* s, const char*, const char*, uint32_t) { ++Self(s)->messages; }
    static void Element(IQzErrorSink* s, const QzErrorStackElement*) { ++Self(s)->elements; }
    static void Stack(IQzErrorSink* s, const QzErrorStackRecord* stack)
    {
        Self(s)->stackElements += static_cast<int>(stack->count);
    }
    static constexpr IQzErrorSinkVtbl kVtbl{Nothing, Nothing, Message, Element, Stack};
    CountingSink() { vtbl = &kVtbl; }
};

TEST(ErrorsConcurrency, ThreadsReportAtOnce)
{
    CQzUtilsModule* utils = new CQzUtilsModule();
    CQzUtilsModule::SetCurrentModule(utils);
    CountingSink sink;
    ASSERT_TRUE(QzErrorSinkAdd(&sink));
    constexpr int kThreads = 8;
    constexpr int kReports = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kReports; ++i) {
                QzReportError(false, 0x80070057u, "concurrent", 6, nullptr, nullptr,
                              static_cast<uint32_t>(t));
                if (i % 10 == 9)
                    QZ_REPORT_FATAL();
            }
            // Each thread's stack is its own: all of its reports are still there.
            EXPECT_EQ(QzGetThreadErrorStack()->count, static_cast<uint32_t>(kReports));
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(sink.elements.load(), kThreads * kReports);
    EXPECT_EQ(sink.stackElements.load(), kThreads * kReports); // handed over as the threads ended
    EXPECT_EQ(sink.messages.load(), kThreads * kReports / 10);
    QzErrorSinkExit();
    CQzUtilsModule::SetCurrentModule(nullptr);
    utils->Release();
}

TEST(ErrorsConcurrency, RegistryHelpersFromManyThreads)
{
    char tmpl[] = "/tmp/wembrel-regthreads-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    setenv("WEMBREL_REGISTRY", (dir + "/registry.db").c_str(), 1);
    QzRegStoreClose();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            CQzString key("Threads\\T");
            key += static_cast<int32_t>(t);
            for (uint32_t i = 0; i < 30; ++i) {
                CQzString name("v");
                name += i;
                EXPECT_TRUE(QzRegWriteDWORD(HKEY_CURRENT_USER, key, name, i));
                uint32_t back = 0xFFFFFFFF;
                EXPECT_TRUE(QzRegReadDWORD(HKEY_CURRENT_USER, key, name, &back));
                EXPECT_EQ(back, i);
            }
            CQzList<CQzString> names;
            EXPECT_TRUE(QzRegReadValueList(HKEY_CURRENT_USER, key, REG_DWORD, names));
            EXPECT_EQ(names.GetCount(), 30u);
        });
    }
    for (std::thread& th : threads)
        th.join();
    QzRegStoreClose();
    unsetenv("WEMBREL_REGISTRY");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
