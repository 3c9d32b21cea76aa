/*
 * Measures how the machine let a call run by recording per-stream RTP arrival times and the times
 * this process was not scheduled. A capture thread reads IPv4 datagrams off loopback through an
 * AF_PACKET socket and keeps the kernel's arrival stamp of each RTP packet, keyed by UDP source
 * and destination port. A watch thread records stalls as (end, length) pairs. NoteOwnPorts maps
 * this process's socket inodes to its bound UDP ports, and Between uses those ports to pick the
 * call's streams, merging late gaps with stalls. All shared state is guarded by m_mutex.
 */
#include "tests/e2e/support/E2EVoiceTiming.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

uint64_t Ms(const timespec& t)
{
    // Nanoseconds are truncated to whole ms: tv_sec 2 and tv_nsec 1999999 give 2001.
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

// An RTP packet rather than RTCP, STUN or SIP: version 2, a 12-byte header, and a
// payload type outside RTCP's 200 to 204 (which would read as 72 to 76 with the marker).
bool IsRtp(const uint8_t* p, size_t n)
{
    // A STUN message starts with two zero bits and SIP text with an ASCII letter (top bits 01), so
    // both fail the version test.
    return n >= 12 && (p[0] & 0xC0) == 0x80 && !(p[1] >= 200 && p[1] <= 204);
}

// The socket inodes this process holds.
std::set<unsigned long> OwnSocketInodes()
{
    std::set<unsigned long> inodes;
    DIR* dir = opendir("/proc/self/fd");
    // Without /proc the set stays empty, so NoteOwnPorts adds no port and Between then skips every
    // stream.
    if (dir == nullptr)
        return inodes;
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminator; the zeroed buffer and size minus one keep one. The "."
        // and ".." entries and links that are not sockets fail the sscanf and are skipped.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1)
            inodes.insert(inode);
    }
    closedir(dir);
    return inodes;
}

constexpr const char* kStallsTag = "voice timing stalls";

using Intervals = std::vector<std::pair<uint64_t, uint64_t>>; // start, end

// Clips the interval to the window and drops it if nothing is left: (90, 130) in a window of 100
// to 120 becomes (100, 120), while (130, 140) is dropped.
void AddClipped(Intervals* into, uint64_t start, uint64_t end, uint64_t fromMs, uint64_t toMs)
{
    start = std::max(start, fromMs);
    end = std::min(end, toMs);
    if (start < end)
        into->emplace_back(start, end);
}

// The lengths of the runs of overlapping or touching intervals.
std::vector<uint64_t> Runs(Intervals intervals)
{
    // Sorting by start lets one pass merge. Because the test is s > end, an interval starting
    // exactly at the run's end joins it: (0,10), (10,25) and (40,50) give runs of 25 and 10.
    std::sort(intervals.begin(), intervals.end());
    std::vector<uint64_t> runs;
    uint64_t start = 0, end = 0;
    for (const auto& [s, e] : intervals) {
        if (runs.empty() || s > end) {
            start = s;
            end = e;
            runs.push_back(0);
        } else {
            end = std::max(end, e);
        }
        // Rewritten on every step so the run's length follows its merged end.
        runs.back() = end - start;
    }
    return runs;
}

uint64_t LongestRun(const std::vector<uint64_t>& runs)
{
    return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end());
}

// A stall counts if any part of it lies in the window, at its full length rather than clipped: a
// stall of 40 ending at 110 counts for a window of 100 to 200.
uint64_t Longest(const std::vector<std::pair<uint64_t, uint64_t>>& stalls, uint64_t fromMs, uint64_t toMs)
{
    uint64_t longest = 0;
    for (const auto& [end, length] : stalls)
        if (end > fromMs && end - length < toMs)
            longest = std::max(longest, length);
    return longest;
}

} // namespace

E2EVoiceTiming::E2EVoiceTiming(bool captureRtp)
{
    // The socket is opened only with captureRtp. Binding to "lo" or enabling nanosecond stamps can
    // fail, and then the socket is closed and only Watch runs.
    if (captureRtp)
        m_socket = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (m_socket >= 0) {
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        int on = 1;
        if (address.sll_ifindex == 0 ||
            bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            close(m_socket);
            m_socket = -1;
        }
    }
    if (m_socket >= 0)
        m_capture = std::thread([this] { Capture(); });
    // The watcher starts whether or not capture could.
    m_watch = std::thread([this] { Watch(); });
}

E2EVoiceTiming::~E2EVoiceTiming()
{
    // Set first so both loops end: Capture within its 50 ms poll and Watch within its 5 ms sleep,
    // before the joins.
    m_stop = true;
    if (m_capture.joinable())
        m_capture.join();
    m_watch.join();
    if (m_socket >= 0)
        close(m_socket);
}

uint64_t E2EVoiceTiming::NowMs()
{
    timespec t{};
    // CLOCK_REALTIME is the clock of SO_TIMESTAMPNS, so fallback times and kernel stamps compare.
    clock_gettime(CLOCK_REALTIME, &t);
    return Ms(t);
}

void E2EVoiceTiming::Capture()
{
    uint8_t packet[2048];
    char control[256];
    while (!m_stop) {
        pollfd p{m_socket, POLLIN, 0};
        // Timeouts and errors both just loop back to check m_stop.
        if (poll(&p, 1, 50) <= 0)
            continue;
        sockaddr_ll from{};
        iovec io{packet, sizeof packet};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(m_socket, &message, 0);
        // Loopback shows each datagram twice: going out and coming in.
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)) || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        const auto* ip = reinterpret_cast<const iphdr*>(packet);
        // ihl counts 32-bit words, so ihl 5 gives a 20-byte header; the check below keeps the UDP
        // header inside what was read.
        const size_t header = ip->ihl * 4u;
        if (ip->version != 4 || ip->protocol != IPPROTO_UDP ||
            header + sizeof(udphdr) > static_cast<size_t>(n))
            continue;
        const auto* udp = reinterpret_cast<const udphdr*>(packet + header);
        const uint8_t* payload = packet + header + sizeof(udphdr);
        if (!IsRtp(payload, static_cast<size_t>(n) - header - sizeof(udphdr)))
            continue;
        // Used only when no timestamp control message came with the datagram.
        uint64_t at = NowMs();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                at = Ms(t);
            }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ports are converted to host order, and each stream's times are appended in capture
        // order.
        m_arrivals[{ntohs(udp->source), ntohs(udp->dest)}].push_back(at);
        constexpr size_t kMaxKept = 100000;
        // Past 100000 datagrams no more are kept, while arrivals are still recorded.
        if (m_keep && m_kept.size() < kMaxKept)
            m_kept.push_back({ntohs(udp->source), ntohs(udp->dest), at,
                              std::vector<uint8_t>(
                                  payload, payload + (static_cast<size_t>(n) - header - sizeof(udphdr)))});
    }
}

namespace
{

// The time each thread of this process has waited, runnable, for a core (ns): a thread
// that is busy when the machine is loaded waits there without this watcher oversleeping.
std::map<long, uint64_t> RunQueueWaits()
{
    // The second field of schedstat is the run-queue wait in ns; names that are not all digits,
    // such as ".", are skipped.
    std::map<long, uint64_t> waits;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return waits;
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
        FILE* file = std::fopen(path, "r");
        if (file == nullptr)
            continue;
        unsigned long long running = 0, waiting = 0;
        if (std::fscanf(file, "%llu %llu", &running, &waiting) == 2)
            waits[tid] = waiting;
        std::fclose(file);
    }
    closedir(tasks);
    return waits;
}

} // namespace

void E2EVoiceTiming::Watch()
{
    using Clock = std::chrono::steady_clock;
    constexpr uint64_t kWaitedMs = 5; // a whole turn of this watcher spent waiting for a core
    auto last = Clock::now();
    std::map<long, uint64_t> waits = RunQueueWaits();
    while (!m_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = Clock::now();
        // The elapsed time across a 5 ms sleep; 20 ms or more counts whole as a stall.
        const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        last = now;
        const std::map<long, uint64_t> nowWaits = RunQueueWaits();
        uint64_t waited = 0;
        // Only threads present in both samples count, so a new thread is skipped for one turn. A
        // rise of 7400000 ns gives 7 ms.
        for (const auto& [tid, wait] : nowWaits) {
            const auto before = waits.find(tid);
            if (before != waits.end() && wait > before->second)
                waited = std::max(waited, (wait - before->second) / 1000000);
        }
        waits = nowWaits;
        // The larger of oversleep and the worst thread wait: length 25 with waited 3 gives 25, and
        // length 12 with waited 7 gives 7.
        const uint64_t stall =
            std::max(static_cast<uint64_t>(length >= 20 ? length : 0), waited >= kWaitedMs ? waited : 0);
        if (stall != 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Stored as (end, length); readers take end minus length as the start.
            m_stalls.emplace_back(NowMs(), stall);
        }
    }
}

void E2EVoiceTiming::NoteOwnPorts()
{
    const std::set<unsigned long> inodes = OwnSocketInodes();
    // The table lists every UDP socket of the namespace; only rows whose inode this process holds
    // are kept. The local field is hex ADDR:PORT, so a port of "13C4" is 5060.
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    std::getline(table, line); // the heading
    std::set<uint16_t> ports;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >> timeout >>
              inode))
            continue;
        const size_t colon = local.find(':');
        if (colon != std::string::npos && inodes.count(inode) != 0)
            ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ports only accumulate, so ports noted on an earlier call stay counted.
    m_ownPorts.insert(ports.begin(), ports.end());
}

std::vector<E2EVoiceTiming::Datagram> E2EVoiceTiming::SentFromOwnPorts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Datagram> out;
    for (const Datagram& d : m_kept)
        if (m_ownPorts.count(d.source) != 0)
            out.push_back(d);
    return out;
}

E2EVoiceTiming::Holes E2EVoiceTiming::Between(uint64_t fromMs, uint64_t toMs)
{
    // The longest spacing of a codec's frames (iLBC's 30 ms): RTP later than that is held back.
    constexpr uint64_t kSpacingMs = 30;
    Holes holes;
    Intervals toThis, toOthers;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stream to an own port counts as "to this"; one from an own port counts toward others; any
    // other stream is skipped.
    for (const auto& [ports, arrivals] : m_arrivals) {
        // Streams between other processes (on the host's loopback) tell nothing of this call.
        const bool here = m_ownPorts.count(ports.second) != 0;
        if (!here && m_ownPorts.count(ports.first) == 0)
            continue;
        uint64_t longest = 0;
        // With arrivals at 1000, 1020 and 1100, the gaps are 20 and 80. The held-back intervals
        // start 30 ms after the earlier arrival: (1030, 1020) is dropped and (1050, 1100) keeps
        // 50.
        for (size_t i = 1; i < arrivals.size(); ++i) {
            if (arrivals[i] > fromMs && arrivals[i - 1] < toMs)
                longest = std::max(longest, std::min(arrivals[i], toMs) - std::max(arrivals[i - 1], fromMs));
            AddClipped(here ? &toThis : &toOthers, arrivals[i - 1] + kSpacingMs, arrivals[i], fromMs, toMs);
        }
        uint64_t& into = here ? holes.toThis : holes.toOthers;
        into = std::max(into, longest);
    }
    // True when any stream was captured, including ones skipped above.
    holes.rtpSeen = !m_arrivals.empty();
    // This process's stalls are added to both directions. The peer's stalls are added only to
    // voice toward it.
    for (const auto& [end, length] : m_stalls) {
        AddClipped(&toThis, end - length, end, fromMs, toMs);
        AddClipped(&toOthers, end - length, end, fromMs, toMs);
    }
    for (const auto& [end, length] : m_peerStalls)
        AddClipped(&toOthers, end - length, end, fromMs, toMs);
    // These are unclipped lengths, unlike the merged runs.
    holes.stall = Longest(m_stalls, fromMs, toMs);
    holes.peerStall = Longest(m_peerStalls, fromMs, toMs);
    holes.heldBackRunsThis = Runs(toThis);
    holes.heldBackRunsOthers = Runs(toOthers);
    holes.heldBackThis = LongestRun(holes.heldBackRunsThis);
    holes.heldBackOthers = LongestRun(holes.heldBackRunsOthers);
    return holes;
}

std::string E2EVoiceTiming::StallsLine()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Gives, for example, "voice timing stalls 5000:25 5300:7" followed by a newline.
    std::string line = kStallsTag;
    for (const auto& [end, length] : m_stalls)
        line += " " + std::to_string(end) + ":" + std::to_string(length);
    return line + "\n";
}

void E2EVoiceTiming::NotePeerStalls(const std::string& output)
{
    // rfind takes the last such line when the output holds several.
    const size_t at = output.rfind(kStallsTag);
    if (at == std::string::npos)
        return;
    const size_t end = output.find('\n', at);
    std::istringstream fields(
        output.substr(at + std::strlen(kStallsTag), end == std::string::npos ? std::string::npos : end - at));
    std::string field;
    std::lock_guard<std::mutex> lock(m_mutex);
    while (fields >> field) {
        unsigned long long stallEnd = 0, length = 0;
        // Fields that do not read as two numbers are skipped; each call appends, so calling twice
        // with the same output lists stalls twice.
        if (std::sscanf(field.c_str(), "%llu:%llu", &stallEnd, &length) == 2)
            m_peerStalls.emplace_back(stallEnd, length);
    }
}
