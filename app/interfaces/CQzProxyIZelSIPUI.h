/*
 * Forwards each IZelSIPUI notice to the phone face through the framework Post. None of these
 * methods hands a buffer over, so string, bitmap and pixel pointers are queued as the caller
 * passes them. The base proxy alone decides what becomes of those pointers. Methods differ only in
 * the member they name and the arguments they forward, so a new notice needs the member on
 * IZelSIPUI plus one matching Post line here. The override keyword makes the compiler reject a
 * signature that does not match.
 */
#pragma once
// The proxy through which peers call the phone face: each call is queued to its window.
#include "app/interfaces/IZelSIPUI.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelSIPUI : public CZelProxyT<IZelSIPUI>
{
  public:
    int32_t NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert) override
    {
        // line, account and state are all uint32_t and alert is a uint8_t, so the compiler cannot
        // catch two of the first three swapped.
        return Post<&IZelSIPUI::NotifyLineState>(line, account, state, alert);
    }
    int32_t NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text) override
    {
        return Post<&IZelSIPUI::NotifyLineMessage>(line, messageClass, text);
    }
    int32_t NotifyLineHungUp(uint32_t line) override { return Post<&IZelSIPUI::NotifyLineHungUp>(line); }
    int32_t NotifyRequestLineSelect(uint32_t line, uint8_t flag) override
    {
        return Post<&IZelSIPUI::NotifyRequestLineSelect>(line, flag);
    }
    int32_t NotifyLineCallerID(uint32_t line, const char* name, const char* address,
                               const char* callId) override
    {
        // name, address and callId are three string pointers in a row, so their order must follow
        // the interface exactly.
        return Post<&IZelSIPUI::NotifyLineCallerID>(line, name, address, callId);
    }
    int32_t NotifyUsingCodec(uint32_t line, uint32_t codec) override
    {
        return Post<&IZelSIPUI::NotifyUsingCodec>(line, codec);
    }
    int32_t NotifyRequestSettingsDialog() override { return Post<&IZelSIPUI::NotifyRequestSettingsDialog>(); }
    int32_t NotifyRequestAudioTuningWizard() override
    {
        return Post<&IZelSIPUI::NotifyRequestAudioTuningWizard>();
    }
    int32_t NotifyRequestCustomLoginDialog() override
    {
        return Post<&IZelSIPUI::NotifyRequestCustomLoginDialog>();
    }
    int32_t NotifyRequestProvisioningDialog() override
    {
        return Post<&IZelSIPUI::NotifyRequestProvisioningDialog>();
    }
    int32_t NotifyAddDiagnosticInformation(const char* text) override
    {
        return Post<&IZelSIPUI::NotifyAddDiagnosticInformation>(text);
    }
    int32_t NotifyProtocolShutdownOk() override { return Post<&IZelSIPUI::NotifyProtocolShutdownOk>(); }
    int32_t NotifyRegister(uint32_t state) override { return Post<&IZelSIPUI::NotifyRegister>(state); }
    int32_t NotifyRegisterForProxyID(uint32_t account, uint32_t state) override
    {
        // NotifyRegister reports one state, while this variant adds the account the state belongs
        // to.
        return Post<&IZelSIPUI::NotifyRegisterForProxyID>(account, state);
    }
    int32_t NotifyLanthor(uint32_t value) override { return Post<&IZelSIPUI::NotifyLanthor>(value); }
    int32_t NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel) override
    {
        // speakerLevel comes before microphoneLevel; both are uint32_t, so the compiler does not
        // check their order.
        return Post<&IZelSIPUI::NotifyLevels>(speakerLevel, microphoneLevel);
    }
    int32_t NotifyEnableConferencing(uint8_t on) override
    {
        return Post<&IZelSIPUI::NotifyEnableConferencing>(on);
    }
    int32_t NotifyEnableConferencingForLine(uint32_t line, uint8_t on) override
    {
        return Post<&IZelSIPUI::NotifyEnableConferencingForLine>(line, on);
    }
    int32_t NotifySecureMode(uint32_t line, uint32_t mode, const char* text, const char* text2) override
    {
        // mode is a number; text and text2 are both strings, whose order cannot be checked.
        return Post<&IZelSIPUI::NotifySecureMode>(line, mode, text, text2);
    }
    int32_t NotifyAudioState(uint32_t state) override { return Post<&IZelSIPUI::NotifyAudioState>(state); }
    int32_t NotifyNATMode(uint8_t discovering, uint32_t firewallType) override
    {
        // discovering comes first as a uint8_t flag. The other NotifyNATMode proxies here take
        // only the firewall type.
        return Post<&IZelSIPUI::NotifyNATMode>(discovering, firewallType);
    }
    int32_t NotifyMessagesAvailable(const char* messages, uint8_t flag) override
    {
        return Post<&IZelSIPUI::NotifyMessagesAvailable>(messages, flag);
    }
    int32_t NotifyProvisioningIniData(const char* iniText) override
    {
        return Post<&IZelSIPUI::NotifyProvisioningIniData>(iniText);
    }
    int32_t NotifyProvisioningSecurityJPG(void* bitmap, void* pixels) override
    {
        // bitmap and pixels are untyped pointers passed through Post, not PostHandOver, so this
        // proxy frees neither of them on any path.
        return Post<&IZelSIPUI::NotifyProvisioningSecurityJPG>(bitmap, pixels);
    }
    int32_t NotifyProvisioningCountries(const char* countries) override
    {
        return Post<&IZelSIPUI::NotifyProvisioningCountries>(countries);
    }
    int32_t NotifyProvisioningAccountCreated(const char* result, uint8_t created) override
    {
        return Post<&IZelSIPUI::NotifyProvisioningAccountCreated>(result, created);
    }
    int32_t NotifyUIEvent(uint32_t element, uint32_t state) override
    {
        return Post<&IZelSIPUI::NotifyUIEvent>(element, state);
    }
    int32_t NotifyDialIfCanDial(uint8_t flag) override { return Post<&IZelSIPUI::NotifyDialIfCanDial>(flag); }
    int32_t NotifyAllowTones(uint8_t allow) override { return Post<&IZelSIPUI::NotifyAllowTones>(allow); }
    int32_t NotifyActivateMenuIfNotActive() override
    {
        return Post<&IZelSIPUI::NotifyActivateMenuIfNotActive>();
    }
    int32_t NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu) override
    {
        // key, modifiers and toMenu mirror NotifyVirtualKeyUp, so a key down and its key up
        // forward the same three values.
        return Post<&IZelSIPUI::NotifyVirtualKeyDown>(key, modifiers, toMenu);
    }
    int32_t NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu) override
    {
        return Post<&IZelSIPUI::NotifyVirtualKeyUp>(key, modifiers, toMenu);
    }
    int32_t NotifyOffHook() override { return Post<&IZelSIPUI::NotifyOffHook>(); }
    int32_t NotifyOnHook() override { return Post<&IZelSIPUI::NotifyOnHook>(); }
    int32_t NotifyCustomLoginFailed(uint32_t reason) override
    {
        return Post<&IZelSIPUI::NotifyCustomLoginFailed>(reason);
    }
    int32_t NotifyBalanceUpdated(const char* balance) override
    {
        return Post<&IZelSIPUI::NotifyBalanceUpdated>(balance);
    }
    int32_t NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                const char* callId) override
    {
        // target and callId are both strings, with account before them; their order must match the
        // interface.
        return Post<&IZelSIPUI::NotifyCallRequested>(line, account, target, callId);
    }
    int32_t NotifyReloadSettings() override { return Post<&IZelSIPUI::NotifyReloadSettings>(); }
    int32_t NotifyReloadSettingsByType(uint32_t type) override
    {
        return Post<&IZelSIPUI::NotifyReloadSettingsByType>(type);
    }
    int32_t NotifyRequestShowHeadless(uint8_t show) override
    {
        return Post<&IZelSIPUI::NotifyRequestShowHeadless>(show);
    }
    int32_t NotifyMenuLoaded() override { return Post<&IZelSIPUI::NotifyMenuLoaded>(); }
    int32_t NotifyCalibrateAudioComplete(uint32_t level) override
    {
        return Post<&IZelSIPUI::NotifyCalibrateAudioComplete>(level);
    }
    int32_t NotifyMicrophoneTestState(uint8_t state) override
    {
        return Post<&IZelSIPUI::NotifyMicrophoneTestState>(state);
    }
    int32_t NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3, uint32_t fileId4,
                           const char* name) override
    {
        // Four uint32_t file ids precede name; keep their order as in IZelSIPUI.
        return Post<&IZelSIPUI::NotifyRingTone>(fileId1, fileId2, fileId3, fileId4, name);
    }
    int32_t NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason) override
    {
        // account comes first as in NotifyRegisterForProxyID, then status as a number and reason
        // as a string pointer.
        return Post<&IZelSIPUI::NotifyRegisterRefused>(account, status, reason);
    }
};
