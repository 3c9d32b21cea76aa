#include "services/CZelHTTPCalls.h"

#include "QzUtils/QzUtilsHelpers.h"

CZelHTTPCalls::CZelHTTPCalls(IZelAppModule& app) : m_app(app) {}

CZelHTTPCalls::~CZelHTTPCalls() = default;

int32_t CZelHTTPCalls::Init(uint32_t phase)
{
    return CQzLifeTime::Init(phase);
}

int32_t CZelHTTPCalls::Done(uint32_t phase)
{
    return CQzLifeTime::Done(phase);
}

int32_t CZelHTTPCalls::CheckForMessages()
{
    return 0;
}

int32_t CZelHTTPCalls::GetProvisioningIniData(const char* /*url*/)
{
    return 0;
}

int32_t CZelHTTPCalls::GetProvisioningSecurityJPG(const char* /*url*/)
{
    return 0;
}

int32_t CZelHTTPCalls::GetProvisioningCountries(const char* /*url*/)
{
    return 0;
}

int32_t CZelHTTPCalls::CreateProvisioningAccount(const char* /*url*/, const char* /*fullName*/,
                                                 const char* /*email*/, const char* /*countryId*/,
                                                 const char* /*password*/, uint32_t /*natType*/)
{
    return 0;
}

int32_t CZelHTTPCalls::CreateProvisioningAccountFromURL(const char* /*url*/)
{
    return 0;
}

int32_t CZelHTTPCalls::LoadCustomLoginSettings(uint32_t /*serverIndex*/, const char* /*user*/,
                                               const char* /*password*/, uint32_t /*natType*/)
{
    return 0;
}

int32_t CZelHTTPCalls::UpdateBalance(const char* /*url*/, const char* /*user*/, const char* /*password*/)
{
    return 0;
}

int32_t CZelHTTPCalls::OpenURLWithSessionKey(const char* /*loginUrl*/, const char* /*user*/,
                                             const char* /*password*/, const char* /*targetUrl*/)
{
    return 0;
}

int32_t CZelHTTPCalls::NotifyTimeEvent(uint32_t /*timerId*/, uint32_t /*reason*/)
{
    return 0;
}
