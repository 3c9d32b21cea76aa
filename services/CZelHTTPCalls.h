#pragma once
// The HTTP calls: provisioning, custom login, balance and server messages, on a thread of
// their own.
//
// Today an empty shell: its faces, proxies, registration and life-time phases are in
// place; its methods do nothing yet but free the blocks handed to them.
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIZelHTTPCalls.h"

class CZelHTTPCalls : public CQzLifeTime, public IZelHTTPCalls, public IQzTimerSink
{
  public:
    // app: the module's face, for settings, accounts and addresses.
    explicit CZelHTTPCalls(IZelAppModule& app);
    ~CZelHTTPCalls() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelHTTPCalls
    int32_t CheckForMessages() override;
    int32_t GetProvisioningIniData(const char* url) override;
    int32_t GetProvisioningSecurityJPG(const char* url) override;
    int32_t GetProvisioningCountries(const char* url) override;
    int32_t CreateProvisioningAccount(const char* url, const char* fullName, const char* email,
                                      const char* countryId, const char* password, uint32_t natType) override;
    int32_t CreateProvisioningAccountFromURL(const char* url) override;
    int32_t LoadCustomLoginSettings(uint32_t serverIndex, const char* user, const char* password,
                                    uint32_t natType) override;
    int32_t UpdateBalance(const char* url, const char* user, const char* password) override;
    int32_t OpenURLWithSessionKey(const char* loginUrl, const char* user, const char* password,
                                  const char* targetUrl) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

  private:
    QZ_SERVE_INTERFACE(CZelHTTPCalls, IZelHTTPCalls, CQzProxyIZelHTTPCalls, ZEL_REGISTRATION_HTTP_CALLS);
    QZ_SERVE_INTERFACE(CZelHTTPCalls, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);

    IZelAppModule& m_app;
};
