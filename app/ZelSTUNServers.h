#pragma once
// The STUN servers of the settings, resolved: each name by its "_stun._udp." SRV records,
// else as a host; an empty primary name gives way to the relay host.
#include <optional>

#include "QzNet/CQzDns.h"
#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"

class IZelAppModule;

inline constexpr uint16_t kZelSTUNDefaultPort = 3478;

// The two names as the settings give them now.
void ZelReadSTUNServerNames(IZelAppModule& app, CQzString* primary, CQzString* secondary);
// The primary's addresses first, then the secondary's, polled from the owner's tick so its
// thread serves on meanwhile: the SRV records through the settings' name servers, else the
// host on the system resolver's worker, each bounded by its tries and time-out.
class CZelSTUNServersLookUp
{
  public:
    enum class EState { Idle, Waiting, Done };

    // Reads the name servers and the relay host from the settings now; a look-up under
    // way is dropped.
    void Start(IZelAppModule& app, const CQzString& primary, const CQzString& secondary, uint64_t now);
    // Done once every name has settled; the addresses are then in GetResult.
    EState Poll(uint64_t now);
    void Cancel();
    EState GetState() const { return m_state; }
    bool IsWaiting() const { return m_state == EState::Waiting; }
    const CQzList<CQzIPAddress>& GetResult() const { return m_result; }

  private:
    enum class EStep { Service, Host, Settled };
    struct TName {
        CQzString host;
        uint16_t port = kZelSTUNDefaultPort;
        EStep step = EStep::Settled;
        std::optional<CQzDnsQuery> query;
        CQzList<CQzIPAddress> found;
    };
    void Begin(TName& name, const CQzString& text, uint64_t now);
    void Advance(TName& name, CQzDnsQuery::EState state, uint64_t now);
    void Take(TName& name, const CQzList<CQzIPAddress>& addresses);

    EState m_state = EState::Idle;
    CQzList<CQzIPAddress> m_nameServers;
    TName m_names[2];
    CQzList<CQzIPAddress> m_result;
};
