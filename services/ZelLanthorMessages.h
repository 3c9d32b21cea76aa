#pragma once
// The relay protocol's messages, carried in marshalled frames over TCP and in datagrams
// to the relay's redirect port. Fields are written and read in declaration order.
#include "QzUtils/CQzMarshal.h"

enum : uint32_t {
    ZEL_LANTHOR_PING = 1,
    ZEL_LANTHOR_VERSION = 2,
    ZEL_LANTHOR_CHALLENGE_REPLY = 100,
    ZEL_LANTHOR_DISCONNECT = 101,
    ZEL_LANTHOR_HELLO = 200,
    ZEL_LANTHOR_CLIENT_READY = 201,
    ZEL_LANTHOR_REQUEST_SINGLE_PORT = 202,
    ZEL_LANTHOR_REQUEST_PORT_PAIR = 203,
    ZEL_LANTHOR_REQUEST_CLOSE_PORT = 204,
    ZEL_LANTHOR_REQUEST_SEND_PACKET = 205,
    ZEL_LANTHOR_REQUEST_REDIRECT_CHECK = 206,
    ZEL_LANTHOR_REQUEST_BIND_REDIRECT = 207,
    ZEL_LANTHOR_REQUEST_BIND_TEST = 208,
    ZEL_LANTHOR_REQUEST_PACKET_FORWARD = 209,
    ZEL_LANTHOR_REQUEST_ORSK_KEY = 210,
    ZEL_LANTHOR_CHALLENGE = 300,
    ZEL_LANTHOR_SERVER_READY = 301,
    ZEL_LANTHOR_REPLY_PORT_REQUEST = 302,
    ZEL_LANTHOR_PACKET_ARRIVED = 303,
    ZEL_LANTHOR_REPLY_REDIRECT_CHECK = 304,
    ZEL_LANTHOR_REPLY_BIND_TEST = 305,
    ZEL_LANTHOR_SERVER_SUPPORT = 306,
    ZEL_LANTHOR_REPLY_ORSK_KEY = 307,
};

// Challenge algorithms of the login.
enum : uint32_t {
    ZEL_LANTHOR_CHALLENGE_NONE = 0,
    ZEL_LANTHOR_CHALLENGE_MD5 = 1,
    ZEL_LANTHOR_CHALLENGE_SHA1 = 6,
};

// What the client puts in its Version.
constexpr uint8_t kZelLanthorProtocolMajor = 1;
constexpr uint8_t kZelLanthorProtocolMinor = 0;
constexpr uint16_t kZelLanthorVersionID = 1101;

#define ZEL_LANTHOR_MESSAGE(Name, Id)                                                                        \
    class CZelMarshal_Lanthor_##Name : public CQzMarshalMessage                                              \
    {                                                                                                        \
      public:                                                                                                \
        CZelMarshal_Lanthor_##Name() : CQzMarshalMessage(Id) {}

// clang-format off
ZEL_LANTHOR_MESSAGE(Ping, ZEL_LANTHOR_PING)
};

ZEL_LANTHOR_MESSAGE(Version, ZEL_LANTHOR_VERSION)
    QZ_MARSHAL_FIELD(uint8_t, m_byProtocolMajor);
    QZ_MARSHAL_FIELD(uint8_t, m_byProtocolMinor);
    QZ_MARSHAL_FIELD(uint16_t, m_wVersionID);
};

ZEL_LANTHOR_MESSAGE(ChallengeReply, ZEL_LANTHOR_CHALLENGE_REPLY)
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pReplyChallengeBlob);
    QZ_MARSHAL_FIELD(CQzString, m_cSessionEncryptionKey);
};

ZEL_LANTHOR_MESSAGE(Disconnect, ZEL_LANTHOR_DISCONNECT)
    QZ_MARSHAL_FIELD(uint32_t, m_dwReason);
    QZ_MARSHAL_FIELD(CQzString, m_cReasonPhrease);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_Hello, ZEL_LANTHOR_HELLO)
    QZ_MARSHAL_FIELD(uint32_t, m_dwLoginHow);
    QZ_MARSHAL_FIELD(CQzString, m_cUsername);
    QZ_MARSHAL_FIELD(CQzString, m_cHost);
    QZ_MARSHAL_FIELD(GUID, m_tExistingSessionID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwAlgorithm);
    QZ_MARSHAL_FIELD(uint32_t, m_dwDesiredSessionTimeoutInSeconds);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pChallengeBlob);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_Ready, ZEL_LANTHOR_CLIENT_READY)
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestSinglePort, ZEL_LANTHOR_REQUEST_SINGLE_PORT)
    QZ_MARSHAL_FIELD(GUID, m_tRequestID);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestEvenBasedPortPair, ZEL_LANTHOR_REQUEST_PORT_PAIR)
    QZ_MARSHAL_FIELD(GUID, m_tRequestID);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestClosePort, ZEL_LANTHOR_REQUEST_CLOSE_PORT)
    QZ_MARSHAL_FIELD(uint16_t, m_wPort);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestSendPacket, ZEL_LANTHOR_REQUEST_SEND_PACKET)
    QZ_MARSHAL_FIELD(uint16_t, m_wSendFromPort);
    QZ_MARSHAL_FIELD(uint32_t, m_dwDestinationIP);
    QZ_MARSHAL_FIELD(uint16_t, m_wDestinationPort);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pPacket);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestTestUDPRedirectPortCheck, ZEL_LANTHOR_REQUEST_REDIRECT_CHECK)
    QZ_MARSHAL_FIELD(GUID, m_tTestGUID);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestBindRedirectPortUDPToIP, ZEL_LANTHOR_REQUEST_BIND_REDIRECT)
    QZ_MARSHAL_FIELD(uint32_t, m_dwOnlyAllowFromIPAddress);
    QZ_MARSHAL_FIELD(uint16_t, m_wOnlyAllowFromPort);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestBindTestUDPRedirectPortReply, ZEL_LANTHOR_REQUEST_BIND_TEST)
    QZ_MARSHAL_FIELD(GUID, m_tTestGUID);
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestBindUDPRedirectPortPacketForward, ZEL_LANTHOR_REQUEST_PACKET_FORWARD)
};

ZEL_LANTHOR_MESSAGE(ClientToServer_RequestOrskSecureConversationKey, ZEL_LANTHOR_REQUEST_ORSK_KEY)
    QZ_MARSHAL_FIELD(CQzString, m_cRemoteUserAtHost);
    QZ_MARSHAL_FIELD(GUID, m_tConversationSessionGUID);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_Challenge, ZEL_LANTHOR_CHALLENGE)
    QZ_MARSHAL_FIELD(uint32_t, m_dwAlgorithm);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pChallengeBlob);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_Ready, ZEL_LANTHOR_SERVER_READY)
    QZ_MARSHAL_FIELD(uint32_t, m_dwServerExternalIPAddress);
    QZ_MARSHAL_FIELD(bool, m_bStartNewSession);
    QZ_MARSHAL_FIELD(GUID, m_tServerAssignedSessionID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwServerSessionTimeoutInSeconds);
    QZ_MARSHAL_FIELD(uint16_t, m_wServerAssignedUDPRedirectPort);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_ReplyPortRequest, ZEL_LANTHOR_REPLY_PORT_REQUEST)
    QZ_MARSHAL_FIELD(GUID, m_tOriginalRequestID);
    QZ_MARSHAL_FIELD(uint16_t, m_wPortBase);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_NotifyPacketArrived, ZEL_LANTHOR_PACKET_ARRIVED)
    QZ_MARSHAL_FIELD(uint16_t, m_wReceivedOnPort);
    QZ_MARSHAL_FIELD(uint32_t, m_dwSourceIP);
    QZ_MARSHAL_FIELD(uint16_t, m_wSourcePort);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pPacket);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_ReplyTestUDPRedirectPortCheck, ZEL_LANTHOR_REPLY_REDIRECT_CHECK)
    QZ_MARSHAL_FIELD(uint32_t, m_dwSourceIPAddress);
    QZ_MARSHAL_FIELD(uint16_t, m_wSourcePort);
    QZ_MARSHAL_FIELD(GUID, m_tTestGUID);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_ReplyBindTestUDPRedirectPortReply, ZEL_LANTHOR_REPLY_BIND_TEST)
    QZ_MARSHAL_FIELD(GUID, m_tTestGUID);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_NotifyServerSupport, ZEL_LANTHOR_SERVER_SUPPORT)
    QZ_MARSHAL_FIELD(uint32_t, m_dwSupportFlags);
};

ZEL_LANTHOR_MESSAGE(ServerToClient_ReplyOrskSecureConversationKey, ZEL_LANTHOR_REPLY_ORSK_KEY)
    QZ_MARSHAL_FIELD(CQzString, m_cRemoteUserAtHost);
    QZ_MARSHAL_FIELD(GUID, m_tConversationSessionGUID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwErrorCode);
    QZ_MARSHAL_FIELD(CQzString, m_cErrorReason);
    QZ_MARSHAL_FIELD(CQzString, m_cCipherKey);
};
// clang-format on

#undef ZEL_LANTHOR_MESSAGE
