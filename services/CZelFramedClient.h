#pragma once
// One TCP connection to one server of a list, carrying marshalled frames: what the relay
// client and the announcement client have in common. It connects to the next server of
// its list, waits out a back-off on a timer (the owner's thread goes on serving its peers
// meanwhile), cuts the received bytes into frames (every length checked before use, a
// repeated serial refused), opens their envelopes and queues the frames to send.
//
// The owner keeps its protocol. It hands the client the connection events of the client's
// connection and its timer events, and hears back through IZelFramedClientOwner: the
// connection came up, a frame arrived, the connection broke, the server closed it, a
// back-off ended. Everything runs on the owner's thread.
#include <cstdint>
#include <optional>

#include "QzNet/CQzDns.h"
#include "QzNet/CQzIPAddress.h"
#include "QzNet/CQzSocketBuffer.h"
#include "QzNet/IQzConnectionSink.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzMarshal.h"
#include "QzUtils/CQzNumberOccurranceTracker.h"
#include "QzUtils/CQzStopFlag.h"
#include "QzUtils/CQzString.h"
#include "QzUtils/IQzTimerSink.h"
#include "QzUtils/QzOwnedBlock.h"
#include "app/IZelAppModule.h"

// What ZelReadFrame found at the front of the received bytes.
enum class EZelFrame {
    Incomplete, // wait for more bytes
    Frame,      // a whole frame
    TooLarge,   // the header announces more than the frame cap: end the connection now
    Bad,        // not a frame that may be read (envelope, magic, body too short, replay)
};

// One frame taken off the received bytes; fields point into those bytes or into the
// opened envelope, which the record frees.
struct ZelFrame {
    ZelFrame() = default;
    ZelFrame(const ZelFrame&) = delete;
    ZelFrame& operator=(const ZelFrame&) = delete;

    uint32_t type = 0;
    uint32_t serial = 0;
    uint32_t frameLength = 0; // bytes to consume
    bool encrypted = false;
    const uint8_t* fields = nullptr;
    uint32_t fieldsLength = 0;
    TQzOwnedBlock<uint8_t> plain; // the opened frame, which fields points into
};

// Reads the first frame of data; an envelope is opened with keyText.
EZelFrame ZelReadFrame(const uint8_t* data, uint32_t length, const char* keyText, ZelFrame* frame);

class IZelFramedClientOwner
{
  public:
    // The connection is up: the login starts.
    virtual void OnFramedConnected() = 0;
    // Whether the frames can be handed over now (the owner's peers are there); the bytes
    // wait in the buffer until then.
    virtual bool CanTakeFrames() const = 0;
    // A whole frame, new on this connection; false when it breaks the protocol.
    virtual bool OnFrame(uint32_t type, const uint8_t* fields, uint32_t length) = 0;
    // The connection cannot go on (a frame that cannot be read, a refused queue): the
    // owner ends it.
    virtual void OnFramedFault() = 0;
    // The server closed the connection; the client has forgotten it already.
    virtual void OnFramedClosed() = 0;
    // A back-off has run out.
    virtual void OnBackOffOver() = 0;

  protected:
    ~IZelFramedClientOwner() = default;
};

class CZelFramedClient
{
  public:
    // What Send did with a message.
    enum class ESent {
        Queued,
        Dropped, // a droppable message found no room: nothing changes
        Refused, // the queue would not take it: the connection cannot go on
        NotSent, // no open connection, or the client is shut down
    };

    // timerFace and connectionFace: the owner's proxies, so that every event comes back
    // on its thread. receiveMaximum bounds the received bytes held at once.
    // lockToEnvelope: once the server sent one frame in an envelope, a plain frame is
    // refused on that connection (it can only be someone else's).
    CZelFramedClient(IZelAppModule& app, IZelFramedClientOwner& owner, IQzTimerSink* timerFace,
                     IQzConnectionSink* connectionFace, uint32_t receiveMaximum, bool lockToEnvelope);
    ~CZelFramedClient();
    CZelFramedClient(const CZelFramedClient&) = delete;
    CZelFramedClient& operator=(const CZelFramedClient&) = delete;

    // ---- Servers ----
    // (CZelFramedServersLookUp finds them.)
    // Takes a new list; the next connect uses its second entry (or its only one).
    void SetServers(const CQzList<CQzIPAddress>& servers);
    bool HasServers() const { return !m_servers.IsEmpty(); }
    // Connects to the next server of the list, wrapping at its end. False when there is
    // none to try (no list, a null address, no connection server, shut down).
    bool ConnectNext();
    const CQzIPAddress& GetServerAddress() const { return m_serverAddress; }

    // ---- The connection ----
    // A connection exists (up, or an attempt pending).
    bool HasConnection() const { return m_id != 0; }
    bool IsOpen() const { return m_open; }
    // Posts what is still queued, closes (closeValue as the connection server takes it)
    // and forgets the connection; a back-off ends with it, unheard.
    void Close(uint32_t closeValue);
    // The server was silent for longer than the watchdog allows; a pending attempt counts
    // when pendingCounts is set.
    bool IsSilent(uint64_t now, bool pendingCounts) const;
    uint64_t GetLastSend() const { return m_lastSend; }
    // Moves on whenever a connection ends or begins: a caller that sent something can
    // tell whether the connection it sent on is still the one.
    uint32_t GetGeneration() const { return m_generation; }
    // No more connects, sends or back-offs; the owner closes the connection itself.
    void Shutdown();

    // ---- Back-off ----
    // Nothing more is read until ms have passed; then the owner hears OnBackOffOver.
    void BackOff(uint32_t ms);
    bool IsBackingOff() const { return m_backOffTimer != 0; }

    // ---- Frames ----
    // Envelope of the frames sent (0 none); it is used once a send key is set.
    void SetEnvelope(uint32_t algorithm) { m_envelope = algorithm; }
    void SetSendKey(const CQzString& key);
    void SetReceiveKey(const CQzString& key);
    bool HasSendKey() const { return !m_sendKey.IsEmpty(); }
    // From now on a plain frame is refused.
    void RequireEnvelope() { m_envelopeOnly = true; }
    // Wipes both keys.
    void ForgetKeys();
    // Marshals message as the next frame (the serial counts on) and queues it.
    // droppable: dropped rather than queued when the queue has no room.
    ESent Send(IQzMarshal& message, bool droppable = false);
    // The next frame of message in a block of its own (null when it could not be made),
    // for a datagram.
    TQzOwnedBlock<uint8_t> MarshalNext(IQzMarshal& message, uint32_t* length);
    // Reads one frame of a datagram or of the stream with this connection's key and rules
    // (a plain frame after an envelope, a repeated serial); frame->frameLength tells how
    // many bytes it took.
    EZelFrame ReadFrame(const uint8_t* data, uint32_t length, ZelFrame* frame);

    // ---- Events the owner hands over; each returns whether it was the client's ----
    bool OnConnection(uint32_t id);
    // Frees data in every case.
    bool OnDataArrived(uint32_t id, uint8_t* data, uint32_t length);
    bool OnDataSendReady(uint32_t id);
    bool OnClose(uint32_t id);
    bool OnTimer(uint32_t timerId);

    // Hands over the frames received so far, for as long as the connection lasts.
    void ReadFrames();

    // For the fuzzer and tests: a connection taken as open without a connection server.
    void OpenForTest(bool open);
    bool TakeForTest(const uint8_t* data, uint32_t length);
    // The bytes queued to send and not yet handed to a connection server.
    const uint8_t* GetQueuedForTest(uint32_t* size) const;

  private:
    void CancelBackOff();
    void CloseOther(uint32_t id);

    IZelAppModule& m_app;
    IZelFramedClientOwner& m_owner;
    IQzTimerSink* m_timerFace;
    IQzConnectionSink* m_connectionFace;
    const bool m_lockToEnvelope;
    CQzStopFlag m_stop;

    CQzList<CQzIPAddress> m_servers;
    uint32_t m_serverIndex = 0;
    CQzIPAddress m_serverAddress;

    uint32_t m_id = 0;
    bool m_open = false;
    uint32_t m_generation = 0; // moves on whenever a connection ends or begins
    CQzSocketBuffer* m_buffer = nullptr;
    uint64_t m_lastActivity = 0;
    uint64_t m_lastSend = 0;
    uint32_t m_backOffTimer = 0;

    uint32_t m_serial = 1;
    CQzNumberOccurranceTracker m_seen;
    uint32_t m_envelope = 0;
    bool m_envelopeOnly = false;
    CQzString m_sendKey;
    CQzString m_receiveKey;
};

// The servers of a host, polled from the owner's timer so its thread serves its peers
// meanwhile: the SRV records of service ("_x._tcp") under it, else the host itself with
// defaultPort (a port in the text wins) on the system resolver's worker. The module's
// name servers are asked; with none, the machine's when machineNameServers is set. No
// host, no server. Each step is bounded by its tries and time-out on the clock given.
class CZelFramedServersLookUp
{
  public:
    enum class EState { Idle, Waiting, Done };

    // A look-up under way is dropped.
    void Start(IZelAppModule& app, const char* service, const CQzString& host, uint16_t defaultPort,
               bool machineNameServers, uint64_t now);
    // Done at once with servers already known.
    void Finish(const CQzList<CQzIPAddress>& servers);
    // Done once the answer is in; the servers are then in GetResult.
    EState Poll(uint64_t now);
    // Poll for a component that reads the answer on a short periodic timer of sink while
    // the look-up waits (timer holds its id, 0 while none runs; none when closing): true
    // once the look-up is done.
    bool PollOnTimer(uint64_t now, bool closing, IQzTimerSink* sink, uint32_t& timer);
    // Back to Idle; a query's socket is freed now, on the caller's thread.
    void Cancel();
    EState GetState() const { return m_state; }
    bool IsWaiting() const { return m_state == EState::Waiting; }
    const CQzList<CQzIPAddress>& GetResult() const { return m_result; }

  private:
    enum class EStep { Service, Host };
    void Advance(CQzDnsQuery::EState state, uint64_t now);
    void StartHost(uint64_t now);

    EState m_state = EState::Idle;
    EStep m_step = EStep::Host;
    CQzString m_host;
    uint16_t m_defaultPort = 0;
    std::optional<CQzDnsQuery> m_query;
    CQzList<CQzIPAddress> m_result;
};
