// The toolkit's, HTTP client's, sound file library's and ALSA's functions are stubs that
// open their library on the first call. The first call must arrive with every argument as the
// caller passed it, from any number of threads at once.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <glib.h>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace
{

bool Loaded(const char* soname)
{
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

// A build without the stubs links the libraries: they are loaded before main.
#ifdef WEMBREL_LAZY_STUBS
#define QZ_SKIP_WITHOUT_STUBS()
#else
#define QZ_SKIP_WITHOUT_STUBS() GTEST_SKIP() << "the libraries are linked, not loaded on first use"
#endif

// Integers in all six argument registers and on the stack, doubles in all eight vector
// registers and on the stack, and a variadic call's vector count: a resolver that
// clobbers any of them prints another text.
TEST(LazyLibrary, FirstCallLoadsTheLibraryAndKeepsEveryArgument)
{
    QZ_SKIP_WITHOUT_STUBS();
    ASSERT_FALSE(Loaded("libglib-2.0.so.0")) << "the program was linked with glib, not its stubs";

    const char* format = "%s %d %d %d %d %d %d | %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f | %s";
    char expected[256];
    std::snprintf(expected, sizeof expected, format, "ints", 1, -2, 3, -4, 5, -6, 0.5, 1.5, 2.5, 3.5, 4.5,
                  5.5, 6.5, 7.5, 8.5, 9.5, "end");
    gchar* text = g_strdup_printf(format, "ints", 1, -2, 3, -4, 5, -6, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5,
                                  8.5, 9.5, "end");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, expected);
    g_free(text);
    EXPECT_TRUE(Loaded("libglib-2.0.so.0"));

    // The second call goes straight to the library.
    text = g_strdup_printf("%d-%.2f", 42, 0.25);
    EXPECT_STREQ(text, "42-0.25");
    g_free(text);
}

// ALSA too: its relocation was the largest part of the start before main. A program linked
// with it has it mapped before its first call.
TEST(LazyLibrary, SoundDevicesLibraryLoadsOnItsFirstCall)
{
    QZ_SKIP_WITHOUT_STUBS();
    ASSERT_FALSE(Loaded("libasound.so.2")) << "the program was linked with ALSA, not its stubs";
    const char* version = snd_asoundlib_version();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, SND_LIB_VERSION_STR);
    EXPECT_TRUE(Loaded("libasound.so.2"));
}

// Threads that make the first call of a function together all reach it; zlib's checksums
// of the standard check string are the oracle.
TEST(LazyLibrary, ThreadsMakingTheFirstCallTogetherAllReachTheFunction)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    const auto* check = reinterpret_cast<const Bytef*>("123456789");
    std::barrier start(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                if ((t + i) % 2 == 0 ? crc32(0, check, 9) != 0xCBF43926UL
                                     : adler32(1, check, 9) != 0x091E01DEUL)
                    ++wrong[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

} // namespace
