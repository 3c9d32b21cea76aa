// The message file comes from the provider's server: any bytes must queue within bounds,
// and what is queued must draw and title safely.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/dialogs/ZelMessageRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CZelMessageQueue queue;
    for (bool inFront : {false, true})
        queue.Add(reinterpret_cast<const char*>(data), size, inFront, 1101);
    if (queue.Size() > ZelMessageLimits::kQueued)
        __builtin_trap();
    volatile size_t total = 0;
    for (const CMessageWindowInfo* head = queue.Head(); head != nullptr; head = queue.Head()) {
        if (!head->id.IsEmpty() && !ZelIsMessageName(head->id.GetString()))
            __builtin_trap();
        const QzRect rect = ZelMessageTextRect({15, 51, 190, 187}, head->adjust);
        total = total + ZelMessageTitle(head->text.GetString()).size() + static_cast<size_t>(rect.left & 1);
        struct Drop : IZelMessageWindowActions {
            void CheckForMessages() override {}
            void ShowMessageWindow() override {}
            void HideMessageWindow() override {}
            bool AskShowAgain(const std::string&, const std::string&) override { return true; }
            void OpenUrl(const std::string&) override {}
        } drop;
        queue.Close(drop);
    }
    return 0;
}
