#include <vector>

#include "QzNet/CQzDns.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzNet/QzHostLookup.h"

void CQzDns::GetHostByName(const char* text, CQzList<CQzIPAddress>& list, uint16_t port, bool randomise)
{
    try {
        list.RemoveAll();
        std::vector<CQzIPAddress> found;
        QzLookupHost(text, port, randomise, found);
        for (const CQzIPAddress& address : found)
            list.AddTail(address);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

bool CQzDns::Resolve(CQzIPAddress& address, uint16_t port)
{
    try {
        if (port == 0)
            port = address.GetPort();
        const CQzString text = address.ToDisplayString(false);
        std::vector<CQzIPAddress> found;
        QzLookupHost(text.GetString(), port, true, found);
        if (found.empty())
            return false;
        address = found.front();
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

bool CQzDns::GetLocalAddress(CQzIPAddress& address, uint16_t port, bool wantPublic)
{
    try {
        address.Clear();
        std::vector<CQzIPAddress> found;
        QzLookupHost("", port, false, found);
        return QzPickLocalAddress(found, address, wantPublic);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}
