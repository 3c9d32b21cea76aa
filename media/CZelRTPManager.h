#pragma once
// The RTP manager: per line one RTP and one RTCP socket (or a pair of relay ports), one
// RTP stream with its jitter buffer, and one STUN request that learns the public RTP port;
// on a thread of its own, stepped by a 60 ms timer of that thread's queue, which a packet
// or a frame to send arriving shortly before it takes along.
//
// Nothing here blocks its thread: a socket that must be reopened waits on a one-shot
// timer, and the packets of a telephone event leave one a frame from a timer of this
// thread while the voice goes on around the event.
#include <cstdint>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzTimer.h"
#include "app/IZelAppModule.h"
#include "app/ZelLineState.h"
#include "app/interfaces/CQzProxyIQzConnectionSink.h"
#include "app/interfaces/CQzProxyIZelRTPManager.h"
#include "app/interfaces/IZelAudioManager.h"
#include "app/interfaces/IZelCodecManager.h"
#include "app/interfaces/IZelLanthor.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "app/interfaces/IZelSIPUI.h"
#include "media/CZelRTTPJitterBuffer.h"
#include "media/IZelRTTPJitterBufferSink.h"
#include "media/ZelRTPLatch.h"
#include "media/ZelRTPPacket.h"
#include "media/ZelThreadTick.h"
#include "QzUtils/QzOwnedBlock.h"
#include "app/CZelSTUNRequest.h"
#include "app/ZelSTUNServers.h"

class CZelRTPManager : public CQzLifeTime,
                       public IQzTimerSink,
                       public IZelRTTPJitterBufferSink,
                       public IQzConnectionSink,
                       public IZelRTPManager
{
  public:
    // A datagram that came before the peer's address was known, with its source.
    struct TEarlyPacket {
        CQzIPAddress sender;
        TQzOwnedBlock<uint8_t> data;
        uint32_t length = 0;
    };

    struct TLineInfo {
        explicit TLineInfo(CZelRTPManager* owner, uint32_t lineId);
        virtual ~TLineInfo();
        TLineInfo(const TLineInfo&) = delete;
        TLineInfo& operator=(const TLineInfo&) = delete;

        CZelRTPManager* manager;
        uint32_t line;
        uint32_t state = LineFree;
        CQzIPAddress peerRTP;
        CQzIPAddress peerRTCP;
        // The SDP's direction lets us send.
        bool sendAllowed = true;
        uint32_t rtpId = 0;
        uint32_t rtcpId = 0;
        bool rtpListening = false;
        bool rtcpListening = false;
        bool portsConfirmed = false;
        uint16_t localPort = 0;
        uint16_t publicPort = 0;
        bool relayRequested = false;
        uint16_t relayPort = 0;
        CZelSTUNRequest stun;
        // The ports listen and wait for the STUN servers' addresses before asking for
        // their public port.
        bool awaitingStunServers = false;
        CZelRTTPJitterBuffer* stream = nullptr;

        // The reopen of a closed socket waits for this one-shot timer (0: none).
        uint32_t reopenTimer = 0;

        // Media is taken only from the peer's IP. Until the peer's SDP has named it, a
        // few RTP datagrams are held (the answerer may send before its answer reaches
        // us) and then played or dropped by their source.
        bool peerGiven = false;
        CQzList<TEarlyPacket> early;
        uint32_t earlyBytes = 0;
        // Whose voice the line hears, and so where its own goes (peerRTP and peerRTCP
        // name the heard source while the reverse mapping is obeyed).
        CZelRTPLatch latch;
        // Datagrams not played: from a source not heard, malformed from a stranger, or
        // beyond what is held before the peer is known.
        uint32_t strangerPackets = 0;
        // A report of the running stream went out: its end is said with an RTCP BYE.
        bool reportsSent = false;
    };

    // app: the module's face, for settings, addresses and the connection server.
    explicit CZelRTPManager(IZelAppModule& app);
    ~CZelRTPManager() override;

    QZ_FORWARD_REFERENCE();

    int32_t Init(uint32_t phase) override;
    int32_t Done(uint32_t phase) override;

    // IZelRTPManager
    int32_t StartRTP(uint32_t line) override;
    int32_t StopRTP(uint32_t line) override;
    int32_t SetState(uint32_t line, uint32_t state) override;
    int32_t NotifyLineHungUp(uint32_t line) override;
    int32_t RequestDTMF(uint32_t line, uint32_t tone) override;
    int32_t NotifyEncoded(uint32_t line, uint32_t timestamp, uint32_t payload, uint8_t* data, uint32_t length,
                          uint8_t marker) override;
    int32_t NotifyPayloadNumber(uint32_t line, uint32_t sendNumber, uint32_t internalNumber,
                                uint32_t receiveNumber) override;
    int32_t NotifyPreferredCodecMagicNumber(uint32_t line, uint32_t internalNumber) override;
    int32_t NotifyPeerRTPPort(uint32_t line, CQzIPAddress peer) override;
    int32_t NotifySendAllowed(uint32_t line, uint8_t allowed) override;
    int32_t SetSecurityKey(uint32_t line, const char* key) override;
    int32_t NotifyReloadSettings() override;
    int32_t NotifyNATMode(uint32_t firewallType) override;
    int32_t NotifyUseSorbNAT(uint8_t use) override;
    int32_t NotifyLanthorRTPPorts(uint32_t line, uint16_t portBase) override;
    int32_t NotifyPacketArrivedFromLanthor(uint16_t relayPort, uint32_t line, uint32_t sourceAddress,
                                           uint16_t sourcePort, uint8_t* data, uint32_t length) override;
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;

    // IQzTimerSink
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // IZelRTTPJitterBufferSink
    uint32_t SendRTP(uint32_t line, uint8_t* data, uint32_t length) override;
    uint32_t SendRTCP(uint32_t line, uint8_t* data, uint32_t length) override;
    uint32_t OnPayloadReceived(uint32_t line, uint32_t internalNumber, uint32_t timestamp, uint8_t* data,
                               uint32_t length) override;
    // The key service's state for the line, to the audio manager and the phone face.
    void NotifyMediaKeyState(uint32_t line, uint32_t state);
    uint32_t GetMediaMessageEncryption() const { return m_encryption; }

    // IQzConnectionSink
    uint32_t OnListening(uint32_t id) override;
    uint32_t OnConnection(uint32_t id) override;
    uint32_t OnAccept(uint32_t newId, uint32_t listenerId, CQzIPAddress remote, SOCKET socket) override;
    uint32_t OnDataArrived(uint32_t id, uint8_t* data, uint32_t length) override;
    uint32_t OnPacketArrivedFrom(uint32_t id, CQzIPAddress sender, uint8_t* data, uint32_t length) override;
    uint32_t OnDataSendReady(uint32_t id) override;
    uint32_t OnClose(uint32_t id) override;
    uint32_t OnAdoptSocket(uint32_t id, SOCKET socket) override;

    // For tests, on the component's thread.
    TLineInfo* FindLine(uint32_t line) const;
    uint32_t GetNATMode() const { return m_natMode; }

  private:
    QZ_SERVE_INTERFACE(CZelRTPManager, IZelRTPManager, CQzProxyIZelRTPManager, ZEL_REGISTRATION_RTP_MANAGER);
    QZ_SERVE_INTERFACE(CZelRTPManager, IQzTimerSink, CQzProxyIQzTimerSink, nullptr);
    QZ_SERVE_INTERFACE(CZelRTPManager, IQzConnectionSink, CQzProxyIQzConnectionSink, nullptr);

    TLineInfo* GetOrCreateLine(uint32_t line);
    TLineInfo* FindByConnection(uint32_t id) const;
    void DestroyLine(uint32_t line);
    void ReadSettings();
    void StopLine(TLineInfo* info, bool keepPorts);
    void ReportReady(TLineInfo* info);
    void ReopenLine(TLineInfo* info);
    // Hands a datagram to the socket or the relay; the block passes on.
    void Transmit(TLineInfo* info, bool rtcp, uint8_t* data, uint32_t length);
    // Sends the telephone-event packets that are due; the event timer runs while a line
    // has events.
    void PaceEvents(uint64_t now);
    static void EventTickOnThread(void* self);
    // A received RTP or RTCP datagram of the line, checked against the peer's IP; the
    // block stays the caller's.
    void ReceiveMedia(TLineInfo* info, bool rtcp, const CQzIPAddress& sender, uint8_t* data, uint32_t length);
    // Valid RTP: played, held or dropped as its source is heard or not.
    void ReceiveRTP(TLineInfo* info, const CQzIPAddress& sender, const ZelRTPHeader& header, uint8_t* data,
                    uint32_t length);
    // Our media goes where the heard voice comes from, when the reverse mapping is obeyed.
    void FollowHeard(TLineInfo* info);
    // The running stream ends for good: an RTCP BYE to the peer, when our reports reached it.
    void SayGoodbye(TLineInfo* info);
    void HoldEarly(TLineInfo* info, const CQzIPAddress& sender, uint8_t* data, uint32_t length);
    void ReplayEarly(TLineInfo* info);
    void FreeEarly(TLineInfo* info);
    void Tick(uint64_t now);
    // The 60 ms tick runs while there is a line: its only work is for lines.
    void UpdateTick();
    static void TickOnThread(void* self);
    CQzConnectionServer* Server() { return m_app.GetConnectionServer(); }
    // True once the STUN servers' addresses are known (in m_stunServers); until then
    // their look-up runs, polled from here and from the tick.
    bool StunServersKnown(uint64_t now);
    void StartPortDiscovery(TLineInfo* info);

    IZelAppModule& m_app;
    IZelAudioManager* m_audio = nullptr;
    IZelCodecManager* m_codec = nullptr;
    IZelSIPProtocol* m_sip = nullptr;
    IZelSIPUI* m_ui = nullptr;
    IZelLanthor* m_lanthor = nullptr;

    CQzStopFlag m_stop;
    CZelThreadTick m_tick{"ZelRTPTick", &CZelRTPManager::TickOnThread, this};
    CZelThreadTick m_eventTick{"ZelRTPEventTick", &CZelRTPManager::EventTickOnThread, this};
    CQzListMap<uint32_t, TLineInfo*> m_lines{17};
    CQzListMap<uint32_t, TLineInfo*> m_connections{17};

    bool m_obeyReverseMapping = true;
    bool m_sendRTCP = true;
    uint32_t m_encryption = 5;
    uint32_t m_natMode = 0;
    bool m_useSorbNAT = false;

    bool m_stunResolved = false;
    CZelSTUNServersLookUp m_stunLookUp;
    CQzList<CQzIPAddress> m_stunServers;
};
