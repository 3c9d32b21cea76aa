#include "tests/media/TsharkOracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/QzCommandOutput.h"

namespace tshark
{

bool Available()
{
    return std::system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") == 0;
}

std::vector<std::vector<std::string>> Decode(const std::vector<std::vector<uint8_t>>& datagrams,
                                             const std::string& protocol,
                                             const std::vector<std::string>& fields)
{
    std::vector<std::vector<std::string>> rows;
    char pattern[] = "/tmp/qz-tshark-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return rows;
    std::string dir = pattern;
    {
        std::ofstream hex(dir + "/packets.txt");
        for (const auto& datagram : datagrams) {
            for (size_t i = 0; i < datagram.size(); ++i) {
                if (i % 16 == 0) {
                    char offset[32];
                    std::snprintf(offset, sizeof(offset), "%s%06zx", i == 0 ? "" : "\n", i);
                    hex << offset;
                }
                char byte[8];
                std::snprintf(byte, sizeof(byte), " %02x", datagram[i]);
                hex << byte;
            }
            hex << "\n";
        }
    }
    std::string command =
        "text2pcap -q -u 40000,40002 " + dir + "/packets.txt " + dir + "/packets.pcap >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
        command = "tshark -r " + dir + "/packets.pcap -d udp.port==40002," + protocol +
                  " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
        for (const std::string& field : fields)
            command += " -e " + field;
        command += " 2>/dev/null";
        {
            std::string output = QzCommandOutput(command);
            std::istringstream lines(output);
            std::string line;
            while (std::getline(lines, line)) {
                std::vector<std::string> row;
                size_t start = 0;
                for (;;) {
                    size_t tab = line.find('\t', start);
                    row.push_back(
                        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                    if (tab == std::string::npos)
                        break;
                    start = tab + 1;
                }
                rows.push_back(row);
            }
        }
    }
    std::filesystem::remove_all(dir);
    return rows;
}

} // namespace tshark
