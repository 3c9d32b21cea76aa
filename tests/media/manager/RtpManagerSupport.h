#pragma once
// What the RTP manager tests share: a module face with its own settings and a running
// connection server, recording stand-ins for the manager's peers, plain UDP sockets
// that play the far end, and a thread that runs work and waits for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QzUtils/CQzThread.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/IZelAppModule.h"
#include "media/CZelAudioManager.h"
#include "media/CZelCodecManager.h"
#include "services/CZelLanthor.h"
#include "sip/CZelSIPProtocol.h"
#include "ui/face/CZelSIPUI.h"

namespace rtpmgr
{

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kLoopback2 = 0x7F000002;

// The module's face: settings written to the in-memory defaults only, the RTP address
// 127.0.0.1 with a chosen base port, and a connection server of its own.
class TestApp : public IZelAppModule
{
  public:
    TestApp();
    ~TestApp();
    CZelSettingsStore& GetSettings() override { return m_settings; }
    CZelCodecTable& GetCodecTable() override { return m_codecs; }
    CQzConnectionServer* GetConnectionServer() override { return &m_server; }
    bool IsHeadless() const override { return true; }
    void Quit() override {}
    void TakeCommandLineTarget(CQzString*) override {}
    void CreateCommandLineMutex() override {}
    bool LoadProxyInfo(uint32_t, CZelProxyInfo*, bool) override { return false; }
    bool StoreProxyInfo(uint32_t, CZelProxyInfo*) override { return false; }
    bool RewriteProxyInfo(uint32_t, bool) override { return false; }
    bool InitNetworkSettings() override { return true; }
    void GetIPAddress(CQzIPAddress* out) override { out->Set(kLoopback, 5060); }
    void GetRTPAddress(CQzIPAddress* out) override { out->Set(kLoopback, rtpBasePort); }
    void GetPublicAddress(CQzIPAddress* out) override { out->Clear(); }
    void SetPublicAddress(const CQzIPAddress&) override {}
    void GetDNSServers(CQzList<CQzIPAddress>* out) override { out->RemoveAll(); }
    void GetLevels(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {}
    void SetLevels(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void SetLevels(uint32_t, uint32_t, uint32_t) override {}
    void SetCallOptions(bool, bool, bool) override {}
    bool CleanRegistry() override { return false; }

    // Closes every socket and ends the server's thread, each sink told on its own thread.
    // A rig calls it right after its components' stop phase, while their threads still
    // run, as the program does: an event that finds its component's thread ended runs on
    // the server's thread instead, into a rig that is being taken down.
    void StopConnectionServer() { m_server.Stop(); }

    void Set(const char* key, uint32_t value) { m_settings.SetInt(key, value, true); }
    void Set(const char* key, const char* value) { m_settings.SetString(key, value, true); }

    uint16_t rtpBasePort = 0;

  private:
    std::string m_dir;
    CZelSettingsStore m_settings;
    CZelCodecTable m_codecs{&m_settings};
    CQzConnectionServer m_server{503};
};

// A queue thread that runs posted functions; Run waits for the function to finish.
class WorkThread
{
  public:
    WorkThread();
    ~WorkThread();
    uint32_t Id() const { return m_thread->GetThreadId(); }
    void Run(std::function<void()> fn);

  private:
    CQzQueueThread* m_thread;
};

// A component on its own thread with stand-ins for its peers on another, on the driven
// clock: both queues run empty; the clock moves in steps with every due timer run and
// both queues drained after each; a condition read on the component's thread is waited
// for (real time: only sockets and threads are waited for, never a protocol timer).
void DrainBoth(WorkThread& component, WorkThread& peers);
void AdvanceInSteps(uint64_t ms, uint64_t step, WorkThread& component, WorkThread& peers);
bool WaitOnThread(WorkThread& component, const std::function<bool()>& condition);

// Calls the peers received, in order, as text ("ready 1 6000 6000").
class Journal
{
  public:
    void Add(std::string entry);
    std::vector<std::string> Entries();
    // Waits (real time: only the sockets and threads are waited for) until an entry
    // starting with prefix is present.
    bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool Has(const std::string& prefix);
    void Clear();

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_entries;
};

class FakeSIP : public CZelSIPProtocol
{
  public:
    FakeSIP(IZelAppModule& app, Journal& journal) : CZelSIPProtocol(app), m_journal(journal) {}
    int32_t NotifyRTPReady(uint32_t line, uint16_t rtpPort, uint16_t publicPort) override;
    int32_t NotifyNATMode(uint32_t mode) override;
    int32_t NotifyKeepAliveDurationOkay(uint32_t milliseconds) override;

  private:
    Journal& m_journal;
};

class FakeCodecManager : public CZelCodecManager
{
  public:
    FakeCodecManager(IZelAppModule& app, Journal& journal) : CZelCodecManager(app), m_journal(journal) {}
    int32_t Decode(uint32_t line, uint32_t payload, uint32_t timestamp, uint8_t* data,
                   uint32_t length) override;

    // Set: what is noted is also decoded by the real codec manager (after its Init(1)).
    bool decodes = false;

  private:
    Journal& m_journal;
};

class FakeAudioManager : public CZelAudioManager
{
  public:
    FakeAudioManager(IZelAppModule& app, Journal& journal) : CZelAudioManager(app), m_journal(journal) {}
    int32_t RequestForceLastWasVoice(uint32_t line, uint8_t flag) override;
    int32_t NotifyOrskAudioMode(uint32_t line, uint32_t mode) override;
    int32_t Play(uint32_t line, int16_t* samples, uint32_t count) override;

  private:
    Journal& m_journal;
};

class FakeSIPUI : public CZelSIPUI
{
  public:
    FakeSIPUI(IZelAppModule& app, Journal& journal) : CZelSIPUI(app), m_journal(journal) {}
    int32_t NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text) override;

  private:
    Journal& m_journal;
};

class FakeLanthor : public CZelLanthor
{
  public:
    FakeLanthor(IZelAppModule& app, Journal& journal) : CZelLanthor(app), m_journal(journal) {}
    int32_t NotifyRequestRTPPorts(uint32_t line) override;
    int32_t NotifyRequestClosePort(uint16_t port) override;
    int32_t NotifySendPacket(uint16_t fromPort, uint32_t toAddress, uint16_t toPort, uint8_t* data,
                             uint32_t length) override;

  private:
    Journal& m_journal;
};

// A plain UDP socket standing for the far end.
class UdpPeer
{
  public:
    explicit UdpPeer(uint32_t ip = kLoopback, uint16_t port = 0);
    ~UdpPeer();
    bool Ok() const { return m_fd >= 0; }
    uint16_t Port() const { return m_port; }
    CQzIPAddress Address() const { return CQzIPAddress(m_ip, m_port); }
    void SendTo(uint16_t port, const Bytes& data, uint32_t ip = kLoopback);
    // The next datagram, or empty when none came within the limit.
    Bytes Receive(std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    int m_fd = -1;
    uint32_t m_ip;
    uint16_t m_port = 0;
};

// A base port P with P to P + count - 1 free on 127.0.0.1.
uint16_t FreePortRun(uint16_t count);

} // namespace rtpmgr
