// Feeds arbitrary datagrams to the DNS answer parser, as a name server (or anyone
// able to send to our port) could.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QzNet/QzDnsWire.h"

namespace
{

uint32_t g_state = 1;
uint32_t CheapRandom()
{
    g_state = g_state * 1103515245u + 12345u;
    return g_state % 0xFFFFFFFFu;
}

void Check(const uint8_t* data, size_t size, const std::string& name)
{
    QzDnsWire::Answer answer;
    QzDnsWire::AnswerKind kind = QzDnsWire::ParseAnswer(data, size, name, answer);
    if (kind != QzDnsWire::AnswerKind::Records) {
        if (!answer.services.empty() || !answer.addresses.empty())
            __builtin_trap();
        return;
    }
    std::vector<QzDnsWire::Target> targets;
    uint64_t lifetime = 0;
    QzDnsWire::OrderTargets(answer, targets, lifetime, CheapRandom);
    if (targets.size() != answer.services.size() || lifetime > QzDnsWire::kMaxLifetimeMs)
        __builtin_trap();
    for (const auto& t : targets)
        if (t.name.empty() || t.name.size() > 253)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The answer to a query for the name the packet itself asks about, so the fuzzer
    // reaches the records; and to a fixed name.
    std::string asked;
    size_t offset = QzDnsWire::kHeaderSize;
    if (QzDnsWire::ReadName(data, size, offset, asked) && !asked.empty()) {
        if (offset > size || asked.size() > 253)
            __builtin_trap();
        Check(data, size, asked);
    }
    Check(data, size, "_sip._udp.example.com");

    uint16_t id = 0;
    QzDnsWire::ReadId(data, size, id);
    return 0;
}
