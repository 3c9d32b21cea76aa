/*
 * Replaces a dialog's caption and control texts with values from a settings section, each looked
 * up under the key "<section>:<template text>". ZelApplyDialogTexts walks the control ids, fetches
 * each label's text through ZelDialogTextFor, and passes the result through ZelMnemonicText before
 * writing it back, so buttons keep their mnemonic and labels lose the marker.
 */
#include "ui/dialogs/ZelDialogTexts.h"

#include "app/ZelSettings.h"

namespace
{

constexpr uint32_t kLastControl = 1074;
constexpr size_t kKeyLength = 254;

} // namespace

std::string ZelDialogTextFor(const char* section, const std::string& templateText)
{
    if (section == nullptr || templateText.empty())
        return {};
    // Example: section "login" and template "&Cancel" give the key "login:&Cancel"; only the first
    // kKeyLength characters of the template become part of the key.
    const std::string key = std::string(section) + ":" + templateText.substr(0, kKeyLength);
    CQzString value;
    GetSettingString(&value, key.c_str(), "");
    return value.GetString();
}

std::string ZelMnemonicText(const std::string& text, bool forButton)
{
    std::string out;
    // Example with forButton: "Save && &Quit_now" becomes "Save & _Quit__now"; as a label it
    // becomes "Save & Quit_now".
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else if (forButton) {
                out += '_';
            }
        } else if (c == '_' && forButton) {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

void ZelApplyDialogTexts(QzHDLG dialog, const char* section)
{
    if (dialog == nullptr)
        return;
    const std::string caption = ZelDialogTextFor(section, "caption");
    if (!caption.empty())
        QzGuiSetDialogCaption(dialog, caption.c_str());
    // Every id up to kLastControl is tried; an id the dialog does not hold fails
    // QzGuiGetDlgItemKind and is skipped.
    for (uint32_t id = 0; id <= kLastControl; ++id) {
        QzControlKind kind = QzControlKind::Label;
        std::string text;
        // Edits hold what is typed, not a text of the dialog's.
        if (!QzGuiGetDlgItemKind(dialog, id, &kind) || kind == QzControlKind::Edit ||
            kind == QzControlKind::Password || !QzGuiGetDlgItemText(dialog, id, &text))
            continue;
        const std::string value = ZelDialogTextFor(section, text);
        if (value.empty())
            continue;
        // Only these kinds draw a mnemonic, so every other kind is given the text with its marker
        // removed.
        const bool button = kind == QzControlKind::Button || kind == QzControlKind::DefaultButton ||
                            kind == QzControlKind::CheckBox;
        QzGuiSetDlgItemText(dialog, id, ZelMnemonicText(value, button).c_str());
    }
}
