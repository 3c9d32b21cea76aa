/*
 * Forwards each HTTP request through the framework Post only. No call here hands a buffer over, so
 * URLs and credential strings are queued as the caller gives them, and each method returns
 * whatever Post reports. Many methods take runs of const char* arguments, so only the order
 * written here keeps each value in its place.
 */
#pragma once
// The proxy through which peers call the HTTP calls: each call is queued to their thread.
#include "app/interfaces/IZelHTTPCalls.h"
#include "app/interfaces/CZelProxy.h"

class CQzProxyIZelHTTPCalls : public CZelProxyT<IZelHTTPCalls>
{
  public:
    int32_t CheckForMessages() override { return Post<&IZelHTTPCalls::CheckForMessages>(); }
    int32_t GetProvisioningIniData(const char* url) override
    {
        return Post<&IZelHTTPCalls::GetProvisioningIniData>(url);
    }
    int32_t GetProvisioningSecurityJPG(const char* url) override
    {
        return Post<&IZelHTTPCalls::GetProvisioningSecurityJPG>(url);
    }
    int32_t GetProvisioningCountries(const char* url) override
    {
        return Post<&IZelHTTPCalls::GetProvisioningCountries>(url);
    }
    int32_t CreateProvisioningAccount(const char* url, const char* fullName, const char* email,
                                      const char* countryId, const char* password, uint32_t natType) override
    {
        // Five string arguments in a row share one type, so the compiler cannot catch a swapped
        // fullName and email. Keep the order of IZelHTTPCalls.
        return Post<&IZelHTTPCalls::CreateProvisioningAccount>(url, fullName, email, countryId, password,
                                                               natType);
    }
    int32_t CreateProvisioningAccountFromURL(const char* url) override
    {
        return Post<&IZelHTTPCalls::CreateProvisioningAccountFromURL>(url);
    }
    int32_t LoadCustomLoginSettings(uint32_t serverIndex, const char* user, const char* password,
                                    uint32_t natType) override
    {
        // serverIndex and natType are plain numbers; only user and password are pointers.
        return Post<&IZelHTTPCalls::LoadCustomLoginSettings>(serverIndex, user, password, natType);
    }
    int32_t UpdateBalance(const char* url, const char* user, const char* password) override
    {
        return Post<&IZelHTTPCalls::UpdateBalance>(url, user, password);
    }
    int32_t OpenURLWithSessionKey(const char* loginUrl, const char* user, const char* password,
                                  const char* targetUrl) override
    {
        // loginUrl and targetUrl are both const char*, with the credentials between them. Their
        // order must match the interface exactly.
        return Post<&IZelHTTPCalls::OpenURLWithSessionKey>(loginUrl, user, password, targetUrl);
    }
};
