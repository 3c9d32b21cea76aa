#pragma once
// The codec table: "codecs:codec1", "codecs:codec2", ... name the settings sections of
// the codecs offered, in order; each section holds the codec's fields. Positions count
// from 0. The list and its two lookup maps are built on first use and kept; the fields
// are read afresh at every call (registry over INI).
#include <cstdint>

#include "QzUtils/CQzListMap.h"
#include "QzUtils/CQzString.h"

class CZelSettingsStore;

class CZelCodecTable
{
  public:
    explicit CZelCodecTable(CZelSettingsStore* store);
    CZelCodecTable(const CZelCodecTable&) = delete;
    CZelCodecTable& operator=(const CZelCodecTable&) = delete;

    // The number of codecs; an empty list is looked for again at the next call.
    uint32_t GetNumberOfCodecs();
    // The position of a codec's internal number, or -1.
    int32_t FindCodecIndex(uint32_t internalNumber);
    // The internal number at a position, or 0.
    uint32_t FindCodecValue(uint32_t position);

    bool GetCodecAllowEnable(uint32_t position);
    bool GetCodecEnabled(uint32_t position);
    uint32_t GetCodecOrder(uint32_t position);
    uint32_t GetCodecMagicNumber(uint32_t position);
    uint32_t GetCodecDTMFSamplesPerFrame(uint32_t position);
    uint32_t GetCodecInternalMagicNumber(uint32_t position);
    void GetCodecRTPMap(CQzString* out, uint32_t position);

    uint32_t GetCodecSettingNumber(uint32_t position, const char* field);
    void GetCodecSettingString(CQzString* out, uint32_t position, const char* field);
    // Writes the codec's "Enabled" as 0 or 1 to the registry.
    bool SetCodecEnabled(uint32_t position, bool enabled);

  private:
    CQzString CodecName(uint32_t position);

    CZelSettingsStore* m_store;
    uint32_t m_count = 0;
    CQzListMap<uint32_t, uint32_t> m_positionToNumber;
    CQzListMap<uint32_t, uint32_t> m_numberToPosition;
};
