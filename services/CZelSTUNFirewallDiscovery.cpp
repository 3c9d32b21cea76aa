#include "services/CZelSTUNFirewallDiscovery.h"

#include <unistd.h>

#include <cstring>

#include "QzNet/CQzDns.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/IZelAppModule.h"
#include "app/ZelSTUNServers.h"
#include "app/ZelShellHelpers.h"
#include "platform/time/QzPlatformTime.h"

namespace
{

constexpr uint64_t kProbeCap = 4233600000ull;

bool Usable(const CQzIPAddress& address)
{
    return !address.IsNull() && address.GetPort() != 0;
}

bool Same(const CQzIPAddress& a, const CQzIPAddress& b)
{
    return a.GetIP() == b.GetIP() && a.GetPort() == b.GetPort();
}

bool DefaultFetch(const char* url, CQzString* text)
{
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (!ZelHTTPFetch(CQzString(url), nullptr, 0, &data, &length, 0, false, nullptr, nullptr))
        return false;
    // The block ends with a zero byte past its length.
    *text = CQzString(reinterpret_cast<const char*>(data));
    QzFree(data);
    return true;
}

void DefaultLocalAddresses(CQzList<CQzIPAddress>* out)
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) == 0)
        CQzDns::GetHostByName(name, *out, 0, false);
}

} // namespace

CZelSTUNFirewallDiscovery::CZelSTUNFirewallDiscovery(
    IZelAppModule& app, IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink* sink)
    : m_app(app), m_sink(sink), m_fetch(DefaultFetch), m_localAddresses(DefaultLocalAddresses)
{
}

void CZelSTUNFirewallDiscovery::ReloadSettings()
{
    CZelSettingsStore& settings = m_app.GetSettings();
    m_resendInterval = settings.GetInt("STUN:ResendSTUNMessagesFrequencyInMilliseconds", 200);
    m_maxTries = settings.GetInt("STUN:MaxSTUNMessageRetries", 5);
    uint32_t forced = settings.GetInt("STUN:ForceFirewallType", 0xFFFFFFFFu);
    m_probeDuration = settings.GetInt("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
    CQzString primary;
    CQzString secondary;
    ZelReadSTUNServerNames(m_app, &primary, &secondary);
    if (m_loaded && primary == m_primary && secondary == m_secondary && forced == m_forced)
        return;
    m_loaded = true;
    m_forced = forced;
    m_serverIndex = 0;
    m_primary = primary;
    m_secondary = secondary;
    ZelResolveSTUNServers(m_app, m_primary, m_secondary, &m_servers);
}

void CZelSTUNFirewallDiscovery::Restart()
{
    m_tries = 0;
    m_lastSend = 0;
    m_serverIndex = 0;
    m_test = 1;
    m_own.RemoveAll();
    m_mapped.Clear();
    m_changed.Clear();
    m_sink->SetTimer(50);
}

void CZelSTUNFirewallDiscovery::StartTest(uint32_t test)
{
    m_tries = 0;
    m_lastSend = 0;
    m_test = test;
    NotifyTimeEvent(QzGetTickCount64());
}

bool CZelSTUNFirewallDiscovery::CurrentServer(CQzIPAddress* server) const
{
    if (m_serverIndex < 0 || static_cast<uint32_t>(m_serverIndex) >= m_servers.GetCount())
        return false;
    auto pos = m_servers.GetHeadPosition();
    for (int32_t i = 0; i < m_serverIndex; ++i)
        m_servers.GetNext(pos);
    *server = m_servers.GetAt(pos);
    return true;
}

bool CZelSTUNFirewallDiscovery::IsOwnPacket(const CQzIPAddress& from) const
{
    if (from.GetPort() == 0)
        return false;
    for (auto pos = m_own.GetHeadPosition(); pos != nullptr;)
        if (Same(m_own.GetNext(pos), from))
            return true;
    return false;
}

void CZelSTUNFirewallDiscovery::AddOwn(const CQzIPAddress& address)
{
    if (!IsOwnPacket(address))
        m_own.AddTail(address);
}

void CZelSTUNFirewallDiscovery::Send(const CQzIPAddress& server)
{
    CZelSTUNMessage request;
    request.type = ZEL_STUN_BINDING_REQUEST;
    std::memcpy(request.transactionId, m_transactionId, sizeof(m_transactionId));
    CQzIPAddress to = server;
    switch (m_test) {
    case 2:
    case 5:
    case 11:
    case 12:
        request.changeIP = true;
        request.changePort = true;
        break;
    case 3:
    case 6:
        to.Set(m_changed.GetIP(), server.GetPort());
        break;
    case 4:
    case 7:
        to = m_changed;
        break;
    case 8:
        request.changePort = true;
        break;
    case 9:
    case 10:
        to.Set(server.GetIP(), m_changed.GetPort());
        break;
    case 15:
        to.Set(m_changed.GetIP(), server.GetPort());
        request.changeIP = true;
        request.responseAddress = m_mapped;
        break;
    default:
        break;
    }
    if (!Usable(server) || (m_test != 1 && !Usable(m_changed)))
        return;
    if (m_test == 13)
        m_last13Send = QzGetTickCount64();
    uint8_t* datagram = nullptr;
    uint32_t length = 0;
    request.Encode(&datagram, &length);
    if (datagram == nullptr)
        return;
    AddOwn(to);
    m_sink->SendSTUNPacket(to, datagram, length);
}

void CZelSTUNFirewallDiscovery::NotifyTimeEvent(uint64_t now)
{
    if (m_test == 0)
        return;
    if (m_test == 14) {
        if (now > m_last13Send + m_probeDuration) {
            StartTest(15);
            m_sink->SetTimer(50);
        }
        return;
    }
    if (m_lastSend != 0 && now <= m_lastSend + m_resendInterval)
        return;
    m_lastSend = now;
    if (m_tries == 0) {
        GUID id;
        QzCreateGuid(&id);
        std::memcpy(m_transactionId, &id, sizeof(m_transactionId));
    }
    if (m_tries < m_maxTries) {
        CQzIPAddress server;
        if (!CurrentServer(&server)) {
            if (m_test < 13) {
                if (m_mapped.IsNull())
                    FetchBackupAddress();
                Finish(m_forced != 0xFFFFFFFFu ? m_forced : ZEL_FIREWALL_NOT_DISCOVERED);
                return;
            }
        } else {
            Send(server);
        }
        ++m_tries;
        return;
    }
    TimedOut();
}

void CZelSTUNFirewallDiscovery::TimedOut()
{
    switch (m_test) {
    case 1:
        ++m_serverIndex;
        m_tries = 0;
        m_lastSend = 0;
        if (static_cast<uint32_t>(m_serverIndex) < m_servers.GetCount()) {
            NotifyTimeEvent(QzGetTickCount64());
            return;
        }
        if (m_mapped.IsNull())
            FetchBackupAddress();
        if (m_forced != 0xFFFFFFFFu) {
            Finish(m_forced);
        } else {
            m_serverIndex = 0;
            Finish(ZEL_FIREWALL_BLOCKED);
        }
        return;
    case 2:
        StartTest(3);
        return;
    case 5:
        StartTest(6);
        return;
    case 3:
    case 4:
    case 6:
    case 7:
        Finish(ZEL_FIREWALL_BLOCKED);
        return;
    case 8:
        Finish(ZEL_FIREWALL_PORT_RESTRICTED_CONE);
        return;
    case 9:
        Finish(ZEL_FIREWALL_SYMMETRIC_NAT);
        return;
    case 10:
        Finish(ZEL_FIREWALL_SYMMETRIC_FIREWALL);
        return;
    case 11:
        Finish(ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_NAT);
        return;
    case 12:
        Finish(ZEL_FIREWALL_PORT_RESTRICTED_SINGLE_PORT_SYMMETRIC_FIREWALL);
        return;
    case 13: {
        m_sink->SetTimer(1000);
        GUID id;
        QzCreateGuid(&id);
        std::memcpy(m_transactionId, &id, sizeof(m_transactionId));
        m_test = 14;
        return;
    }
    default: // 15: the last proven duration stands
        m_test = 0;
        m_sink->SetTimer(0);
        return;
    }
}

void CZelSTUNFirewallDiscovery::OnPacketArrived(const CQzIPAddress& local, const uint8_t* data,
                                                uint32_t length)
{
    if (m_test == 0 || data == nullptr)
        return;
    CZelSTUNMessage answer;
    uint32_t used = 0;
    if (!answer.Parse(data, length, &used) || answer.IsErrorResponse() ||
        !answer.HasTransactionId(m_transactionId) || answer.type != ZEL_STUN_BINDING_RESPONSE ||
        !Usable(answer.mappedAddress) || !Usable(answer.changedAddress))
        return;
    bool same = Same(answer.mappedAddress, m_mapped);
    switch (m_test) {
    case 1: {
        m_mapped = answer.mappedAddress;
        m_changed = answer.changedAddress;
        CQzIPAddress server;
        CurrentServer(&server);
        AddOwn(CQzIPAddress(server.GetIP(), m_changed.GetPort()));
        AddOwn(CQzIPAddress(m_changed.GetIP(), server.GetPort()));
        AddOwn(m_changed);
        CQzList<CQzIPAddress> mine;
        m_localAddresses(&mine);
        mine.AddTail(local);
        bool isLocal = false;
        for (auto pos = mine.GetHeadPosition(); pos != nullptr;) {
            if (mine.GetNext(pos).GetIP() == m_mapped.GetIP())
                isLocal = true;
        }
        if (m_forced != 0xFFFFFFFFu) {
            Finish(m_forced);
            return;
        }
        bool samePort = m_mapped.GetPort() == local.GetPort();
        StartTest(samePort ? (isLocal ? 2 : 5) : (isLocal ? 10 : 9));
        return;
    }
    case 2:
        same ? StartTest(4) : Finish(ZEL_FIREWALL_SYMMETRIC_FIREWALL);
        return;
    case 3:
        Finish(same ? ZEL_FIREWALL_RESTRICTED_FIREWALL : ZEL_FIREWALL_SYMMETRIC_FIREWALL);
        return;
    case 4:
        Finish(same ? ZEL_FIREWALL_OPEN_IP : ZEL_FIREWALL_SYMMETRIC_FIREWALL);
        return;
    case 5:
        same ? StartTest(7) : Finish(ZEL_FIREWALL_SYMMETRIC_NAT);
        return;
    case 6:
        same ? StartTest(8) : Finish(ZEL_FIREWALL_SYMMETRIC_NAT);
        return;
    case 7:
        Finish(same ? ZEL_FIREWALL_FULL_CONE : ZEL_FIREWALL_SYMMETRIC_NAT);
        return;
    case 8:
        Finish(same ? ZEL_FIREWALL_RESTRICTED_CONE : ZEL_FIREWALL_SYMMETRIC_NAT);
        return;
    case 9:
        same ? StartTest(11) : Finish(ZEL_FIREWALL_SYMMETRIC_NAT);
        return;
    case 10:
        same ? StartTest(12) : Finish(ZEL_FIREWALL_SYMMETRIC_FIREWALL);
        return;
    case 11:
        Finish(same ? ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_NAT : ZEL_FIREWALL_SYMMETRIC_NAT);
        return;
    case 12:
        Finish(same ? ZEL_FIREWALL_SINGLE_PORT_SYMMETRIC_FIREWALL : ZEL_FIREWALL_SYMMETRIC_FIREWALL);
        return;
    case 15: {
        uint64_t proven = m_probeDuration;
        m_lastProven = static_cast<uint32_t>(proven);
        m_sink->NotifyPortOpenDuration(m_lastProven);
        m_probeDuration = NextProbe(proven);
        StartTest(13);
        return;
    }
    default: // 13 and 14: answers are not used
        return;
    }
}

uint64_t CZelSTUNFirewallDiscovery::NextProbe(uint64_t proven)
{
    if (proven < 60000)
        return proven + 15000;
    if (proven < 300000)
        return proven + 30000;
    if (proven < 600000)
        return proven + 60000;
    if (proven < 1800000)
        return proven + 300000;
    if (proven < 86400000)
        return proven + 1800000;
    return std::min<uint64_t>(proven + 86400000, kProbeCap);
}

void CZelSTUNFirewallDiscovery::Finish(uint32_t type)
{
    if (m_servers.IsEmpty()) {
        // Without a server there is no port to probe: the search ends here, with no
        // timer left to wake the thread for tries that could send nothing.
        m_test = 0;
        m_sink->SetTimer(0);
        m_own.RemoveAll();
        m_sink->NotifyFirewallType(type, m_mapped);
        return;
    }
    StartTest(13);
    m_probeDuration = m_app.GetSettings().GetInt("settings:FrequencySendUDPKeepAliveMessagesToProxy", 1000);
    m_own.RemoveAll();
    m_sink->NotifyFirewallType(type, m_mapped);
}

void CZelSTUNFirewallDiscovery::FetchBackupAddress()
{
    CQzString url;
    m_app.GetSettings().GetString(&url, "STUN:BackupDiscoverNATIPServer", "");
    CQzString text;
    if (url.IsEmpty() || !m_fetch || !m_fetch(url.GetString(), &text))
        return;
    std::string page = text.GetString();
    std::string found;
    size_t at = page.find("Your ip is ");
    if (at != std::string::npos) {
        size_t i = at + 11;
        while (i < page.size() && (page[i] == ' ' || page[i] == '\t' || page[i] == '\r' || page[i] == '\n'))
            ++i;
        while (i < page.size() && ((page[i] >= '0' && page[i] <= '9') || page[i] == '.'))
            found += page[i++];
    } else {
        // The whole page is the address; anything but a dotted number is refused.
        size_t begin = page.find_first_not_of(" \t\r\n");
        size_t end = page.find_last_not_of(" \t\r\n");
        if (begin != std::string::npos)
            found = page.substr(begin, end - begin + 1);
        if (found.find_first_not_of("0123456789.") != std::string::npos)
            found.clear();
    }
    CQzIPAddress address;
    if (!found.empty() && address.Resolve(found.c_str(), 0) && !address.IsNull())
        m_mapped.Set(address.GetIP(), m_mapped.GetPort());
}
