#include "program/CZelWembrelRootModule.h"

#include <cstdio>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "media/CZelAudioManager.h"
#include "media/CZelCodecManager.h"
#include "media/CZelRTPManager.h"
#include "platform/sync/QzPlatformSync.h"
#include "services/CZelHTTPCalls.h"
#include "services/CZelLanthor.h"
#include "services/CZelPellan.h"
#include "sip/CZelSIPProtocol.h"
#include "ui/CZelSIPUI.h"
#include "ui/CZelUSB.h"

namespace
{

constexpr uint32_t kTimerResolutionMs = 250;
constexpr int32_t kNormalPriority = 0;
constexpr int32_t kBelowNormalPriority = -1;

template <class T> void ReleaseComponent(T** component)
{
    if (*component != nullptr) {
        T* held = *component;
        *component = nullptr;
        held->Release();
    }
}

} // namespace

CZelWembrelRootModule::CZelWembrelRootModule() : m_startTick(QzGetTickCount64()) {}

CZelWembrelRootModule::~CZelWembrelRootModule()
{
    // Normally gone with DestroyComponents; a module that never ran its loop still must
    // not leave threads behind.
    TearDown(false);
}

int32_t CZelWembrelRootModule::NotifyTimeEvent(uint32_t, uint32_t)
{
    return 0;
}

template <class F> void CZelWembrelRootModule::ForEachComponent(F f)
{
    f(static_cast<CQzLifeTime*>(m_pSIPProtocol));
    f(static_cast<CQzLifeTime*>(m_pCodecManager));
    f(static_cast<CQzLifeTime*>(m_pAudioManager));
    f(static_cast<CQzLifeTime*>(m_pSIPUI));
    f(static_cast<CQzLifeTime*>(m_pHTTPCalls));
    f(static_cast<CQzLifeTime*>(m_pRTPManager));
    f(static_cast<CQzLifeTime*>(m_pUSB));
    f(static_cast<CQzLifeTime*>(m_pLanthor));
    f(static_cast<CQzLifeTime*>(m_pPellan));
}

bool CZelWembrelRootModule::CreateTheComponents()
{
    // Each fully built before the next; the order is fixed.
    if ((m_pSIPProtocol = new CZelSIPProtocol()) == nullptr)
        return false;
    if ((m_pCodecManager = new CZelCodecManager()) == nullptr)
        return false;
    if ((m_pSIPUI = new CZelSIPUI()) == nullptr)
        return false;
    if ((m_pAudioManager = new CZelAudioManager()) == nullptr)
        return false;
    if ((m_pHTTPCalls = new CZelHTTPCalls()) == nullptr)
        return false;
    if ((m_pRTPManager = new CZelRTPManager()) == nullptr)
        return false;
    if ((m_pUSB = new CZelUSB()) == nullptr)
        return false;
    if ((m_pLanthor = new CZelLanthor()) == nullptr)
        return false;
    if ((m_pPellan = new CZelPellan()) == nullptr)
        return false;
    return true;
}

bool CZelWembrelRootModule::CreateThreads()
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    m_dwSIPProtocolThread = registrar->CreateQueueThread(kNormalPriority);
    m_dwCodecManagerThread = registrar->CreateQueueThread(kNormalPriority);
    m_hSIPUIWindow = registrar->CreateWindowThread(&m_dwSIPUIThread, kNormalPriority);
    m_dwAudioManagerThread = registrar->CreateQueueThread(kNormalPriority);
    m_dwHTTPCallsThread = registrar->CreateQueueThread(kNormalPriority);
    m_dwRTPManagerThread = registrar->CreateQueueThread(kNormalPriority);
    m_dwUSBThread = registrar->CreateQueueThread(kNormalPriority);
    m_dwLanthorThread = registrar->CreateQueueThread(kNormalPriority);
    m_dwPellanThread = registrar->CreateQueueThread(kBelowNormalPriority);
    // A component without its thread could never run a phase, and the phases wait for
    // every component.
    return m_dwSIPProtocolThread != 0 && m_dwCodecManagerThread != 0 && m_hSIPUIWindow != nullptr &&
           m_dwAudioManagerThread != 0 && m_dwHTTPCallsThread != 0 && m_dwRTPManagerThread != 0 &&
           m_dwUSBThread != 0 && m_dwLanthorThread != 0 && m_dwPellanThread != 0;
}

void CZelWembrelRootModule::RegisterModuleProxies(QzHWND window, uint32_t threadId)
{
    for (CQzRegisterProxyNode* node = m_registerNodes; node != nullptr; node = node->GetNext())
        node->Register(window, threadId, nullptr);
}

bool CZelWembrelRootModule::RegisterAllProxies()
{
    bool ok = m_pSIPProtocol->RegisterProxies(nullptr, m_dwSIPProtocolThread);
    ok = m_pCodecManager->RegisterProxies(nullptr, m_dwCodecManagerThread) && ok;
    ok = m_pAudioManager->RegisterProxies(nullptr, m_dwAudioManagerThread) && ok;
    // The phone face's calls go to its window.
    ok = m_pSIPUI->RegisterProxies(m_hSIPUIWindow, 0) && ok;
    ok = m_pHTTPCalls->RegisterProxies(nullptr, m_dwHTTPCallsThread) && ok;
    ok = m_pRTPManager->RegisterProxies(nullptr, m_dwRTPManagerThread) && ok;
    ok = m_pUSB->RegisterProxies(nullptr, m_dwUSBThread) && ok;
    ok = m_pLanthor->RegisterProxies(nullptr, m_dwLanthorThread) && ok;
    ok = m_pPellan->RegisterProxies(nullptr, m_dwPellanThread) && ok;
    RegisterModuleProxies(nullptr, GetMainThreadId());
    return ok;
}

bool CZelWembrelRootModule::CreateComponents()
{
    try {
        if (!IsHeadless()) {
            // Until the phone face has its windows, the program runs as with -headless.
            std::fprintf(stderr, "wembrel: the phone face has no windows yet; running headless.\n");
            SetHeadlessOn();
        }
        QzSyncRaiseProcessPriority(); // best effort, as the process may not raise itself
        m_mainThreadId = QzMsgCurrentThreadId();

        if (!CreateTheComponents() || !CreateThreads() || !RegisterAllProxies()) {
            TearDown(false);
            return false;
        }
        m_pTimerThread = QzGetTimer()->StartThread(kTimerResolutionMs, kNormalPriority);
        if (m_pTimerThread == nullptr) {
            TearDown(false);
            return false;
        }
        m_dwTimerThreadId = m_pTimerThread->GetThreadId();
        if (!StartConnectionServer()) {
            TearDown(false);
            return false;
        }
        m_bConnectionServerStarted = true;

        CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
        registrar->BroadcastLifeTime(kPhaseFindPeers, true);
        registrar->BroadcastLifeTime(kPhaseStart, true);
        std::fprintf(stderr, "wembrel: running, started in %llu ms; Ctrl+C or SIGTERM stops it.\n",
                     static_cast<unsigned long long>(QzGetTickCount64() - m_startTick));
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        TearDown(false);
        return false;
    }
}

bool CZelWembrelRootModule::StartConnectionServer()
{
    return GetConnectionServer()->Start(kNormalPriority);
}

void CZelWembrelRootModule::DestroyComponents()
{
    try {
        if (m_pSIPProtocol == nullptr || m_pCodecManager == nullptr)
            return;
        TearDown(true);
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}

void CZelWembrelRootModule::UnregisterAll()
{
    for (CQzRegisterProxyNode* node = m_registerNodes; node != nullptr; node = node->GetNext())
        node->Unregister();
    ForEachComponent([](CQzLifeTime* component) {
        if (component != nullptr)
            component->UnregisterProxies();
    });
}

void CZelWembrelRootModule::ReleaseAll()
{
    ReleaseComponent(&m_pSIPProtocol);
    ReleaseComponent(&m_pCodecManager);
    ReleaseComponent(&m_pAudioManager);
    ReleaseComponent(&m_pSIPUI);
    ReleaseComponent(&m_pHTTPCalls);
    ReleaseComponent(&m_pRTPManager);
    ReleaseComponent(&m_pUSB);
    ReleaseComponent(&m_pLanthor);
    ReleaseComponent(&m_pPellan);
}

void CZelWembrelRootModule::TearDown(bool runShutdownPhases)
{
    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    if (m_pTimerThread != nullptr) {
        QzGetTimer()->StopThread(m_pTimerThread);
        m_pTimerThread = nullptr;
        m_dwTimerThreadId = 0;
    }
    if (m_dwTimerId != 0) {
        QzGetTimer()->KillTimer(m_dwTimerId);
        m_dwTimerId = 0;
    }
    if (runShutdownPhases)
        registrar->BroadcastLifeTime(kPhaseStop, true);
    if (m_bConnectionServerStarted) {
        GetConnectionServer()->Stop();
        m_bConnectionServerStarted = false;
    }
    if (runShutdownPhases)
        registrar->BroadcastLifeTime(kPhaseRelease, true);
    UnregisterAll();
    // The threads stop before the components go, so that no work still queued for a
    // component can run after its release; what is left in their queues is dropped.
    registrar->StopAllThreads(QZ_INFINITE);
    m_dwSIPProtocolThread = m_dwCodecManagerThread = m_dwSIPUIThread = m_dwAudioManagerThread = 0;
    m_dwHTTPCallsThread = m_dwRTPManagerThread = m_dwUSBThread = m_dwLanthorThread = m_dwPellanThread = 0;
    m_hSIPUIWindow = nullptr;
    ReleaseAll();
}

bool CZelWembrelRootModule::StartFrameworkModules(bool start, uintptr_t)
{
    try {
        if (start) {
            m_pUtilsModule = new CQzUtilsModule();
            if (m_pUtilsModule == nullptr)
                return false;
            CQzUtilsModule::SetCurrentModule(m_pUtilsModule);
            m_pUtilsModule->InitHosted(GetInstance(), GetResourceInstance(), GetModulePath());
            if (!m_pUtilsModule->Start())
                return false;

            m_pNetModule = new CQzNetModule();
            if (m_pNetModule == nullptr)
                return false;
            QzSetNetModule(m_pNetModule);
            m_pNetModule->SetErrorTables(g_qzNetErrorCodes, g_qzNetErrorTexts);
            m_pNetModule->InitHosted(GetInstance(), GetResourceInstance(), GetModulePath());
            m_bNetStarted = m_pNetModule->Init();
            return m_bNetStarted && m_pNetModule->Start();
        }

        // Reverse order; whatever a failed start left is taken down too.
        if (m_pNetModule != nullptr) {
            m_pNetModule->Stop();
            if (m_bNetStarted)
                m_pNetModule->Term();
            m_bNetStarted = false;
            QzSetNetModule(nullptr);
            m_pNetModule->Release();
            m_pNetModule = nullptr;
        }
        if (m_pUtilsModule != nullptr) {
            m_pUtilsModule->Stop();
            CQzUtilsModule::SetCurrentModule(nullptr);
            m_pUtilsModule->Release();
            m_pUtilsModule = nullptr;
        }
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
        return false;
    }
}
