#pragma once
// An order from the line logic to a dialog. A plain value: the dialog's queue and every
// transaction hold copies of the command that was handed to them.
#include <cstdint>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzString.h"
#include "sip/CZelSIPURL.h"

enum ESIPCommandKind : int32_t {
    SIPCommandNone = 0,
    SIPCommandRegister = 1,   // client REGISTER
    SIPCommandInvite = 2,     // client INVITE that opens the dialog
    SIPCommandAnswer = 3,     // 200 to the open incoming INVITE
    SIPCommandReject = 4,     // 486 to the open incoming INVITE; the dialog ends
    SIPCommandRedirect = 5,   // 302 to the open incoming INVITE (Contact = first URL); the dialog ends
    SIPCommandResume = 6,     // re-INVITE with the normal offer
    SIPCommandHold = 7,       // re-INVITE with the hold offer
    SIPCommandBye = 8,        // BYE, or CANCEL of a pending initial INVITE; the dialog ends
    SIPCommandRefer = 9,      // client REFER
    SIPCommandSubscribe = 10, // client SUBSCRIBE
    SIPCommandNotify = 11,    // client NOTIFY
};

// The values of one digest answer.
struct TZelDigestValues {
    CQzString realm;
    CQzString nonce;
    CQzString opaque;
    CQzString qop;
    CQzString algorithm;
};

// Which credentials a request carries and the values of each.
struct TZelDigestCredentials {
    bool useAuthorization = false;
    bool useProxyAuthorization = false;
    TZelDigestValues plain; // the Authorization's, or the Proxy-Authorization's alone
    TZelDigestValues proxy; // the Proxy-Authorization's when both go
};

class CZelSIPCommand
{
  public:
    CZelSIPCommand();
    // Copies every field: the dialog's queue and each transaction hold copies.
    CZelSIPCommand(const CZelSIPCommand& other) = default;
    CZelSIPCommand& operator=(const CZelSIPCommand& other) = default;
    ~CZelSIPCommand();

    // Reserved word, kind, expires, both authorization flags and the saved challenge's
    // address and count to 0; strings and URLs stay as they are.
    void Reset();
    // Empties both URLs and every string, then Reset.
    void Clear();
    // The credentials the command's request is to carry.
    void SetCredentials(const TZelDigestCredentials& credentials);

    uint32_t m_reserved = 0;
    ESIPCommandKind m_kind = SIPCommandNone;
    // INVITE: the remote party; BYE: the "Also" target; REFER: the Refer-To target;
    // redirect: the Contact of the 302; server side: the request's Refer-To or Also.
    CZelSIPURL m_firstURL;
    // Dialog-opening INVITE: the Replaces value.
    CZelSIPURL m_secondURL;
    CQzString m_event;
    // REGISTER, REFER, SUBSCRIBE, NOTIFY (0 = no header); after a 2xx to REGISTER, the
    // expiry that the registrar granted.
    uint32_t m_expires = 0;
    CQzString m_subscriptionState;
    CQzString m_subscriptionExpires;
    CQzString m_subscriptionReason;
    CQzString m_body;
    bool m_useAuthorization = false;
    bool m_useProxyAuthorization = false;
    CQzString m_realm;
    CQzString m_nonce;
    CQzString m_opaque;
    CQzString m_qop;
    CQzString m_algorithm;
    // With both flags (a proxy's 407 and the far end's 401 answered together), the values
    // of the Proxy-Authorization; the ones above answer the 401.
    TZelDigestValues m_proxyDigest;
    // Times a "stale" challenge has been answered with its new nonce.
    uint32_t m_staleAnswers = 0;
    // Credentials made from a challenge an earlier request answered (a REGISTER reusing
    // its registrar's nonce): the address that challenged (null: the credentials answer
    // this request's own challenge) and the nonce count they carry. They go to that
    // address only, and a challenge to them is answered once as a first one would be.
    CQzIPAddress m_savedChallengeFrom;
    uint32_t m_nonceCount = 0;
};
