#pragma once
// The USB handset host: loads at most one handset plug-in (app/ZelUSBPhoneAbi.h) from the
// machine's handset list, and turns the handset's hook, keys and events into
// notifications of the phone face, and the phone's ringing and mute into commands of the
// handset. Runs on a thread of its own; its poll timer is one of the timer service.
//
// The plug-in may call the host face from any thread: those calls touch only the atomic
// flags, the last-key time, the device counter and the override settings, post to the
// phone face and hand event data back to the plug-in.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/ZelUSBPhoneAbi.h"
#include "app/interfaces/CQzProxyIZelUSB.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelSIPUI.h"

class CZelUSB : public CQzLifeTime, public IZelUSB, public IQzTimerSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelUSB(IZelAppModule& app);
    ~CZelUSB() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelUSB
    int32_t NotifyReloadSettings() override;
    int32_t NotifyRing(uint8_t ring) override;
    int32_t NotifyUpdateRinging() override;
    int32_t NotifyUpdateMute(uint8_t mute) override;

    // IQzTimerSink: the poll timer.
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // For tests: where the host tells what went wrong with a plug-in (standard error and
    // the error sinks by default). Called on the component's thread, or on the plug-in's
    // for a call after Release.
    void SetSay(std::function<void(const std::string&)> say);

    // Whether a handset is active (for tests; on the component's thread).
    bool HasHandset() const { return m_device != nullptr; }

    // The host face handed to a loaded plug-in (CZelUSB.cpp): a member, it reaches the
    // host face's operations below and nothing else of the component.
    struct CHostFace;

  private:
    QZ_SERVE_INTERFACE(CZelUSB, IZelUSB, CQzProxyIZelUSB, ZEL_REGISTRATION_USB);
    QZ_SERVE_INTERFACE(CZelUSB, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);

    void LoadHandset();
    void UnloadHandset();
    // Tries one listed plug-in; true when it gave an interface (the walk ends there).
    bool TryPlugin(const std::string& name, const std::string& path);
    void StartHandset(CHostFace* face, IZelUSBPhoneDevice* device);
    void MapAudioDevices();
    void Tick();
    void SendOption(uint32_t optionId, bool value);
    void Say(const std::string& text);

    // The host face's operations, on whichever thread the plug-in calls from.
    void HandsetOnHook();
    void HandsetOffHook();
    void HandsetKey(char key);
    void HandsetEvent(CHostFace* face, uint32_t eventId, void* data);
    void HandsetAudioDevice(const void* data);

    IZelAppModule& m_app;
    IZelSIPProtocol* m_protocol = nullptr; // held, never called
    IZelSIPUI* m_ui = nullptr;
    void* m_library = nullptr;
    CHostFace* m_face = nullptr;            // of the loaded plug-in; lives for the process
    IZelUSBPhoneDevice* m_device = nullptr; // the active handset
    CQzStopFlag m_stop;
    bool m_ringRequested = false;
    bool m_ringSent = false;
    std::atomic<bool> m_onHook{true};
    std::atomic<bool> m_muteSent{false};
    uint32_t m_timer = 0;
    std::atomic<uint64_t> m_lastKey{0}; // ms of QzGetTickCount64, 0 = none
    uint32_t m_pollInterval = 0;
    uint64_t m_lastTick = 0;
    std::atomic<uint32_t> m_deviceCounter{0};
    std::function<void(const std::string&)> m_say;
};
