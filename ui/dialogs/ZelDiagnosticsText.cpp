#include "ui/dialogs/ZelDiagnosticsText.h"

#include <algorithm>

#include "app/ZelTraceMask.h"

void CZelDiagnosticsText::Reset(unsigned build)
{
    m_text = "Tolvane Kestrun soft-phone diagnostics\r\nPrivate build: " + std::to_string(build) + "\r\n\r\n";
}

void CZelDiagnosticsText::SetLimits(size_t threshold, size_t afterTrim)
{
    m_threshold = threshold;
    m_afterTrim = afterTrim;
}

bool CZelDiagnosticsText::Append(const char* text)
{
    // SIP messages come whole, one to a call: their digest secrets never reach the text.
    if (text != nullptr)
        m_text += ZelMaskTraceSecrets(text);
    if (m_text.size() <= m_threshold)
        return true;
    size_t cut = m_text.size() - std::min(m_afterTrim, m_text.size());
    // A cut inside a UTF-8 sequence moves on to the next character.
    while (cut < m_text.size() && (static_cast<unsigned char>(m_text[cut]) & 0xC0) == 0x80)
        ++cut;
    m_text.erase(0, cut);
    return false;
}
