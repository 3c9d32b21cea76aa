// The receive path as strangers reach it: datagrams from several source addresses and
// steps of the clock. Records are separated by "~~~\r\n"; a record's first byte picks
// its source address (from a few, on loopback and beyond), the rest is the datagram;
// a record "!+" + digits moves the clock on (100 ms a step). Checked on every record:
// no blocking call is made (no name look-up, no sleep, no wait), and nothing is sent to
// an address other than a source a datagram came from or the account's proxy.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/time/QzPlatformTime.h"
#include "sip/CZelSIPDialogs.h"
#include "tests/sip/dialog/TestCallOwner.h"
#include "tests/support/QzBlockingCalls.h"

namespace
{

const char* const kSources[] = {"127.0.0.3:5080", "127.0.0.3:5099", "127.0.0.4:5060", "10.1.2.3:40000",
                                "192.0.2.7:5060"};

// The test double of the component, checking each send's destination.
class CCheckingOwner : public CTestCallOwner
{
  public:
    CCheckingOwner()
    {
        keepSent = false;
        settings.maxDialogs = 8;
        for (const CQzIPAddress& proxy : proxyAddresses)
            allowed.insert(proxy.GetIP());
    }
    void SendMessage(const CQzIPAddress& destination, const CZelSIPMessage& message) override
    {
        if (allowed.count(destination.GetIP()) == 0) {
            std::fprintf(stderr, "sent to %s, which no datagram came from\n",
                         destination.ToString(true).GetString());
            std::abort();
        }
        CTestCallOwner::SendMessage(destination, message);
    }
    std::set<uint32_t> allowed;
};

void CheckNothingBlocked()
{
    const QzBlockingCallCount count = QzBlockingCallsDisarm();
    if (count.Any()) {
        std::fprintf(stderr, "the receive path blocked: %s\n", count.Text().c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QzPlatformClockDrive(1000000);
    {
        CCheckingOwner owner;
        CZelSIPDialogs dialogs(owner);
        const std::string input(reinterpret_cast<const char*>(data), size);
        const std::string separator = "~~~\r\n";
        for (size_t at = 0; at < input.size();) {
            size_t end = input.find(separator, at);
            if (end == std::string::npos)
                end = input.size();
            const std::string record = input.substr(at, end - at);
            at = end + separator.size();
            if (record.size() < 2)
                continue;
            uint64_t steps = 1;
            QzBlockingCallsArm();
            if (record[0] == '!' && record[1] == '+') {
                steps = std::strtoul(record.c_str() + 2, nullptr, 10) % 1000;
            } else {
                const char* source = kSources[static_cast<uint8_t>(record[0]) % std::size(kSources)];
                const CQzIPAddress from = Address(source);
                owner.allowed.insert(from.GetIP());
                dialogs.OnDatagram(from, reinterpret_cast<const uint8_t*>(record.data()) + 1,
                                   static_cast<uint32_t>(record.size() - 1));
            }
            for (uint64_t i = 0; i < steps; ++i) {
                QzPlatformClockAdvance(100);
                dialogs.OnTimer(QzGetTickCount64());
            }
            CheckNothingBlocked();
            if (dialogs.GetCount() > owner.settings.maxDialogs)
                std::abort();
        }
    }
    QzPlatformClockRelease();
    return 0;
}
