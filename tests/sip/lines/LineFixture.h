#pragma once
// The SIP component on the test's thread with test doubles of its five peers behind
// their proxies on the same thread: every call between them is a post that Pump runs,
// in the order it was made, and each double writes what it was told into one journal.
// The doubles answer as the real components do: the RTP manager reports its ports
// ready when RTP starts, the audio manager reports the announcement played when an
// outgoing line is ready. What the component sends is kept (and parsed again) instead
// of leaving by UDP; the peer's messages are handed to its receive path. The clock is
// driven.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "app/interfaces/CQzProxyIZelAudioManager.h"
#include "app/interfaces/CQzProxyIZelCodecManager.h"
#include "app/interfaces/CQzProxyIZelPellan.h"
#include "app/interfaces/CQzProxyIZelRTPManager.h"
#include "app/interfaces/CQzProxyIZelSIPUI.h"
#include "sip/CZelSIPProtocol.h"
#include "tests/program/ModuleFixture.h"

namespace linetest
{

using Journal = std::vector<std::string>;

// The journal names a line state by its name without "Line", so that expectations read
// as the states they mean.
std::string StateName(uint32_t state);

// What StateOf gives for a line without a record: no line state has this value.
constexpr uint32_t kNoLineRecord = 99;

struct TSent {
    CQzIPAddress destination;
    std::string text;
    CZelSIPMessage parsed;
};

// Answers as the real peers will when on.
struct TAutoAnswers {
    bool rtpReady = true;
    bool announcementPlayed = true;
};

class CFakeAudioManager;
class CFakeRTPManager;

// The component, with its sends kept.
class CTestSIP : public CZelSIPProtocol
{
  public:
    CTestSIP(IZelAppModule& app, std::vector<TSent>& sent) : CZelSIPProtocol(app), m_sent(sent) {}
    void SendMessage(const CQzIPAddress& destination, const CZelSIPMessage& message) override;
    void Trace(const char* text) override
    {
        traces.emplace_back(text);
        CZelSIPProtocol::Trace(text);
    }
    // What the component wrote to the diagnostics window.
    std::vector<std::string> traces;
    // Sends go out on the wire too.
    bool wire = false;

  private:
    std::vector<TSent>& m_sent;
};

class LineFixture : public ModuleWithPrivateRegistry
{
  protected:
    LineFixture() : ModuleWithPrivateRegistry("Software\\WembrelSIPLineTest") {}
    void SetUp() override;
    void TearDown() override;

  public:
    // Account 0 "alice" at example.test through the proxy 127.0.0.1:5070; more keys of
    // account 0 may be set before Start.
    void SetAccountKey(const char* name, const char* value);
    void SetAccountKey(const char* name, uint32_t value);
    // onWire: the component listens through the module's connection server, and
    // what it sends leaves by UDP too.
    void Start(bool onWire = false);
    // The component and its doubles go; Start may follow.
    void TearDownComponent();
    // Start(true) with the component listening on port and account 0's proxy at proxy
    // ("host:port"), returning once it listens; StopListening ends both.
    void ListenOnWire(uint16_t port, const std::string& proxy);
    void StopListening();

    // Runs every post waiting on this thread.
    void Pump();
    // The clock on by ms in 250 ms ticks of the component's timer, posts run after each.
    void Tick(uint64_t ms = 250);

    // The peer's datagram (from 127.0.0.1:5080 unless said otherwise).
    void Deliver(const std::string& text, const char* from = "127.0.0.1:5080");
    // A request of the peer bob to alice, outside any dialog of ours or in the dialog of
    // callId: there its To carries our tag unless toTag is given (kNoTag for none).
    static constexpr const char* kNoTag = "-";
    std::string PeerRequest(const std::string& method, const std::string& callId, uint32_t cseq,
                            const std::string& extra = "", const std::string& body = "",
                            const std::string& fromTag = "bobtag", const std::string& toTag = "") const;
    // The peer's answer to a request we sent; toTag given to the first answer that has one.
    static std::string Answer(const TSent& request, uint32_t status, const std::string& extra = "",
                              const std::string& body = "", const std::string& toTag = "bobtag");
    // An SDP offer or answer of the peer at 127.0.0.1 with the payload list given.
    static std::string PeerSdp(const std::string& payloads, uint16_t port = 7000,
                               const std::string& extra = "");

    // The last request of the method we sent, the last answer with the status to the
    // method; fail the test when there is none.
    const TSent& LastRequest(const char* method);
    const TSent& LastResponse(uint32_t status, const char* method);
    // What was sent since the last Take, as "INVITE" or "200 INVITE".
    std::vector<std::string> TakeSent();
    // The journal since the last Take.
    Journal Take();
    // Entries of the journal that start with one of the prefixes.
    static Journal Only(const Journal& journal, std::vector<std::string> prefixes);

    // The state of a line; kNoLineRecord once its record is gone.
    uint32_t StateOf(uint32_t line) const;
    // The Call-ID of a line.
    std::string CallIdOf(uint32_t line) const;

    // Selects the line, places a call on it to bob and takes it to the connected state; the INVITE
    // is in LastRequest("INVITE") afterwards.
    void ConnectOutgoing(uint32_t line, const std::string& target = "bob@127.0.0.1:5080");
    // Takes an incoming call from bob with the Call-ID to the ringing state on a line,
    // answers it by selecting it, and returns its line id.
    uint32_t ConnectIncoming(const std::string& callId);

    Journal m_journal;
    // What the diagnostics said of the SIP listener.
    Journal m_listenLines;
    std::vector<TSent> m_sent;
    size_t m_sentTaken = 0;
    size_t m_journalTaken = 0;
    TAutoAnswers m_answers;
    CTestSIP* m_sip = nullptr;
    CQzLifeTime* m_peers[5] = {};
};

} // namespace linetest
