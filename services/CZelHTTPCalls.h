#pragma once
// The HTTP calls: server messages, provisioning data, security image and countries,
// account creation, custom login, balance and pages opened with a session key, one at a
// time on a thread of their own. Every answer goes back to the phone face as a
// notification; every fetch blocks this thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/interfaces/CQzProxyIZelHTTPCalls.h"
#include "app/interfaces/IZelSIPUI.h"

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

    // For tests: what stands in for the pause after a failed image (real sleep by
    // default), and for the desktop's URL opener (QzPlatformOpenUrl by default).
    void SetWait(std::function<void(uint32_t ms)> wait) { m_wait = std::move(wait); }
    void SetOpener(std::function<bool(const char* url)> opener) { m_opener = std::move(opener); }

    // A full name split into first and last name: "Last, First", else the last word is
    // the last name, else the whole text is the first name.
    static void SplitFullName(const char* fullName, std::string* first, std::string* last);

  private:
    QZ_SERVE_INTERFACE(CZelHTTPCalls, IZelHTTPCalls, CQzProxyIZelHTTPCalls, ZEL_REGISTRATION_HTTP_CALLS);
    QZ_SERVE_INTERFACE(CZelHTTPCalls, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);

    // One exchange: GET without a body, POST (form encoded) with one. The reply is
    // empty on failure and on an empty answer.
    // maxBytes 0: the fetch's own bound.
    bool Fetch(const std::string& url, const std::string* body, uint32_t timeoutMs, std::string* reply,
               size_t maxBytes = 0);

    IZelAppModule& m_app;
    IZelSIPUI* m_ui = nullptr;
    CQzStopFlag m_stop;
    uint32_t m_timer = 0; // no timer is ever set
    std::function<void(uint32_t)> m_wait;
    std::function<bool(const char*)> m_opener;
};
