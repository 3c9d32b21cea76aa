#include "sip/CZelSIPCommand.h"

CZelSIPCommand::CZelSIPCommand()
{
    m_firstURL.Empty();
    m_secondURL.Empty();
    Reset();
}

CZelSIPCommand::CZelSIPCommand(const CZelSIPCommand& other)
{
    *this = other;
}

CZelSIPCommand& CZelSIPCommand::operator=(const CZelSIPCommand& other)
{
    if (this == &other)
        return *this;
    m_reserved = other.m_reserved;
    m_kind = other.m_kind;
    m_firstURL = other.m_firstURL;
    m_secondURL = other.m_secondURL;
    m_event = other.m_event;
    m_expires = other.m_expires;
    m_subscriptionState = other.m_subscriptionState;
    m_subscriptionExpires = other.m_subscriptionExpires;
    m_subscriptionReason = other.m_subscriptionReason;
    m_body = other.m_body;
    m_useAuthorization = other.m_useAuthorization;
    m_useProxyAuthorization = other.m_useProxyAuthorization;
    m_realm = other.m_realm;
    m_nonce = other.m_nonce;
    m_opaque = other.m_opaque;
    m_qop = other.m_qop;
    m_algorithm = other.m_algorithm;
    m_proxyDigest = other.m_proxyDigest;
    m_staleAnswers = other.m_staleAnswers;
    m_savedChallengeFrom = other.m_savedChallengeFrom;
    m_nonceCount = other.m_nonceCount;
    return *this;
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
    m_proxyDigest = credentials.proxy;
}
