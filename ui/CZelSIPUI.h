#pragma once
// The phone face: main window and skin, dialing, line display and the windows of the
// phone, on a queue thread with a hidden window.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place, and its main window's one duty without a display: a later start of the program
// finds it by its class and hands over a dial target, which it calls on a free line, as
// it calls a target from its own command line once registered. The user's exit (a quit
// signal) un-registers the phone before the program ends.
#include <atomic>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIZelSIPUI.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "platform/instance/QzPlatformInstance.h"

class CZelSIPUI : public CQzLifeTime, public IZelSIPUI, public IQzTimerSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelSIPUI(IZelAppModule& app);
    ~CZelSIPUI() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelSIPUI
    int32_t NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert) override;
    int32_t NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text) override;
    int32_t NotifyLineHungUp(uint32_t line) override;
    int32_t NotifyRequestLineSelect(uint32_t line, uint8_t flag) override;
    int32_t NotifyLineCallerID(uint32_t line, const char* name, const char* address,
                               const char* callId) override;
    int32_t NotifyUsingCodec(uint32_t line, uint32_t codec) override;
    int32_t NotifyRequestSettingsDialog() override;
    int32_t NotifyRequestAudioTuningWizard() override;
    int32_t NotifyRequestCustomLoginDialog() override;
    int32_t NotifyRequestProvisioningDialog() override;
    int32_t NotifyAddDiagnosticInformation(const char* text) override;
    int32_t NotifyProtocolShutdownOk() override;
    int32_t NotifyRegister(uint32_t state) override;
    int32_t NotifyRegisterForProxyID(uint32_t account, uint32_t state) override;
    int32_t NotifyLanthor(uint32_t value) override;
    int32_t NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel) override;
    int32_t NotifyEnableConferencing(uint8_t on) override;
    int32_t NotifyEnableConferencingForLine(uint32_t line, uint8_t on) override;
    int32_t NotifySecureMode(uint32_t line, uint32_t mode, const char* text, const char* text2) override;
    int32_t NotifyAudioState(uint32_t state) override;
    int32_t NotifyNATMode(uint8_t discovering, uint32_t firewallType) override;
    int32_t NotifyMessagesAvailable(const char* messages, uint8_t flag) override;
    int32_t NotifyProvisioningIniData(const char* iniText) override;
    int32_t NotifyProvisioningSecurityJPG(void* bitmap, void* pixels) override;
    int32_t NotifyProvisioningCountries(const char* countries) override;
    int32_t NotifyProvisioningAccountCreated(const char* result, uint8_t created) override;
    int32_t NotifyUIEvent(uint32_t element, uint32_t state) override;
    int32_t NotifyDialIfCanDial(uint8_t flag) override;
    int32_t NotifyAllowTones(uint8_t allow) override;
    int32_t NotifyActivateMenuIfNotActive() override;
    int32_t NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu) override;
    int32_t NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu) override;
    int32_t NotifyOffHook() override;
    int32_t NotifyOnHook() override;
    int32_t NotifyCustomLoginFailed(uint32_t reason) override;
    int32_t NotifyBalanceUpdated(const char* balance) override;
    int32_t NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                const char* callId) override;
    int32_t NotifyReloadSettings() override;
    int32_t NotifyReloadSettingsByType(uint32_t type) override;
    int32_t NotifyRequestShowHeadless(uint8_t show) override;
    int32_t NotifyMenuLoaded() override;
    int32_t NotifyCalibrateAudioComplete(uint32_t level) override;
    int32_t NotifyMicrophoneTestState(uint8_t state) override;
    int32_t NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                           const char* name) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // A dial target from the command line or a later start; runs on this thread.
    int32_t DialTarget(const char* target);

    // The user's exit, from any thread: the SIP component un-registers, then the program's
    // loop is asked to end - at the latest after kExitBoundMs.
    void RequestExit();
    int32_t BeginExit();
    // Beyond the SIP component's own bound on un-registration.
    static constexpr uint32_t kExitBoundMs = 8000;

  private:
    uint32_t OnInstanceMessage(const QzInstanceMessage& message);
    // "sip:" and the target, completed with the account's domain when it names no host;
    // false for what cannot be called.
    bool BuildDialAddress(const char* target, CQzString* address);
    // The first line with no call, or -1.
    int32_t FreeLine() const;

    static constexpr uint32_t kTotalLines = 6;
    bool m_lineTaken[kTotalLines + 1] = {};

    void EndExit();

    std::atomic<bool> m_bClosing{false};
    bool m_bExiting = false;
    bool m_bQuitPosted = false;
    uint32_t m_exitTimerId = 0;
    IZelSIPProtocol* m_sipProtocol = nullptr;
    CQzInstanceWindow m_instanceWindow;

    QZ_SERVE_INTERFACE(CZelSIPUI, IZelSIPUI, CQzProxyIZelSIPUI, ZEL_REGISTRATION_SIP_UI);
    QZ_SERVE_INTERFACE(CZelSIPUI, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);

    IZelAppModule& m_app;
};
