// A flood from sipp against the running program: 500 INVITEs and 5,000 OPTIONS a second
// for 20 s (a tenth of that under ThreadSanitizer), each with a fresh Call-ID. Meanwhile
// the phone answers our OPTIONS within a second; once the calls it took have ended, it
// holds no more descriptors than before and (outside ThreadSanitizer) its resident
// memory is within 5 MB of where it started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <algorithm>
#include <thread>

#include "tests/e2e/support/E2EPeers.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/e2e/support/E2ESipSocket.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 20;
#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the phone runs several times slower: a tenth of the flood still
// crosses every thread's hand-overs for the race checker, and the answer times hold for
// what it sends; the full rates are for the other builds. Its resident memory holds the
// checker's shadow and the histories of the threads that ran, which grow with the work
// done: the phone's own memory is judged on the other builds.
constexpr int kRateDivisor = 10;
constexpr bool kJudgesMemory = false;
#else
constexpr int kRateDivisor = 1;
constexpr bool kJudgesMemory = true;
#endif
constexpr int kInvitesPerSecond = 500 / kRateDivisor;
constexpr int kOptionsPerSecond = 5000 / kRateDivisor;
constexpr long kMemoryGrowthLimitKB = 5 * 1024;
// How long a call of the flood rings, and how long the phone may take to end them all.
constexpr uint32_t kRingMs = 2000;
constexpr auto kSettleLimit = std::chrono::seconds(40);
// At most one probe in 20 may come back late (after 1 s).
constexpr int kLateShareDivisor = 20;

// Our OPTIONS answered within the limit, sent again after 500 ms without an answer as
// a SIP client over UDP does (timer E): a datagram lost in a flood is not a late answer.
bool Answered(E2ESipSocket& peer, uint16_t port, const std::string& callId, std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
        peer.Send(port, E2EOptions("alice", port, peer.Port(), callId));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        if (E2EStatusCode(peer.ReceiveFor(callId, std::min<std::chrono::milliseconds>(left, 500ms))) == 200)
            return true;
        if (Clock::now() >= end)
            return false;
    }
}

// How long the threads of a process together have waited, runnable, for a core (the
// scheduler's count): time a busy machine took from it, not time it spent.
std::chrono::milliseconds RunQueueWait(pid_t pid)
{
    uint64_t ns = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream stat(it->path() / "schedstat");
        uint64_t running = 0, waiting = 0;
        if (stat >> running >> waiting)
            ns += waiting;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ns));
}

// A call to alice with an offer, from the peer's port.
std::string WarmUpCall(uint16_t port, uint16_t peerPort)
{
    std::string invite = E2EOptions("alice", port, peerPort, "warm-call");
    const std::string sdp = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    invite.replace(0, 7, "INVITE");
    invite.replace(invite.find("7 OPTIONS"), 9, "7 INVITE");
    invite.replace(invite.find("Content-Length: 0"), 17,
                   "Contact: <sip:bob@127.0.0.1:" + std::to_string(peerPort) +
                       ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()));
    return invite + sdp;
}

// The ACK of a final answer to that call: its To (with the phone's tag) is the answer's.
std::string WarmUpAck(uint16_t port, uint16_t peerPort, const std::string& answer)
{
    std::string ack = E2EOptions("alice", port, peerPort, "warm-call");
    ack.replace(0, 7, "ACK");
    ack.replace(ack.find("7 OPTIONS"), 9, "7 ACK");
    const size_t to = ack.find("\r\nTo: ") + 6;
    ack.replace(to, ack.find("\r\n", to) - to, E2EHeaderValue(answer, "To"));
    return ack;
}

TEST(Flood, InvitesAndOptionsLeaveThePhoneAnsweringWithoutGrowingOrLeaking)
{
    E2EPhoneProgram phone;
    // The flood's calls, never answered nor cancelled, stop ringing soon.
    phone.SetDword("settings:MillisecondsUntilStopRingingWhenNoVoiceMail", kRingMs);
    phone.SetDword("settings:MillisecondsUntilForwardToVoiceMail", kRingMs);
    // The sanitizer's quarantine of freed blocks would hide the phone's own memory, and its
    // allocator would keep the pages of the flood's peak.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_TRUE(phone.Start(
        {},
        {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
         ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=50"}))
        << phone.Log();
    const uint16_t port = phone.SipPort();
    E2ESipSocket peer;
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i)
        ready = Answered(peer, port, "ready-" + std::to_string(i), 200ms);
    ASSERT_TRUE(ready) << phone.Log();
    // A first round of OPTIONS and one call that rings out, so that pools and tables,
    // the sound devices' buffers and threads have their size.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(Answered(peer, port, "warm-" + std::to_string(i), 1s));
    const long descriptorsIdle = phone.OpenDescriptors();
    const std::string warmUp = WarmUpCall(port, peer.Port());
    peer.Send(port, warmUp);
    // The call rings, then ends unanswered with a final answer, which is acknowledged. The
    // INVITE is sent again every 500 ms until an answer comes, as over UDP (timer A).
    std::string heard;
    std::string finalAnswer;
    int final = 0;
    const Clock::time_point rung = Clock::now() + kSettleLimit;
    for (bool provisional = false; final == 0 && Clock::now() < rung;) {
        const std::string answer = peer.ReceiveFor("warm-call", 500ms);
        const int code = E2EStatusCode(answer);
        if (!answer.empty())
            heard += answer.substr(0, answer.find("\r\n")) + "\n";
        provisional = provisional || (code >= 100 && code < 200);
        if (code >= 200) {
            final = code;
            finalAnswer = answer;
        } else if (!provisional)
            peer.Send(port, warmUp);
    }
    ASSERT_GE(final, 300) << "the call that rings out was answered with:\n" << heard << phone.Log();
    peer.Send(port, WarmUpAck(port, peer.Port(), finalAnswer));
    // Its sound and media are let go.
    while (Clock::now() < rung && phone.OpenDescriptors() != descriptorsIdle)
        std::this_thread::sleep_for(100ms);
    const long memoryBefore = phone.ResidentKB();
    const long descriptorsBefore = phone.OpenDescriptors();
    const std::string descriptorListBefore = phone.DescriptorList();
    ASSERT_GT(memoryBefore, 0);
    ASSERT_GT(descriptorsBefore, 0);

    E2ETempDir dir;
    E2ESipp invites(dir, "invites");
    E2ESipp options(dir, "options");
    const std::string target = "127.0.0.1:" + std::to_string(port);
    auto flood = [&](E2ESipp& sipp, const char* scenario, int rate) {
        return sipp.Start(scenario, target,
                          {"-s", "alice", "-r", std::to_string(rate), "-m", std::to_string(rate * kSeconds),
                           "-l", std::to_string(rate * 4), "-max_log_size", "1000000", "-timeout",
                           std::to_string(kSeconds * 3) + "s"});
    };
    ASSERT_TRUE(flood(invites, "flood_invite.xml", kInvitesPerSecond));
    ASSERT_TRUE(flood(options, "flood_options.xml", kOptionsPerSecond));

    // Our own OPTIONS every 250 ms while the flood runs. Each is a transaction that is sent
    // again after 500 ms, as over UDP. On a machine that other work keeps busy a datagram
    // now and then is lost or late; a phone that falls behind or goes silent loses most.
    int asked = 0;
    int late = 0;
    int heldBack = 0;
    int unanswered = 0;
    auto machineWait = [&] { return RunQueueWait(phone.Process().Pid()) + RunQueueWait(getpid()); };
    const Clock::time_point end = Clock::now() + std::chrono::seconds(kSeconds);
    while (Clock::now() < end && (invites.Process().Running() || options.Process().Running())) {
        const Clock::time_point sent = Clock::now();
        const std::chrono::milliseconds waitedBefore = machineWait();
        if (!Answered(peer, port, "probe-" + std::to_string(asked++), 3s)) {
            ++unanswered;
        } else if (const Clock::duration took = Clock::now() - sent; took > 1s) {
            // Late by no more than the machine kept the phone (or this test) off the cores:
            // the machine's lateness, not the phone's.
            if (took - (machineWait() - waitedBefore) > 1s)
                ++late;
            else
                ++heldBack;
        }
        std::this_thread::sleep_until(sent + 250ms);
    }
    EXPECT_EQ(invites.WaitForExit(std::chrono::seconds(kSeconds * 2)), 0) << invites.Log();
    EXPECT_EQ(options.WaitForExit(std::chrono::seconds(kSeconds * 2)), 0) << options.Log();
    EXPECT_GE(asked, kSeconds * 2);
    EXPECT_LE((late + unanswered) * kLateShareDivisor, asked)
        << "of " << asked << " OPTIONS, " << late << " answered after 1 s (and " << heldBack
        << " more while the machine held the phone back) and " << unanswered << " not within 3 s";
    EXPECT_LE(unanswered, 1) << "of " << asked << " OPTIONS, " << unanswered << " not answered within 3 s";

    // Once the last datagrams are read, the phone answers at once again.
    ASSERT_TRUE(Answered(peer, port, "after", 5s)) << phone.Log();
    // The calls that rang stop ringing and their transactions end; then the phone holds
    // what it held before.
    // A descriptor open for a moment (a file read, a look-up's socket) is no leak: the count
    // has to come back once, and that one reading is the one judged. One such descriptor may
    // have been open when the count before was read, so the count after may be lower.
    const Clock::time_point settled = Clock::now() + kSettleLimit;
    long descriptorsAfter = phone.OpenDescriptors();
    while (descriptorsAfter > descriptorsBefore && Clock::now() < settled) {
        std::this_thread::sleep_for(100ms);
        descriptorsAfter = phone.OpenDescriptors();
    }
    EXPECT_LE(descriptorsAfter, descriptorsBefore) << "before:\n"
                                                   << descriptorListBefore << "after:\n"
                                                   << phone.DescriptorList();
    // The sanitizer's allocator hands freed pages back on its own schedule.
    long memoryAfter = phone.ResidentKB();
    while (kJudgesMemory && memoryAfter - memoryBefore > kMemoryGrowthLimitKB && Clock::now() < settled) {
        std::this_thread::sleep_for(100ms);
        memoryAfter = phone.ResidentKB();
    }
    if (kJudgesMemory) {
        EXPECT_LE(memoryAfter - memoryBefore, kMemoryGrowthLimitKB)
            << "resident " << memoryBefore << " KB before, " << memoryAfter << " KB after";
    }

    EXPECT_EQ(phone.Stop(), 0) << phone.Log();
    EXPECT_FALSE(E2EHasSanitizerReport(phone.Log())) << phone.Log();
}

} // namespace
