#include "QzUtils/CQzErrorStack.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/debug/QzPlatformDebug.h"
#include "platform/dl/QzPlatformDl.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

constexpr uint32_t kCodeOfLast = 0xFFFFFFFFu;
constexpr const char* kDefaultSinkPath = "Software\\ErrorSinks\\ErrorSinks";

const QzErrorStackElement kEmptyElement{0, nullptr, 1, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0, {}};

// --- the sink list ---------------------------------------------------------------
//
// Built at start-up and walked by every thread afterwards. Records are only appended
// while running; QzErrorSinkExit detaches the whole list and waits until no delivery
// walks it any more before it releases the sinks.

struct SinkRecord {
    void* library; // null for a sink of the program itself
    IQzErrorSink* sink;
    std::atomic<SinkRecord*> next;
};

std::atomic<SinkRecord*> g_sinkHead{nullptr};
std::atomic<int32_t> g_sinkWalkers{0};
std::atomic<bool> g_sinkLoaded{false};

std::mutex g_sinkSetup; // Init, Add, Exit and the path
bool g_sinkInitDone = false;
std::string g_sinkPath = kDefaultSinkPath;

// A sink that reports from inside a delivery must not be delivered to again.
thread_local bool t_delivering = false;

// One notification kind: what is handed to each sink.
class IQzErrorSinkNotifier
{
  public:
    virtual void Release() = 0;
    virtual void Deliver(IQzErrorSink* sink) = 0;

  protected:
    ~IQzErrorSinkNotifier() = default;
};

template <class T> class CQzInternalNotifyType final : public IQzErrorSinkNotifier
{
  public:
    explicit CQzInternalNotifyType(T value) : m_value(value) {}
    void Release() override {}
    void Deliver(IQzErrorSink* sink) override;

  private:
    T m_value;
};

template <> void CQzInternalNotifyType<const CQzErrorStack*>::Deliver(IQzErrorSink* sink)
{
    if (sink->vtbl->Stack != nullptr)
        sink->vtbl->Stack(sink, m_value);
}

template <> void CQzInternalNotifyType<const QzErrorStackElement*>::Deliver(IQzErrorSink* sink)
{
    if (sink->vtbl->Element != nullptr)
        sink->vtbl->Element(sink, m_value);
}

template <class T> class CQzInternalNotifyMessageType final : public IQzErrorSinkNotifier
{
  public:
    CQzInternalNotifyMessageType(T text, const char* detail, uint32_t number)
        : m_text(text), m_detail(detail), m_number(number)
    {
    }
    void Release() override {}
    void Deliver(IQzErrorSink* sink) override
    {
        if (sink->vtbl->Message != nullptr)
            sink->vtbl->Message(sink, m_text, m_detail != nullptr ? m_detail : "", m_number);
    }

  private:
    T m_text;
    const char* m_detail;
    uint32_t m_number;
};

void Deliver(IQzErrorSinkNotifier& notifier)
{
    if (t_delivering)
        return;
    t_delivering = true;
    g_sinkWalkers.fetch_add(1);
    for (SinkRecord* record = g_sinkHead.load(); record != nullptr;) {
        SinkRecord* next = record->next.load();
        try {
            if (record->sink != nullptr && record->sink->vtbl != nullptr)
                notifier.Deliver(record->sink);
        } catch (...) {
            // A sink that throws loses this notification; the others still get it.
        }
        notifier.Release();
        record = next;
    }
    g_sinkWalkers.fetch_sub(1);
    t_delivering = false;
}

void AppendRecord(SinkRecord* record)
{
    SinkRecord* tail = g_sinkHead.load();
    if (tail == nullptr) {
        g_sinkHead.store(record);
    } else {
        while (tail->next.load() != nullptr)
            tail = tail->next.load();
        tail->next.store(record);
    }
    g_sinkLoaded.store(true);
}

// Loads one sink library; called under g_sinkSetup.
void LoadSinkLibrary(const std::string& path)
{
    // Only an absolute path: the library search path is not ours to trust.
    if (path.empty() || path[0] != '/') {
        QzPlatformDebugPrintf("error sinks: \"%s\" is not an absolute library path\n", path.c_str());
        return;
    }
    void* library = QzPlatformLoadLibrary(path.c_str());
    if (library == nullptr) {
        QzPlatformDebugPrintf("error sinks: cannot load %s: %s\n", path.c_str(), QzPlatformDlError().c_str());
        return;
    }
    auto get =
        reinterpret_cast<QzGetErrorSinkFunction>(QzPlatformGetProcAddress(library, QZ_ERROR_SINK_EXPORT));
    IQzErrorSink* sink = get != nullptr ? get() : nullptr;
    if (sink == nullptr || sink->vtbl == nullptr) {
        QzPlatformDebugPrintf("error sinks: %s gives no sink\n", path.c_str());
        QzPlatformFreeLibrary(library);
        return;
    }
    auto* record = static_cast<SinkRecord*>(QzAlloc(sizeof(SinkRecord)));
    if (record == nullptr) {
        if (sink->vtbl->Release != nullptr)
            sink->vtbl->Release(sink);
        QzPlatformFreeLibrary(library);
        return;
    }
    new (record) SinkRecord{library, sink, {nullptr}};
    AppendRecord(record);
}

// --- the thread's stack ------------------------------------------------------------

std::atomic<uint32_t> g_stackSerial{1};

void FreeElements(CQzErrorStack* stack)
{
    QzErrorStackElement* element = stack->first;
    while (element != nullptr) {
        QzErrorStackElement* next = element->next;
        QzFree(element->description);
        QzFree(element->text);
        QzFree(element->moduleName);
        QzFree(element->detailText);
        QzFree(element);
        element = next;
    }
    stack->first = nullptr;
    stack->count = 0;
}

void ClearStack(CQzErrorStack* stack)
{
    QzErrorSinkNotifyErrorStack(stack);
    FreeElements(stack);
}

// The thread's cell; a thread that ends without freeing its stack still hands it to
// the sinks and frees it here.
struct StackCell {
    CQzErrorStack* stack = nullptr;
    ~StackCell()
    {
        if (stack != nullptr) {
            try {
                ClearStack(stack);
            } catch (...) {
            }
            QzFree(stack);
            stack = nullptr;
        }
    }
};
thread_local StackCell t_cell;

char* CopyOrNull(const char* text)
{
    return text != nullptr && *text != '\0' ? QzStrDup(text) : nullptr;
}

// The code's text from a module's tables ("" when none).
bool ModuleText(CQzModuleBase* module, uint32_t code, CQzString& text)
{
    uint32_t id = QzFindErrorText(module, code);
    if (id == 0)
        return false;
    bool found = false;
    text.LoadString(module, nullptr, id, &found);
    return found;
}

} // namespace

const QzErrorStackElement* CQzErrorStack::GetEmptyElement()
{
    return &kEmptyElement;
}

const QzErrorStackElement* CQzErrorStack::GetLast() const
{
    const QzErrorStackElement* last = first;
    if (last == nullptr)
        return &kEmptyElement;
    while (last->next != nullptr)
        last = last->next;
    return last;
}

const QzErrorStackElement* CQzErrorStack::GetAt(uint32_t index) const
{
    const QzErrorStackElement* element = first;
    for (uint32_t i = 0; element != nullptr && i < index; ++i)
        element = element->next;
    return element != nullptr ? element : &kEmptyElement;
}

void QzGetLocalTime(QzSystemTime* time)
{
    if (time == nullptr)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    time->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    time->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    time->wDay = static_cast<uint16_t>(local.tm_mday);
    time->wHour = static_cast<uint16_t>(local.tm_hour);
    time->wMinute = static_cast<uint16_t>(local.tm_min);
    time->wSecond = static_cast<uint16_t>(local.tm_sec);
    time->wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

CQzErrorStack* QzGetThreadErrorStack()
{
    try {
        CQzErrorStack* stack = t_cell.stack;
        if (stack == nullptr) {
            stack = static_cast<CQzErrorStack*>(QzAlloc(sizeof(CQzErrorStack)));
            if (stack == nullptr)
                return nullptr;
            new (stack) CQzErrorStack();
            stack->serial = g_stackSerial.fetch_add(1) + 1;
            t_cell.stack = stack;
        }
        stack->threadId = QzMsgCurrentThreadId();
        stack->processId = static_cast<uint32_t>(getpid());
        return stack;
    } catch (...) {
        QZ_REPORT_FATAL();
        return nullptr;
    }
}

void QzClearThreadErrorStack()
{
    try {
        if (t_cell.stack != nullptr)
            ClearStack(t_cell.stack);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void QzFreeThreadErrorStack()
{
    try {
        CQzErrorStack* stack = t_cell.stack;
        if (stack == nullptr)
            return;
        ClearStack(stack);
        t_cell.stack = nullptr;
        QzFree(stack);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

uint32_t QzFindErrorText(CQzModuleBase* module, uint32_t code)
{
    try {
        if (module == nullptr)
            return 0;
        const QzErrorCodeEntry* map = module->GetErrorCodeMap();
        if (map == nullptr)
            return 0;
        for (; map->code != 0; ++map) {
            if (map->code == code)
                return map->textId;
        }
        return 0;
    } catch (...) {
        QZ_REPORT_FATAL();
        return 0;
    }
}

void QzReportError(bool flushFirst, uint32_t code, const char* description, uint32_t level,
                   CQzModuleBase* textOwner, const char* detailText, uint32_t detailNumber)
{
    try {
        // "The last element's code" means the failure being re-reported, so it is read
        // before a flush could take it away.
        if (code == kCodeOfLast || level == 0) {
            const QzErrorStackElement* last =
                t_cell.stack != nullptr ? t_cell.stack->GetLast() : CQzErrorStack::GetEmptyElement();
            if (code == kCodeOfLast)
                code = last->code;
            if (level == 0)
                level = last->level;
        }
        if (flushFirst)
            QzClearThreadErrorStack();
        CQzErrorStack* stack = QzGetThreadErrorStack();
        if (stack == nullptr)
            return;

        CQzString text;
        bool found = textOwner != nullptr && ModuleText(textOwner, code, text);
        if (!found)
            found = ModuleText(CQzUtilsModule::GetCurrentModule(), code, text);
        if (!found && (code & 0x07FF0000u) == 0x00070000u)
            text.FormatSystemError(code & 0xFFFFu);

        auto* element = static_cast<QzErrorStackElement*>(QzAlloc(sizeof(QzErrorStackElement)));
        if (element == nullptr)
            return;
        element->code = code;
        element->description = CopyOrNull(description);
        element->level = level;
        element->text = CopyOrNull(text.GetString());
        CQzString moduleName = CQzModuleBase::GetProcessModuleName();
        element->moduleName = CopyOrNull(moduleName.GetString());
        element->detailText = CopyOrNull(detailText);
        element->detailNumber = detailNumber;
        element->next = nullptr;
        element->threadId = stack->threadId;
        element->processId = stack->processId;
        element->serial = stack->serial;
        QzGetLocalTime(&element->time);

        QzErrorSinkNotifyErrorStackElement(element);

        // The sinks may have reported in turn; append behind whatever is there now.
        QzErrorStackElement** tail = &stack->first;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = element;
        ++stack->count;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void QzErrorSinkNotifyErrorStack(const CQzErrorStack* stack)
{
    try {
        CQzInternalNotifyType<const CQzErrorStack*> notifier(stack);
        Deliver(notifier);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void QzErrorSinkNotifyErrorStackElement(const QzErrorStackElement* element)
{
    try {
        CQzInternalNotifyType<const QzErrorStackElement*> notifier(element);
        Deliver(notifier);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void QzErrorSinkNotifyMessage(const char* text, const char* detailText, uint32_t detailNumber)
{
    try {
        CQzInternalNotifyMessageType<const char*> notifier(text, detailText, detailNumber);
        Deliver(notifier);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void QzErrorSinkSetRegistryPath(const char* path)
{
    try {
        if (path == nullptr)
            return;
        std::lock_guard<std::mutex> lock(g_sinkSetup);
        g_sinkPath = path;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void QzErrorSinkInit()
{
    try {
        std::lock_guard<std::mutex> lock(g_sinkSetup);
        if (g_sinkInitDone)
            return;
        g_sinkInitDone = true;
        QzSetLastExitHook(&QzErrorSinkExit);

        // The list comes from the machine hive only: it names code that the program runs.
        std::vector<QzRegValueInfo> values;
        if (QzRegStoreEnumValues(HKEY_LOCAL_MACHINE, g_sinkPath, &values) != 0 || values.empty())
            return;
        for (const QzRegValueInfo& value : values) {
            if (value.type != REG_SZ)
                continue;
            uint32_t type = REG_NONE;
            std::vector<uint8_t> data;
            if (QzRegStoreQueryValue(HKEY_LOCAL_MACHINE, g_sinkPath, value.name, &type, &data) != 0 ||
                type != REG_SZ)
                return;
            std::string path(data.begin(), data.end());
            path = path.c_str(); // up to the terminator
            LoadSinkLibrary(path);
            return; // one sink library per process
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void QzErrorSinkExit()
{
    try {
        std::lock_guard<std::mutex> lock(g_sinkSetup);
        SinkRecord* record = g_sinkHead.exchange(nullptr);
        g_sinkLoaded.store(false);
        g_sinkInitDone = false;
        // Deliveries that started before the list was detached finish first (bounded,
        // in case one of them is stuck inside a sink).
        for (int i = 0; i < 5000 && g_sinkWalkers.load() > 0; ++i)
            QzPlatformSleepMs(1);
        while (record != nullptr) {
            SinkRecord* next = record->next.load();
            if (record->sink != nullptr && record->sink->vtbl != nullptr &&
                record->sink->vtbl->Release != nullptr)
                record->sink->vtbl->Release(record->sink);
            QzPlatformFreeLibrary(record->library);
            record->~SinkRecord();
            QzFree(record);
            record = next;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

bool QzErrorSinkAdd(IQzErrorSink* sink)
{
    try {
        if (sink == nullptr || sink->vtbl == nullptr)
            return false;
        auto* record = static_cast<SinkRecord*>(QzAlloc(sizeof(SinkRecord)));
        if (record == nullptr)
            return false;
        new (record) SinkRecord{nullptr, sink, {nullptr}};
        std::lock_guard<std::mutex> lock(g_sinkSetup);
        AppendRecord(record);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

bool QzErrorSinkLoaded()
{
    return g_sinkLoaded.load();
}

void QzReportFatal(const char* file, int line)
{
    // Without a sink nobody would read it: the text is not even built.
    if (!g_sinkLoaded.load())
        return;
    try {
        std::string text = "FATAL: UNHANDLED EXCEPTION ON ";
        text += file != nullptr ? file : "";
        text += " LINE ";
        text += std::to_string(line);
        QzErrorSinkNotifyMessage(text.c_str(), nullptr, 0);
    } catch (...) {
        // Reporting must never throw out of a catch-all handler.
    }
}
