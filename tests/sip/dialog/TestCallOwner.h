#pragma once
// The SIP component as its dialogs see it, for tests: one account, fixed local
// addresses, and every message sent kept as the text that would leave and as that text
// parsed again.
#include <arpa/inet.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QzUtils/QzUtilsHelpers.h"
#include "sip/CZelSIPRequest.h"
#include "sip/IZelSIPCallOwner.h"

// One outgoing message, with parsed built from the formatted text, so it shows what a peer would
// read rather than the object handed to SendMessage.
struct TSentMessage {
    CQzIPAddress destination;
    uint64_t at = 0;
    std::string text;
    CZelSIPMessage parsed;
};

// A snapshot of a finished request, taken in OnRequestResult, with at set from the tick count at
// that moment.
struct TResult {
    uint64_t at;
    int32_t method;
    uint32_t status;
    std::string reason;
    bool server;
    ESIPCommandKind kind;
    uint32_t cseq;
};

// Builds a fixed test address, passing 5060 to Resolve as the port alongside the text.
inline CQzIPAddress Address(const char* text)
{
    CQzIPAddress address;
    address.Resolve(text, 5060);
    return address;
}

class CTestCallOwner : public IZelSIPCallOwner
{
  public:
    CTestCallOwner()
    {
        // The defaults of the settings resource.
        settings.resendMs = 1500;
        settings.timeOutMs = 9000;
        settings.byeTimeOutMs = 4000;
        account.SetUsernameList("alice");
        account.SetAuthorizationUsername("alice-auth");
        account.SetPassword("secret");
        account.SetDisplayName("Alice");
        account.SetDomain("example.com");
        // With one proxy address in place, GetProxyAddresses answers Found until a test empties
        // the list or sets proxyWaiting.
        proxyAddresses.AddTail(Address("127.0.0.1:5070"));
    }

    const TZelSIPCallSettings& GetCallSettings() const override { return settings; }
    bool GetRegistrationInfo(uint32_t accountId, CZelProxyInfo& info) override
    {
        // Only account 0 has registration info; any other id returns false and leaves info as it
        // was.
        if (accountId != 0)
            return false;
        info = account;
        return true;
    }
    uint32_t FindAccountForRequest(const CZelSIPMessage&, const CQzIPAddress&) override
    {
        return incomingAccount;
    }
    uint32_t DirectDialAccount() override { return directDialAccount; }
    EZelLookUp GetOutboundProxyAddresses(uint32_t, CQzList<CQzIPAddress>& list) override
    {
        // Waiting wins over the list's contents, and Failed comes only from an empty list, which
        // is the default for outboundAddresses.
        if (outboundWaiting)
            return EZelLookUp::Waiting;
        for (const CQzIPAddress& address : outboundAddresses)
            list.AddTail(address);
        return outboundAddresses.IsEmpty() ? EZelLookUp::Failed : EZelLookUp::Found;
    }
    EZelLookUp GetProxyAddresses(uint32_t, CQzList<CQzIPAddress>& list) override
    {
        if (proxyWaiting)
            return EZelLookUp::Waiting;
        for (const CQzIPAddress& address : proxyAddresses)
            list.AddTail(address);
        return proxyAddresses.IsEmpty() ? EZelLookUp::Failed : EZelLookUp::Found;
    }
    CQzString GetGlobalOutboundProxy() override { return globalOutboundProxy; }
    EZelLookUp LookUpService(const CQzString& service, const CQzString& host, uint16_t port,
                             CQzList<CQzIPAddress>& list) override
    {
        // The look-up is recorded before the waiting check, so waiting look-ups are logged too; a
        // service "S" and host "h" are recorded as "Sh".
        lookUps.push_back(std::string(service.GetString()) + host.GetString());
        if (serviceWaiting)
            return EZelLookUp::Waiting;
        // Dotted addresses only: the test's thread never asks a resolver.
        CQzIPAddress address;
        if (inet_addr(host.GetString()) != INADDR_NONE)
            address.Resolve(host, port);
        if (!address.IsNull())
            list.AddTail(address);
        return address.IsNull() ? EZelLookUp::Failed : EZelLookUp::Found;
    }
    EZelLookUp LookUpHost(const CQzString& host, uint16_t port, CQzIPAddress& address) override
    {
        // Clearing first means that a Failed or Waiting answer never hands back an address from an
        // earlier call.
        address.Clear();
        if (host.IsEmpty())
            return EZelLookUp::Failed;
        const auto known = hostAnswers.find(host.GetString());
        if (known == hostAnswers.end()) {
            // Dotted addresses only: without name servers every name fails.
            const EZelLookUp found = dottedOnly.LookUp(host, port, QzGetTickCount64(), address);
            // An unmapped name is logged only when dottedOnly cannot answer it, so dotted
            // addresses never appear in hostLookUps.
            if (found != EZelLookUp::Found)
                hostLookUps.push_back(host.GetString());
            return found;
        }
        // A mapped name is logged on every call, whether its answer is still waiting or found.
        hostLookUps.push_back(host.GetString());
        if (known->second.empty())
            return EZelLookUp::Waiting;
        address = Address(known->second.c_str());
        address.SetPort(port);
        return EZelLookUp::Found;
    }
    CZelContact MakeLocalContact(uint32_t) override
    {
        CZelContact contact;
        contact.m_displayName = "Alice";
        contact.m_url.Parse("sip:alice@example.com");
        return contact;
    }
    CZelSIPURL MakeLocalURL(uint32_t, bool rport, const CQzIPAddress&) override
    {
        CZelSIPURL url;
        url.Parse("sip:alice@127.0.0.1:5060");
        if (rport)
            url.Parameters().Set("rport", "", true);
        return url;
    }
    void WriteSDP(CZelSIPMessage& message, uint32_t, const CQzString&, bool hold,
                  const CQzIPAddress&) override
    {
        message.m_body = hold ? "v=0\r\nc=IN IP4 0.0.0.0\r\n" : "v=0\r\nc=IN IP4 127.0.0.1\r\n";
        message.m_sdpBody = true;
    }
    void SendMessage(const CQzIPAddress& destination, const CZelSIPMessage& message) override
    {
        // The count rises even when keepSent is false, so a long run can count its sends without
        // keeping them.
        ++sentCount;
        if (!keepSent)
            return;
        TSentMessage sent;
        sent.destination = destination;
        sent.at = QzGetTickCount64();
        message.FormatTo(sent.text);
        sent.parsed.Parse(sent.text.c_str(), sent.text.size());
        this->sent.push_back(std::move(sent));
    }
    bool HasLine(const CQzString& callId) override { return lines.count(callId.GetString()) != 0; }
    bool HoldsCallID(const CQzString& callId) override
    {
        // Broader than HasLine: a Call-ID held only by a registration counts here as well.
        return lines.count(callId.GetString()) != 0 || registrations.count(callId.GetString()) != 0;
    }
    bool IsBusy(uint32_t) override { return busy; }
    // Each nonce has its own counter, starting at 1: the first call for "n" returns 1 and the
    // second returns 2.
    uint32_t NextNonceCount(const CQzString& nonce) override { return ++nonceCounts[nonce.GetString()]; }
    void OnRequestResult(CZelSIPRequest& request) override
    {
        // keepSent also gates results and onResult, so with it off a test's result hook never
        // fires.
        if (!keepSent)
            return;
        results.push_back({QzGetTickCount64(), request.Method(), request.Status(),
                           request.Reason().GetString(), request.IsServer(), request.Command().m_kind,
                           request.CSeq()});
        if (onResult)
            onResult(request);
    }

    // The statuses of the responses sent, in order ("100 INVITE", "200 CANCEL").
    std::vector<std::string> ResponsesSent() const
    {
        std::vector<std::string> out;
        for (const TSentMessage& message : sent) {
            // Responses only; when the CSeq method is unknown, the raw CSeq method text stands in
            // for the name.
            if (!message.parsed.m_request)
                out.push_back(std::to_string(message.parsed.m_statusCode) + " " +
                              (message.parsed.m_cseqMethod == SIPMethodUnknown
                                   ? message.parsed.m_cseqMethodText.GetString()
                                   : ZelSIPMethodName(message.parsed.m_cseqMethod)));
        }
        return out;
    }
    // The methods of the requests sent, in order.
    std::vector<std::string> RequestsSent() const
    {
        std::vector<std::string> out;
        for (const TSentMessage& message : sent) {
            if (message.parsed.m_request)
                out.push_back(ZelSIPMethodName(message.parsed.m_method));
        }
        return out;
    }

    TZelSIPCallSettings settings;
    CZelProxyInfo account;
    uint32_t incomingAccount = 0;
    // By default there is no direct-dial account; incoming requests map to account 0.
    uint32_t directDialAccount = kZelNoAccount;
    CQzList<CQzIPAddress> outboundAddresses;
    CQzList<CQzIPAddress> proxyAddresses;
    CQzString globalOutboundProxy;
    // The look-up of each source of destinations still runs.
    bool outboundWaiting = false;
    bool proxyWaiting = false;
    bool serviceWaiting = false;
    std::vector<std::string> lookUps;
    // Host names asked by LookUpHost, and the answers it gives: a dotted address, or ""
    // for a look-up still under way. Names not in the map fail.
    std::vector<std::string> hostLookUps;
    std::map<std::string, std::string> hostAnswers;
    CZelSIPHostLookups dottedOnly;
    std::vector<TSentMessage> sent;
    // Cleared by tests that send many messages and need only sentCount.
    bool keepSent = true;
    uint32_t sentCount = 0;
    std::vector<TResult> results;
    std::set<std::string> lines;
    std::set<std::string> registrations;
    bool busy = false;
    std::map<std::string, uint32_t> nonceCounts;
    std::function<void(CZelSIPRequest&)> onResult;
};
