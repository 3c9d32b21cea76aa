/*
 * Loads at most one USB handset plug-in from the handset list and links it to the phone face. At
 * the start phase, LoadHandset walks the list; TryPlugin loads a library, gives it a new CHostFace
 * and checks the device it returns; StartHandset then opens and starts the device, adds the poll
 * timer, sends the dial option and maps the audio devices. Each Tick polls the device, updates the
 * ringing, fires auto-dial and passes a timer message to the plug-in. Plug-in calls come in on any
 * thread through the face's static operations. Call brackets each one with Enter and Leave, so
 * Retire in UnloadHandset can wait for running calls before the device is released.
 */
#include "ui/usb/CZelUSB.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelSettings.h"
#include "app/ZelUSBPhoneList.h"
#include "platform/dl/QzPlatformDl.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/shell/QzPlatformShell.h"
#include "ui/skin/CZelSkin.h"

namespace
{

// Dialling starts this long after the last handset key.
constexpr uint64_t kAutoDialMs = 4000;
// The timer's bounds: the period a window timer could have at most and at least.
constexpr uint32_t kMinPollMs = 10;
constexpr uint32_t kMaxPollMs = 0x7FFFFFFF;
// How long an unload waits for a plug-in's calls still running on its own threads.
constexpr auto kCallsInFlightLimit = std::chrono::seconds(5);

// Used as direction 2 of the menu event, between down and return.
constexpr uint32_t kVkEscape = 0x1B;

// Registered once in Tick; the id it gets is carried in the timer message handed to the plug-in.
const char kTimerMessageName[] = "ZelUSBTimerID84FC535D1D424457BAACC60145A0416B";

// One kind of sound device: its configured id, and the override a handset puts in its place.
struct AudioDeviceKind {
    // Setting holding the configured device id, read by MapAudioDevices.
    const char* configured;
    // Used when the configured setting is absent.
    uint32_t defaultId;
    // Setting written with the handset's id for this kind. It is deleted when the handset keeps
    // the configured id or no handset is active.
    const char* override;
};
// In the order of the audio-device events' counter: 1 speaker, 2 microphone, 3 ring device.
constexpr AudioDeviceKind kAudioDevices[] = {
    {"settings:SpeakerAudioDeviceID", 0xFFFFFFFFu, "settings:SpeakerTemporyAudioDeviceIDOverride"},
    {"settings:MicrophoneAudioDeviceID", 0xFFFFFFFFu, "settings:MicrophoneTemporyAudioDeviceIDOverride"},
    {"settings:RingAudioDeviceID", 0xFFFFFFFEu, "settings:RingTemporyAudioDeviceIDOverride"},
};

// Called at every unload and after a load that left no active handset, so an override never
// outlives its handset.
void DeleteOverrides()
{
    for (const AudioDeviceKind& kind : kAudioDevices)
        DeleteSetting(kind.override);
}

// Handset keys that press a button of the face; '#' may dial instead (see HandsetKey).
struct KeyRow {
    char key;
    uint32_t element;
};
// HandsetKey searches this table in order; a key that is not listed presses nothing.
constexpr KeyRow kKeys[] = {
    {'0', ZEL_EL_BUTTON0},     {'1', ZEL_EL_BUTTON0 + 1}, {'2', ZEL_EL_BUTTON0 + 2},
    {'3', ZEL_EL_BUTTON0 + 3}, {'4', ZEL_EL_BUTTON0 + 4}, {'5', ZEL_EL_BUTTON0 + 5},
    {'6', ZEL_EL_BUTTON0 + 6}, {'7', ZEL_EL_BUTTON0 + 7}, {'8', ZEL_EL_BUTTON0 + 8},
    {'9', ZEL_EL_BUTTON0 + 9}, {'*', ZEL_EL_BUTTON_STAR}, {'#', ZEL_EL_BUTTON_HASH},
};

// Menu directions of the menu event, as the keys the menu takes.
constexpr uint32_t kMenuKeys[] = {ZEL_VK_UP, ZEL_VK_DOWN, kVkEscape, ZEL_VK_RETURN};

// A press (1) then a release (0) of one element, for events that are a single click.
void PressAndRelease(IZelSIPUI* ui, uint32_t element)
{
    ui->NotifyUIEvent(element, 1);
    ui->NotifyUIEvent(element, 0);
}

// The handset events after the audio-device event (which has rules of its own); data is
// the plug-in's and may be null.
struct EventContext {
    IZelSIPUI* ui;
    std::atomic<bool>* muteSent;
};
struct EventRow {
    uint32_t id;
    void (*handle)(const EventContext& context, const void* data);
};
// HandsetEvent runs the first row whose id matches; an id without a row runs nothing, but its data
// is still handed back.
constexpr EventRow kEvents[] = {
    {ZEL_USB_EVENT_MUTE,
     [](const EventContext& c, const void* data) {
         if (data == nullptr)
             return;
         const bool muted = *static_cast<const uint8_t*>(data) != 0;
         // Recorded so that a later NotifyUpdateMute with the same state sends no option back to
         // the handset.
         c.muteSent->store(muted);
         c.ui->NotifyUIEvent(ZEL_EL_MUTE, muted ? 1 : 0);
     }},
    {ZEL_USB_EVENT_HANG_UP, [](const EventContext& c, const void*) { PressAndRelease(c.ui, ZEL_EL_HANGUP); }},
    {ZEL_USB_EVENT_DIAL, [](const EventContext& c, const void*) { PressAndRelease(c.ui, ZEL_EL_DIAL); }},
    {ZEL_USB_EVENT_MENU,
     [](const EventContext& c, const void* data) {
         // The menu is activated even when the direction is missing or out of range.
         c.ui->NotifyActivateMenuIfNotActive();
         if (data == nullptr)
             return;
         const uint32_t direction = *static_cast<const uint32_t*>(data);
         // Directions 0 to 3 give up, down, escape and return; for example 2 sends escape, and 4
         // or more only activates the menu.
         if (direction >= std::size(kMenuKeys))
             return;
         c.ui->NotifyVirtualKeyDown(kMenuKeys[direction], 0, 1);
         c.ui->NotifyVirtualKeyUp(kMenuKeys[direction], 0, 1);
     }},
    {ZEL_USB_EVENT_ALLOW_TONES, [](const EventContext& c, const void*) { c.ui->NotifyAllowTones(1); }},
    {ZEL_USB_EVENT_KEY,
     [](const EventContext& c, const void* data) {
         if (data == nullptr)
             return;
         const auto* key = static_cast<const ZelUSBKeyEvent*>(data);
         if (key->down != 0)
             c.ui->NotifyVirtualKeyDown(key->virtualKey, 0, 0);
         else
             c.ui->NotifyVirtualKeyUp(key->virtualKey, 0, 1);
     }},
    {ZEL_USB_EVENT_CALL, [](const EventContext& c, const void*) { PressAndRelease(c.ui, ZEL_EL_CALL); }},
};

} // namespace

// The host face handed to one loaded plug-in. It outlives the plug-in and the component:
// a plug-in's thread may still call it after Release, and is then only told off once.
struct CZelUSB::CHostFace : IZelUSBPhone {
    std::mutex lock;
    std::condition_variable idle;
    // The component that Enter returns to each call.
    CZelUSB* owner = nullptr;
    // Set by StartHandset under the lock; HandsetEvent reads it only while active is true.
    IZelUSBPhoneDevice* device = nullptr;
    std::string name;
    // A copy of the component's teller, so a late call can still be reported once the component is
    // gone.
    std::function<void(const std::string&)> say;
    bool active = false;   // the handset passed Open and Start
    bool released = false; // no call reaches the component any more
    // Makes the late-call message appear once per face.
    bool toldOff = false;
    uint32_t inFlight = 0; // calls running in the component now

    // The component for one call, or null when the face is released; a non-null
    // result must be handed to Leave.
    CZelUSB* Enter()
    {
        // Counts a call while the face is live. The late-call message is told after the lock is
        // released, so the teller never runs while holding it.
        std::unique_lock<std::mutex> guard(lock);
        if (!released) {
            ++inFlight;
            return owner;
        }
        if (toldOff)
            return nullptr;
        toldOff = true;
        std::function<void(const std::string&)> tell = say;
        guard.unlock();
        if (tell)
            tell("USB handset \"" + name + "\" called the phone after it was released; the call is ignored.");
        return nullptr;
    }

    void Leave()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (--inFlight == 0)
            idle.notify_all();
    }

    // Shuts the face: later calls are ignored; waits (bounded) for calls still running.
    void Retire()
    {
        std::unique_lock<std::mutex> guard(lock);
        released = true;
        active = false;
        // released is set first, so no new call gets past Enter and inFlight can only fall. The
        // wait returns after at most kCallsInFlightLimit, whether or not inFlight reached zero.
        idle.wait_for(guard, kCallsInFlightLimit, [this] { return inFlight == 0; });
    }

    // Valid because every IZelUSBPhone the host hands out is a CHostFace made by NewFace.
    static CHostFace* From(IZelUSBPhone* self) { return static_cast<CHostFace*>(self); }

    // A null self is ignored. An exception thrown by work is reported and swallowed, so Leave
    // still runs and inFlight stays balanced.
    template <class Work> static void Call(IZelUSBPhone* self, Work work)
    {
        if (self == nullptr)
            return;
        CHostFace* face = From(self);
        CZelUSB* owner = face->Enter();
        if (owner == nullptr)
            return;
        try {
            work(*owner, face);
        } catch (...) {
            QZ_REPORT_FATAL();
        }
        face->Leave();
    }

    static void OnHook(IZelUSBPhone* self)
    {
        Call(self, [](CZelUSB& usb, CHostFace*) { usb.HandsetOnHook(); });
    }
    static void OffHook(IZelUSBPhone* self)
    {
        Call(self, [](CZelUSB& usb, CHostFace*) { usb.HandsetOffHook(); });
    }
    static void Key(IZelUSBPhone* self, char key)
    {
        Call(self, [key](CZelUSB& usb, CHostFace*) { usb.HandsetKey(key); });
    }
    static void HandsetEvent(IZelUSBPhone* self, uint32_t eventId, void* data)
    {
        // data passes unchanged to HandsetEvent, which hands it back to the plug-in through
        // FreeEventData.
        Call(self, [=](CZelUSB& usb, CHostFace* face) { usb.HandsetEvent(face, eventId, data); });
    }
    // Frees only what the host allocated itself; safe whatever state the face is in.
    static void FreeMessageData(IZelUSBPhone*, uint32_t optionId, void* data)
    {
        // These two ids are the ones SendOption sends with one-byte QzAlloc blocks; data for any
        // other id is left alone.
        if (optionId == ZEL_USB_OPTION_MUTE || optionId == ZEL_USB_OPTION_CLICK_AFTER_OFF_HOOK_IS_DIAL)
            QzFree(data);
    }
};

namespace
{

// Order must match IZelUSBPhoneVtbl: the version, then the five operations.
const IZelUSBPhoneVtbl kHostVtbl = {
    ZEL_USB_PHONE_VERSION,    &CZelUSB::CHostFace::OnHook,       &CZelUSB::CHostFace::OffHook,
    &CZelUSB::CHostFace::Key, &CZelUSB::CHostFace::HandsetEvent, &CZelUSB::CHostFace::FreeMessageData,
};

// Every face ever handed out, kept for the life of the process (a plug-in's thread may
// outlive its load); a few hundred bytes per load.
std::mutex g_facesLock;
// Never deleted, so faces survive static destruction. A deque's emplace_back keeps earlier
// elements at their addresses, and the face pointers handed out depend on that.
std::deque<CZelUSB::CHostFace>* g_faces = new std::deque<CZelUSB::CHostFace>();

CZelUSB::CHostFace* NewFace()
{
    std::lock_guard<std::mutex> guard(g_facesLock);
    CZelUSB::CHostFace& face = g_faces->emplace_back();
    // The vtbl is set before the face reaches the plug-in.
    face.vtbl = &kHostVtbl;
    return &face;
}

// Why a device the export gave cannot be used; empty when it can.
std::string Unusable(const IZelUSBPhoneDevice* device)
{
    // The checks run in order (no device or vtbl, wrong version, any unset operation), and the
    // first failure is the reason given.
    if (device == nullptr || device->vtbl == nullptr)
        return "gives no handset interface";
    const IZelUSBPhoneDeviceVtbl& v = *device->vtbl;
    if (v.version != ZEL_USB_PHONE_VERSION)
        return "speaks interface version " + std::to_string(v.version) + ", not " +
               std::to_string(ZEL_USB_PHONE_VERSION);
    if (v.Open == nullptr || v.Release == nullptr || v.GetPollInterval == nullptr ||
        v.MapAudioDeviceID == nullptr || v.Start == nullptr || v.Stop == nullptr ||
        v.HandleWindowMessage == nullptr || v.Poll == nullptr || v.SetRinging == nullptr ||
        v.SetOption == nullptr || v.FreeEventData == nullptr)
        return "leaves operations of its interface unset";
    return std::string();
}

} // namespace

CZelUSB::CZelUSB(IZelAppModule& app) : m_app(app) {}

CZelUSB::~CZelUSB()
{
    // Unloads only if something is still loaded, for example when Done at the stop phase never
    // ran.
    if (m_face != nullptr || m_library != nullptr)
        UnloadHandset();
    QzReleasePeer(m_ui);
    QzReleasePeer(m_protocol);
}

void CZelUSB::SetSay(std::function<void(const std::string&)> say)
{
    m_say = std::move(say);
}

void CZelUSB::Say(const std::string& text)
{
    if (m_say) {
        m_say(text);
        return;
    }
    // Without a teller from SetSay, the text goes to standard error and to the error sink.
    std::fprintf(stderr, "wembrel: %s\n", text.c_str());
    QzErrorSinkNotifyMessage(text.c_str(), nullptr, 0);
}

int32_t CZelUSB::Init(uint32_t phase)
{
    try {
        // Peers are found in one phase and the handset is loaded in a later one; every phase still
        // reaches the base Init, even after an exception.
        if (phase == QZ_PHASE_FIND_PEERS) {
            if (QzErrorSinkLoaded())
                QzErrorSinkNotifyMessage("CZelUSB thread starting...", nullptr, 0);
            m_protocol = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
            m_ui = QzFindPeer<IZelSIPUI>(ZEL_REGISTRATION_SIP_UI);
        } else if (phase == QZ_PHASE_START) {
            LoadHandset();
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelUSB::Done(uint32_t phase)
{
    try {
        if (phase == QZ_PHASE_STOP) {
            // The stop flag is set before unloading, so Tick and handset calls return early and no
            // reload brings the plug-in back.
            m_stop.BeginStopping();
            UnloadHandset();
            QzReleasePeer(m_ui);
            QzReleasePeer(m_protocol);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

void CZelUSB::LoadHandset()
{
    CQzString preference;
    GetSettingString(&preference, "settings:PreferredUSBPhone", "");
    const std::string preferred = preference.GetString();
    // "none", in any case, disables handsets. An empty preference takes the first listed plug-in
    // that gives an interface.
    if (strcasecmp(preferred.c_str(), "none") != 0) {
        std::vector<ZelUSBPhoneEntry> entries;
        std::string why;
        if (!ZelReadUSBPhoneList(&entries, &why)) {
            // No list is the usual machine without handsets; any other failure is told.
            if (access(ZelUSBPhoneListPath().c_str(), F_OK) == 0)
                Say("the USB handset list is not used: " + why);
        }
        // With preference "Foo" and entries "foo" and "bar", only "foo" is tried. An empty
        // preference counts as listed, so no "not in the list" message appears.
        bool listed = preferred.empty();
        for (const ZelUSBPhoneEntry& entry : entries) {
            if (!preferred.empty() && strcasecmp(entry.name.c_str(), preferred.c_str()) != 0)
                continue;
            listed = true;
            // The walk ends once a plug-in gives a usable interface, even if StartHandset then
            // fails to open or start it.
            if (TryPlugin(entry.name, entry.path))
                break;
        }
        if (!listed)
            Say("USB handset \"" + preferred + "\" is not in the handset list " + ZelUSBPhoneListPath() +
                ".");
    }
    // No active handset, so overrides left from an earlier run are cleared.
    if (m_device == nullptr)
        DeleteOverrides();
}

bool CZelUSB::TryPlugin(const std::string& name, const std::string& path)
{
    std::string why;
    void* library = ZelLoadListedLibrary(path, &why);
    if (library == nullptr) {
        Say("USB handset \"" + name + "\" is not loaded: " + why);
        return false;
    }
    auto get = reinterpret_cast<ZelGetUSBPhoneInterfaceFunction>(
        QzPlatformGetProcAddress(library, ZEL_USB_PHONE_EXPORT));
    if (get == nullptr) {
        Say("USB handset \"" + name + "\": " + path + " does not export " + ZEL_USB_PHONE_EXPORT + ".");
        QzPlatformFreeLibrary(library);
        return false;
    }
    // A new face for each attempt; it is kept even when the attempt fails.
    CHostFace* face = NewFace();
    face->name = name;
    // The face keeps its own teller because a plug-in thread may use it after the component is
    // gone.
    face->say = m_say ? m_say : [](const std::string& text) {
        std::fprintf(stderr, "wembrel: %s\n", text.c_str());
        QzErrorSinkNotifyMessage(text.c_str(), nullptr, 0);
    };
    // Set before get, because the plug-in may call the face from inside get.
    face->owner = this;
    IZelUSBPhoneDevice* device = nullptr;
    get(face, &device);
    why = Unusable(device);
    if (!why.empty()) {
        // A failed face is retired, so any later call to it is ignored and reported once.
        face->Retire();
        Say("USB handset \"" + name + "\": " + path + " " + why + ".");
        QzPlatformFreeLibrary(library);
        return false;
    }
    // The library and face are kept even if StartHandset fails; m_device then stays null and
    // UnloadHandset frees the library later.
    m_library = library;
    m_face = face;
    StartHandset(face, device);
    return true;
}

void CZelUSB::StartHandset(CHostFace* face, IZelUSBPhoneDevice* device)
{
    {
        std::lock_guard<std::mutex> guard(face->lock);
        // Under the lock because HandsetEvent reads device on plug-in threads.
        face->device = device;
    }
    // Tones are switched off before Open. They are switched back on only on failure; afterwards
    // only an allow-tones event from the handset turns them on.
    if (m_ui != nullptr)
        m_ui->NotifyAllowTones(0);
    if (!device->vtbl->Open(device)) {
        face->Retire();
        if (m_ui != nullptr)
            m_ui->NotifyAllowTones(1);
        Say("USB handset \"" + face->name + "\" did not open; the phone runs without a handset.");
        return;
    }
    const std::string program = QzPlatformExecutablePath();
    // The face's address goes to Start as an integer; Tick puts the same value in the first field
    // of the timer message.
    if (!device->vtbl->Start(device, program.c_str(), reinterpret_cast<uintptr_t>(face))) {
        face->Retire();
        device->vtbl->Release(device);
        if (m_ui != nullptr)
            m_ui->NotifyAllowTones(1);
        Say("USB handset \"" + face->name + "\" did not start; the phone runs without a handset.");
        return;
    }
    // Set only after Start succeeds; Tick, HasHandset and the notifications act only on a non-null
    // device.
    m_device = device;
    {
        std::lock_guard<std::mutex> guard(face->lock);
        // From here HandsetEvent lets events through.
        face->active = true;
    }
    // A reported 0 becomes 10 ms.
    m_pollInterval = std::clamp(device->vtbl->GetPollInterval(device), kMinPollMs, kMaxPollMs);
    m_timer = QzGetTimer()->AddTimer(m_proxyIQzTimerSink.GetFace(), m_pollInterval, true);
    SendOption(ZEL_USB_OPTION_CLICK_AFTER_OFF_HOOK_IS_DIAL,
               GetSettingInt("settings:USBClickAfterOffHookIsDial", 0) != 0);
    MapAudioDevices();
}

void CZelUSB::MapAudioDevices()
{
    for (const AudioDeviceKind& kind : kAudioDevices) {
        // The cast keeps the bits, so the default 0xFFFFFFFF reads as -1.
        const auto configured = static_cast<int32_t>(GetSettingInt(kind.configured, kind.defaultId));
        const int32_t mapped = m_device->vtbl->MapAudioDeviceID(m_device, configured);
        // An override is kept only when the handset maps the id to a different one.
        if (mapped == configured)
            DeleteSetting(kind.override);
        else
            SetSettingString(kind.override, std::to_string(mapped).c_str(), false);
    }
}

void CZelUSB::SendOption(uint32_t optionId, bool value)
{
    // The block goes to the plug-in, which returns it through FreeMessageData to be freed. If
    // allocation fails, the option is not sent.
    auto* block = static_cast<uint8_t*>(QzAlloc(1));
    if (block == nullptr)
        return;
    *block = value ? 1 : 0;
    m_device->vtbl->SetOption(m_device, optionId, block);
}

void CZelUSB::UnloadHandset()
{
    DeleteOverrides();
    // The timer is killed first so no Tick runs during the teardown.
    if (m_timer != 0)
        QzGetTimer()->KillTimer(m_timer);
    m_timer = 0;
    if (m_device != nullptr)
        m_device->vtbl->Stop(m_device);
    // Retire comes after Stop and waits for running calls before Release, so a call does not reach
    // a released device, within the wait limit.
    if (m_face != nullptr)
        m_face->Retire();
    m_face = nullptr;
    if (m_device != nullptr)
        m_device->vtbl->Release(m_device);
    m_device = nullptr;
    QzPlatformFreeLibrary(m_library);
    m_library = nullptr;
}

int32_t CZelUSB::NotifyReloadSettings()
{
    try {
        // A reload is a full unload, then a load unless stopping.
        UnloadHandset();
        if (!m_stop.IsStopping())
            LoadHandset();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

int32_t CZelUSB::NotifyRing(uint8_t ring)
{
    m_ringRequested = ring != 0;
    return NotifyUpdateRinging();
}

int32_t CZelUSB::NotifyUpdateRinging()
{
    // A handset off hook does not ring.
    const bool show = m_ringRequested && m_onHook;
    // Only changes are sent. If ringing is requested while the handset is off hook, show is false
    // and nothing goes out.
    if (show != m_ringSent) {
        // Recorded even with no device.
        m_ringSent = show;
        if (m_device != nullptr)
            m_device->vtbl->SetRinging(m_device, show);
    }
    return 0;
}

int32_t CZelUSB::NotifyUpdateMute(uint8_t mute)
{
    const bool muted = mute != 0;
    // exchange tests and sets in one step, because the mute event writes m_muteSent on a plug-in
    // thread.
    if (muted != m_muteSent.exchange(muted) && m_device != nullptr)
        SendOption(ZEL_USB_OPTION_MUTE, muted);
    return 0;
}

int32_t CZelUSB::NotifyTimeEvent(uint32_t timerId, uint32_t reason)
{
    try {
        // Only the due event of this component's own timer ticks.
        if (reason == QZ_TIMER_DUE && timerId == m_timer && m_timer != 0)
            Tick();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return 0;
}

void CZelUSB::Tick()
{
    if (m_stop.IsStopping() || m_device == nullptr)
        return;
    // Rechecked on every tick, so hook changes made on plug-in threads reach the ringing.
    NotifyUpdateRinging();
    const uint64_t now = QzGetTickCount64();
    // A tick that comes exactly one period after the last one polls too.
    if (m_lastTick + m_pollInterval <= now)
        m_device->vtbl->Poll(m_device);
    m_lastTick = now;
    uint64_t lastKey = m_lastKey.load();
    // A key at 10000 dials on the first tick after 14000. The exchange clears the time so each run
    // of keys dials once, and a newer key wins the race. The time is cleared even when there is no
    // UI.
    if (lastKey != 0 && lastKey + kAutoDialMs < now && m_lastKey.compare_exchange_strong(lastKey, 0) &&
        m_ui != nullptr)
        m_ui->NotifyDialIfCanDial(0);
    // The plug-in sees the tick as the window message its hidden window would have had.
    static const uint32_t timerMessageId = QzMsgRegisterMessage(kTimerMessageName);
    const ZelUSBHostMessage message{reinterpret_cast<uintptr_t>(m_face), ZEL_USB_WM_TIMER, timerMessageId, 0};
    bool callDefault = true;
    m_device->vtbl->HandleWindowMessage(m_device, &message, &callDefault);
}

void CZelUSB::HandsetOnHook()
{
    // exchange turns a repeated on-hook report into a no-op; any pending auto-dial is dropped.
    if (m_stop.IsStopping() || m_onHook.exchange(true))
        return;
    m_lastKey = 0;
    if (m_ui != nullptr)
        m_ui->NotifyOnHook();
}

void CZelUSB::HandsetOffHook()
{
    // Only a real change from on hook reaches the face.
    if (m_stop.IsStopping() || !m_onHook.exchange(false))
        return;
    m_lastKey = 0;
    if (m_ui != nullptr)
        m_ui->NotifyOffHook();
}

void CZelUSB::HandsetKey(char key)
{
    if (m_stop.IsStopping())
        return;
    if (GetSettingInt("settings:USBAutoDialIfNotActive", 1) != 0)
        m_lastKey = std::max<uint64_t>(QzGetTickCount64(), 1);
    if (m_ui == nullptr)
        return;
    // The setting is on by default, and then '#' dials instead of pressing the hash button.
    if (key == '#' && GetSettingInt("settings:USBHashDials", 1) != 0) {
        m_ui->NotifyDialIfCanDial(1);
        return;
    }
    for (const KeyRow& row : kKeys) {
        if (row.key == key) {
            m_ui->NotifyUIEvent(row.element, 1);
            return;
        }
    }
}

void CZelUSB::HandsetAudioDevice(const void* data)
{
    // The counter steps 1, 2, 3, 1...: speaker, microphone, ring device.
    uint32_t counter = m_deviceCounter.load();
    // Old value 0 stores 1 and gives kind 0 (speaker); 1 gives the microphone, 2 the ring device,
    // and 3 wraps to 1 and the speaker again.
    while (!m_deviceCounter.compare_exchange_weak(counter, counter % 3 + 1)) {
    }
    const uint32_t kind = counter % 3;
    const int32_t id = *static_cast<const int32_t*>(data);
    // -1 drops the override; any other id is stored as text.
    if (id == -1)
        DeleteSetting(kAudioDevices[kind].override);
    else
        SetSettingString(kAudioDevices[kind].override, std::to_string(id).c_str(), false);
}

void CZelUSB::HandsetEvent(CHostFace* face, uint32_t eventId, void* data)
{
    IZelUSBPhoneDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> guard(face->lock);
        // Events before Start succeeds, or after Retire, are dropped without their data being
        // handed back.
        if (face->active)
            device = face->device;
    }
    if (device == nullptr)
        return;
    if (eventId == ZEL_USB_EVENT_AUDIO_DEVICE) {
        // Without data nothing at all: no step of the counter and nothing handed back.
        if (data == nullptr)
            return;
        HandsetAudioDevice(data);
    } else if (m_ui != nullptr) {
        const EventContext context{m_ui, &m_muteSent};
        for (const EventRow& row : kEvents) {
            if (row.id == eventId) {
                row.handle(context, data);
                break;
            }
        }
    }
    // Every event that got this far hands its data back, whether a handler ran or not.
    device->vtbl->FreeEventData(device, eventId, data);
}
