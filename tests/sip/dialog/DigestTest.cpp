// Digest answers against RFC 2617's worked example and against values computed here
// with OpenSSL's MD5, which shares no code with ours.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

#include "sip/ZelSIPDigest.h"

namespace
{

std::string OracleMd5(const std::string& data, bool hex = true)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    if (!hex)
        return std::string(reinterpret_cast<char*>(digest), length);
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 15]);
    }
    return text;
}

TZelDigestInput Input(const char* algorithm, const char* qop, const char* body)
{
    TZelDigestInput in;
    in.username = "alice";
    in.password = "secret";
    in.realm = "example.com";
    in.nonce = "84a4cc6f3082121f32b42a2187831a9e";
    in.algorithm = algorithm;
    in.qop = qop;
    if (*qop != 0) {
        in.cnonce = "0A4F113B0A4F113B0A4F113B0A4F113B";
        in.nc = "00000007";
    }
    in.method = "INVITE";
    in.uri = "sip:bob@example.com:5088";
    in.body = body;
    return in;
}

std::string OracleResponse(const TZelDigestInput& in)
{
    const std::string user = in.username.GetString(), realm = in.realm.GetString();
    const std::string nonce = in.nonce.GetString(), cnonce = in.cnonce.GetString(), nc = in.nc.GetString();
    const std::string qop = in.qop.GetString(), algorithm = in.algorithm.GetString();
    std::string ha1 = OracleMd5(user + ":" + realm + ":" + in.password.GetString());
    if (algorithm == "MD5-sess")
        ha1 = OracleMd5(OracleMd5(user + ":" + realm + ":" + in.password.GetString(), false) + ":" + nonce +
                        ":" + cnonce);
    std::string a2 = std::string(in.method.GetString()) + ":" + in.uri.GetString();
    if (qop == "auth-int")
        a2 += ":" + OracleMd5(in.body.GetString());
    const std::string ha2 = OracleMd5(a2);
    if (qop.empty())
        return OracleMd5(ha1 + ":" + nonce + ":" + ha2);
    return OracleMd5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

} // namespace

TEST(SIPDigest, MatchesTheWorkedExampleOfRfc2617)
{
    TZelDigestInput in;
    in.username = "Mufasa";
    in.password = "Circle Of Life";
    in.realm = "testrealm@host.com";
    in.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    in.qop = "auth";
    in.nc = "00000001";
    in.cnonce = "0a4f113b";
    in.method = "GET";
    in.uri = "/dir/index.html";
    EXPECT_STREQ(ZelDigestResponse(in).GetString(), "6629fae49393a05397450978507c4ef1");
}

TEST(SIPDigest, ResponsesMatchAnIndependentComputation)
{
    const std::string sdp = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
    struct Case {
        const char* algorithm;
        const char* qop;
        const char* body;
    } cases[] = {
        {"", "", ""},
        {"MD5", "", sdp.c_str()},
        {"MD5", "auth", sdp.c_str()},
        {"MD5-sess", "auth", ""},
        {"md5-sess", "", ""},
        // The body actually sent is hashed, not the empty body.
        {"MD5", "auth-int", sdp.c_str()},
        {"MD5-sess", "auth-int", sdp.c_str()},
        {"MD5", "auth-int", ""},
    };
    for (const Case& c : cases) {
        TZelDigestInput in = Input(c.algorithm, c.qop, c.body);
        SCOPED_TRACE(std::string(c.algorithm) + "/" + c.qop + "/" + std::to_string(in.body.GetLength()));
        TZelDigestInput oracle = in;
        if (std::string(c.algorithm) == "md5-sess")
            oracle.algorithm = "MD5-sess";
        EXPECT_EQ(ZelDigestResponse(in).GetString(), OracleResponse(oracle));
    }
}

TEST(SIPDigest, NonceCountIsEightLowerCaseHexDigits)
{
    EXPECT_STREQ(ZelDigestNonceCount(1).GetString(), "00000001");
    EXPECT_STREQ(ZelDigestNonceCount(0xABCDEF).GetString(), "00abcdef");
}

TEST(SIPDigest, ChallengesAreReadOrRefusedWithAReason)
{
    struct Case {
        const char* header;
        bool accepted;
        const char* qop;       // chosen
        const char* failureIn; // part of the reason when refused
    } cases[] = {
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"", true, "", ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"", true, "auth", ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth-int\"", true, "auth-int",
         ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth,auth-int\"", true, "auth",
         ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth-int, auth\"", true, "auth",
         ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth-int,token\"", true,
         "auth-int", ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5-sess", true, "", ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=md5", true, "", ""},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"token\"", false, "",
         "qop token"},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth-conf,x\"", false, "",
         "qop auth-conf,x"},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=SHA", false, "",
         "algorithm SHA"},
        {"WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5-foo", false, "",
         "algorithm MD5-foo"},
        {"Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"", false, "", "no digest challenge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string text = "SIP/2.0 401 Unauthorized\r\nCall-ID: x\r\nCSeq: 1 REGISTER\r\n";
        text += c.header;
        text += "\r\nContent-Length: 0\r\n\r\n";
        CZelSIPMessage response;
        response.Parse(text.c_str(), text.size());
        TZelDigestChallenge challenge;
        CQzString failure;
        ASSERT_EQ(ReadDigestChallenge(response, challenge, failure), c.accepted) << failure.GetString();
        if (c.accepted) {
            EXPECT_TRUE(challenge.useAuthorization);
            EXPECT_FALSE(challenge.useProxyAuthorization);
            EXPECT_STREQ(challenge.qop.GetString(), c.qop);
            EXPECT_STREQ(challenge.realm.GetString(), "example.com");
            EXPECT_STREQ(challenge.nonce.GetString(), "n1");
        } else {
            EXPECT_NE(std::string(failure.GetString()).find(c.failureIn), std::string::npos)
                << failure.GetString();
        }
    }
}

TEST(SIPDigest, A407IsAnsweredWithProxyAuthorization)
{
    const std::string text = "SIP/2.0 407 Proxy Authentication Required\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n"
                             "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\", opaque=\"o\"\r\n"
                             "Content-Length: 0\r\n\r\n";
    CZelSIPMessage response;
    response.Parse(text.c_str(), text.size());
    TZelDigestChallenge challenge;
    CQzString failure;
    ASSERT_TRUE(ReadDigestChallenge(response, challenge, failure));
    EXPECT_FALSE(challenge.useAuthorization);
    EXPECT_TRUE(challenge.useProxyAuthorization);
    EXPECT_STREQ(challenge.opaque.GetString(), "o");
}
