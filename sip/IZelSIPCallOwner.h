#pragma once
// What a dialog and its transactions need of the SIP component that owns them: the
// accounts, name look-ups, the send path, the line and busy checks, the settings of the
// transaction timers and the result handlers. The component implements it; tests give
// their own.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "sip/CZelProxyInfo.h"
#include "sip/CZelSIPMessage.h"
#include "sip/CZelSIPHostLookups.h"
#include "sip/CZelSIPURL.h"

class CZelSIPRequest;

// The account id of a dialog that has none yet.
constexpr uint32_t kZelNoAccount = 4294967295u;
// Account ids run from 0 to one less than this.
constexpr uint32_t kZelMaxAccounts = 10;

// Settings read by the component and used by every dialog ("settings:..." keys).
struct TZelSIPCallSettings {
    uint64_t resendMs = 900;      // "settings:ShouldResendSIPMessagesAfter"
    uint64_t timeOutMs = 4000;    // "settings:ShouldTimeOutSIPMessagesAfter"
    uint64_t byeTimeOutMs = 2000; // "settings:ShouldTimeOutByeSIPMessagesAfter"
    bool compact = false;         // "settings:UseCompactSIPMessages"
    bool rport = false;           // "settings:SIPMessagesUseRPort"
    bool obeyReverseUDP = true;   // "settings:ObeyReverseUDPForDirectDialSIP"
    uint32_t maxDialogs = 256;    // "settings:MaxSIPDialogs"
};

class IZelSIPCallOwner
{
  public:
    virtual ~IZelSIPCallOwner() = default;

    virtual const TZelSIPCallSettings& GetCallSettings() const = 0;

    // The account record of an id; false when the id is unknown.
    virtual bool GetRegistrationInfo(uint32_t accountId, CZelProxyInfo& info) = 0;
    // The account a new incoming request is addressed to; kZelNoAccount when none.
    virtual uint32_t FindAccountForRequest(const CZelSIPMessage& request, const CQzIPAddress& from) = 0;
    // The account that takes calls made to this machine's address; kZelNoAccount when none.
    virtual uint32_t DirectDialAccount() { return kZelNoAccount; }

    // Appends the account's outbound proxy addresses when the account uses its
    // outbound proxy under the current NAT mode. Never blocks: Waiting (nothing
    // appended) while the account's look-up runs; asked again, it reads what arrived.
    virtual EZelLookUp GetOutboundProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list) = 0;
    // Appends the account's proxy addresses, the same way.
    virtual EZelLookUp GetProxyAddresses(uint32_t accountId, CQzList<CQzIPAddress>& list) = 0;
    // "hosts:OutBoundSIPProxy", trimmed.
    virtual CQzString GetGlobalOutboundProxy() = 0;
    // DNS SRV of service + host into the list; when that yields nothing, the host itself
    // with the default port. Never blocks: Waiting while the look-up runs.
    virtual EZelLookUp LookUpService(const CQzString& service, const CQzString& host, uint16_t defaultPort,
                                     CQzList<CQzIPAddress>& list) = 0;

    // The address of a host a received message named (a route, the remote target, a
    // party) for a request of ours, without blocking: a dotted address at once; a name
    // through our own DNS client in the background, Waiting until its answer or its
    // time-out.
    virtual EZelLookUp LookUpHost(const CQzString& host, uint16_t port, CQzIPAddress& address) = 0;

    // The account's address of record, and our SIP URL as seen from a destination.
    virtual CZelContact MakeLocalContact(uint32_t accountId) = 0;
    virtual CZelSIPURL MakeLocalURL(uint32_t accountId, bool rport, const CQzIPAddress& destination) = 0;
    // The SDP offer or answer of the line of a Call-ID into the message (no line: no body).
    virtual void WriteSDP(CZelSIPMessage& message, uint32_t accountId, const CQzString& callId, bool hold,
                          const CQzIPAddress& destination) = 0;
    // Writes, traces and sends the message.
    virtual void SendMessage(const CQzIPAddress& destination, const CZelSIPMessage& message) = 0;

    // The local address (IP only) the datagram being handled was sent to; null when
    // unknown. An answer leaves from it and names it.
    virtual CQzIPAddress ArrivalAddress() const { return CQzIPAddress(); }
    // Our SIP URL in an answer to a request that came to arrival (null: as MakeLocalURL).
    virtual CZelSIPURL MakeAnswerURL(uint32_t accountId, const CQzIPAddress& destination,
                                     const CQzIPAddress& /*arrival*/)
    {
        return MakeLocalURL(accountId, false, destination);
    }
    // SendMessage from the local address source (null: the system's choice).
    virtual void SendMessageFrom(const CQzIPAddress& /*source*/, const CQzIPAddress& destination,
                                 const CZelSIPMessage& message)
    {
        SendMessage(destination, message);
    }

    // Whether a line carries the Call-ID.
    virtual bool HasLine(const CQzString& callId) = 0;
    // Whether a line or a registration still holds the Call-ID, so its dialog must stay.
    virtual bool HoldsCallID(const CQzString& callId) = 0;
    // Every line in use, or do-not-disturb without voice mail or forwarding.
    virtual bool IsBusy(uint32_t accountId) = 0;

    // The nonce count of the next request sent with credentials for this nonce: 1 for
    // a nonce not used before.
    virtual uint32_t NextNonceCount(const CQzString& nonce) = 0;

    // A call that is part of a storm ends as an ignored call would, when a line holds it
    // ringing; false when none does (the dialog refuses it then).
    virtual bool EndStormCall(const CQzString& /*callId*/) { return false; }

    // A transaction's status changed in a way the method handlers must see.
    virtual void OnRequestResult(CZelSIPRequest& request) = 0;

    // A line for the diagnostics window.
    virtual void Trace(const char* /*text*/) {}
};
