#include "QzUtils/CQzDES.h"

#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzUtilsHelpers.h"

struct CQzDES::KeyObject {
    QzCipherBlockState state;
    QzDesSchedules schedules;
    uint8_t derivationKey[QZ_DES_KEY_DERIVATION_SIZE];
    uint32_t blocks;
};

CQzDES::~CQzDES()
{
    Flush();
}

bool CQzDES::InitEncrypt(const char* keyText, IQzStream* sink, uint32_t keyMode,
                         uint32_t blocksPerCipherBlock, const uint8_t* derivationKey)
{
    return Init(keyText, sink, keyMode, blocksPerCipherBlock, derivationKey, true);
}

bool CQzDES::InitDecrypt(const char* keyText, IQzStream* source, uint32_t keyMode,
                         uint32_t blocksPerCipherBlock, const uint8_t* derivationKey)
{
    return Init(keyText, source, keyMode, blocksPerCipherBlock, derivationKey, false);
}

bool CQzDES::Init(const char* keyText, IQzStream* stream, uint32_t keyMode, uint32_t blocks,
                  const uint8_t* derivationKey, bool encrypt)
{
    try {
        Flush();
        if (stream == nullptr || blocks < 1 || blocks > 3)
            return false;
        auto* key = static_cast<KeyObject*>(QzAlloc(sizeof(KeyObject)));
        if (key == nullptr)
            return false;
        std::memcpy(key->derivationKey,
                    derivationKey != nullptr ? derivationKey : g_QzDesDefaultDerivationKey,
                    QZ_DES_KEY_DERIVATION_SIZE);
        key->blocks = blocks;
        key->state.blockSize = 8 * blocks;
        const char* text = keyText != nullptr ? keyText : "";
        QzDesMakeKeySchedules(&key->schedules, text, std::strlen(text), keyMode, encrypt, key->derivationKey);
        m_key = key;
        Attach(stream, encrypt, &key->state);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

uint32_t CQzDES::GetBlockSize() const
{
    return m_key != nullptr ? m_key->state.blockSize : 0;
}

void CQzDES::CipherBlock(uint8_t* block)
{
    QzDesCipherBlock(&m_key->schedules, m_key->blocks, block);
}

void CQzDES::FreeKeyObject()
{
    if (m_key != nullptr) {
        std::memset(m_key, 0, sizeof *m_key);
        QzFreeAndNull(&m_key);
    }
}
