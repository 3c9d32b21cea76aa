#include "sip/CZelSIPHostLookups.h"

#include <arpa/inet.h>

#include <algorithm>

EZelLookUp CZelSIPHostLookups::LookUp(const CQzString& host, uint16_t port, uint64_t now,
                                      CQzIPAddress& address)
{
    address.Clear();
    if (host.IsEmpty())
        return EZelLookUp::Failed;
    in_addr dotted{};
    if (inet_pton(AF_INET, host.GetString(), &dotted) == 1) {
        address.Set(ntohl(dotted.s_addr), port);
        return address.IsNull() ? EZelLookUp::Failed : EZelLookUp::Found;
    }
    std::string key = host.GetString();
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    auto found = m_names.find(key);
    if (found == m_names.end()) {
        if (m_names.size() >= kMaxNames)
            Process(now);
        if (m_names.size() >= kMaxNames)
            return EZelLookUp::Failed;
        TName name;
        name.query = std::make_unique<CQzDnsQuery>();
        name.query->Start(key.c_str(), m_nameServers, port, kTries, kTryMs, now);
        found = m_names.emplace(key, std::move(name)).first;
        Settle(found->second, now);
    }
    const TName& name = found->second;
    if (name.state == EZelLookUp::Found)
        address.Set(name.ip, port);
    return name.state;
}

void CZelSIPHostLookups::Settle(TName& name, uint64_t now)
{
    if (name.state != EZelLookUp::Waiting)
        return;
    const CQzDnsQuery::EState state = name.query->Poll(now);
    if (state == CQzDnsQuery::Waiting)
        return;
    for (const CQzIPAddress& address : name.query->GetResult()) {
        if (state == CQzDnsQuery::Found && !address.IsNull()) {
            name.ip = address.GetIP();
            break;
        }
    }
    if (name.ip != 0) {
        name.state = EZelLookUp::Found;
        name.until = now + kFoundLifeMs;
    } else {
        name.state = EZelLookUp::Failed;
        name.until = now + kFailedLifeMs;
    }
    name.query.reset();
}

void CZelSIPHostLookups::Process(uint64_t now)
{
    for (auto it = m_names.begin(); it != m_names.end();) {
        Settle(it->second, now);
        if (it->second.state != EZelLookUp::Waiting && now > it->second.until)
            it = m_names.erase(it);
        else
            ++it;
    }
}
