#pragma once
// Requests to the HTTP calls: messages, provisioning data, security image and
// countries, account creation, custom login, balance, opening a URL with the session
// key. Every call arrives through the component's proxy, runs on its thread (where each
// request blocks that thread until it ends or times out) and returns 0; results come back
// as IZelSIPUI notifications. Every caller is the phone face, on the GUI thread.
#include <cstdint>

#include "QzUtils/IQzReference.h"

inline constexpr const char* ZEL_REGISTRATION_HTTP_CALLS = "{CD2D6B51-BB8B-4162-9E34-208D6766A8C5}";

struct IZelHTTPCalls : IQzReference {
    QZ_DECLARE_IID("{87D00BBC-8156-4422-943F-11E746426CDA}");

    // Fetch the server messages ("message_window_settings:CheckForMessagesURL"); answered
    // with NotifyMessagesAvailable. From the face's message window, at each check interval.
    virtual int32_t CheckForMessages() = 0;
    // Fetch the provisioning page (null or empty url: "provisioning:ProvisioningURL");
    // answered with NotifyProvisioningIniData. From the provisioning dialog.
    virtual int32_t GetProvisioningIniData(const char* url) = 0;
    // Fetch and decode the security image; answered with NotifyProvisioningSecurityJPG.
    // From the provisioning dialog.
    virtual int32_t GetProvisioningSecurityJPG(const char* url) = 0;
    // Fetch the list of countries; answered with NotifyProvisioningCountries. From the
    // provisioning dialog.
    virtual int32_t GetProvisioningCountries(const char* url) = 0;
    // Ask the provider for a new account with the typed details and our NAT type; answered
    // with NotifyProvisioningAccountCreated. From the provisioning dialog's OK.
    virtual int32_t CreateProvisioningAccount(const char* url, const char* fullName, const char* email,
                                              const char* countryId, const char* password,
                                              uint32_t natType) = 0;
    // Fetch account settings from url; answered with NotifyProvisioningAccountCreated. From
    // the provisioning dialog and the menu's settings update.
    virtual int32_t CreateProvisioningAccountFromURL(const char* url) = 0;
    // Log in at the custom login server numbered serverIndex; answered with
    // NotifyProvisioningAccountCreated, or NotifyCustomLoginFailed. From the login dialog.
    virtual int32_t LoadCustomLoginSettings(uint32_t serverIndex, const char* user, const char* password,
                                            uint32_t natType) = 0;
    // Fetch the account balance; answered with NotifyBalanceUpdated. From the face, after a
    // call ended.
    virtual int32_t UpdateBalance(const char* url, const char* user, const char* password) = 0;
    // Log in at loginUrl for a session key and open targetUrl with it in the desktop's
    // browser. From the face's links.
    virtual int32_t OpenURLWithSessionKey(const char* loginUrl, const char* user, const char* password,
                                          const char* targetUrl) = 0;

  protected:
    ~IZelHTTPCalls() = default;
};
