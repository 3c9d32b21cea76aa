#pragma once
// Notifications to the phone face: line state, caller id, messages, registration,
// levels, provisioning results, requests for dialogs. Every call arrives through the
// component's proxy, runs on the phone face's thread (the GUI thread) and returns 0;
// each comment below names the caller, on whose thread the call is made. The face's own
// menu and dialogs call some of them directly, on the same thread.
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

    // The line's new state (app/ZelLineState.h) and account; alert: an incoming call that
    // rings here (neither forwarded nor refused by do-not-disturb). From the SIP component,
    // at every change of a line's state.
    virtual int32_t NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert) = 0;
    // A text to show on the line (messageClass 7: the call failed, kept on the line a
    // while). From the SIP component and the RTP manager (media keys).
    virtual int32_t NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text) = 0;
    // The line is gone: it leaves the face, and the call's length goes in the history.
    // From the SIP component.
    virtual int32_t NotifyLineHungUp(uint32_t line) = 0;
    // Show the line as the current one (flag 0), or the answer to RequestLineForDialing.
    // From the SIP component, after it selected a line itself (auto-answer, redirect).
    virtual int32_t NotifyRequestLineSelect(uint32_t line, uint8_t flag) = 0;
    // Who is on the line: display name, address and Call-ID. From the SIP component.
    virtual int32_t NotifyLineCallerID(uint32_t line, const char* name, const char* address,
                                       const char* callId) = 0;
    // The codec (internal number) the line's SDP settled on. From the SIP component.
    virtual int32_t NotifyUsingCodec(uint32_t line, uint32_t codec) = 0;
    // Show the account settings. From the SIP component (no usable account) and the
    // provisioning dialog ("use existing account").
    virtual int32_t NotifyRequestSettingsDialog() = 0;
    // Run the audio tuning wizard (the first start); answered with
    // IZelSIPProtocol::NotifyDoneAudioTuningWizard. From the SIP component.
    virtual int32_t NotifyRequestAudioTuningWizard() = 0;
    // Show the custom login dialog; answered with NotifyDoneCustomLoginDialog. From the SIP
    // component, before it registers.
    virtual int32_t NotifyRequestCustomLoginDialog() = 0;
    // Offer the account provisioning dialog (no account yet). From the SIP component.
    virtual int32_t NotifyRequestProvisioningDialog() = 0;
    // A line for the diagnostics window (SIP sent and received, NAT discovery, sound
    // devices, relay, announcements). From the SIP component, the audio manager, the relay
    // and announcement clients.
    virtual int32_t NotifyAddDiagnosticInformation(const char* text) = 0;
    // Every call ended and the accounts un-registered after NotifyApplicationClose: the
    // phone may end. From the SIP component.
    virtual int32_t NotifyProtocolShutdownOk() = 0;
    // How the accounts' registration stands as a whole (EZelRegisterNotice). From the SIP
    // component.
    virtual int32_t NotifyRegister(uint32_t state) = 0;
    // How one account's registration stands (EZelAccountRegistration). From the SIP
    // component.
    virtual int32_t NotifyRegisterForProxyID(uint32_t account, uint32_t state) = 0;
    // The relay link's state (0 down, 1 connecting, 2 connected), for the status line. From
    // the relay client, directly or through the SIP component.
    virtual int32_t NotifyLanthor(uint32_t value) = 0;
    // Speaker and microphone levels for the meters. From the audio manager, while sound runs.
    virtual int32_t NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel) = 0;
    // The conference began or ended. From the SIP component.
    virtual int32_t NotifyEnableConferencing(uint8_t on) = 0;
    // The line joined or left the conference. From the SIP component.
    virtual int32_t NotifyEnableConferencingForLine(uint32_t line, uint8_t on) = 0;
    // The line's encryption mode with its texts. From the SIP component.
    virtual int32_t NotifySecureMode(uint32_t line, uint32_t mode, const char* text, const char* text2) = 0;
    // The sound devices' state (app/ZelAudioStatus.h), for the status line. From the SIP
    // component, which passes on the audio manager's.
    virtual int32_t NotifyAudioState(uint32_t state) = 0;
    // NAT discovery started (discovering) or found firewallType (app/ZelFirewallType.h).
    // From the SIP component.
    virtual int32_t NotifyNATMode(uint8_t discovering, uint32_t firewallType) = 0;
    // Messages for the message window (INI text); inFront: bring it to the front. From the
    // HTTP calls (server messages), the announcement client (text announcements) and the
    // provisioning dialog.
    virtual int32_t NotifyMessagesAvailable(const char* messages, uint8_t inFront) = 0;
    // The provider's provisioning page (INI text; null: none came). From the HTTP calls.
    virtual int32_t NotifyProvisioningIniData(const char* iniText) = 0;
    // The decoded security image: the bitmap holds its pixels (the HTTP calls send no
    // pixel block beside it); both pass to the phone face, which frees a block it gets.
    // Null: no image. From the HTTP calls.
    virtual int32_t NotifyProvisioningSecurityJPG(void* bitmap, void* pixels) = 0;
    // The provider's list of countries (null: none came). From the HTTP calls.
    virtual int32_t NotifyProvisioningCountries(const char* countries) = 0;
    // The provider's account answer (INI text; null: no answer) to a new account, a custom
    // login or the menu's settings update. From the HTTP calls.
    virtual int32_t NotifyProvisioningAccountCreated(const char* result, uint8_t created) = 0;
    // A face element pressed (1) or released (0) as if clicked; a switch takes the state.
    // From the USB host, for the handset's keys and events (also from the plug-in's threads).
    virtual int32_t NotifyUIEvent(uint32_t element, uint32_t state) = 0;
    // Dial what is typed on the current line; if it is not dialing and pressHash, '#' is
    // pressed instead. From the USB host ('#' key: 1; a pause after keys: 0).
    virtual int32_t NotifyDialIfCanDial(uint8_t pressHash) = 0;
    // Whether the face may play key tones (a handset plays its own). From the USB host.
    virtual int32_t NotifyAllowTones(uint8_t allow) = 0;
    // Open the menu unless it or the address list is open. From the USB host (menu key).
    virtual int32_t NotifyActivateMenuIfNotActive() = 0;
    // A key pressed on the handset, to the face or (toMenu) to the menu. From the USB host.
    virtual int32_t NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu) = 0;
    // The key released again. From the USB host.
    virtual int32_t NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu) = 0;
    // The handset went off hook. From the USB host.
    virtual int32_t NotifyOffHook() = 0;
    // The handset went on hook. From the USB host.
    virtual int32_t NotifyOnHook() = 0;
    // The login server numbered server did not answer with settings: the next one is tried.
    // From the HTTP calls.
    virtual int32_t NotifyCustomLoginFailed(uint32_t server) = 0;
    // The account balance (INI text). From the HTTP calls, after a call ended.
    virtual int32_t NotifyBalanceUpdated(const char* balance) = 0;
    // RequestCall was taken: the line, account, target as the SIP component reads it and
    // the new Call-ID. From the SIP component.
    virtual int32_t NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                        const char* callId) = 0;
    // Read the face's settings again. No component calls it now.
    virtual int32_t NotifyReloadSettings() = 0;
    // Settings of the kind type (EZelReloadType) were written: the face tells the components
    // concerned. From the face's menu, dialogs and wizard, on its own thread.
    virtual int32_t NotifyReloadSettingsByType(uint32_t type) = 0;
    // Hide (show 0) or show the main window. No component calls it now.
    virtual int32_t NotifyRequestShowHeadless(uint8_t show) = 0;
    // The menu tree is loaded. From the face's menu-loading thread, when it ends.
    virtual int32_t NotifyMenuLoaded() = 0;
    // Microphone calibration ended at level. From the audio manager (tuning wizard).
    virtual int32_t NotifyCalibrateAudioComplete(uint32_t level) = 0;
    // The microphone test records (1) or plays back (0). From the audio manager.
    virtual int32_t NotifyMicrophoneTestState(uint8_t state) = 0;
    // A ring clip is available (fileId: a GUID as four 32-bit words), for the ring-tone
    // list. From the announcement client.
    virtual int32_t NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                                   const char* name) = 0;
    // The registrar refused an account's REGISTER for good reason (our credentials, an
    // unknown user), with its status and reason phrase; a time-out is not a refusal.
    // Behind every other operation, so that none of them moves.
    virtual int32_t NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason) = 0;

  protected:
    ~IZelSIPUI() = default;
};
