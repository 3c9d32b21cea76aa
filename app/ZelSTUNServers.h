#pragma once
// The STUN servers of the settings, resolved: each name by its "_stun._udp." SRV records,
// else as a host; an empty primary name gives way to the relay host.
#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"

class IZelAppModule;

inline constexpr uint16_t kZelSTUNDefaultPort = 3478;

// The two names as the settings give them now.
void ZelReadSTUNServerNames(IZelAppModule& app, CQzString* primary, CQzString* secondary);
// The primary's addresses first, then the secondary's. Blocks for the look-ups.
void ZelResolveSTUNServers(IZelAppModule& app, const CQzString& primary, const CQzString& secondary,
                           CQzList<CQzIPAddress>* out);
