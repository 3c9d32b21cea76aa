/*
 * Reads and writes the dial history as numbered settings keys, built by Key from
 * last_dialed:Number1 upward.
 */
#include "ui/face/ZelDialHistory.h"

#include <string>

#include "app/ZelSettings.h"

namespace
{

std::string Key(size_t n)
{
    return "last_dialed:Number" + std::to_string(n);
}

} // namespace

std::list<CQzString> ZelLoadDialHistory()
{
    std::list<CQzString> history;
    CZelAttachedSettingsReads reads;
    for (size_t n = 1; n <= kZelDialHistoryKeys; ++n) {
        CQzString number;
        GetSettingString(&number, Key(n).c_str(), "");
        if (!number.IsEmpty())
            history.push_back(number);
    }
    return history;
}

void ZelSaveDialHistory(const std::list<CQzString>& history)
{
    size_t n = 0;
    for (const CQzString& number : history) {
        // n counts empty entries too, so each entry keeps the key of its position; entries past
        // the 50th are not written.
        if (++n > kZelDialHistoryKeys)
            break;
        if (!number.IsEmpty())
            SetSettingString(Key(n).c_str(), number.GetString(), false);
    }
}
