#pragma once
// The dialogs of the SIP component by Call-ID, and the receive path that finds or
// creates the dialog of a message. What strangers send cannot make it grow without
// bound: a request outside a dialog other than INVITE is answered without keeping one,
// dialogs that are done are removed, and their number has a cap. A source that floods us
// with calls is refused until it slows down, and the calls of its storm that ring end.
#include <cstdint>
#include <functional>
#include <string>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelOrderedOwner.h"
#include "sip/CZelSIPCall.h"
#include "sip/CZelSIPFloodGuard.h"
#include "sip/IZelSIPCallOwner.h"

class CZelSIPDialogs
{
  public:
    // A received body above this is refused (413) and nothing of its message is kept.
    static constexpr uint32_t kMaxBodyBytes = 64 * 1024;

    explicit CZelSIPDialogs(IZelSIPCallOwner& owner);
    CZelSIPDialogs(const CZelSIPDialogs&) = delete;
    CZelSIPDialogs& operator=(const CZelSIPDialogs&) = delete;
    ~CZelSIPDialogs();

    CZelSIPCall* Find(const CQzString& callId) const;
    // A dialog started here (a call, a registration); the existing one of the Call-ID
    // when there is one. Null for an empty Call-ID.
    CZelSIPCall* Create(uint32_t accountId, const CQzString& callId);

    // A datagram from the network, and the same once parsed.
    void OnDatagram(const CQzIPAddress& from, const uint8_t* bytes, uint32_t length);
    void OnMessage(CZelSIPMessage& message, const CQzIPAddress& from);

    // The call timer pass: every dialog's timers with housekeeping, then the dialogs
    // that are finished are deleted.
    void OnTimer(uint64_t now);

    // Some dialog has timed work: a transaction, a command or a retry waits, or it only
    // lingers until it can be removed. A registration's dialog between its REGISTERs
    // has none.
    bool NeedTicks() const;

    uint32_t GetCount() const { return static_cast<uint32_t>(m_dialogs.Count()); }
    const CZelSIPFloodGuard& FloodGuard() const { return m_floodGuard; }
    void RemoveAll();

  private:
    void RefuseMalformed(CZelSIPMessage& request, const CQzIPAddress& from, uint32_t status);
    // The flood guard's source of a new call for the account.
    std::string FloodSourceOf(const CZelSIPMessage& request, const CQzIPAddress& from, uint32_t account);
    // A source began to flood, or a storm of many began: the calls of the flood's or the
    // storm's sources that still ring are part of it and end.
    void EndStormCalls(const std::function<bool(const std::string&)>& ofStorm);
    void RemoveDone();
    // The dialog leaves the table, then is freed.
    void Remove(const CZelSIPCall& dialog);

    IZelSIPCallOwner& m_owner;
    CZelOrderedOwner<std::string, CZelSIPCall> m_dialogs; // by Call-ID, oldest first
    CZelSIPFloodGuard m_floodGuard;
};
