// The relay client's frame readers fed arbitrary bytes in each login state, over TCP (in
// pieces, as a stream brings them) and as a UDP datagram from the relay.
//
// Input: byte 0 the login state (1 to 5); byte 1 bit 0 a receive key, bit 1 the UDP
// reader (state 5), bit 2 MD5 offered in the Hello; byte 2 the TCP piece size (0: all at
// once); the rest the server's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelRTPManager.h"
#include "services/CZelLanthor.h"
#include "sip/CZelSIPProtocol.h"
#include "ui/face/CZelSIPUI.h"

namespace
{

// Settings in a private registry file; no connection server, so nothing leaves.
class FuzzApp : public IZelAppModule
{
  public:
    FuzzApp()
    {
        char pattern[] = "/tmp/qz-fuzz-lanthor-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            setenv("WEMBREL_REGISTRY", (std::string(pattern) + "/user.db").c_str(), 1);
        m_settings.SetRegistryRoot("Software\\LanthorFuzz");
        m_settings.SetString("lanthor:LanthorUsername", "alice", true);
        m_settings.SetString("lanthor:LanthorPassword", "wonderland", true);
    }
    CZelSettingsStore& GetSettings() override { return m_settings; }
    CZelCodecTable& GetCodecTable() override { return m_codecs; }
    CQzConnectionServer* GetConnectionServer() override { return nullptr; }
    bool IsHeadless() const override { return true; }
    void Quit() override {}
    void TakeCommandLineTarget(CQzString*) override {}
    void CreateCommandLineMutex() override {}
    bool LoadProxyInfo(uint32_t, CZelProxyInfo*, bool) override { return false; }
    bool StoreProxyInfo(uint32_t, CZelProxyInfo*) override { return false; }
    bool RewriteProxyInfo(uint32_t, bool) override { return false; }
    bool InitNetworkSettings() override { return true; }
    void GetIPAddress(CQzIPAddress* out) override { out->Set(0x7F000001, 5060); }
    void GetRTPAddress(CQzIPAddress* out) override { out->Set(0x7F000001, 8000); }
    void GetPublicAddress(CQzIPAddress* out) override { out->Clear(); }
    void SetPublicAddress(const CQzIPAddress&) override {}
    void GetDNSServers(CQzList<CQzIPAddress>* out) override { out->RemoveAll(); }
    void GetLevels(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {}
    void SetLevels(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void SetLevels(uint32_t, uint32_t, uint32_t) override {}
    void SetCallOptions(bool, bool, bool) override {}
    bool CleanRegistry() override { return false; }

  private:
    CZelSettingsStore m_settings;
    CZelCodecTable m_codecs{&m_settings};
};

// Peers that take what the relay hands them and free it.
class SinkSIP : public CZelSIPProtocol
{
  public:
    using CZelSIPProtocol::CZelSIPProtocol;
    int32_t NotifyNATMode(uint32_t) override { return 0; }
    int32_t NotifyLanthor(uint32_t) override { return 0; }
    int32_t NotifyLanthorReady(uint32_t, uint8_t) override { return 0; }
    int32_t NotifyLanthorSIPPort(uint16_t) override { return 0; }
    int32_t NotifyPacketArrivedFromLanthor(uint32_t, uint16_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    int32_t NotifyOrskInfo(const char*) override { return 0; }
    int32_t NotifyEngagedOrsk(const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                              const char*) override
    {
        return 0;
    }
};

class SinkRTP : public CZelRTPManager
{
  public:
    using CZelRTPManager::CZelRTPManager;
    int32_t NotifyLanthorRTPPorts(uint32_t, uint16_t) override { return 0; }
    int32_t NotifyPacketArrivedFromLanthor(uint16_t, uint32_t, uint32_t, uint16_t, uint8_t* data,
                                           uint32_t) override
    {
        QzFree(data);
        return 0;
    }
};

class SinkUI : public CZelSIPUI
{
  public:
    using CZelSIPUI::CZelSIPUI;
    int32_t NotifyAddDiagnosticInformation(const char*) override { return 0; }
    int32_t NotifyLanthor(uint32_t) override { return 0; }
};

// No name look-ups.
class FuzzLanthor : public CZelLanthor
{
  public:
    using CZelLanthor::CZelLanthor;

  protected:
    void FindServers(const CQzString&, CZelFramedServersLookUp* lookUp) override
    {
        lookUp->Finish(CQzList<CQzIPAddress>());
    }
};

struct World {
    FuzzApp app;
    SinkSIP* sip = new SinkSIP(app);
    SinkRTP* rtp = new SinkRTP(app);
    SinkUI* ui = new SinkUI(app);
    FuzzLanthor* lanthor = new FuzzLanthor(app);
    World() { lanthor->SetPeersForTest(sip, rtp, ui); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World; // lives for the whole run
    if (size < 3)
        return 0;
    const auto state = static_cast<ELanthorLogin>(data[0] % 5 + 1); // any state of a connection
    const bool keyed = (data[1] & 1) != 0;
    const bool udp = (data[1] & 2) != 0 && state == ELanthorLogin::LoggedIn;
    const uint32_t algorithm = (data[1] & 4) != 0 ? ZEL_LANTHOR_CHALLENGE_MD5 : ZEL_LANTHOR_CHALLENGE_NONE;
    const size_t piece = data[2];
    data += 3;
    size -= 3;
    CZelLanthor* lanthor = world->lanthor;
    lanthor->SetSessionForTest(state, keyed ? "00112233445566778899aabbccddeeff" : "", algorithm, 4000);
    if (udp) {
        lanthor->FeedUDPForTest(data, static_cast<uint32_t>(size));
        return 0;
    }
    const size_t step = piece == 0 ? (size == 0 ? 1 : size) : piece;
    for (size_t at = 0; at < size; at += step)
        lanthor->FeedTCPForTest(data + at, static_cast<uint32_t>(std::min(step, size - at)));
    return 0;
}
