// The receive path and the dialogs behind it on arbitrary traffic: records separated by
// "~~~\r\n" are datagrams from the peer, or, starting with "!", orders of the line
// logic ("!" + a kind digit or letter) and steps of the clock ("!+" + digits, 100 ms
// each). No crash, no leak, and the dialogs stay under their cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/time/QzPlatformTime.h"
#include "sip/CZelSIPDialogs.h"
#include "tests/sip/dialog/TestCallOwner.h"

namespace
{

void Order(CZelSIPDialogs& dialogs, CTestCallOwner& owner, const std::string& record, const CQzString& callId)
{
    if (record.size() < 2)
        return;
    if (record[1] == '+') {
        const uint64_t steps = std::strtoul(record.c_str() + 2, nullptr, 10) % 1000;
        for (uint64_t i = 0; i < steps; ++i) {
            QzPlatformClockAdvance(100);
            dialogs.OnTimer(QzGetTickCount64());
        }
        return;
    }
    if (record[1] == 'L') {
        owner.lines.insert(callId.GetString());
        return;
    }
    CZelSIPCall* dialog = dialogs.Find(callId);
    if (dialog == nullptr)
        dialog = dialogs.Create(0, callId.IsEmpty() ? CQzString("fuzz-call") : callId);
    CZelSIPCommand command;
    const char kind = record[1];
    command.m_kind = static_cast<ESIPCommandKind>(kind >= 'a' ? kind - 'a' + 10 : (kind - '0') & 15);
    if (command.m_kind > SIPCommandNotify)
        return;
    command.m_firstURL.Parse("sip:bob@127.0.0.1:5080");
    command.m_event = "refer";
    command.m_body = "SIP/2.0 180 Ringing\r\n";
    dialog->ExecuteCommand(command);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QzPlatformClockDrive(1000000);
    {
        CTestCallOwner owner;
        owner.keepSent = false;
        owner.settings.maxDialogs = 8;
        CZelSIPDialogs dialogs(owner);
        const std::string input(reinterpret_cast<const char*>(data), size);
        const std::string separator = "~~~\r\n";
        CQzString lastCallId;
        for (size_t at = 0; at <= input.size();) {
            size_t end = input.find(separator, at);
            if (end == std::string::npos)
                end = input.size();
            const std::string record = input.substr(at, end - at);
            at = end + separator.size();
            if (!record.empty() && record[0] == '!') {
                Order(dialogs, owner, record, lastCallId);
            } else {
                CZelSIPMessage message;
                message.Parse(record.data(), record.size());
                if (!message.m_invalid && !message.m_callID.IsEmpty())
                    lastCallId = message.m_callID;
                dialogs.OnDatagram(Address("127.0.0.1:5080"), reinterpret_cast<const uint8_t*>(record.data()),
                                   static_cast<uint32_t>(record.size()));
            }
            QzPlatformClockAdvance(10);
            dialogs.OnTimer(QzGetTickCount64());
            // The line logic may start dialogs; strangers may not pass the cap.
            if (dialogs.GetCount() > owner.settings.maxDialogs + 1)
                std::abort();
        }
    }
    QzPlatformClockRelease();
    return 0;
}
