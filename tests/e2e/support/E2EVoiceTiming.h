#pragma once
// How the machine let a voice call run, to tell a gap the phone made from one the machine
// forced on it: the RTP datagrams on loopback with the kernel's arrival time, per pair of
// UDP ports, and the times this process was not scheduled (a thread that wakes every
// 5 ms and reads how long each thread of the process waited, runnable, for a core). Every
// time is CLOCK_REALTIME in ms, the kernel's stamps' clock.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class E2EVoiceTiming
{
  public:
    // Starts watching; without the right to capture on loopback (or without captureRtp) only
    // the stalls are watched.
    explicit E2EVoiceTiming(bool captureRtp = true);
    ~E2EVoiceTiming();
    E2EVoiceTiming(const E2EVoiceTiming&) = delete;
    E2EVoiceTiming& operator=(const E2EVoiceTiming&) = delete;

    static uint64_t NowMs();
    // Notes the UDP ports this process has bound now (the phone's RTP port while in call).
    void NoteOwnPorts();
    // The stalls of this process as one line of text, for a peer process to tell the test;
    // NotePeerStalls takes them from that process's output.
    std::string StallsLine();
    void NotePeerStalls(const std::string& output);

    struct Holes {
        bool rtpSeen = false;   // RTP was captured at all
        uint64_t toThis = 0;    // the longest time without RTP to a port of this process
        uint64_t toOthers = 0;  // the same for RTP from this process to other ports (the peer's)
        uint64_t stall = 0;     // the longest time this process was not scheduled
        uint64_t peerStall = 0; // the same of the peer's process, when it told them
        // The longest time the voice to this process (to the peer) was held back: RTP late
        // beyond a frame's spacing or the hearing process not running, one after the other
        // (for a peer that tells no stalls, this process's stand for the machine's).
        uint64_t heldBackThis = 0;
        uint64_t heldBackOthers = 0;
        std::vector<uint64_t> heldBackRunsThis; // every such time, in turn
        std::vector<uint64_t> heldBackRunsOthers;
    };
    // Within [from, to]: between two arrivals of one stream, and between wake-ups.
    Holes Between(uint64_t fromMs, uint64_t toMs);

    // From now on the RTP datagrams themselves are kept too (a bounded number), in the
    // order they came.
    void KeepDatagrams() { m_keep = true; }
    struct Datagram {
        uint16_t source = 0;
        uint16_t destination = 0;
        uint64_t at = 0;
        std::vector<uint8_t> bytes;
    };
    // The kept datagrams sent from the ports this process has bound.
    std::vector<Datagram> SentFromOwnPorts();

  private:
    void Capture();
    void Watch();

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_keep{false};
    std::vector<Datagram> m_kept;
    int m_socket = -1;
    std::mutex m_mutex;
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint64_t>>
        m_arrivals;                                      // by source and destination port
    std::vector<std::pair<uint64_t, uint64_t>> m_stalls; // end, length
    std::vector<std::pair<uint64_t, uint64_t>> m_peerStalls;
    std::set<uint16_t> m_ownPorts;
    std::thread m_capture;
    std::thread m_watch;
};
