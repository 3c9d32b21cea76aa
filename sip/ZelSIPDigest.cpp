/*
 * Turns a 401 or 407 challenge into a TZelDigestChallenge and computes the MD5 digest "response"
 * from a TZelDigestInput. ReadDigestChallenge rejects algorithms other than MD5 and MD5-sess, and
 * reduces the offered qop list to the single value to answer with. ZelDigestResponse builds HA1,
 * which is session-keyed for MD5-sess, and HA2, which adds a body hash for auth-int. It then
 * hashes them with the nonce, and also with nc, cnonce and qop when a qop is set.
 */
#include "sip/ZelSIPDigest.h"

#include "QzUtils/QzDigestCore.h"
#include "QzUtils/QzDigestText.h"

namespace
{

CQzString Md5Hex(const CQzString& text)
{
    uint8_t digest[QZ_MD5_DIGEST_SIZE];
    QzMd5(text.GetString(), text.GetLength(), digest);
    return QzDigestToHex(digest, QZ_MD5_DIGEST_SIZE);
}

// The list must already be wrapped in commas with blanks removed, so the whole token is matched:
// ",auth-int," does not contain ",auth,".
bool HasToken(const CQzString& list, const char* token)
{
    CQzString needle(",");
    needle += token;
    needle += ",";
    return list.Find(needle.GetString(), CQzString::kFindFromEdge, true) >= 0;
}

} // namespace

bool ReadDigestChallenge(const CZelSIPMessage& response, TZelDigestChallenge& challenge, CQzString& failure)
{
    // Resetting first means a failed read leaves no values from an earlier challenge behind.
    challenge = TZelDigestChallenge();
    failure.Empty();
    const uint32_t status = response.m_statusCode;
    CQzString domain;
    bool stalePresent = false;
    bool stale = false;
    bool found = false;
    // Any other status leaves found false, so the failure is "no digest challenge".
    if (status == 401)
        found = response.GetWWWAuthenticate(challenge.realm, domain, challenge.nonce, challenge.opaque,
                                            stalePresent, stale, challenge.algorithm, challenge.qop);
    else if (status == 407)
        found = response.GetProxyAuthenticate(challenge.realm, domain, challenge.nonce, challenge.opaque,
                                              stalePresent, stale, challenge.algorithm, challenge.qop);
    if (!found) {
        failure = "no digest challenge";
        return false;
    }
    // An empty algorithm is accepted; ZelDigestResponse treats everything but MD5-sess as plain
    // MD5.
    if (!challenge.algorithm.IsEmpty() && challenge.algorithm.Compare("MD5", true) != 0 &&
        challenge.algorithm.Compare("MD5-sess", true) != 0) {
        failure = "digest algorithm ";
        failure += challenge.algorithm;
        failure += " not supported";
        return false;
    }
    // A stale parameter counts only when it is present and true.
    challenge.stale = stalePresent && stale;
    challenge.useAuthorization = status == 401;
    challenge.useProxyAuthorization = status == 407;
    if (!challenge.qop.IsEmpty()) {
        // A list of options: "auth" when offered, else "auth-int"; a peer that offers
        // neither cannot be answered correctly.
        CQzString list(",");
        list += challenge.qop;
        list += ",";
        // For example, "auth, auth-int" becomes ",auth,auth-int,", and "auth" is chosen.
        list.Remove(" ");
        list.Remove("\t");
        if (HasToken(list, "auth"))
            challenge.qop = "auth";
        else if (HasToken(list, "auth-int"))
            challenge.qop = "auth-int";
        else {
            failure = "digest qop ";
            failure += challenge.qop;
            failure += " not supported";
            return false;
        }
    }
    return true;
}

CQzString ZelDigestResponse(const TZelDigestInput& in)
{
    uint8_t raw[QZ_MD5_DIGEST_SIZE];
    const CQzString a1 = in.username + ":" + in.realm + ":" + in.password;
    QzMd5(a1.GetString(), a1.GetLength(), raw);
    if (in.algorithm.Compare("MD5-sess", true) == 0) {
        // The session key hashes the first HA1 as its 16 raw bytes.
        const CQzString rest = ":" + in.nonce + ":" + in.cnonce;
        QzMd5Context context;
        QzMd5Init(&context);
        QzMd5Update(&context, raw, sizeof(raw));
        QzMd5Update(&context, rest.GetString(), rest.GetLength());
        QzMd5Final(&context, raw);
    }
    const CQzString ha1 = QzDigestToHex(raw, sizeof(raw));
    CQzString a2 = in.method + ":" + in.uri;
    // For auth-int, an empty body still adds the hash of the empty string.
    if (in.qop.Compare("auth-int", true) == 0)
        a2 += ":" + Md5Hex(in.body);
    const CQzString ha2 = Md5Hex(a2);
    // With no qop, the older form leaves out nc, cnonce and qop.
    if (in.qop.IsEmpty())
        return Md5Hex(ha1 + ":" + in.nonce + ":" + ha2);
    return Md5Hex(ha1 + ":" + in.nonce + ":" + in.nc + ":" + in.cnonce + ":" + in.qop + ":" + ha2);
}

CQzString ZelDigestNonceCount(uint32_t count)
{
    CQzString text;
    // For example, a count of 1 gives "00000001" and 255 gives "000000ff".
    text.Format("%08x", count);
    return text;
}

CQzString ZelDigestSecretHash(const CQzString& username, const CQzString& realm, const CQzString& password)
{
    // This equals the plain-MD5 HA1 that ZelDigestResponse computes from the same three values.
    return Md5Hex(username + ":" + realm + ":" + password);
}
