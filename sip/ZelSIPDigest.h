#pragma once
// Digest access authentication (RFC 2617) with MD5: reading a 401 or 407 challenge, and
// the response value of the credentials that answer it.
#include "QzUtils/CQzString.h"
#include "sip/CZelSIPMessage.h"

struct TZelDigestChallenge {
    bool useAuthorization = false;      // answer a 401
    bool useProxyAuthorization = false; // answer a 407
    CQzString realm;
    CQzString nonce;
    CQzString algorithm;
    CQzString opaque;
    CQzString qop;      // the one qop we answer with, or empty
    bool stale = false; // the nonce was old, the credentials were right
};

// Reads the challenge of a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate). False,
// with the reason in failure, when no credentials can be sent: another status, no
// challenge, an algorithm other than MD5 or MD5-sess, or a qop that offers neither
// "auth" nor "auth-int". Of both, "auth" is chosen.
bool ReadDigestChallenge(const CZelSIPMessage& response, TZelDigestChallenge& challenge, CQzString& failure);

struct TZelDigestInput {
    CQzString username;
    CQzString password;
    CQzString realm;
    CQzString nonce;
    CQzString algorithm; // "" or "MD5": plain; "MD5-sess": session key
    CQzString qop;       // "", "auth" or "auth-int"
    CQzString cnonce;    // with a qop
    CQzString nc;        // with a qop: 8 lower-case hexadecimal digits
    CQzString method;    // as sent ("CANCEL" for a CANCEL)
    CQzString uri;       // the Request-URI as text
    CQzString body;      // the body sent, hashed for "auth-int"
};

// The 32 lower-case hexadecimal digits of the "response" value.
CQzString ZelDigestResponse(const TZelDigestInput& input);

// The nonce count as written in "nc".
CQzString ZelDigestNonceCount(uint32_t count);

// H(A1) of plain MD5 as hexadecimal digits: what a saved challenge keeps to tell whether
// the account's credentials changed since, without keeping the password.
CQzString ZelDigestSecretHash(const CQzString& username, const CQzString& realm, const CQzString& password);
