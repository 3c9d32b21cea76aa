#pragma once
// Requests to the HTTP calls: messages, provisioning data, security image and
// countries, account creation, custom login, balance, opening a URL with the session
// key. Every call arrives through the component's proxy, runs on its thread and
// returns 0; results come back as IZelSIPUI notifications.
#include <cstdint>

#include "QzUtils/IQzReference.h"

inline constexpr const char* ZEL_REGISTRATION_HTTP_CALLS = "{CD2D6B51-BB8B-4162-9E34-208D6766A8C5}";

struct IZelHTTPCalls : IQzReference {
    QZ_DECLARE_IID("{87D00BBC-8156-4422-943F-11E746426CDA}");

    virtual int32_t CheckForMessages() = 0;
    virtual int32_t GetProvisioningIniData(const char* url) = 0;
    virtual int32_t GetProvisioningSecurityJPG(const char* url) = 0;
    virtual int32_t GetProvisioningCountries(const char* url) = 0;
    virtual int32_t CreateProvisioningAccount(const char* url, const char* fullName, const char* email,
                                              const char* countryId, const char* password,
                                              uint32_t natType) = 0;
    virtual int32_t CreateProvisioningAccountFromURL(const char* url) = 0;
    virtual int32_t LoadCustomLoginSettings(uint32_t serverIndex, const char* user, const char* password,
                                            uint32_t natType) = 0;
    virtual int32_t UpdateBalance(const char* url, const char* user, const char* password) = 0;
    virtual int32_t OpenURLWithSessionKey(const char* loginUrl, const char* user, const char* password,
                                          const char* targetUrl) = 0;

  protected:
    ~IZelHTTPCalls() = default;
};
