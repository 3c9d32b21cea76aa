#pragma once
// The messages of the announcement protocol, each one marshalled frame, and the reader
// that takes the server's frames off the received bytes.
#include <cstdint>

#include "QzUtils/CQzMarshal.h"
#include "QzUtils/QzTypes.h"
#include "services/CZelFramedClient.h"

enum : uint32_t {
    ZEL_PELLAN_PING = 1,
    ZEL_PELLAN_VERSION = 2,
    ZEL_PELLAN_DISCONNECT = 101,
    ZEL_PELLAN_HELLO = 200,
    ZEL_PELLAN_CLIENT_READY = 201,
    ZEL_PELLAN_SERVER_READY = 301,
    ZEL_PELLAN_REQUEST_PLAY_LIST = 400,
    ZEL_PELLAN_REQUEST_VOX_FILE_DATA = 401,
    ZEL_PELLAN_REQUEST_REPORT_PLAYED_FILE = 402,
    ZEL_PELLAN_PLAY_LIST_BEGIN = 500,
    ZEL_PELLAN_PLAY_LIST_ENTRY = 501,
    ZEL_PELLAN_PLAY_LIST_END = 502,
    ZEL_PELLAN_VOX_FILE_DATA = 503,
};

class CZelMarshal_Pellan_Ping : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_Ping() : CQzMarshalMessage(ZEL_PELLAN_PING) {}
};

class CZelMarshal_Pellan_Version : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_Version() : CQzMarshalMessage(ZEL_PELLAN_VERSION) {}
    QZ_MARSHAL_FIELD(uint8_t, m_byProtocolMajor);
    QZ_MARSHAL_FIELD(uint8_t, m_byProtocolMinor);
    QZ_MARSHAL_FIELD(uint16_t, m_wVersionID);
};

class CZelMarshal_Pellan_Disconnect : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_Disconnect() : CQzMarshalMessage(ZEL_PELLAN_DISCONNECT) {}
    QZ_MARSHAL_FIELD(uint32_t, m_dwReason);
    QZ_MARSHAL_FIELD(CQzString, m_cReasonPhrease);
};

class CZelMarshal_Pellan_ClientToServer_Hello : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ClientToServer_Hello() : CQzMarshalMessage(ZEL_PELLAN_HELLO) {}
    QZ_MARSHAL_FIELD(uint32_t, m_dwLoginHow);
    QZ_MARSHAL_FIELD(CQzString, m_cUsername);
    QZ_MARSHAL_FIELD(CQzString, m_cHost);
    QZ_MARSHAL_FIELD(GUID, m_tExistingSessionID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwAlgorithm);
    QZ_MARSHAL_FIELD(uint32_t, m_dwDesiredSessionTimeoutInSeconds);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pChallengeBlob);
};

class CZelMarshal_Pellan_ClientToServer_Ready : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ClientToServer_Ready() : CQzMarshalMessage(ZEL_PELLAN_CLIENT_READY) {}
};

class CZelMarshal_Pellan_ServerToClient_Ready : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ServerToClient_Ready() : CQzMarshalMessage(ZEL_PELLAN_SERVER_READY) {}
    QZ_MARSHAL_FIELD(uint32_t, m_dwServerExternalIPAddress);
    QZ_MARSHAL_FIELD(bool, m_bStartNewSession);
    QZ_MARSHAL_FIELD(GUID, m_tServerAssignedSessionID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwServerSessionTimeoutInSeconds);
    QZ_MARSHAL_FIELD(uint16_t, m_wServerAssignedUDPRedirectPort);
};

class CZelMarshal_Pellan_ClientToServer_RequestPlayList : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ClientToServer_RequestPlayList() : CQzMarshalMessage(ZEL_PELLAN_REQUEST_PLAY_LIST) {}
};

class CZelMarshal_Pellan_ClientToServer_RequestVOXFileData : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ClientToServer_RequestVOXFileData()
        : CQzMarshalMessage(ZEL_PELLAN_REQUEST_VOX_FILE_DATA)
    {
    }
    QZ_MARSHAL_FIELD(GUID, m_tRequestID);
    QZ_MARSHAL_FIELD(GUID, m_tFileID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwDataOffsetInFile);
    QZ_MARSHAL_FIELD(uint32_t, m_dwBytesRequested);
};

class CZelMarshal_Pellan_ClientToServer_RequestReportPlayedFile : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ClientToServer_RequestReportPlayedFile()
        : CQzMarshalMessage(ZEL_PELLAN_REQUEST_REPORT_PLAYED_FILE)
    {
    }
    QZ_MARSHAL_FIELD(GUID, m_tGroupID);
    QZ_MARSHAL_FIELD(GUID, m_tFileID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwSuccessfulPlaysBegin);
    QZ_MARSHAL_FIELD(uint32_t, m_dwSuccessfulPlaysDuring);
    QZ_MARSHAL_FIELD(uint32_t, m_dwSuccessfulPlaysEnd);
};

class CZelMarshal_Pellan_ServerToClient_NotifyPlayListBegin : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ServerToClient_NotifyPlayListBegin() : CQzMarshalMessage(ZEL_PELLAN_PLAY_LIST_BEGIN) {}
    QZ_MARSHAL_FIELD(uint32_t, m_dwExpectedPlayListEntriesToFollow);
    QZ_MARSHAL_FIELD(uint32_t, m_dwPlayBeginAdEveryNCalls);
    QZ_MARSHAL_FIELD(uint32_t, m_dwPlayEndAdEveryNCalls);
    QZ_MARSHAL_FIELD(uint32_t, m_dwPlayDuringAdAfterNSecondsIntoCall);
    QZ_MARSHAL_FIELD(uint32_t, m_dwPlayDuringAdEveryNSecondsAfterFirstPlay);
};

class CZelMarshal_Pellan_ServerToClient_NotifyPlayListEntry : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ServerToClient_NotifyPlayListEntry() : CQzMarshalMessage(ZEL_PELLAN_PLAY_LIST_ENTRY) {}
    QZ_MARSHAL_FIELD(GUID, m_tFileGroupID);
    QZ_MARSHAL_FIELD(GUID, m_tFileID);
    QZ_MARSHAL_FIELD(CQzString, m_cFriendlyName);
    QZ_MARSHAL_FIELD(uint32_t, m_dwFileType);
    QZ_MARSHAL_FIELD(uint32_t, m_dwFileFormat);
    QZ_MARSHAL_FIELD(uint32_t, m_dwFileSizeInBytes);
    QZ_MARSHAL_FIELD(uint32_t, m_dwWeight);
    QZ_MARSHAL_FIELD(uint32_t, m_dwPlaysRemainingBegin);
    QZ_MARSHAL_FIELD(uint32_t, m_dwPlaysRemainingDuring);
    QZ_MARSHAL_FIELD(uint32_t, m_dwPlaysRemainingEnd);
    QZ_MARSHAL_FIELD(CQzString, m_cMessageText);
    QZ_MARSHAL_FIELD(CQzString, m_cMessageURL);
    QZ_MARSHAL_FIELD(uint32_t, m_dwMessageDisplayTimeInSeconds);
    QZ_MARSHAL_FIELD(uint32_t, m_dwMessageFlags);
};

class CZelMarshal_Pellan_ServerToClient_NotifyPlayListEnd : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ServerToClient_NotifyPlayListEnd() : CQzMarshalMessage(ZEL_PELLAN_PLAY_LIST_END) {}
};

class CZelMarshal_Pellan_ServerToClient_NotifyVOXFileData : public CQzMarshalMessage
{
  public:
    CZelMarshal_Pellan_ServerToClient_NotifyVOXFileData() : CQzMarshalMessage(ZEL_PELLAN_VOX_FILE_DATA) {}
    QZ_MARSHAL_FIELD(GUID, m_tRequestID);
    QZ_MARSHAL_FIELD(uint32_t, m_dwReadStatus);
    QZ_MARSHAL_FIELD(CQzMarshalBlock, m_pBlob);
};

// The server's frames, read as every framed client reads them. Frames are never
// enciphered by our side; one the server marks so is opened without a key and must
// still show the magic.
using EZelPellanFrame = EZelFrame;
using ZelPellanFrame = ZelFrame;
inline EZelPellanFrame ZelPellanReadFrame(const uint8_t* data, uint32_t length, ZelPellanFrame* frame)
{
    return ZelReadFrame(data, length, "", frame);
}

// Whether type is one the server may send.
bool ZelPellanIsServerMessage(uint32_t type);
