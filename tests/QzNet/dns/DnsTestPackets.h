/*
 * Builds DNS messages byte by byte in network byte order, each appender returning the packet so
 * calls chain. Response writes the 12-byte header with one question and zero record counts;
 * records are then appended with Srv, A or Ns, and SetCounts patches the counts in the header,
 * which may match the records or deliberately not. BeginRecord remembers where the record's 2-byte
 * data length sits, and EndData or SetDataLength fills it in. Each record must be finished before
 * the next is begun, because BeginRecord moves that remembered position.
 */
#pragma once
// Builds DNS responses byte by byte for the tests, including malformed ones.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

class DnsPacket
{
  public:
    // The wire bytes, in the order they were appended.
    std::vector<uint8_t> bytes;

    DnsPacket& U8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    // High byte first, so 0x1234 appends 0x12 then 0x34.
    DnsPacket& U16(uint16_t v)
    {
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    DnsPacket& U32(uint32_t v)
    {
        U16(static_cast<uint16_t>(v >> 16));
        return U16(static_cast<uint16_t>(v));
    }
    // Appends the bytes exactly as given, for contents no other appender writes.
    DnsPacket& Raw(std::initializer_list<uint8_t> raw)
    {
        bytes.insert(bytes.end(), raw);
        return *this;
    }
    // Uncompressed name; "" is the root.
    DnsPacket& Name(const std::string& name)
    {
        // Each dot-separated label is written as its length and then its bytes, ending with a zero
        // byte. "a.bc" becomes 1 'a' 2 'b' 'c' 0. "a." writes the same as "a", and "a..b" writes 1
        // 'a' 0 1 'b' 0, an empty label in the middle.
        size_t start = 0;
        while (start < name.size()) {
            size_t dot = name.find('.', start);
            if (dot == std::string::npos)
                dot = name.size();
            U8(static_cast<uint8_t>(dot - start));
            bytes.insert(bytes.end(), name.begin() + start, name.begin() + dot);
            start = dot + 1;
        }
        return U8(0);
    }
    // The top two bits mark a compression pointer and the low 14 bits are the offset. For example,
    // offset 12 (the question name right after the header) gives 0xC00C.
    DnsPacket& Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }

    // The fields in wire order: id, flags, then the question, answer, authority and additional
    // counts.
    DnsPacket& Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
    {
        return U16(id).U16(flags).U16(qd).U16(an).U16(ns).U16(ar);
    }
    // The default type 33 is SRV and the default class 1 is IN.
    DnsPacket& Question(const std::string& name, uint16_t type = 33, uint16_t klass = 1)
    {
        return Name(name).U16(type).U16(klass);
    }
    // Record header with the data length filled in by EndData.
    DnsPacket& BeginRecord(const std::string& name, uint16_t type, uint32_t ttl, uint16_t klass = 1)
    {
        // After the name, type, class and TTL comes a zero placeholder for the data length. Its
        // offset is kept so EndData or SetDataLength can overwrite it.
        Name(name).U16(type).U16(klass).U32(ttl);
        m_lengthAt = bytes.size();
        return U16(0);
    }
    DnsPacket& EndData()
    {
        // The length counts everything appended after the 2-byte length field, so an A record's
        // data gives 4.
        size_t length = bytes.size() - m_lengthAt - 2;
        bytes[m_lengthAt] = static_cast<uint8_t>(length >> 8);
        bytes[m_lengthAt + 1] = static_cast<uint8_t>(length);
        return *this;
    }
    // Overwrites the data length of the record begun last.
    DnsPacket& SetDataLength(uint16_t length)
    {
        // Unlike EndData, writes any value, so a record can claim more or fewer data bytes than
        // actually follow it.
        bytes[m_lengthAt] = static_cast<uint8_t>(length >> 8);
        bytes[m_lengthAt + 1] = static_cast<uint8_t>(length);
        return *this;
    }
    DnsPacket& Srv(const std::string& name, uint32_t ttl, uint16_t priority, uint16_t weight, uint16_t port,
                   const std::string& target)
    {
        // SRV data in wire order: priority, weight, port, then the uncompressed target name.
        return BeginRecord(name, 33, ttl).U16(priority).U16(weight).U16(port).Name(target).EndData();
    }
    DnsPacket& A(const std::string& name, uint32_t ttl, uint32_t address)
    {
        return BeginRecord(name, 1, ttl).U32(address).EndData();
    }
    DnsPacket& Ns(const std::string& name, uint32_t ttl, const std::string& host)
    {
        return BeginRecord(name, 2, ttl).Name(host).EndData();
    }

    // A response with the question (of the type given) echoed; records follow.
    static DnsPacket Response(uint16_t id, const std::string& name, uint16_t rcode = 0, uint16_t type = 33)
    {
        DnsPacket p;
        // 0x8180 sets the response, recursion-desired and recursion-available bits. The rcode goes
        // into the low four bits, so rcode 3 gives flags 0x8183.
        p.Header(id, static_cast<uint16_t>(0x8180 | rcode), 1, 0, 0, 0).Question(name, type);
        return p;
    }
    // Answer, authority and additional counts sit at bytes 6 to 11; the question count at bytes 4
    // and 5 is left as it is. The header must already have been written, or these indexes run past
    // the end.
    DnsPacket& SetCounts(uint16_t an, uint16_t ns, uint16_t ar)
    {
        bytes[6] = static_cast<uint8_t>(an >> 8);
        bytes[7] = static_cast<uint8_t>(an);
        bytes[8] = static_cast<uint8_t>(ns >> 8);
        bytes[9] = static_cast<uint8_t>(ns);
        bytes[10] = static_cast<uint8_t>(ar >> 8);
        bytes[11] = static_cast<uint8_t>(ar);
        return *this;
    }

  private:
    // Offset of the data-length field of the record begun last; 0 until BeginRecord is called.
    size_t m_lengthAt = 0;
};
