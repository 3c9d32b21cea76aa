#pragma once
// A test double of the phone face: it takes the place of the real one among the
// components, records every notification the SIP component (or any other) sends it, one
// line of text each, and gives the tests the SIP component's face to make requests on,
// as the phone face would when its user acts.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "QzUtils/CQzLifeTime.h"
#include "app/interfaces/CQzProxyIZelSIPUI.h"
#include "app/interfaces/IZelSIPProtocol.h"

class E2ETestPhoneFace : public CQzLifeTime, public IZelSIPUI
{
  public:
    E2ETestPhoneFace() = default;
    ~E2ETestPhoneFace() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // The SIP component's proxy (calls are posted to its thread); null outside the run.
    IZelSIPProtocol* Protocol() const { return m_protocol; }

    // What the face was told so far, in order; e.g. "NotifyRegister 1".
    std::vector<std::string> Events() const;
    // Waits until an event starting with prefix came (counting from the first event);
    // that event's text, or "" on time-out.
    std::string WaitFor(const std::string& prefix, std::chrono::milliseconds limit) const;
    // Waits until the events satisfy the condition; false on time-out.
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& condition,
                   std::chrono::milliseconds limit) const;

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
    int32_t NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason) override;

  private:
    void Record(std::string event);

    IZelSIPProtocol* m_protocol = nullptr;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;

    QZ_SERVE_INTERFACE(E2ETestPhoneFace, IZelSIPUI, CQzProxyIZelSIPUI, ZEL_REGISTRATION_SIP_UI);
};
