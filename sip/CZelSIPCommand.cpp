/*
 * Builds, resets and fills a dialog order. The constructor empties both URLs and then resets the
 * scalar fields. Clear also empties every string and the proxy digest before that same reset.
 * SetCredentials copies the flags and digest values the order's request is to carry.
 */
#include "sip/CZelSIPCommand.h"

CZelSIPCommand::CZelSIPCommand()
{
    m_firstURL.Empty();
    m_secondURL.Empty();
    Reset();
}

CZelSIPCommand::~CZelSIPCommand()
{
    Clear();
}

void CZelSIPCommand::Reset()
{
    m_reserved = 0;
    m_kind = SIPCommandNone;
    m_expires = 0;
    m_useAuthorization = false;
    m_useProxyAuthorization = false;
    m_staleAnswers = 0;
    m_savedChallengeFrom.Clear();
    m_nonceCount = 0;
}

void CZelSIPCommand::Clear()
{
    m_firstURL.Empty();
    m_secondURL.Empty();
    m_event.Empty();
    m_subscriptionState.Empty();
    m_subscriptionExpires.Empty();
    m_subscriptionReason.Empty();
    m_body.Empty();
    m_realm.Empty();
    m_nonce.Empty();
    m_opaque.Empty();
    m_qop.Empty();
    m_algorithm.Empty();
    m_proxyDigest = TZelDigestValues();
    // Reset runs last, so a cleared command ends with kind SIPCommandNone and both authorization
    // flags false.
    Reset();
}

void CZelSIPCommand::SetCredentials(const TZelDigestCredentials& credentials)
{
    m_useAuthorization = credentials.useAuthorization;
    m_useProxyAuthorization = credentials.useProxyAuthorization;
    m_realm = credentials.plain.realm;
    m_nonce = credentials.plain.nonce;
    m_opaque = credentials.plain.opaque;
    m_qop = credentials.plain.qop;
    m_algorithm = credentials.plain.algorithm;
    // The proxy values are copied whatever the flags say, even when only one flag is set.
    m_proxyDigest = credentials.proxy;
}
