#include "app/ZelSTUNServers.h"

#include "QzNet/CQzDns.h"
#include "app/IZelAppModule.h"

namespace
{

void ResolveOne(IZelAppModule& app, const CQzString& name, CQzList<CQzIPAddress>* out)
{
    if (name.IsEmpty())
        return;
    CQzIPAddress parsed;
    parsed.Parse(name.GetString(), kZelSTUNDefaultPort);
    CQzString host = parsed.GetHostName();
    bool dotted = true;
    for (const char* c = host.GetString(); *c != 0; ++c)
        dotted = dotted && ((*c >= '0' && *c <= '9') || *c == '.');
    CQzList<CQzIPAddress> found;
    if (!dotted) {
        CQzList<CQzIPAddress> nameServers;
        app.GetDNSServers(&nameServers);
        if (!nameServers.IsEmpty())
            CQzDns::LookupSRV("_stun._udp", host.GetString(), nameServers, found, 6, 800);
    }
    if (found.IsEmpty())
        CQzDns::GetHostByName(host.GetString(), found, parsed.GetPort(), false);
    for (auto pos = found.GetHeadPosition(); pos != nullptr;) {
        const CQzIPAddress& address = found.GetNext(pos);
        if (!address.IsNull())
            out->AddTail(address);
    }
}

} // namespace

void ZelReadSTUNServerNames(IZelAppModule& app, CQzString* primary, CQzString* secondary)
{
    app.GetSettings().GetString(primary, "STUN:PrimarySTUNServer", "");
    app.GetSettings().GetString(secondary, "STUN:SecondarySTUNServer", "");
}

void ZelResolveSTUNServers(IZelAppModule& app, const CQzString& primary, const CQzString& secondary,
                           CQzList<CQzIPAddress>* out)
{
    out->RemoveAll();
    CQzString first = primary;
    if (first.IsEmpty())
        app.GetSettings().GetString(&first, "lanthor:LanthorHost", "");
    ResolveOne(app, first, out);
    ResolveOne(app, secondary, out);
}
