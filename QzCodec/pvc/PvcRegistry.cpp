#include <atomic>

#include "QzCodec/pvc/PvcCoder.h"

// The plug-in list is made by the build from the files in QzCodec/pvc/coders/.
#define QZ_PVC_PLUGIN(name) void PvcRegister##name(PvcRegistry& registry);
#include "QzCodec/pvc/PvcPlugins.inc"
#undef QZ_PVC_PLUGIN

void PvcRegistry::AddCoder(const PvcCoder* coder)
{
    if (coder != nullptr && coder->id > 0 && coder->id < 128)
        m_coders[coder->id] = coder;
}

const PvcRegistry& PvcPlugins()
{
    static const PvcRegistry registry = [] {
        PvcRegistry made;
#define QZ_PVC_PLUGIN(name) PvcRegister##name(made);
#include "QzCodec/pvc/PvcPlugins.inc"
#undef QZ_PVC_PLUGIN
        return made;
    }();
    return registry;
}

void PvcApplyCipher(const PvcKey* key, uint8_t* bytes, uint32_t length, bool encipher)
{
    const PvcCipher* cipher = PvcPlugins().Cipher();
    if (key != nullptr && cipher != nullptr && length > 0)
        cipher->apply(key, bytes, length, encipher);
}

namespace
{

// Set once by the codec module at start; atomics only so that readers on coding
// threads see a whole value.
std::atomic<int32_t> g_ltpCut{0};
std::atomic<int32_t> g_celpSearch{256};

} // namespace

int32_t PvcHintLtpCut()
{
    return g_ltpCut.load(std::memory_order_relaxed);
}

int32_t PvcHintCelpSearch()
{
    return g_celpSearch.load(std::memory_order_relaxed);
}

extern "C" {

void pvcHint(int32_t hint, int32_t value)
{
    switch (hint) {
    case 1:
        g_ltpCut.store(0, std::memory_order_relaxed);
        g_celpSearch.store(256, std::memory_order_relaxed);
        break;
    case 2:
        g_ltpCut.store(1, std::memory_order_relaxed);
        g_celpSearch.store(128, std::memory_order_relaxed);
        break;
    case 3:
        g_ltpCut.store(1, std::memory_order_relaxed);
        g_celpSearch.store(32, std::memory_order_relaxed);
        break;
    case 4:
        g_celpSearch.store(value, std::memory_order_relaxed);
        break;
    default:
        break;
    }
}

PvcKey* pvcNewEncryptionKey(const char* passPhrase)
{
    const PvcCipher* cipher = PvcPlugins().Cipher();
    if (passPhrase == nullptr || cipher == nullptr)
        return nullptr;
    return cipher->newKey(passPhrase);
}

} // extern "C"
