// The STUN message codec: what we encode, and how every received datagram is checked
// before any of it is used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QzUtils/QzDigestCore.h"
#include "app/CZelSTUNMessage.h"

namespace
{

using Bytes = std::vector<uint8_t>;

const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void Put16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& b, uint32_t v)
{
    Put16(b, v >> 16);
    Put16(b, v);
}

Bytes Attribute(uint16_t type, const Bytes& value, int32_t length = -1)
{
    Bytes a;
    Put16(a, type);
    Put16(a, length < 0 ? static_cast<uint32_t>(value.size()) : static_cast<uint32_t>(length));
    a.insert(a.end(), value.begin(), value.end());
    return a;
}

Bytes Address(uint8_t family, uint16_t port, uint32_t ip)
{
    Bytes v = {0, family};
    Put16(v, port);
    Put32(v, ip);
    return v;
}

// A message of the type with the attributes; the length field counts them unless given.
Bytes Message(uint16_t type, const std::vector<Bytes>& attributes, int32_t declared = -1)
{
    Bytes body;
    for (const Bytes& a : attributes)
        body.insert(body.end(), a.begin(), a.end());
    Bytes m;
    Put16(m, type);
    Put16(m, declared < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(declared));
    m.insert(m.end(), kId, kId + 16);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes Hex(const std::string& text)
{
    Bytes b;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return b;
}

// MESSAGE-INTEGRITY over everything before it, with the given key.
Bytes WithIntegrity(Bytes message, const char* key)
{
    uint16_t length = static_cast<uint16_t>(((message[2] << 8) | message[3]) + 24);
    message[2] = static_cast<uint8_t>(length >> 8);
    message[3] = static_cast<uint8_t>(length);
    uint8_t digest[20];
    QzHmacSha1Rfc2104(message.data(), message.size(), key, std::strlen(key), digest);
    Bytes a = Attribute(ZEL_STUN_MESSAGE_INTEGRITY, Bytes(digest, digest + 20));
    message.insert(message.end(), a.begin(), a.end());
    return message;
}

const uint32_t kIp = 0xC0A80114; // 192.168.1.20

bool Parse(CZelSTUNMessage& m, const Bytes& data)
{
    uint32_t consumed = 0xDEAD;
    bool ok = m.Parse(data.data(), static_cast<uint32_t>(data.size()), &consumed);
    EXPECT_EQ(consumed, ok ? data.size() : 0u);
    return ok;
}

} // namespace

TEST(StunMessage, ABindingRequestIsItsHeaderAlone)
{
    CZelSTUNMessage m;
    m.type = ZEL_STUN_BINDING_REQUEST;
    std::memcpy(m.transactionId, kId, 16);
    uint8_t* out = nullptr;
    uint32_t length = 0;
    m.Encode(&out, &length);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + length), Message(ZEL_STUN_BINDING_REQUEST, {}));
    QzFree(out);
}

TEST(StunMessage, EncodesAttributesInTheirOrder)
{
    CZelSTUNMessage m;
    m.type = ZEL_STUN_BINDING_RESPONSE;
    std::memcpy(m.transactionId, kId, 16);
    m.reflectedFrom = CQzIPAddress(0x0A000001, 1000);
    m.sourceAddress = CQzIPAddress(0x0A000002, 2000);
    m.changedAddress = CQzIPAddress(0x0A000003, 3000);
    m.mappedAddress = CQzIPAddress(kIp, 4000);
    m.responseAddress = CQzIPAddress(0x0A000004, 5000);
    m.changeIP = true;
    const uint8_t user[] = {'a', 'b', 'c', 'd', 'e'};
    m.SetUserName(user, sizeof(user));
    EXPECT_EQ(m.GetEncodedLength(), 20u + 5 * 12 + 8 + 12);

    uint8_t* out = nullptr;
    uint32_t length = 0;
    m.Encode(&out, &length);
    ASSERT_NE(out, nullptr);
    Bytes expected = Message(ZEL_STUN_BINDING_RESPONSE,
                             {Attribute(ZEL_STUN_MAPPED_ADDRESS, Address(1, 4000, kIp)),
                              Attribute(ZEL_STUN_RESPONSE_ADDRESS, Address(1, 5000, 0x0A000004)),
                              Attribute(ZEL_STUN_CHANGE_REQUEST, {0, 0, 0, 4}),
                              Attribute(ZEL_STUN_CHANGED_ADDRESS, Address(1, 3000, 0x0A000003)),
                              Attribute(ZEL_STUN_SOURCE_ADDRESS, Address(1, 2000, 0x0A000002)),
                              Attribute(ZEL_STUN_USERNAME, {'a', 'b', 'c', 'd', 'e', 0, 0, 0}),
                              Attribute(ZEL_STUN_REFLECTED_FROM, Address(1, 1000, 0x0A000001))});
    EXPECT_EQ(Bytes(out, out + length), expected);

    CZelSTUNMessage back;
    ASSERT_TRUE(Parse(back, Bytes(out, out + length)));
    EXPECT_TRUE(back.IsValidResponse());
    EXPECT_EQ(back.mappedAddress, m.mappedAddress);
    EXPECT_EQ(back.changedAddress, m.changedAddress);
    EXPECT_TRUE(back.changeIP);
    EXPECT_FALSE(back.changePort);
    EXPECT_TRUE(back.HasTransactionId(kId));
    QzFree(out);
}

TEST(StunMessage, ErrorAndIntegrityRoundTrip)
{
    CZelSTUNMessage m;
    m.type = ZEL_STUN_BINDING_ERROR_RESPONSE;
    m.errorCode = 401;
    m.reason = "Unauthorized";
    m.integrityPresent = true;
    uint8_t* out = nullptr;
    uint32_t length = 0;
    m.Encode(&out, &length);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(length, 20u + 8 + 12 + 24);
    CZelSTUNMessage back;
    ASSERT_TRUE(Parse(back, Bytes(out, out + length)));
    EXPECT_TRUE(back.IsErrorResponse());
    EXPECT_EQ(back.errorCode, 401u);
    EXPECT_STREQ(back.reason.GetString(), "Unauthorized");
    EXPECT_TRUE(back.integrityPresent);
    QzFree(out);
}

TEST(StunMessage, NothingIsEncodedForAnInvalidRecord)
{
    struct Case {
        const char* name;
        uint32_t type;
        bool changed;
        uint32_t error;
    } cases[] = {
        {"no type", ZEL_STUN_TYPE_UNSET, true, 0},
        {"binding response without CHANGED-ADDRESS", ZEL_STUN_BINDING_RESPONSE, false, 0},
        {"error response without a code", ZEL_STUN_BINDING_ERROR_RESPONSE, false, 0},
        {"420 without unknown attributes", ZEL_STUN_BINDING_ERROR_RESPONSE, false, 420},
        {"an unknown type", 0x0003, true, 0},
    };
    for (const Case& c : cases) {
        CZelSTUNMessage m;
        m.type = c.type;
        m.mappedAddress = CQzIPAddress(kIp, 1);
        if (c.changed)
            m.changedAddress = CQzIPAddress(kIp, 2);
        m.errorCode = c.error;
        uint8_t* out = reinterpret_cast<uint8_t*>(1);
        uint32_t length = 7;
        m.Encode(&out, &length);
        EXPECT_EQ(out, nullptr) << c.name;
        EXPECT_EQ(length, 0u) << c.name;
    }
}

TEST(StunMessage, ParsesOrRefusesEachDatagram)
{
    const Bytes mapped = Attribute(ZEL_STUN_MAPPED_ADDRESS, Address(1, 5060, kIp));
    const Bytes changed = Attribute(ZEL_STUN_CHANGED_ADDRESS, Address(1, 3479, 0x7F000002));
    struct Case {
        const char* name;
        Bytes data;
        bool ok;
        bool valid; // a valid response once parsed
    } cases[] = {
        {"header only", Message(ZEL_STUN_BINDING_REQUEST, {}), true, true},
        {"nineteen bytes", Bytes(19, 0), false, false},
        {"an unknown type", Message(0x0003, {}), false, false},
        {"bytes beyond the declared length", Message(ZEL_STUN_BINDING_RESPONSE, {mapped, changed}, 12), false,
         false},
        {"fewer bytes than declared", Message(ZEL_STUN_BINDING_RESPONSE, {mapped, changed}, 200), true, true},
        {"mapped and changed", Message(ZEL_STUN_BINDING_RESPONSE, {mapped, changed}), true, true},
        {"mapped without changed", Message(ZEL_STUN_BINDING_RESPONSE, {mapped}), true, false},
        {"family 2", Message(ZEL_STUN_BINDING_RESPONSE, {Attribute(1, Address(2, 5060, kIp)), changed}),
         false, false},
        {"address 0", Message(ZEL_STUN_BINDING_RESPONSE, {Attribute(1, Address(1, 5060, 0)), changed}), false,
         false},
        {"port 0", Message(ZEL_STUN_BINDING_RESPONSE, {Attribute(1, Address(1, 0, kIp)), changed}), false,
         false},
        {"address cut short", Message(ZEL_STUN_BINDING_RESPONSE, {Attribute(1, {0, 1, 0, 5}), changed}),
         false, false},
        {"attribute longer than the datagram",
         Message(ZEL_STUN_BINDING_REQUEST, {Attribute(0x8022, {1, 2}, 40)}), false, false},
        {"attribute header cut short", Message(ZEL_STUN_BINDING_REQUEST, {{0x00, 0x01}}), false, false},
        {"change flags 0", Message(ZEL_STUN_BINDING_REQUEST, {Attribute(3, {0, 0, 0, 0})}), false, false},
        {"change flags cut short", Message(ZEL_STUN_BINDING_REQUEST, {Attribute(3, {0, 6})}), false, false},
        {"empty user name", Message(ZEL_STUN_BINDING_REQUEST, {Attribute(6, {})}), false, false},
        {"empty password", Message(ZEL_STUN_BINDING_REQUEST, {Attribute(7, {})}), false, false},
        {"integrity of 16 bytes", Message(ZEL_STUN_BINDING_REQUEST, {Attribute(8, Bytes(16, 0))}), false,
         false},
        {"error class 7", Message(ZEL_STUN_BINDING_ERROR_RESPONSE, {Attribute(9, {0, 0, 7, 0})}), false,
         false},
        {"error number 100", Message(ZEL_STUN_BINDING_ERROR_RESPONSE, {Attribute(9, {0, 0, 4, 100})}), false,
         false},
        {"error code cut short", Message(ZEL_STUN_BINDING_ERROR_RESPONSE, {Attribute(9, {0, 0})}), false,
         false},
        {"error 400",
         Message(ZEL_STUN_BINDING_ERROR_RESPONSE, {Attribute(9, {0, 0, 4, 0, 'B', 'a', 'd', 0})}), true,
         true},
        {"error 420 without the list",
         Message(ZEL_STUN_BINDING_ERROR_RESPONSE, {Attribute(9, {0, 0, 4, 20})}), true, false},
        {"error 420 with the list",
         Message(ZEL_STUN_BINDING_ERROR_RESPONSE,
                 {Attribute(9, {0, 0, 4, 20}), Attribute(10, {0x80, 0x01, 0x80, 0x01})}),
         true, true},
        {"later attributes skipped with their padding",
         Message(ZEL_STUN_BINDING_RESPONSE, {Attribute(0x8022, {'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 5), mapped,
                                             Attribute(0x0020, Bytes(8, 9)), changed}),
         true, true},
        {"a later attribute padded past the end",
         Message(ZEL_STUN_BINDING_REQUEST, {Attribute(0x8022, {'a'})}), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZelSTUNMessage m;
        ASSERT_EQ(Parse(m, c.data), c.ok);
        if (c.ok) {
            EXPECT_EQ(m.IsValidResponse(), c.valid);
        }
    }
}

TEST(StunMessage, AFailedParseLeavesTheRecordReset)
{
    CZelSTUNMessage m;
    Bytes bad =
        Message(ZEL_STUN_BINDING_RESPONSE, {Attribute(1, Address(1, 5060, kIp)),
                                            Attribute(6, {'u', 's', 'e', 'r'}), Attribute(3, {0, 0, 0, 0})});
    EXPECT_FALSE(Parse(m, bad));
    EXPECT_EQ(m.type, ZEL_STUN_TYPE_UNSET);
    EXPECT_TRUE(m.mappedAddress.IsNull());
    EXPECT_EQ(m.userName, nullptr);
}

TEST(StunMessage, ChangeRequestFlags)
{
    struct Case {
        uint8_t flags;
        bool ip, port;
    } cases[] = {{6, true, true}, {4, true, false}, {2, false, true}, {1, false, false}};
    for (const Case& c : cases) {
        CZelSTUNMessage m;
        ASSERT_TRUE(Parse(m, Message(ZEL_STUN_BINDING_REQUEST, {Attribute(3, {0, 0, 0, c.flags})})));
        EXPECT_EQ(m.changeIP, c.ip) << int(c.flags);
        EXPECT_EQ(m.changePort, c.port) << int(c.flags);
    }
}

TEST(StunMessage, UnknownAttributesListDropsThePaddingRepeat)
{
    CZelSTUNMessage m;
    ASSERT_TRUE(Parse(m, Message(ZEL_STUN_BINDING_ERROR_RESPONSE,
                                 {Attribute(9, {0, 0, 4, 20}), Attribute(10, {0, 7, 0, 9, 0, 12, 0, 12})})));
    std::vector<uint16_t> listed;
    for (uint16_t a : m.unknownAttributes)
        listed.push_back(a);
    EXPECT_EQ(listed, (std::vector<uint16_t>{7, 9, 12}));
    EXPECT_EQ(m.errorCode, 420u);
}

TEST(StunMessage, IntegrityMustBeMadeWithOurKey)
{
    Bytes plain = Message(ZEL_STUN_BINDING_REQUEST, {Attribute(6, {'a', 'l', 'i', 'x'})});
    struct Case {
        const char* key;
        bool ok;
    } cases[] = {{"Pobrix", true}, {"pobrix", false}, {"another", false}, {"", false}};
    for (const Case& c : cases) {
        CZelSTUNMessage m;
        EXPECT_EQ(Parse(m, WithIntegrity(plain, c.key)), c.ok) << c.key;
    }
    // A bit flipped before the integrity is caught.
    Bytes flipped = WithIntegrity(plain, "Pobrix");
    flipped[24] ^= 1;
    CZelSTUNMessage m;
    EXPECT_FALSE(Parse(m, flipped));
}

TEST(StunMessage, ParsesWhatRealServersAnswer)
{
    // Binding Responses of stund and coturn to a classic request, captured on loopback:
    // classic attributes, then XOR-MAPPED-ADDRESS and SOFTWARE of later revisions.
    struct Case {
        const char* server;
        const char* hex;
        uint16_t mappedPort;
        uint16_t changedPort;
    } cases[] = {
        {"stund",
         "01010044ba1a43c8945347347f69f8c7a53c6b46000100080001888a7f00000100040008000187dc7f0000010005000800"
         "0187dd7f0000020020000800013290c51a43c980220010566f766964612e6f726720302e393700",
         0x888a, 0x87dd},
        {"coturn",
         "01010040f8dd54bc019d99584d9a4703916b94f0000100080001b84f7f00000100040008000187e67f0000010005000800"
         "0187e77f00000280220018436f7475726e2d342e362e312027476f7273742700000000",
         0xb84f, 0x87e7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        CZelSTUNMessage m;
        ASSERT_TRUE(Parse(m, Hex(c.hex)));
        EXPECT_TRUE(m.IsValidResponse());
        EXPECT_FALSE(m.IsErrorResponse());
        EXPECT_EQ(m.mappedAddress.GetIP(), 0x7F000001u);
        EXPECT_EQ(m.mappedAddress.GetPort(), c.mappedPort);
        EXPECT_EQ(m.changedAddress.GetPort(), c.changedPort);
        EXPECT_EQ(m.changedAddress.GetIP(), 0x7F000002u);
    }
}
