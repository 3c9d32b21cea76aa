/*
 * Ties each codec of the table to its skin button by the codec's magic number, and keeps each
 * button lit while it is down and in bitmap set 1 while the call uses that codec. Rebuild must run
 * first, since Show, OnElement, KeepOneOn and Store all walk m_elements, whose length is the
 * table's codec count. OnElement passes a switch to the SIP component or restores the button. It
 * then forces one codec on and redraws; Store copies the button states into the table.
 */
#include "ui/face/CZelFaceCodecs.h"

#include "app/CZelCodecTable.h"
#include "app/interfaces/IZelSIPProtocol.h"
#include "ui/skin/CZelSkin.h"

namespace
{

struct CodecButton {
    uint32_t magic;
    uint32_t element;
};
// Magic numbers of the codecs that have a button; a codec not listed keeps element 0 and is
// skipped everywhere.
constexpr CodecButton kCodecButtons[] = {
    {0, ZEL_EL_G711U},  {8, ZEL_EL_G711A}, {4, ZEL_EL_G723}, {18, ZEL_EL_G729},
    {97, ZEL_EL_SPEEX}, {98, ZEL_EL_ILBC}, {3, ZEL_EL_GSM},
};

} // namespace

void CZelFaceCodecs::Rebuild()
{
    const uint32_t count = m_table.GetNumberOfCodecs();
    m_elements.assign(count, 0);
    m_magic.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        m_magic[i] = m_table.GetCodecMagicNumber(i);
        // There is no break, so if two rows shared a magic number the later row's element would
        // win.
        for (const CodecButton& row : kCodecButtons)
            if (row.magic == m_magic[i])
                m_elements[i] = row.element;
    }
}

std::vector<uint8_t> CZelFaceCodecs::UsedMask(uint32_t codec) const
{
    std::vector<uint8_t> used(m_magic.size(), 0);
    for (size_t i = 0; i < m_magic.size(); ++i)
        used[i] = m_magic[i] == codec ? 1 : 0;
    return used;
}

void CZelFaceCodecs::Light(const std::vector<uint8_t>* used)
{
    // Null clears the mask, so every button goes back to set 0.
    m_used = used != nullptr ? *used : std::vector<uint8_t>();
    Show();
}

void CZelFaceCodecs::Show()
{
    if (!m_skin.IsLoaded())
        return;
    for (uint32_t i = 0; i < m_elements.size(); ++i) {
        const uint32_t element = m_elements[i];
        if (element == 0)
            continue;
        // Lit says the codec is on, whatever a call does; the call's codec shows set 1.
        const bool on = m_skin.Button(element)->IsDown();
        // Positions past the end of the mask count as not in use.
        const uint32_t set = i < m_used.size() && m_used[i] != 0 ? 1 : 0;
        if (m_skin.IsLit(element) != on)
            m_skin.SetLit(element, on);
        if (m_skin.GetBitmapSet(element) != set)
            m_skin.SetBitmapSet(element, set);
    }
}

void CZelFaceCodecs::OnElement(uint32_t id, bool down, IZelSIPProtocol* sip)
{
    for (uint32_t i = 0; i < m_elements.size(); ++i) {
        if (m_elements[i] != id)
            continue;
        // A switchable codec goes to the SIP component and reaches the table only at Store;
        // otherwise the button is put back to the table's state.
        if (m_table.GetCodecAllowEnable(i)) {
            if (sip != nullptr)
                sip->RequestAllowCodec(m_magic[i], down ? 1 : 0);
        } else {
            m_skin.Button(id)->SetChecked(m_table.GetCodecEnabled(i), false);
        }
    }
    KeepOneOn(sip);
    Show();
}

void CZelFaceCodecs::KeepOneOn(IZelSIPProtocol* sip)
{
    if (!m_skin.IsLoaded())
        return;
    // Any button already down satisfies the rule and nothing changes.
    for (uint32_t element : m_elements)
        if (element != 0 && m_skin.Button(element)->IsDown())
            return;
    // Else the first codec the table lets be switched is turned on in button, table and SIP
    // component alike, even one with no button.
    for (uint32_t i = 0; i < m_elements.size(); ++i) {
        if (!m_table.GetCodecAllowEnable(i))
            continue;
        if (m_elements[i] != 0)
            m_skin.Button(m_elements[i])->SetChecked(true, false);
        m_table.SetCodecEnabled(i, true);
        if (sip != nullptr)
            sip->RequestAllowCodec(m_magic[i], 1);
        return;
    }
}

void CZelFaceCodecs::Store()
{
    // Codecs without a button keep their table state.
    for (uint32_t i = 0; i < m_elements.size(); ++i)
        if (m_elements[i] != 0)
            m_table.SetCodecEnabled(i, m_skin.Button(m_elements[i])->IsDown());
}
