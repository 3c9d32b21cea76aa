#pragma once
// Notifications to the phone face: line state, caller id, messages, registration,
// levels, provisioning results, requests for dialogs. Every call arrives through the
// component's proxy, runs on the phone face's thread and returns 0.
#include <cstdint>

#include "QzUtils/IQzReference.h"

// NotifyRegister: how the accounts' registration stands as a whole.
enum EZelRegisterNotice : uint32_t {
    ZEL_REGISTER_UNDER_WAY = 0,
    ZEL_REGISTER_ALL_REGISTERED = 1,
    ZEL_REGISTER_RETRYING = 2, // an attempt went unanswered or was refused; it is made again
};

// NotifyRegisterForProxyID: how one account's registration stands.
enum EZelAccountRegistration : uint32_t {
    ZEL_ACCOUNT_NOT_REGISTERED = 0,
    ZEL_ACCOUNT_REGISTERED = 1,
    ZEL_ACCOUNT_RETRYING = 2,
};

// NotifyRequestLineSelect's flag: 0 selects the line; this one answers
// IZelSIPProtocol::RequestLineForDialing with the line taken for dialing (-1: none free).
inline constexpr uint8_t ZEL_SELECT_TAKEN_FOR_DIALING = 1;

// NotifyReloadSettingsByType: which settings a writer changed, and so who reloads them.
enum EZelReloadType : uint32_t {
    ZEL_RELOAD_GENERAL = 0,       // the module's network settings, the face, the menu, audio, RTP, SIP
    ZEL_RELOAD_ACCOUNTS = 1,      // the accounts
    ZEL_RELOAD_NETWORK = 2,       // the relay and the SIP component's transport
    ZEL_RELOAD_FACE = 3,          // the menu's lists
    ZEL_RELOAD_ANNOUNCEMENTS = 4, // the announcement client
};

inline constexpr const char* ZEL_REGISTRATION_SIP_UI = "{56968BDB-237C-401c-B42B-52DF8CDB3259}";

struct IZelSIPUI : IQzReference {
    QZ_DECLARE_IID("{CDA3992B-067C-474f-93E2-88428A364ABB}");

    virtual int32_t NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert) = 0;
    virtual int32_t NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text) = 0;
    virtual int32_t NotifyLineHungUp(uint32_t line) = 0;
    virtual int32_t NotifyRequestLineSelect(uint32_t line, uint8_t flag) = 0;
    virtual int32_t NotifyLineCallerID(uint32_t line, const char* name, const char* address,
                                       const char* callId) = 0;
    virtual int32_t NotifyUsingCodec(uint32_t line, uint32_t codec) = 0;
    virtual int32_t NotifyRequestSettingsDialog() = 0;
    virtual int32_t NotifyRequestAudioTuningWizard() = 0;
    virtual int32_t NotifyRequestCustomLoginDialog() = 0;
    virtual int32_t NotifyRequestProvisioningDialog() = 0;
    virtual int32_t NotifyAddDiagnosticInformation(const char* text) = 0;
    virtual int32_t NotifyProtocolShutdownOk() = 0;
    virtual int32_t NotifyRegister(uint32_t state) = 0;
    virtual int32_t NotifyRegisterForProxyID(uint32_t account, uint32_t state) = 0;
    virtual int32_t NotifyLanthor(uint32_t value) = 0;
    virtual int32_t NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel) = 0;
    virtual int32_t NotifyEnableConferencing(uint8_t on) = 0;
    virtual int32_t NotifyEnableConferencingForLine(uint32_t line, uint8_t on) = 0;
    virtual int32_t NotifySecureMode(uint32_t line, uint32_t mode, const char* text, const char* text2) = 0;
    virtual int32_t NotifyAudioState(uint32_t state) = 0;
    virtual int32_t NotifyNATMode(uint8_t discovering, uint32_t firewallType) = 0;
    virtual int32_t NotifyMessagesAvailable(const char* messages, uint8_t flag) = 0;
    virtual int32_t NotifyProvisioningIniData(const char* iniText) = 0;
    // The decoded security image: the bitmap holds its pixels (the HTTP calls send no
    // pixel block beside it); both pass to the phone face, which frees a block it gets.
    virtual int32_t NotifyProvisioningSecurityJPG(void* bitmap, void* pixels) = 0;
    virtual int32_t NotifyProvisioningCountries(const char* countries) = 0;
    virtual int32_t NotifyProvisioningAccountCreated(const char* result, uint8_t created) = 0;
    virtual int32_t NotifyUIEvent(uint32_t element, uint32_t state) = 0;
    virtual int32_t NotifyDialIfCanDial(uint8_t flag) = 0;
    virtual int32_t NotifyAllowTones(uint8_t allow) = 0;
    virtual int32_t NotifyActivateMenuIfNotActive() = 0;
    virtual int32_t NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu) = 0;
    virtual int32_t NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu) = 0;
    virtual int32_t NotifyOffHook() = 0;
    virtual int32_t NotifyOnHook() = 0;
    virtual int32_t NotifyCustomLoginFailed(uint32_t reason) = 0;
    virtual int32_t NotifyBalanceUpdated(const char* balance) = 0;
    virtual int32_t NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                        const char* callId) = 0;
    virtual int32_t NotifyReloadSettings() = 0;
    virtual int32_t NotifyReloadSettingsByType(uint32_t type) = 0;
    virtual int32_t NotifyRequestShowHeadless(uint8_t show) = 0;
    virtual int32_t NotifyMenuLoaded() = 0;
    virtual int32_t NotifyCalibrateAudioComplete(uint32_t level) = 0;
    virtual int32_t NotifyMicrophoneTestState(uint8_t state) = 0;
    // fileId: a GUID as four 32-bit words.
    virtual int32_t NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                   const char* name) = 0;
    // The registrar refused an account's REGISTER for good reason (our credentials, an
    // unknown user), with its status and reason phrase; a time-out is not a refusal.
    // Behind every other operation, so that none of them moves.
    virtual int32_t NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason) = 0;

  protected:
    ~IZelSIPUI() = default;
};
