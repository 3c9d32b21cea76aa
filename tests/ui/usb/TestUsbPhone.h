#pragma once
// The control face of the test handset plug-in (TestUsbPhone.cpp). A test loads the same
// library file as the host (so both share one copy of it) and asks for
// TestUsbPhoneGetControl.
#include <cstddef>
#include <cstdint>

struct TestUsbPhoneBehaviour {
    bool giveInterface = true;
    uint32_t version = 1;
    bool clearPoll = false; // leaves the Poll operation unset
    bool openResult = true;
    bool startResult = true;
    uint32_t pollInterval = 100;
    // The answers of MapAudioDeviceID for its three calls; unset: the id it was given.
    bool mapSet = false;
    int32_t mapTo[3] = {0, 0, 0};
};

struct TestUsbPhoneControl {
    void (*configure)(const TestUsbPhoneBehaviour* behaviour);
    // Every call the host made on the plug-in since the last take, one line each
    // ("Open", "SetOption 2001 0", "Poll", ...), newline-separated; copied into out.
    size_t (*takeJournal)(char* out, size_t size);
    // Act as the handset: each runs on a thread of the plug-in's own and returns once
    // the host's call returned. Event data (size bytes, copied) is handed back by
    // FreeEventData, which the journal notes ("FreeEventData 1001 own" when the pointer
    // is the one the plug-in gave).
    void (*hook)(bool offHook);
    void (*key)(char key);
    void (*event)(uint32_t eventId, const void* data, size_t size);
};

using TestUsbPhoneGetControlFunction = const TestUsbPhoneControl* (*)();
