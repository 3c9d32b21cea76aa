// A peer behind a NAT that gives every mapping a random port: baresip on 10.0.0.2, behind a
// router that masquerades it (nftables, fully random ports) and lets in only answers,
// calls the phone in this process on 192.0.2.2 with its private address in its SDP and no
// STUN. Voice must go both ways, the phone hearing baresip early in the call and on
// through it. Then a stranger in the router sprays the call's RTP ports with raw datagrams
// from another address (192.0.2.3) and from another port of the peer's public address
// (192.0.2.1): its tone must never be heard, and baresip's must be heard again once it
// stops. Every address is inside namespaces this test makes (tests/e2e/nat).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/E2EInProcessPhone.h"
#include "tests/e2e/support/E2ENamespace.h"
#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2ESipSocket.h"
#include "tests/e2e/support/E2EVoice.h"
#include "tests/support/QzCommandOutput.h"

namespace
{

using namespace std::chrono_literals;

constexpr double kPhoneTone = 1000;
constexpr double kPeerTone = 600;
constexpr double kStrangerTone = 2200;
constexpr uint32_t kPhone = 0xC0000202;        // 192.0.2.2
constexpr uint32_t kPeerPublic = 0xC0000201;   // 192.0.2.1, the router
constexpr uint32_t kOtherAddress = 0xC0000203; // 192.0.2.3, no one's
constexpr auto kTalk = 2s;
constexpr auto kSpray = 1500ms;
// How long the phone's recording may run before the peer behind the NAT is in it: a bound
// on the wait, not a speed (the NAT costs five packets, 100 ms); far above what a slow
// start of baresip on a loaded machine takes, and well inside its 20 s of tone.
constexpr auto kHeardWithin = 8s;

std::string WhyNot()
{
    if (geteuid() != 0)
        return "the namespaces of this test need root";
    if (!E2EInPrivateNetwork())
        return "this machine allows no private network namespace";
    for (const char* tool : {"unshare", "nsenter", "ip", "nft"})
        if (QzCommandOutput(std::string("command -v ") + tool).empty())
            return std::string(tool) + " is not installed";
    int status = 0;
    QzCommandOutput("unshare -m --propagation private true 2>&1", &status);
    if (status != 0)
        return "this machine allows no private mount namespace";
    return {};
}

uint16_t Checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0)
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One UDP datagram under an IPv4 header of our own, so that it seems to come from any
// address and port.
bool SendRaw(int fd, uint32_t from, uint16_t fromPort, uint32_t to, uint16_t toPort,
             const std::string& payload)
{
    std::vector<uint8_t> packet(28 + payload.size());
    auto be16 = [&](size_t at, uint32_t value) {
        packet[at] = static_cast<uint8_t>(value >> 8);
        packet[at + 1] = static_cast<uint8_t>(value);
    };
    auto be32 = [&](size_t at, uint32_t value) {
        be16(at, value >> 16);
        be16(at + 2, value & 0xFFFF);
    };
    packet[0] = 0x45;
    be16(2, static_cast<uint32_t>(packet.size()));
    packet[8] = 64;
    packet[9] = IPPROTO_UDP;
    be32(12, from);
    be32(16, to);
    be16(10, Checksum(packet.data(), 20));
    be16(20, fromPort);
    be16(22, toPort);
    be16(24, static_cast<uint32_t>(8 + payload.size()));
    std::memcpy(packet.data() + 28, payload.data(), payload.size()); // UDP checksum 0: none
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to);
    return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                  sizeof(address)) == static_cast<ssize_t>(packet.size());
}

// The process id the namespace script named after its word ("router", "peer").
int NamedPid(const std::string& log, const std::string& word)
{
    const size_t at = log.find(word + " ");
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + word.size() + 1);
}

// The blocks of 10 ms with the tone between two frames of a recording.
E2EToneTrack ToneBetween(const E2ERecording& recording, double frequency, uint64_t from, uint64_t to)
{
    E2ERecording part;
    part.rate = recording.rate;
    const uint64_t end = std::min<uint64_t>(to, recording.samples.size());
    if (from < end)
        part.samples.assign(recording.samples.begin() + static_cast<std::ptrdiff_t>(from),
                            recording.samples.begin() + static_cast<std::ptrdiff_t>(end));
    return E2EFindTone(part, frequency, part.samples.size());
}

TEST(NatPeer, APeerBehindAPortChangingNatIsHeardAndAStrangerNever)
{
    static const std::string why = WhyNot();
    if (!why.empty())
        GTEST_SKIP() << why;
    E2ETempDir dir;
    const std::string phoneSays = (dir / "phone-says.wav").string();
    const std::string peerSays = (dir / "peer-says.wav").string();
    const std::string phoneHeard = (dir / "phone-heard.wav").string();
    ASSERT_TRUE(E2EWriteTone(phoneSays, kPhoneTone, 20));
    ASSERT_TRUE(E2EWriteTone(peerSays, kPeerTone, 20));

    E2EProcess network;
    ASSERT_TRUE(network.Start({"unshare", "-m", "--propagation", "private", "bash", NAT_PEER_SCRIPT},
                              E2EEnvironment({}), dir / "network.log"));
    ASSERT_TRUE(network.WaitForText("peer ", 30s)) << network.Log();
    const int router = NamedPid(network.Log(), "router");
    const int peerSide = NamedPid(network.Log(), "peer");
    ASSERT_TRUE(router > 0 && peerSide > 0) << network.Log();

    E2EInProcessPhone phone;
    E2EVoiceSettings(phone, "g711u", phoneSays, phoneHeard);
    const uint16_t rtpBase = E2EFreeUdpPort();
    phone.SetDword("hosts:ListenRTTPBasePort", rtpBase);
    ASSERT_TRUE(phone.Start());
    phone.Face().Protocol()->RequestAutoAnswer(1);

    E2EBaresip baresip(dir);
    E2EBaresip::Options options;
    options.address = "10.0.0.2";
    options.source = peerSays;
    options.audioCodecs = "PCMU";
    options.traceSip = true;
    options.dial = "sip:alice@192.0.2.2:" + std::to_string(phone.SipPort());
    options.launcher = {"nsenter", "--net=/proc/" + std::to_string(peerSide) + "/ns/net"};
    ASSERT_TRUE(baresip.Start(options)) << baresip.Log();
    auto story = [&] {
        std::string text =
            "--- network\n" + network.Log() + "--- baresip\n" + baresip.Log() + "--- phone face\n";
        if (phone.Started())
            for (const std::string& event : phone.Face().Events())
                text += event + "\n";
        return text;
    };

    uint32_t line = 0;
    ASSERT_TRUE(phone.Face().WaitUntil(
        [&line](const std::vector<std::string>& events) { return (line = E2EConnectedLine(events)) != 0; },
        kE2EBound))
        << story();
    const uint64_t atConnect = E2EWavFramesNow(phoneHeard);
    // The peer starts when it starts: the recording is watched until its tone is in it,
    // then the call talks on.
    bool heardEarly = false;
    for (const auto end = std::chrono::steady_clock::now() + kHeardWithin;
         !heardEarly && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
        const E2ERecording growing = E2EReadGrowingWav(phoneHeard);
        heardEarly = ToneBetween(growing, kPeerTone, atConnect, growing.samples.size()).firstBlock >= 0;
    }
    std::this_thread::sleep_for(kTalk);

    // The stranger, from the router's namespace: both sources, each packet to the call's
    // first port pair and the next in case the first was taken.
    const uint64_t atSpray = E2EWavFramesNow(phoneHeard);
    bool sprayed = false;
    std::thread stranger([&] {
        const int ns = open(("/proc/" + std::to_string(router) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0)
                close(ns);
            return;
        }
        close(ns);
        const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (fd < 0)
            return;
        const int packets = static_cast<int>(kSpray / 20ms);
        const std::vector<std::string> fromElsewhere =
            E2EToneRtp(kStrangerTone, packets, 0x5EED0001, 3000, 0x20000000u, false);
        const std::vector<std::string> fromPeersAddress =
            E2EToneRtp(kStrangerTone, packets, 0x5EED0002, 3000, 0x20000000u, false);
        bool all = true;
        for (int p = 0; p < packets; ++p) {
            for (uint16_t port : {rtpBase, static_cast<uint16_t>(rtpBase + 2)}) {
                all = SendRaw(fd, kOtherAddress, 40000, kPhone, port, fromElsewhere[p]) && all;
                all = SendRaw(fd, kPeerPublic, 40002, kPhone, port, fromPeersAddress[p]) && all;
            }
            std::this_thread::sleep_for(20ms); // the stranger's pace, not a timer of the phone's
        }
        close(fd);
        sprayed = all;
    });
    stranger.join();
    EXPECT_TRUE(sprayed) << "the stranger could not send";
    const uint64_t afterSpray = E2EWavFramesNow(phoneHeard);
    std::this_thread::sleep_for(kTalk);
    const uint64_t atHangup = E2EWavFramesNow(phoneHeard);

    phone.Face().Protocol()->RequestLineHangup(line);
    EXPECT_NE(phone.Face().WaitFor("NotifyLineHungUp", kE2EBound), "") << story();
    const std::string told = story(); // the face is gone once the phone stops
    EXPECT_EQ(phone.Stop(), 0);
    const std::string peerHeard = baresip.Heard().string();
    baresip.Stop();
    network.Stop();

    // The case is what it says: baresip named its private address.
    EXPECT_NE(told.find("c=IN IP4 10.0.0.2"), std::string::npos) << told;

    E2ERecording heard;
    ASSERT_TRUE(E2EReadWav(phoneHeard, &heard)) << told;
    const uint64_t perMs = heard.rate / 1000;
    const E2EToneTrack first = ToneBetween(heard, kPeerTone, atConnect, atSpray);
    ASSERT_GE(first.firstBlock, 0) << "the phone never heard the peer behind the NAT\n" << told;
    EXPECT_TRUE(heardEarly) << "the peer behind the NAT was first heard " << first.firstBlock * 10
                            << " ms into the call, after more than " << kHeardWithin.count() << " s";
    std::printf("the peer behind the NAT heard from %lld ms after the call came up\n",
                static_cast<long long>(first.firstBlock * 10));
    // Once heard, it is heard on: the phone kept to it.
    const uint64_t firstHeard = atConnect + static_cast<uint64_t>(first.firstBlock) * 10 * perMs;
    const E2EToneTrack talk = ToneBetween(heard, kPeerTone, firstHeard, atSpray);
    EXPECT_GE(talk.toneBlocks * 2, talk.blocksChecked) << "the peer was heard once, then lost";
    // Once the stranger stopped, the peer is heard again.
    const E2EToneTrack again = ToneBetween(heard, kPeerTone, afterSpray + 1000 * perMs, atHangup);
    EXPECT_GE(again.toneBlocks * 2, again.blocksChecked) << "the peer was not heard again after the stranger";
    const E2EToneTrack strangerHeard = E2EFindTone(heard, kStrangerTone, heard.samples.size());
    EXPECT_EQ(strangerHeard.firstBlock, -1) << "the stranger was heard in " << strangerHeard.toneBlocks
                                            << " blocks of 10 ms, from block " << strangerHeard.firstBlock;

    E2ERecording peer;
    ASSERT_TRUE(!peerHeard.empty() && E2EReadWav(peerHeard, &peer)) << "baresip recorded nothing\n" << told;
    EXPECT_GE(E2EFindTone(peer, kPhoneTone, peer.samples.size()).firstBlock, 0)
        << "baresip never heard the phone\n"
        << told;
}

} // namespace
