#include "QzNet/QzDnsWire.h"

#include <algorithm>

#include "QzUtils/QzUtilsHelpers.h"

namespace QzDnsWire
{

namespace
{

// A cursor over the packet that refuses every read past its end.
class Reader
{
  public:
    Reader(const uint8_t* packet, size_t length) : m_packet(packet), m_length(length) {}

    size_t Offset() const { return m_offset; }
    size_t Left() const { return m_length - m_offset; }

    bool U16(uint16_t& value)
    {
        if (Left() < 2)
            return false;
        value = static_cast<uint16_t>((m_packet[m_offset] << 8) | m_packet[m_offset + 1]);
        m_offset += 2;
        return true;
    }

    bool U32(uint32_t& value)
    {
        if (Left() < 4)
            return false;
        value = (static_cast<uint32_t>(m_packet[m_offset]) << 24) |
                (static_cast<uint32_t>(m_packet[m_offset + 1]) << 16) |
                (static_cast<uint32_t>(m_packet[m_offset + 2]) << 8) | m_packet[m_offset + 3];
        m_offset += 4;
        return true;
    }

    bool Name(std::string& name) { return ReadName(m_packet, m_length, m_offset, name); }

    // Moves to an offset already checked to lie inside the packet.
    void Seek(size_t offset) { m_offset = offset <= m_length ? offset : m_length; }

  private:
    const uint8_t* m_packet;
    size_t m_length;
    size_t m_offset = 0;
};

struct RecordHeader {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = 0;
    uint32_t ttl = 0;
    uint16_t dataLength = 0;
    size_t dataStart = 0;
};

// Reads a resource record's fixed part; its data must lie wholly inside the packet.
bool ReadRecordHeader(Reader& reader, RecordHeader& record)
{
    if (!reader.Name(record.name) || !reader.U16(record.type) || !reader.U16(record.klass) ||
        !reader.U32(record.ttl) || !reader.U16(record.dataLength))
        return false;
    if (record.dataLength > reader.Left())
        return false;
    record.dataStart = reader.Offset();
    return true;
}

char FoldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void PutU16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

} // namespace

bool BuildQuery(const std::string& name, uint16_t id, uint16_t type, std::vector<uint8_t>& packet)
{
    std::string text = name;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.empty())
        return false;

    std::vector<uint8_t> qname;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        size_t end = dot == std::string::npos ? text.size() : dot;
        size_t label = end - start;
        if (label == 0 || label > kMaxLabel)
            return false;
        qname.push_back(static_cast<uint8_t>(label));
        qname.insert(qname.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                     text.begin() + static_cast<std::ptrdiff_t>(end));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    qname.push_back(0);
    if (qname.size() > kMaxWireName)
        return false;

    PutU16(packet, id);
    PutU16(packet, kFlagRecursionDesired);
    PutU16(packet, 1); // one question
    PutU16(packet, 0);
    PutU16(packet, 0);
    PutU16(packet, 0);
    packet.insert(packet.end(), qname.begin(), qname.end());
    PutU16(packet, type);
    PutU16(packet, kClassIN);
    return true;
}

bool ReadName(const uint8_t* packet, size_t length, size_t& offset, std::string& name)
{
    name.clear();
    if (packet == nullptr)
        return false;
    size_t pos = offset;
    size_t after = 0;
    bool jumped = false;
    size_t wireLength = 1; // the final zero
    for (unsigned steps = 0;; ++steps) {
        if (pos >= length)
            return false;
        uint8_t b = packet[pos];
        if (b == 0) {
            if (!jumped)
                after = pos + 1;
            break;
        }
        if (steps >= kMaxNameSteps)
            return false;
        switch (b & 0xC0) {
        case 0xC0: {
            if (length - pos < 2)
                return false;
            size_t target = (static_cast<size_t>(b & 0x3F) << 8) | packet[pos + 1];
            if (target >= length)
                return false;
            if (!jumped) {
                after = pos + 2;
                jumped = true;
            }
            pos = target;
            break;
        }
        case 0x00: {
            size_t label = b;
            if (length - pos - 1 < label)
                return false;
            wireLength += label + 1;
            if (wireLength > kMaxWireName)
                return false;
            if (!name.empty())
                name.push_back('.');
            for (size_t i = 0; i < label; ++i) {
                char c = static_cast<char>(packet[pos + 1 + i]);
                if (c == '.' || c == '\0')
                    return false;
                name.push_back(c);
            }
            pos += 1 + label;
            break;
        }
        default: // 01 and 10: extended and reserved label types
            return false;
        }
    }
    offset = after;
    return true;
}

bool NamesEqual(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

bool ReadId(const uint8_t* packet, size_t length, uint16_t& id)
{
    if (packet == nullptr || length < kHeaderSize)
        return false;
    id = static_cast<uint16_t>((packet[0] << 8) | packet[1]);
    return true;
}

AnswerKind ParseAnswer(const uint8_t* packet, size_t length, const std::string& name, Answer& answer,
                       uint16_t type)
{
    answer = Answer{};
    if (packet == nullptr || name.empty())
        return AnswerKind::Bad;

    std::string asked = name;
    if (asked.back() == '.')
        asked.pop_back();

    Reader reader(packet, length);
    uint16_t id = 0, flags = 0, questions = 0, answers = 0, authorities = 0, additionals = 0;
    if (!reader.U16(id) || !reader.U16(flags) || !reader.U16(questions) || !reader.U16(answers) ||
        !reader.U16(authorities) || !reader.U16(additionals))
        return AnswerKind::Bad;
    if ((flags & kFlagResponse) == 0 || (flags & kFlagOpcode) != 0 || questions != 1)
        return AnswerKind::Bad;

    std::string questionName;
    uint16_t questionType = 0, questionClass = 0;
    if (!reader.Name(questionName) || !reader.U16(questionType) || !reader.U16(questionClass))
        return AnswerKind::Bad;
    if (!NamesEqual(questionName, asked) || questionType != type || questionClass != kClassIN)
        return AnswerKind::Bad;

    uint16_t rcode = flags & kRcodeMask;
    if (rcode != kRcodeNoError) {
        answer.id = id;
        answer.flags = flags;
        return rcode == kRcodeNameError ? AnswerKind::NameError : AnswerKind::Failure;
    }

    Answer parsed;
    parsed.id = id;
    parsed.flags = flags;
    RecordHeader record;

    for (unsigned i = 0; i < answers; ++i) {
        if (!ReadRecordHeader(reader, record))
            return AnswerKind::Bad;
        size_t dataEnd = record.dataStart + record.dataLength;
        if (record.type == kTypeSRV && record.klass == kClassIN) {
            SrvRecord srv;
            srv.ttl = record.ttl;
            if (!reader.U16(srv.priority) || !reader.U16(srv.weight) || !reader.U16(srv.port) ||
                !reader.Name(srv.target) || reader.Offset() > dataEnd)
                return AnswerKind::Bad;
            if (NamesEqual(record.name, asked) && !srv.target.empty())
                parsed.services.push_back(std::move(srv));
        } else if (type == kTypeA && record.type == kTypeA && record.klass == kClassIN) {
            // The asked name's addresses (or those its aliases lead to).
            AddressRecord a;
            if (record.dataLength != 4 || !reader.U32(a.address))
                return AnswerKind::Bad;
            a.ttl = record.ttl;
            a.name = record.name;
            if (a.address != 0)
                parsed.addresses.push_back(std::move(a));
        }
        reader.Seek(dataEnd);
    }

    for (unsigned i = 0; i < authorities; ++i) {
        if (!ReadRecordHeader(reader, record))
            return AnswerKind::Bad;
        reader.Seek(record.dataStart + record.dataLength);
    }

    for (unsigned i = 0; i < additionals; ++i) {
        if (!ReadRecordHeader(reader, record))
            return AnswerKind::Bad;
        if (record.type == kTypeA && record.klass == kClassIN) {
            AddressRecord a;
            if (record.dataLength != 4 || !reader.U32(a.address))
                return AnswerKind::Bad;
            a.ttl = record.ttl;
            a.name = record.name;
            if (!a.name.empty() && a.address != 0)
                parsed.addresses.push_back(std::move(a));
        }
        reader.Seek(record.dataStart + record.dataLength);
    }

    answer = std::move(parsed);
    return AnswerKind::Records;
}

uint32_t DefaultRandom()
{
    return QzRandomRange(0xFFFFFFFEu, 0);
}

void OrderTargets(const Answer& answer, std::vector<Target>& targets, uint64_t& lifetimeMs,
                  RandomFunction random)
{
    targets.clear();
    lifetimeMs = kMaxLifetimeMs;
    if (random == nullptr)
        random = DefaultRandom;

    for (const SrvRecord& srv : answer.services) {
        lifetimeMs = std::min<uint64_t>(lifetimeMs, static_cast<uint64_t>(srv.ttl) * 1000);
        Target target;
        target.priority = srv.priority;
        target.rank = random() % (static_cast<uint32_t>(srv.weight) + 10);
        target.port = srv.port;
        target.name = srv.target;
        auto at = targets.begin();
        while (at != targets.end() && !(at->priority > target.priority ||
                                        (at->priority == target.priority && at->rank < target.rank)))
            ++at;
        targets.insert(at, std::move(target));
    }

    for (const AddressRecord& a : answer.addresses) {
        for (Target& target : targets) {
            if (!NamesEqual(target.name, a.name))
                continue;
            lifetimeMs = std::min<uint64_t>(lifetimeMs, static_cast<uint64_t>(a.ttl) * 1000);
            if (random() == 0)
                target.addresses.push_back(a.address);
            else
                target.addresses.insert(target.addresses.begin(), a.address);
        }
    }
}

} // namespace QzDnsWire
