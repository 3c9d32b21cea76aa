#pragma once
// What the registration cycle needs of its SIP component: the accounts, the component's
// state that holds registration back or shapes it, the peers it tells, the transport
// and the dialogs. The component implements it; the registrations reach nothing else.
#include <cstdint>
#include <vector>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "sip/CZelProxyInfo.h"

class IZelAppModule;
class CZelSIPCall;
struct IZelSIPUI;
struct IZelLanthor;
struct IZelRTPManager;

// Read at each use, as the component changes them between passes.
struct TZelRegistrationConditions {
    bool listening = false;
    uint32_t listenId = 0;
    bool natKnown = false;
    uint32_t natMode = 0;
    bool tuningWizardShown = false;
    bool customLoginDone = true;
    CQzIPAddress relaySIPAddress;
    bool applicationClosing = false;
    bool keepAlive = false;
    uint64_t keepAliveMs = 1000;
    uint64_t reregisterMs = 3600000;
};

class IZelSIPRegistrationOwner
{
  public:
    virtual TZelRegistrationConditions GetRegistrationConditions() const = 0;
    // The accounts by index; empty records are no account.
    virtual std::vector<CZelProxyInfo>& Accounts() = 0;
    virtual IZelAppModule& App() = 0;
    // Each may be null.
    virtual IZelSIPUI* PhoneFace() = 0;
    virtual IZelLanthor* RelayClient() = 0;
    virtual IZelRTPManager* RTPManager() = 0;
    virtual void Trace(const char* text) = 0;
    // As the dialogs' owner gives them (Waiting while a look-up runs).
    virtual EZelLookUp GetOutboundProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list) = 0;
    virtual EZelLookUp GetProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list) = 0;
    virtual CZelContact MakeLocalContact(uint32_t accountId) = 0;
    // The bytes (framework heap) pass to the callee.
    virtual void SendDatagram(const CQzIPAddress& destination, uint8_t* bytes, uint32_t length) = 0;
    // The dialog of the Call-ID, made for the account when there is none; null when the
    // table of dialogs is full.
    virtual CZelSIPCall* OpenDialog(uint32_t accountId, const CQzString& callId) = 0;
    // A hang-up of ours waits for its BYE or CANCEL to end.
    virtual bool HasCallsEnding() const = 0;

  protected:
    ~IZelSIPRegistrationOwner() = default;
};
