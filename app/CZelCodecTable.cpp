#include "app/CZelCodecTable.h"

#include "app/CZelSettingsStore.h"

namespace
{

// A list longer than this is not a codec list.
constexpr uint32_t kMaxCodecs = 1000;

CQzString ListKey(uint32_t position)
{
    CQzString key("codecs:codec");
    key += position + 1;
    return key;
}

} // namespace

CZelCodecTable::CZelCodecTable(CZelSettingsStore* store)
    : m_store(store), m_positionToNumber(17, 10), m_numberToPosition(17, 10)
{
}

CQzString CZelCodecTable::CodecName(uint32_t position)
{
    CQzString name;
    m_store->GetString(&name, ListKey(position).GetString(), "");
    return name;
}

uint32_t CZelCodecTable::GetNumberOfCodecs()
{
    CQzSafeLock lock(m_store->GetLock());
    if (m_count != 0)
        return m_count;
    uint32_t count = 0;
    while (count < kMaxCodecs && !CodecName(count).IsEmpty())
        ++count;
    m_positionToNumber.RemoveAll();
    m_numberToPosition.RemoveAll();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t number = GetCodecInternalMagicNumber(i);
        m_positionToNumber.SetValue(i, number);
        // Of two positions with one number, the later one wins.
        m_numberToPosition.SetValue(number, i);
    }
    m_count = count;
    return count;
}

int32_t CZelCodecTable::FindCodecIndex(uint32_t internalNumber)
{
    CQzSafeLock lock(m_store->GetLock());
    GetNumberOfCodecs();
    auto* entry = m_numberToPosition.GetAssocAt(internalNumber);
    return entry != nullptr ? static_cast<int32_t>(entry->value) : -1;
}

uint32_t CZelCodecTable::FindCodecValue(uint32_t position)
{
    CQzSafeLock lock(m_store->GetLock());
    GetNumberOfCodecs();
    auto* entry = m_positionToNumber.GetAssocAt(position);
    return entry != nullptr ? entry->value : 0;
}

uint32_t CZelCodecTable::GetCodecSettingNumber(uint32_t position, const char* field)
{
    CQzSafeLock lock(m_store->GetLock());
    CQzString name = CodecName(position);
    if (name.IsEmpty() || field == nullptr)
        return 0;
    return m_store->GetInt((name + ":" + field).GetString(), 0);
}

void CZelCodecTable::GetCodecSettingString(CQzString* out, uint32_t position, const char* field)
{
    CQzSafeLock lock(m_store->GetLock());
    out->Empty();
    CQzString name = CodecName(position);
    if (name.IsEmpty() || field == nullptr)
        return;
    m_store->GetString(out, (name + ":" + field).GetString(), "");
}

bool CZelCodecTable::GetCodecAllowEnable(uint32_t position)
{
    return GetCodecSettingNumber(position, "AllowEnable") != 0;
}

bool CZelCodecTable::GetCodecEnabled(uint32_t position)
{
    return GetCodecSettingNumber(position, "Enabled") != 0;
}

uint32_t CZelCodecTable::GetCodecOrder(uint32_t position)
{
    return GetCodecSettingNumber(position, "Order");
}

uint32_t CZelCodecTable::GetCodecMagicNumber(uint32_t position)
{
    return GetCodecSettingNumber(position, "MagicNumber");
}

uint32_t CZelCodecTable::GetCodecDTMFSamplesPerFrame(uint32_t position)
{
    return GetCodecSettingNumber(position, "DTMFSamplesPerFrame");
}

uint32_t CZelCodecTable::GetCodecInternalMagicNumber(uint32_t position)
{
    return GetCodecSettingNumber(position, "InternalMagicNumber");
}

void CZelCodecTable::GetCodecRTPMap(CQzString* out, uint32_t position)
{
    GetCodecSettingString(out, position, "RTPMap");
}

bool CZelCodecTable::SetCodecEnabled(uint32_t position, bool enabled)
{
    CQzSafeLock lock(m_store->GetLock());
    CQzString name = CodecName(position);
    if (name.IsEmpty())
        return false;
    return m_store->SetInt((name + ":Enabled").GetString(), enabled ? 1u : 0u, false);
}
