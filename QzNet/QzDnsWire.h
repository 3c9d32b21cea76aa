#pragma once
// DNS messages on the wire for the SRV client: building the query and reading the
// answer. Works on plain byte buffers. An answer comes from the network, so every
// name, compression pointer, count and length is checked against the packet before
// it is used; anything that does not fit marks the packet bad.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QzDnsWire
{

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kClassIN = 1;
constexpr size_t kHeaderSize = 12;
// Longest name in wire form (length bytes, labels and the final zero).
constexpr size_t kMaxWireName = 255;
constexpr size_t kMaxLabel = 63;
// Labels and pointers a name may take before it counts as a loop.
constexpr unsigned kMaxNameSteps = 255;
// Longest time an answer is kept, whatever its records' TTLs say.
constexpr uint64_t kMaxLifetimeMs = 1440000;

constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagOpcode = 0x7800;
constexpr uint16_t kFlagTruncated = 0x0200;
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint16_t kRcodeMask = 0x000F;
constexpr uint16_t kRcodeNoError = 0;
constexpr uint16_t kRcodeNameError = 3;

// Appends the query for name (dotted; one trailing dot allowed) with the given id, type
// and class IN, recursion desired. False, and packet untouched, when a label is empty
// or longer than 63 bytes or the encoded name would pass 255 bytes.
bool BuildQuery(const std::string& name, uint16_t id, uint16_t type, std::vector<uint8_t>& packet);

// Reads the name at offset, following compression pointers. On success name holds the
// dotted text (no trailing dot; empty for the root) and offset stands behind the name's
// bytes in place (behind the first pointer). False for a name or pointer outside the
// packet, a reserved label type, a label holding '.' or a zero byte, a name longer
// than 255 bytes, or more than 255 labels and pointers (a compression loop).
bool ReadName(const uint8_t* packet, size_t length, size_t& offset, std::string& name);

// Compares two names with ASCII letters folded, whatever the process locale.
bool NamesEqual(const std::string& a, const std::string& b);

// The query id of a packet; false when it is shorter than a header.
bool ReadId(const uint8_t* packet, size_t length, uint16_t& id);

struct SrvRecord {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    uint32_t ttl = 0;
    std::string target;
};

struct AddressRecord {
    std::string name;
    uint32_t ttl = 0;
    uint32_t address = 0; // host byte order
};

struct Answer {
    uint16_t id = 0;
    uint16_t flags = 0;
    // SRV records of the asked name with a target, in packet order.
    std::vector<SrvRecord> services;
    // Non-zero A records of the additional section (for an A question, of the answer
    // section too), in packet order.
    std::vector<AddressRecord> addresses;
};

enum class AnswerKind {
    Bad,       // not a well-formed response to this question
    Records,   // response code 0: the records are in the answer
    NameError, // response code 3: the name does not exist
    Failure,   // any other response code
};

// Reads a response to the SRV (or, with type, other) question for name in class IN.
// The header must be a response to a standard query with exactly one question, and
// that question must be name, type and class IN; otherwise Bad. Records of other
// names, types or classes are skipped; a record that runs past the packet or whose
// data does not fit its length makes the whole packet Bad (answer then empty).
AnswerKind ParseAnswer(const uint8_t* packet, size_t length, const std::string& name, Answer& answer,
                       uint16_t type = kTypeSRV);

struct Target {
    uint16_t priority = 0;
    uint32_t rank = 0;
    uint16_t port = 0;
    std::string name;
    // Addresses from the additional section, host byte order.
    std::vector<uint32_t> addresses;
};

// Random source of the ordering; returns a value from 0 to 0xFFFFFFFE.
using RandomFunction = uint32_t (*)();
uint32_t DefaultRandom();

// Orders the SRV records: lower priority first; within a priority, a record's rank is
// drawn from 0 to weight + 9 and higher ranks come first. Each A record of the
// additional section goes to every target of its name, normally to the head of its
// list. lifetimeMs gets the smallest TTL of the used records in milliseconds, at
// most 1,440,000.
void OrderTargets(const Answer& answer, std::vector<Target>& targets, uint64_t& lifetimeMs,
                  RandomFunction random = DefaultRandom);

} // namespace QzDnsWire
