// Read, write, read again: the second record equals the first in every field the
// writer carries. Text that grows or changes on each pass through the phone fails here.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sip/CZelSIPMessage.h"
#include "tests/sip/SIPRecordDiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CZelSIPMessage first;
    first.Parse(reinterpret_cast<const char*>(data), size);
    if (first.m_invalid)
        return 0;
    std::string text;
    first.FormatTo(text);
    CZelSIPMessage second;
    second.Parse(text.data(), text.size());
    const std::string difference = sip_record_diff::Diff(first, second);
    if (!difference.empty()) {
        std::fprintf(stderr, "round trip changed %s\n--- written:\n%s\n", difference.c_str(), text.c_str());
        std::abort();
    }
    // Our own text settles after one pass (a challenge without values is written once,
    // then read as none): from there writing and reading change nothing.
    std::string again;
    second.FormatTo(again);
    CZelSIPMessage third;
    third.Parse(again.data(), again.size());
    std::string last;
    third.FormatTo(last);
    if (last != again) {
        std::fprintf(stderr, "our own text changes\n--- once:\n%s\n--- again:\n%s\n", again.c_str(),
                     last.c_str());
        std::abort();
    }
    return 0;
}
