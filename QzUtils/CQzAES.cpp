#include "QzUtils/CQzAES.h"

#include <cstring>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/QzDigestCore.h"
#include "QzUtils/QzUtilsHelpers.h"

struct CQzAES::KeyObject {
    QzCipherBlockState state;
    QzAesKey key;
    uint32_t keyBits;
};

CQzAES::~CQzAES()
{
    Flush();
}

void CQzAES::DeriveKey(const char* keyText, uint8_t key[36])
{
    const char* text = keyText != nullptr ? keyText : "";
    size_t length = std::strlen(text);
    QzSha1(text, length, key);
    QzMd5(text, length, key + QZ_SHA1_DIGEST_SIZE);
}

bool CQzAES::InitEncrypt(const char* keyText, IQzStream* sink, uint32_t keyBits)
{
    return Init(keyText, sink, keyBits, true);
}

bool CQzAES::InitDecrypt(const char* keyText, IQzStream* source, uint32_t keyBits)
{
    return Init(keyText, source, keyBits, false);
}

bool CQzAES::Init(const char* keyText, IQzStream* stream, uint32_t keyBits, bool encrypt)
{
    try {
        Flush();
        if (stream == nullptr || (keyBits != 128 && keyBits != 192 && keyBits != 256))
            return false;
        auto* key = static_cast<KeyObject*>(QzAlloc(sizeof(KeyObject)));
        if (key == nullptr)
            return false;
        uint8_t keyBytes[36];
        DeriveKey(keyText, keyBytes);
        QzAesSetKey(&key->key, keyBytes, keyBits);
        std::memset(keyBytes, 0, sizeof keyBytes);
        key->keyBits = keyBits;
        key->state.blockSize = QZ_AES_BLOCK_SIZE;
        m_key = key;
        Attach(stream, encrypt, &key->state);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}

void CQzAES::CipherBlock(uint8_t* block)
{
    if (IsEncrypting())
        QzAesEncryptBlock(&m_key->key, block);
    else
        QzAesDecryptBlock(&m_key->key, block);
}

void CQzAES::FreeKeyObject()
{
    if (m_key != nullptr) {
        std::memset(m_key, 0, sizeof *m_key);
        QzFreeAndNull(&m_key);
    }
}
