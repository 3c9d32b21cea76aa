// Runs NAT-type discovery from the phone's side of the namespaces nat_namespaces.sh
// makes, and prints "type N mapped A.B.C.D:P". Usage: nat_probe SERVER:PORT LOCAL_IP
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "QzUtils/QzUtilsHelpers.h"
#include "services/CZelSTUNFirewallDiscovery.h"
#include "tests/media/RtpTestSupport.h"
#include "tests/media/manager/RtpManagerSupport.h"

namespace
{

// Sink connects the discovery engine to a real UDP socket: it sends the engine's packets through
// UdpPeer and keeps the first firewall-type result. main polls the server until it replies and
// points a test app at that server alone. It then restarts discovery and alternates between moving
// a driven clock 50 ms and feeding every queued reply to the engine, until the sink holds a
// result.
struct Sink : IZelDiscoverFirewallTypeAndPortOpenDurationUsingSTUNSink {
    explicit Sink(rtpmgr::UdpPeer& s) : socket(s) {}
    void NotifyFirewallType(uint32_t t, const CQzIPAddress& m) override
    {
        // Later notifications are ignored, so the printed type and mapped address are those of the
        // first result.
        if (!found) {
            found = true;
            type = t;
            mapped = m;
        }
    }
    void SetTimer(uint32_t) override {}
    void NotifyPortOpenDuration(uint32_t) override {}
    void SendSTUNPacket(const CQzIPAddress& to, uint8_t* data, uint32_t length) override
    {
        socket.SendTo(to.GetPort(), rtpmgr::Bytes(data, data + length), to.GetIP());
        // The buffer is freed here after sending, so the sink releases every packet the engine
        // hands it.
        QzFree(data);
    }
    rtpmgr::UdpPeer& socket;
    bool found = false;
    uint32_t type = 0;
    CQzIPAddress mapped;
};

uint32_t Dotted(const std::string& text)
{
    in_addr a{};
    // Returns the address in host byte order, or 0 when the text does not parse; main treats a
    // server address of 0 as bad input.
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string server = argv[1];
    size_t colon = server.find(':');
    uint32_t serverIP = Dotted(server.substr(0, colon));
    uint16_t serverPort = static_cast<uint16_t>(std::stoi(server.substr(colon + 1)));
    uint32_t localIP = Dotted(argv[2]);
    rtpmgr::UdpPeer socket(localIP);
    // Exit code 2 covers a wrong argument count, an unparsable server address and a socket that
    // failed to open.
    if (!socket.Ok() || serverIP == 0)
        return 2;

    // The server was started just before us: wait until it answers a plain request.
    const rtpmgr::Bytes hello = {0, 1, 0, 0, 'n', 'a', 't', 'p', 'r', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
    bool up = false;
    // At most 100 tries with a 50 ms receive wait each, about five seconds of real time.
    for (int i = 0; i < 100 && !up; ++i) {
        socket.SendTo(serverPort, hello, serverIP);
        up = !socket.Receive(std::chrono::milliseconds(50)).empty();
    }
    if (!up) {
        std::fprintf(stderr, "the STUN server never answered\n");
        return 3;
    }

    rtptest::DrivenClock clock;
    rtpmgr::TestApp app;
    app.Set("STUN:PrimarySTUNServer", server.c_str());
    app.Set("STUN:SecondarySTUNServer", "");
    app.Set("STUN:BackupDiscoverNATIPServer", "");
    Sink sink(socket);
    CZelSTUNFirewallDiscovery discovery(app, &sink);
    discovery.ReloadSettings();
    discovery.Restart();
    CQzIPAddress local(localIP, socket.Port());
    // At most 400 ticks of 50 ms, so the engine gets 20 seconds of driven time to reach a result.
    for (int i = 0; i < 400 && !sink.found; ++i) {
        clock.Advance(50);
        discovery.NotifyTimeEvent(clock.Now());
        // Answers cross a real router: wait for them, not for a protocol timer.
        for (;;) {
            rtpmgr::Bytes answer = socket.Receive(std::chrono::milliseconds(10));
            // An empty receive after 10 ms means nothing more is queued for this tick.
            if (answer.empty())
                break;
            discovery.OnPacketArrived(local, answer.data(), static_cast<uint32_t>(answer.size()));
        }
    }
    if (!sink.found) {
        std::fprintf(stderr, "discovery never ended\n");
        return 4;
    }
    CQzString mapped = sink.mapped.ToString(true);
    std::printf("type %u mapped %s\n", sink.type, static_cast<const char*>(mapped));
    return 0;
}
