#pragma once
// The face's codec buttons: which element stands for each codec of the codec table, lit
// while the codec is on, in the in-use look (set 1) for the codec the current call uses,
// switched by the person (as the table allows), at least one kept on, and stored at the
// face's stop.
#include <cstddef>
#include <cstdint>
#include <vector>

class CZelCodecTable;
class CZelSkin;
class IZelSIPProtocol;

class CZelFaceCodecs
{
  public:
    // table: the program's codecs; skin: their buttons.
    CZelFaceCodecs(CZelCodecTable& table, CZelSkin& skin) : m_table(table), m_skin(skin) {}

    // The element of each codec read again from the table.
    void Rebuild();
    size_t Count() const { return m_magic.size(); }
    // Per codec position, 1 where the codec is this one (a call's codec in use).
    std::vector<uint8_t> UsedMask(uint32_t codec) const;
    // The call's codecs in use shown (none without a call); the buttons stay lit as they
    // are on.
    void Light(const std::vector<uint8_t>* used);
    // A codec button switched: the SIP component allows or refuses the codec, or the button
    // shows the table's state when the codec may not be switched; one codec stays on.
    void OnElement(uint32_t elementId, bool down, IZelSIPProtocol* sip);
    // The buttons' states written to the table.
    void Store();

  private:
    void KeepOneOn(IZelSIPProtocol* sip);
    // Each button's look from its state and the codec in use; only what changed is drawn.
    void Show();

    CZelCodecTable& m_table;
    CZelSkin& m_skin;
    std::vector<uint32_t> m_elements; // element id per codec position, 0: none
    std::vector<uint32_t> m_magic;
    std::vector<uint8_t> m_used; // per codec position, 1: in use by the current call
};
