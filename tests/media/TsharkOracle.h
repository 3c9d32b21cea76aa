#pragma once
// tshark as the decoding oracle: datagrams written to a capture with text2pcap (UDP from
// port 40000 to 40002) and decoded with the port forced to one protocol.
#include <cstdint>
#include <string>
#include <vector>

namespace tshark
{

// True when tshark and text2pcap are installed.
bool Available();

// One row per datagram: the fields in the order asked, repeated occurrences joined by ",".
std::vector<std::vector<std::string>> Decode(const std::vector<std::vector<uint8_t>>& datagrams,
                                             const std::string& protocol,
                                             const std::vector<std::string>& fields);

} // namespace tshark
