#include "QzCodec/CQzCodecModule.h"

#include <atomic>

#include "QzCodec/QzCodec.h"

namespace
{

std::atomic<CQzCodecModule*> g_codecModule{nullptr};

} // namespace

const QzErrorCodeEntry g_qzCodecErrorCodes[] = {{0, 0}};
const QzErrorTextEntry g_qzCodecErrorTexts[] = {{0, nullptr}};

CQzCodecModule::CQzCodecModule()
{
    SetErrorTables(g_qzCodecErrorCodes, g_qzCodecErrorTexts);
}

bool CQzCodecModule::OnStart()
{
    CQzSafeLock hold(m_lock);
    pvcHint(1, 0);
    return true;
}

CQzCodecModule* QzGetCodecModule()
{
    return g_codecModule.load();
}

void QzSetCodecModule(CQzCodecModule* module)
{
    g_codecModule.store(module);
}
