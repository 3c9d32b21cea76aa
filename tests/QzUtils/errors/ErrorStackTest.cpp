#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/CQzString.h"
#include "platform/dl/QzPlatformDl.h"
#include "platform/registry/QzRegistryStore.h"
#include "sink/TestErrorSink.h"

namespace
{

// A sink of the test process itself: keeps every notification in order.
struct RecordingSink : IQzErrorSink {
    struct Event {
        explicit Event(char k) : kind(k) {}
        char kind; // 'm'essage, 'e'lement, 's'tack, 'r'elease
        uint32_t code = 0;
        uint32_t level = 0;
        uint32_t number = 0;
        std::string text;
        std::string detail;
        std::string description;
        std::string module;
        uint32_t threadId = 0;
        uint32_t serial = 0;
        uint16_t year = 0;
    };
    std::vector<Event> events;

    RecordingSink() { vtbl = &kVtbl; }

    static RecordingSink* Self(IQzErrorSink* s) { return static_cast<RecordingSink*>(s); }
    static std::string Str(const char* s) { return s != nullptr ? s : "<null>"; }

    static void Release(IQzErrorSink* s) { Self(s)->events.push_back(Event('r')); }
    static void Reserved(IQzErrorSink*) {}
    static void Message(IQzErrorSink* s, const char* text, const char* detail, uint32_t number)
    {
        Event e('m');
        e.text = Str(text);
        e.detail = Str(detail);
        e.number = number;
        Self(s)->events.push_back(e);
    }
    static void Element(IQzErrorSink* s, const QzErrorStackElement* el)
    {
        Event e('e');
        e.code = el->code;
        e.level = el->level;
        e.text = Str(el->text);
        e.detail = Str(el->detailText);
        e.number = el->detailNumber;
        e.description = Str(el->description);
        e.module = Str(el->moduleName);
        e.threadId = el->threadId;
        e.serial = el->serial;
        e.year = el->time.wYear;
        Self(s)->events.push_back(e);
    }
    static void Stack(IQzErrorSink* s, const QzErrorStackRecord* stack)
    {
        Event e('s');
        e.number = stack->count;
        e.serial = stack->serial;
        Self(s)->events.push_back(e);
    }
    static constexpr IQzErrorSinkVtbl kVtbl{Release, Reserved, Message, Element, Stack};
};

class ErrorStack : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QzErrorSinkExit();
        QzFreeThreadErrorStack();
        m_utils = new CQzUtilsModule();
        CQzUtilsModule::SetCurrentModule(m_utils);
    }
    void TearDown() override
    {
        QzErrorSinkExit();
        QzFreeThreadErrorStack();
        CQzUtilsModule::SetCurrentModule(nullptr);
        m_utils->Release();
    }

    CQzUtilsModule* m_utils = nullptr;
    RecordingSink m_sink; // outlives QzErrorSinkExit in TearDown
};

TEST_F(ErrorStack, FrameworkCodeFindsTheUtilitiesText)
{
    QzReportError(true, 0x80070057u, "while testing", 6, nullptr, "detail", 17);
    CQzErrorStack* stack = QzGetThreadErrorStack();
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(stack->count, 1u);
    const QzErrorStackElement* e = stack->GetLast();
    EXPECT_EQ(e->code, 0x80070057u);
    EXPECT_STREQ(e->text,
                 "E_INVALIDARG. Detected internal failure. An invalid argument was detected as being "
                 "passed to a function.");
    EXPECT_STREQ(e->description, "while testing");
    EXPECT_STREQ(e->detailText, "detail");
    EXPECT_EQ(e->detailNumber, 17u);
    EXPECT_EQ(e->level, 6u);
    EXPECT_EQ(e->processId, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(e->threadId, stack->threadId);
    EXPECT_EQ(e->serial, stack->serial);
    EXPECT_GE(e->time.wYear, 2024);
    EXPECT_EQ(QzFindErrorText(m_utils, 0x83980003u), 60u);
    EXPECT_EQ(QzFindErrorText(m_utils, 0x12345678u), 0u);
    EXPECT_EQ(QzFindErrorText(nullptr, 0x80070057u), 0u);
}

TEST_F(ErrorStack, TextLookupOrder)
{
    struct Case {
        uint32_t code;
        bool owner;
        const char* expected; // null: no text
    } cases[] = {
        // The owner's own table wins over the current module's.
        {0x80070057u, true, "owner's invalid argument"},
        // Not in the owner's table: the current module's.
        {0x83980002u, true, nullptr /* checked below */},
        // Platform errors (facility 7) without a table text: the platform's text.
        {0x80070005u, false, "Access was denied.\n"},
        {0x80070002u, false, "The file was not found.\n"},
        // Neither a table nor a platform error.
        {0x83000001u, false, nullptr},
    };
    static const QzErrorCodeEntry ownerCodes[] = {{0x80070057u, 7}, {0, 0}};
    static const QzErrorTextEntry ownerTexts[] = {{7, "owner's invalid argument"}, {0, nullptr}};
    CQzModuleBase* owner = new CQzModuleBase();
    owner->SetErrorTables(ownerCodes, ownerTexts);
    for (const Case& c : cases) {
        QzReportError(true, c.code, nullptr, 1, c.owner ? owner : nullptr, nullptr, 0);
        const QzErrorStackElement* e = QzGetThreadErrorStack()->GetLast();
        ASSERT_EQ(e->code, c.code);
        if (c.code == 0x83980002u)
            EXPECT_EQ(std::strncmp(e->text, "E_QZ_OBJECT_NOT_READY.", 22), 0);
        else if (c.expected == nullptr)
            EXPECT_EQ(e->text, nullptr) << std::hex << c.code;
        else
            EXPECT_STREQ(e->text, c.expected) << std::hex << c.code;
    }
    owner->Release();
}

TEST_F(ErrorStack, CodeOfAllOnesTakesTheLastElement)
{
    // Empty stack: code 0, level 1.
    QzReportError(true, 0xFFFFFFFFu, nullptr, 0, nullptr, nullptr, 0);
    const QzErrorStackElement* e = QzGetThreadErrorStack()->GetLast();
    EXPECT_EQ(e->code, 0u);
    EXPECT_EQ(e->level, 1u);

    // The re-report of a failure keeps its code and level although the flush has
    // already handed the earlier element to the sinks.
    QzReportError(true, 0x80070003u, "inner", 6, nullptr, nullptr, 0);
    QzReportError(true, 0xFFFFFFFFu, "outer", 0, nullptr, nullptr, 0);
    CQzErrorStack* stack = QzGetThreadErrorStack();
    EXPECT_EQ(stack->count, 1u);
    EXPECT_EQ(stack->GetLast()->code, 0x80070003u);
    EXPECT_EQ(stack->GetLast()->level, 6u);
    EXPECT_STREQ(stack->GetLast()->description, "outer");

    // Without a flush the stack grows.
    QzReportError(false, 0xFFFFFFFFu, "again", 9, nullptr, nullptr, 0);
    EXPECT_EQ(stack->count, 2u);
    EXPECT_EQ(stack->GetAt(1)->code, 0x80070003u);
    EXPECT_EQ(stack->GetAt(1)->level, 9u);
    EXPECT_EQ(stack->GetAt(5), CQzErrorStack::GetEmptyElement());
}

TEST_F(ErrorStack, SinksSeeElementsAtOnceAndStacksOnClear)
{
    RecordingSink& sink = m_sink;
    ASSERT_TRUE(QzErrorSinkAdd(&sink));
    EXPECT_TRUE(QzErrorSinkLoaded());
    m_utils->SetModuleName("tester");

    QzReportError(true, 0x80004005u, "first", 6, nullptr, nullptr, 0);
    QzReportError(false, 0x80070057u, "second", 7, nullptr, "d", 3);
    // The thread had no stack yet: nothing to flush before the first report.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].kind, 'e');
    EXPECT_EQ(sink.events[0].code, 0x80004005u);
    EXPECT_EQ(sink.events[0].text, "E_FAIL. An unspecified failure has occured.");
    EXPECT_EQ(sink.events[0].module, "tester");
    EXPECT_EQ(sink.events[1].description, "second");
    EXPECT_EQ(sink.events[1].detail, "d");

    QzClearThreadErrorStack();
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[2].kind, 's');
    EXPECT_EQ(sink.events[2].number, 2u);
    EXPECT_EQ(QzGetThreadErrorStack()->count, 0u);

    // A flush of the (now existing, empty) stack still goes to the sinks.
    QzReportError(true, 0x80004005u, "third", 6, nullptr, nullptr, 0);
    ASSERT_EQ(sink.events.size(), 5u);
    EXPECT_EQ(sink.events[3].kind, 's');
    EXPECT_EQ(sink.events[3].number, 0u);
    EXPECT_EQ(sink.events[4].kind, 'e');

    QzErrorSinkNotifyMessage("line", nullptr, 5);
    ASSERT_EQ(sink.events.size(), 6u);
    EXPECT_EQ(sink.events[5].text, "line");
    EXPECT_EQ(sink.events[5].detail, ""); // a null detail arrives as ""
    EXPECT_EQ(sink.events[5].number, 5u);

    QzErrorSinkExit();
    EXPECT_EQ(sink.events.back().kind, 'r');
    EXPECT_FALSE(QzErrorSinkLoaded());
    m_utils->SetModuleName(nullptr);
}

TEST_F(ErrorStack, FatalReportsOnlyWithASink)
{
    QZ_REPORT_FATAL(); // no sink: nothing happens
    RecordingSink& sink = m_sink;
    ASSERT_TRUE(QzErrorSinkAdd(&sink));
    int line = __LINE__ + 1;
    QZ_REPORT_FATAL();
    ASSERT_EQ(sink.events.size(), 1u);
    std::string expected =
        std::string("FATAL: UNHANDLED EXCEPTION ON ") + __FILE__ + " LINE " + std::to_string(line);
    EXPECT_EQ(sink.events[0].text, expected);
    EXPECT_EQ(sink.events[0].number, 0u);
}

TEST_F(ErrorStack, EachThreadHasItsOwnStackAndEndsItThroughTheSinks)
{
    RecordingSink& sink = m_sink;
    ASSERT_TRUE(QzErrorSinkAdd(&sink));
    CQzErrorStack* mine = QzGetThreadErrorStack();
    uint32_t mySerial = mine->serial;
    EXPECT_GE(mySerial, 2u);

    uint32_t otherSerial = 0, otherThread = 0;
    std::thread([&] {
        QzReportError(false, 0x80004005u, "on another thread", 1, nullptr, nullptr, 0);
        CQzErrorStack* other = QzGetThreadErrorStack();
        otherSerial = other->serial;
        otherThread = other->threadId;
        // The thread ends without freeing its stack.
    }).join();
    EXPECT_NE(otherSerial, mySerial);
    EXPECT_NE(otherThread, mine->threadId);
    EXPECT_EQ(mine->count, 0u);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].kind, 'e');
    EXPECT_EQ(sink.events[0].threadId, otherThread);
    EXPECT_EQ(sink.events[1].kind, 's'); // handed over when the thread ended
    EXPECT_EQ(sink.events[1].number, 1u);
    EXPECT_EQ(sink.events[1].serial, otherSerial);
}

struct ReentrantSink : IQzErrorSink {
    int elements = 0;
    static void Element(IQzErrorSink* s, const QzErrorStackElement*)
    {
        ++static_cast<ReentrantSink*>(s)->elements;
        QzReportError(false, 0x80004005u, "from the sink", 1, nullptr, nullptr, 0);
    }
    static void Nothing(IQzErrorSink*) {}
    static constexpr IQzErrorSinkVtbl kVtbl{Nothing, Nothing, nullptr, Element, nullptr};
    ReentrantSink() { vtbl = &kVtbl; }
};

TEST_F(ErrorStack, ASinkThatReportsIsNotCalledAgainFromItself)
{
    ReentrantSink sink;
    ASSERT_TRUE(QzErrorSinkAdd(&sink));
    QzReportError(true, 0x80070057u, "outer", 1, nullptr, nullptr, 0);
    EXPECT_EQ(sink.elements, 1);
    EXPECT_EQ(QzGetThreadErrorStack()->count, 2u);
    QzErrorSinkExit();
}

// --- sink plug-ins ------------------------------------------------------------------

class SinkPlugin : public ErrorStack
{
  protected:
    void SetUp() override
    {
        ErrorStack::SetUp();
        char tmpl[] = "/tmp/wembrel-sinks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_user = m_dir + "/user.db";
        setenv("WEMBREL_REGISTRY", m_user.c_str(), 1);
        QzRegStoreClose();
        m_library = QzPlatformLoadLibrary(QZ_TEST_SINK);
        ASSERT_NE(m_library, nullptr) << QzPlatformDlError();
        auto get = reinterpret_cast<TestErrorSinkLogFunction>(
            QzPlatformGetProcAddress(m_library, "TestErrorSinkGetLog"));
        ASSERT_NE(get, nullptr);
        m_log = get();
        std::memset(m_log, 0, sizeof(*m_log));
    }
    void TearDown() override
    {
        ErrorStack::TearDown();
        QzErrorSinkSetRegistryPath("Software\\ErrorSinks\\ErrorSinks");
        QzRegStoreSetMachineHivePath(nullptr);
        QzRegStoreClose();
        unsetenv("WEMBREL_REGISTRY");
        QzPlatformFreeLibrary(m_library);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    static uint32_t SetString(HKEY root, const char* key, const char* name, const std::string& text)
    {
        return QzRegStoreSetValue(root, key, name, REG_SZ, text.c_str(), text.size() + 1);
    }

    // Writes the machine hive's file through the store and makes it the machine hive.
    template <typename Fill> void MakeMachineHive(Fill fill)
    {
        std::string machine = m_dir + "/machine.db";
        setenv("WEMBREL_REGISTRY", machine.c_str(), 1);
        QzRegStoreClose();
        fill();
        QzRegStoreClose();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(machine.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        chmod(machine.c_str(), 0644);
        setenv("WEMBREL_REGISTRY", m_user.c_str(), 1);
        QzRegStoreSetMachineHivePath(machine.c_str());
    }

    std::string m_dir;
    std::string m_user;
    void* m_library = nullptr;
    TestErrorSinkLog* m_log = nullptr;
};

TEST_F(SinkPlugin, APushedErrorReachesTheLoadedPlugin)
{
    MakeMachineHive([] {
        // A value of another type before the library path is skipped.
        uint32_t one = 1;
        ASSERT_EQ(QzRegStoreSetValue(HKEY_CURRENT_USER, "Software\\ErrorSinks\\ErrorSinks", "Count",
                                     REG_DWORD, &one, 4),
                  0u);
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\ErrorSinks\\ErrorSinks", "Test", QZ_TEST_SINK), 0u);
    });
    QzErrorSinkInit();
    ASSERT_TRUE(QzErrorSinkLoaded());

    QzReportError(true, 0x80070057u, "pushed", 6, nullptr, nullptr, 0);
    EXPECT_EQ(m_log->elements, 1);
    EXPECT_EQ(m_log->lastCode, 0x80070057u);
    EXPECT_EQ(m_log->lastLevel, 6u);
    EXPECT_STREQ(m_log->lastDescription, "pushed");
    EXPECT_STREQ(m_log->lastText,
                 "E_INVALIDARG. Detected internal failure. An invalid argument was detected as "
                 "being passed to a function.");
    QzClearThreadErrorStack();
    EXPECT_EQ(m_log->lastStackCount, 1u);

    int line = __LINE__ + 1;
    QZ_REPORT_FATAL();
    EXPECT_EQ(m_log->messages, 1);
    EXPECT_EQ(std::string(m_log->lastMessage),
              std::string("FATAL: UNHANDLED EXCEPTION ON ") + __FILE__ + " LINE " + std::to_string(line));
    EXPECT_STREQ(m_log->lastMessageDetail, "");

    // Loading runs once.
    QzErrorSinkInit();
    QzReportError(true, 0x80004005u, nullptr, 1, nullptr, nullptr, 0);
    EXPECT_EQ(m_log->elements, 2);

    QzErrorSinkExit();
    EXPECT_EQ(m_log->releases, 1);
    QzReportError(true, 0x80004005u, nullptr, 1, nullptr, nullptr, 0);
    EXPECT_EQ(m_log->elements, 2);
}

TEST_F(SinkPlugin, TheModuleStartLoadsFromItsOwnPath)
{
    MakeMachineHive(
        [] { ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\Vendor\\Sinks", "Test", QZ_TEST_SINK), 0u); });
    struct App : CQzModuleBase {
        const char* GetErrorSinkRegistryPath() override { return "Software\\Vendor\\Sinks"; }
    };
    App* app = new App();
    ASSERT_TRUE(app->Start());
    EXPECT_TRUE(QzErrorSinkLoaded());
    QzReportError(true, 0x80070002u, nullptr, 6, nullptr, nullptr, 0);
    EXPECT_EQ(m_log->lastCode, 0x80070002u);
    EXPECT_STREQ(m_log->lastText, "The file was not found.\n");
    app->Stop();
    app->Release();
}

TEST_F(SinkPlugin, TheUserHiveCannotNameASink)
{
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\ErrorSinks\\ErrorSinks", "Test", QZ_TEST_SINK), 0u);
    QzErrorSinkInit();
    EXPECT_FALSE(QzErrorSinkLoaded());
    QzReportError(true, 0x80070057u, nullptr, 6, nullptr, nullptr, 0);
    EXPECT_EQ(m_log->elements, 0);
}

TEST_F(SinkPlugin, OnlyTheFirstStringValueCountsAndOnlyAsAnAbsolutePath)
{
    std::string relative = std::filesystem::path(QZ_TEST_SINK).filename().string();
    MakeMachineHive([&] {
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\ErrorSinks\\ErrorSinks", "A", relative), 0u);
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\ErrorSinks\\ErrorSinks", "B", QZ_TEST_SINK), 0u);
    });
    QzErrorSinkInit();
    EXPECT_FALSE(QzErrorSinkLoaded());
}

TEST_F(SinkPlugin, ALibraryWithoutTheExportIsUnloaded)
{
    MakeMachineHive([] {
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\ErrorSinks\\ErrorSinks", "M",
                            "/lib/x86_64-linux-gnu/libm.so.6"),
                  0u);
    });
    QzErrorSinkInit();
    EXPECT_FALSE(QzErrorSinkLoaded());
}

} // namespace
