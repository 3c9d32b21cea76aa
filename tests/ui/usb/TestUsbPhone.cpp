// A handset plug-in for the tests: it records every call the host makes and acts as a
// handset when the test asks (hook, keys, events), from threads of its own.
//
// Loaded by the program, it takes its orders from outside: with TEST_USB_PHONE_FIFO
// naming a FIFO, a thread of its own reads lines from it between Start and Stop
// ("offhook", "onhook", "key C"); with TEST_USB_PHONE_JOURNAL naming a file, every
// call is also appended there.
#include "tests/ui/usb/TestUsbPhone.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "app/ZelUSBPhoneAbi.h"

namespace
{

// Guards every g_ value below. Note takes this lock itself, and a std::mutex is not recursive, so
// each function calls Note only while it does not hold the guard.
std::mutex g_lock;
TestUsbPhoneBehaviour g_behaviour;
std::string g_journal;
IZelUSBPhone* g_host = nullptr; // kept after Release, as a careless plug-in would
IZelUSBPhoneDevice g_device;
IZelUSBPhoneDeviceVtbl g_vtbl;
// Counts MapAudioDeviceID calls since the last Open, and picks which mapTo entry answers the
// current call.
int g_mapCall = 0;
// The copy that Event last handed to the host. FreeEventData compares the pointer it gets against
// this one to tell "own" from "foreign".
void* g_eventData = nullptr;

// Each line goes to the in-memory journal read by takeJournal. When the variable is set, the line
// is also appended to a file that is opened and closed for every line, so another process can read
// the file as it grows. The file is written while the lock is held, which keeps lines from
// different threads whole.
void Note(const std::string& line)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_journal += line + "\n";
    if (const char* path = std::getenv("TEST_USB_PHONE_JOURNAL")) {
        if (FILE* file = std::fopen(path, "a")) {
            std::fprintf(file, "%s\n", line.c_str());
            std::fclose(file);
        }
    }
}

// The reader of the FIFO's orders, from Start to Stop.
std::thread g_orders;
// The reader polls the read end alongside the FIFO. StopOrders writes one byte to the write end to
// wake the reader and end it.
int g_stopPipe[2] = {-1, -1};

// An unknown order still gets noted but makes no call. "key X" must be exactly five characters, so
// each order carries one key. The order is noted only after the host's call has returned, so a
// test that waits for "order X" knows the host has finished with it.
void Obey(IZelUSBPhone* host, const std::string& order)
{
    if (order == "offhook")
        host->vtbl->NotifyOffHook(host);
    else if (order == "onhook")
        host->vtbl->NotifyOnHook(host);
    else if (order.size() == 5 && order.compare(0, 4, "key ") == 0)
        host->vtbl->NotifyKey(host, order[4]);
    Note("order " + order);
}

// The poll waits with no timeout. When it fails it simply polls again. Input is collected in
// pending until a newline arrives, so an order split across reads is still handled whole.
void ReadOrders(IZelUSBPhone* host, int fifo, int stop)
{
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{fifo, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        // The stop pipe is checked first, so a stop request ends the loop even when orders are
        // still waiting in the FIFO.
        if (fds[1].revents != 0)
            break;
        char buffer[256];
        const ssize_t n = read(fifo, buffer, sizeof(buffer));
        if (n <= 0)
            continue;
        pending.append(buffer, static_cast<size_t>(n));
        // Each complete line goes to Obey and is then erased along with its newline. Any text
        // after the last newline waits for the next read.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            Obey(host, pending.substr(0, end));
    }
    // Only the FIFO is closed here. StopOrders closes both ends of the stop pipe, but only after
    // the join.
    close(fifo);
}

void StartOrders()
{
    const char* path = std::getenv("TEST_USB_PHONE_FIFO");
    // Without a FIFO variable nothing starts, and a second Start reuses the reader that is already
    // running.
    if (path == nullptr || g_orders.joinable())
        return;
    // Read and write: the FIFO never reports an end while the test is between orders.
    const int fifo = open(path, O_RDWR | O_CLOEXEC);
    if (fifo < 0)
        return;
    if (pipe(g_stopPipe) != 0) {
        close(fifo);
        return;
    }
    // The host pointer is taken once, under the lock. The reader thread keeps this pointer for its
    // whole life.
    IZelUSBPhone* host = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        host = g_host;
    }
    g_orders = std::thread(ReadOrders, host, fifo, g_stopPipe[0]);
}

// Wakes the reader through the pipe and joins it before closing either end of the pipe, so the
// reader's poll never sees a closed descriptor.
void StopOrders()
{
    if (!g_orders.joinable())
        return;
    const char stop = 1;
    (void)!write(g_stopPipe[1], &stop, 1);
    g_orders.join();
    close(g_stopPipe[0]);
    close(g_stopPipe[1]);
}

// Resetting the counter makes the three MapAudioDeviceID calls that follow each Open answer from
// mapTo[0], mapTo[1] and mapTo[2].
bool Open(IZelUSBPhoneDevice*)
{
    Note("Open");
    std::lock_guard<std::mutex> guard(g_lock);
    g_mapCall = 0;
    return g_behaviour.openResult;
}

void Release(IZelUSBPhoneDevice*)
{
    Note("Release");
}

uint32_t GetPollInterval(IZelUSBPhoneDevice*)
{
    Note("GetPollInterval");
    std::lock_guard<std::mutex> guard(g_lock);
    return g_behaviour.pollInterval;
}

int32_t MapAudioDeviceID(IZelUSBPhoneDevice*, int32_t configured)
{
    Note("MapAudioDeviceID " + std::to_string(configured));
    std::lock_guard<std::mutex> guard(g_lock);
    const int call = g_mapCall++;
    // With mapSet and mapTo {7, -1, 9}, calls 0, 1 and 2 return 7, -1 and 9. A fourth call, or any
    // call when mapSet is off, returns the id it was given.
    return g_behaviour.mapSet && call < 3 ? g_behaviour.mapTo[call] : configured;
}

bool Start(IZelUSBPhoneDevice*, const char* programPath, uintptr_t host)
{
    // The journal records only whether the path is absolute and whether a host value was given,
    // for example "Start path host". The actual text and value stay out of it.
    const bool pathGiven = programPath != nullptr && programPath[0] == '/';
    Note(std::string("Start ") + (pathGiven ? "path" : "nopath") + (host != 0 ? " host" : " nohost"));
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        started = g_behaviour.startResult;
    }
    // The FIFO reader runs only when Start reports success.
    if (started)
        StartOrders();
    return started;
}

void Stop(IZelUSBPhoneDevice*)
{
    // The reader is joined before "Stop" is noted, so no order line can appear after it in the
    // journal.
    StopOrders();
    Note("Stop");
}

intptr_t HandleWindowMessage(IZelUSBPhoneDevice*, const ZelUSBHostMessage* message, bool* callDefault)
{
    // Notes the message id, plus " default" when *callDefault is true on entry. It leaves the flag
    // unchanged and returns 0.
    Note("HandleWindowMessage " + std::to_string(message->message) + (*callDefault ? " default" : ""));
    return 0;
}

void Poll(IZelUSBPhoneDevice*)
{
    Note("Poll");
}

void SetRinging(IZelUSBPhoneDevice*, bool ringing)
{
    Note(std::string("SetRinging ") + (ringing ? "1" : "0"));
}

void SetOption(IZelUSBPhoneDevice*, uint32_t optionId, void* data)
{
    // Reads the first byte of data for the journal. The data then goes back to the host's
    // FreeMessageData, so the host frees what it sent.
    Note("SetOption " + std::to_string(optionId) + " " + std::to_string(*static_cast<uint8_t*>(data)));
    IZelUSBPhone* host = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        host = g_host;
    }
    host->vtbl->FreeMessageData(host, optionId, data);
}

// Frees nothing, because Event frees its own copy once the host's call has returned. It only
// records whether the pointer it got back is that copy, null, or some other pointer.
void FreeEventData(IZelUSBPhoneDevice*, uint32_t eventId, void* data)
{
    bool own = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        own = data != nullptr && data == g_eventData;
    }
    Note("FreeEventData " + std::to_string(eventId) +
         (own               ? " own"
          : data == nullptr ? " null"
                            : " foreign"));
}

// Runs the call on a thread of its own and waits for it.
template <class Work> void OnOwnThread(Work work)
{
    IZelUSBPhone* host = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        host = g_host;
    }
    if (host == nullptr)
        return;
    std::thread thread([host, work] { work(host); });
    thread.join();
}

void Configure(const TestUsbPhoneBehaviour* behaviour)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_behaviour = *behaviour;
}

// Copies at most size - 1 bytes and always writes the terminator, so size must be at least 1.
// Whatever does not fit is lost, because the whole journal is cleared.
size_t TakeJournal(char* out, size_t size)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const size_t n = std::min(size - 1, g_journal.size());
    std::memcpy(out, g_journal.data(), n);
    out[n] = '\0';
    g_journal.clear();
    return n;
}

void Hook(bool offHook)
{
    OnOwnThread([offHook](IZelUSBPhone* host) {
        if (offHook)
            host->vtbl->NotifyOffHook(host);
        else
            host->vtbl->NotifyOnHook(host);
    });
}

void Key(char key)
{
    OnOwnThread([key](IZelUSBPhone* host) { host->vtbl->NotifyKey(host, key); });
}

// The data is copied so the host sees memory the plug-in allocated. g_eventData is set before the
// call, so a FreeEventData made during the call recognises the copy. With null data, the copy and
// g_eventData are both null and FreeEventData reports "null".
void Event(uint32_t eventId, const void* data, size_t size)
{
    void* copy = nullptr;
    if (data != nullptr) {
        copy = std::malloc(size);
        std::memcpy(copy, data, size);
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_eventData = copy;
    }
    OnOwnThread([eventId, copy](IZelUSBPhone* host) { host->vtbl->NotifyHandsetEvent(host, eventId, copy); });
    std::free(copy);
}

// The entries follow the field order of TestUsbPhoneControl.
const TestUsbPhoneControl kControl = {&Configure, &TakeJournal, &Hook, &Key, &Event};

} // namespace

// Default visibility keeps the symbol findable by dlsym.
extern "C" __attribute__((visibility("default"))) const TestUsbPhoneControl* TestUsbPhoneGetControl()
{
    return &kControl;
}

// The host's version affects only the journal text. The device table carries the configured
// version; clearPoll leaves Poll null, and giveInterface false hands back a null device. Note runs
// before the guard is taken because Note locks g_lock too.
extern "C" __attribute__((visibility("default"))) void ZelGetUSBPhoneInterface(IZelUSBPhone* host,
                                                                               IZelUSBPhoneDevice** device)
{
    Note(std::string("ZelGetUSBPhoneInterface ") +
         (host->vtbl->version == ZEL_USB_PHONE_VERSION ? "v1" : "v?"));
    std::lock_guard<std::mutex> guard(g_lock);
    g_host = host;
    g_vtbl = IZelUSBPhoneDeviceVtbl{
        g_behaviour.version,  &Open, &Release,    &GetPollInterval, &MapAudioDeviceID, &Start, &Stop,
        &HandleWindowMessage, &Poll, &SetRinging, &SetOption,       &FreeEventData};
    if (g_behaviour.clearPoll)
        g_vtbl.Poll = nullptr;
    g_device.vtbl = &g_vtbl;
    *device = g_behaviour.giveInterface ? &g_device : nullptr;
}
