#include "program/CZelWembrelRootModule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelShellHelpers.h"
#include "media/CZelAudioManager.h"
#include "media/CZelCodecManager.h"
#include "media/CZelRTPManager.h"
#include "platform/gui/QzPlatformGtk.h"
#include "platform/sync/QzPlatformSync.h"
#include "program/ZelQuitSignals.h"
#include "services/CZelHTTPCalls.h"
#include "services/CZelLanthor.h"
#include "services/CZelPellan.h"
#include "sip/CZelSIPProtocol.h"
#include "ui/face/CZelSIPUI.h"
#include "ui/usb/CZelUSB.h"

namespace
{

constexpr uint32_t kTimerResolutionMs = 250;
constexpr int32_t kNormalPriority = 0;
constexpr int32_t kBelowNormalPriority = -1;

enum class ThreadKind {
    Queue,
    Window, // a queue thread with a hidden window; calls go to the window
};

template <class T> CQzLifeTime* Make(IZelAppModule& app)
{
    return new T(app);
}

// The nine components, once: creation, threads, registration and release all walk
// this table in its order.
struct ComponentRow {
    const char* name;  // registration name
    const char* title; // how reports name it
    ThreadKind thread;
    int32_t priority;
    CQzLifeTime* (*create)(IZelAppModule& app);
};

const ComponentRow kComponents[] = {
    {ZEL_REGISTRATION_SIP_PROTOCOL, "CZelSIPProtocol", ThreadKind::Queue, kNormalPriority,
     &Make<CZelSIPProtocol>},
    {ZEL_REGISTRATION_CODEC_MANAGER, "CZelCodecManager", ThreadKind::Queue, kNormalPriority,
     &Make<CZelCodecManager>},
    {ZEL_REGISTRATION_AUDIO_MANAGER, "CZelAudioManager", ThreadKind::Queue, kNormalPriority,
     &Make<CZelAudioManager>},
    {ZEL_REGISTRATION_SIP_UI, "CZelSIPUI", ThreadKind::Window, kNormalPriority, &Make<CZelSIPUI>},
    {ZEL_REGISTRATION_HTTP_CALLS, "CZelHTTPCalls", ThreadKind::Queue, kNormalPriority, &Make<CZelHTTPCalls>},
    {ZEL_REGISTRATION_RTP_MANAGER, "CZelRTPManager", ThreadKind::Queue, kNormalPriority,
     &Make<CZelRTPManager>},
    {ZEL_REGISTRATION_USB, "CZelUSB", ThreadKind::Queue, kNormalPriority, &Make<CZelUSB>},
    {ZEL_REGISTRATION_LANTHOR, "CZelLanthor", ThreadKind::Queue, kNormalPriority, &Make<CZelLanthor>},
    {ZEL_REGISTRATION_PELLAN, "CZelPellan", ThreadKind::Queue, kBelowNormalPriority, &Make<CZelPellan>},
};
static_assert(std::size(kComponents) == CZelWembrelRootModule::kComponentCount);

// The title without its class prefix: the system keeps 15 bytes of a thread's name.
const char* ThreadName(size_t row)
{
    const char* title = kComponents[row].title;
    return std::strncmp(title, "CZel", 4) == 0 ? title + 4 : title;
}

constexpr size_t kSIPProtocolRow = 0;
constexpr size_t kSIPUIRow = 3;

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

const char* CZelWembrelRootModule::GetComponentName(size_t index)
{
    return index < std::size(kComponents) ? kComponents[index].name : nullptr;
}

CQzLifeTime* CZelWembrelRootModule::GetComponent(size_t index) const
{
    return index < m_components.size() ? m_components[index].object.get() : nullptr;
}

CZelSIPProtocol* CZelWembrelRootModule::GetSIPProtocol() const
{
    return dynamic_cast<CZelSIPProtocol*>(GetComponent(kSIPProtocolRow));
}

CZelSIPUI* CZelWembrelRootModule::GetSIPUI() const
{
    return dynamic_cast<CZelSIPUI*>(GetComponent(kSIPUIRow));
}

CQzLifeTime* CZelWembrelRootModule::CreateComponent(size_t index)
{
    return kComponents[index].create(*this);
}

bool CZelWembrelRootModule::CreateTheComponents()
{
    // Each fully built before the next.
    for (size_t i = 0; i < m_components.size(); ++i) {
        m_components[i].object.reset(CreateComponent(i));
        if (m_components[i].object == nullptr)
            return false;
    }
    return true;
}

bool CZelWembrelRootModule::CreateThreads()
{
    // A component without its thread could never run a phase, and the phases wait for
    // every component. They start side by side: none waits for another's start.
    std::vector<CQzProxyRegistrar::ThreadRequest> requests(m_components.size());
    for (size_t i = 0; i < m_components.size(); ++i) {
        requests[i].window = kComponents[i].thread == ThreadKind::Window;
        requests[i].priority = kComponents[i].priority;
        requests[i].name = ThreadName(i);
    }
    const bool all = QzGetProxyRegistrar()->CreateThreads(&requests);
    for (size_t i = 0; i < m_components.size(); ++i) {
        // A window thread's calls go to its window; the thread id names it at shut-down.
        m_components[i].threadId = requests[i].threadId;
        m_components[i].window = requests[i].created;
    }
    return all;
}

void CZelWembrelRootModule::RegisterModuleProxies(QzHWND window, uint32_t threadId)
{
    for (CQzRegisterProxyNode* node = m_registerNodes; node != nullptr; node = node->GetNext())
        node->Register(window, threadId, nullptr);
}

bool CZelWembrelRootModule::RegisterAllProxies()
{
    // The node of each component's own interface enters it under its registration name.
    bool ok = true;
    for (Component& component : m_components) {
        // A window thread's calls go to its window, with no thread id.
        const uint32_t threadId = component.window != nullptr ? 0 : component.threadId;
        ok = component.object->RegisterProxies(component.window, threadId) && ok;
    }
    RegisterModuleProxies(nullptr, GetMainThreadId());
    return ok;
}

bool CZelWembrelRootModule::CreateComponents()
{
    // Runs inside the module's Main, which reports what is thrown; the destructor then
    // takes down whatever was started.
    if (!IsHeadless() && !QzGuiDisplayAvailable()) {
        std::fprintf(stderr, "wembrel: no display could be opened; running headless.\n");
        SetHeadlessOn();
    }
    QzSyncRaiseProcessPriority(); // best effort, as the process may not raise itself
    m_mainThreadId = QzMsgCurrentThreadId();
    ZelAllowHTTPFetches();

    if (!CreateTheComponents()) {
        TearDown(false);
        return false;
    }
    // The timer's and the connection server's threads come up beside the components'
    // instead of each after the one before: the first REGISTER waits for the listener.
    CQzTimer::CQzTimerThread* timerThread = QzGetTimer()->LaunchThread(kTimerResolutionMs, kNormalPriority);
    m_bConnectionServerStarted = LaunchConnectionServer(); // a launched server is stopped by TearDown
    const bool componentsUp = CreateThreads() && RegisterAllProxies();
    if (QzGetTimer()->AwaitThread(timerThread)) {
        m_pTimerThread = timerThread;
        m_dwTimerThreadId = m_pTimerThread->GetThreadId();
    }
    const bool serverUp = m_bConnectionServerStarted && GetConnectionServer()->AwaitStart();
    if (!componentsUp || m_pTimerThread == nullptr || !serverUp) {
        TearDown(false);
        return false;
    }

    CQzProxyRegistrar* registrar = QzGetProxyRegistrar();
    registrar->BroadcastLifeTime(QZ_PHASE_FIND_PEERS, true);
    registrar->BroadcastLifeTime(QZ_PHASE_START, true);
    // A quit signal goes from the signal's thread straight to the phone face, not through
    // this thread's loop first; TearDown takes the way away before anything it reaches goes.
    CZelQuitSignals::SetQuitHandler([this] { return RequestExitFromAnyThread(); });
    std::fprintf(stderr, "wembrel: running, started in %llu ms; Ctrl+C or SIGTERM stops it.\n",
                 static_cast<unsigned long long>(QzGetTickCount64() - m_startTick));
    return true;
}

bool CZelWembrelRootModule::LaunchConnectionServer()
{
    // A receiver that falls behind holds at most this much; a flood beyond it is dropped.
    CQzConnectionServer* server = GetConnectionServer();
    server->SetDatagramLimits(
        GetSettings().GetInt("network:MaxDatagramsInFlight", CQzConnectionServer::kDefaultDatagramBlocks),
        GetSettings().GetInt("network:MaxDatagramBytesInFlight",
                             static_cast<uint32_t>(CQzConnectionServer::kDefaultDatagramBytes)));
    return server->Launch(kNormalPriority);
}

void CZelWembrelRootModule::OnQuitSignal()
{
    if (!RequestExitFromAnyThread())
        Quit();
}

bool CZelWembrelRootModule::RequestExitFromAnyThread()
{
    // Both only post to their own threads. The calls' ends and the un-REGISTERs start
    // beside the face's exit instead of after it; the face ends the program once the
    // protocol is done, whichever of the two ran first.
    CZelSIPUI* face = GetSIPUI();
    CZelSIPProtocol* protocol = GetSIPProtocol();
    if (face == nullptr || protocol == nullptr)
        return false;
    // The process ends after this quit, through a chain of small hand-offs (face, SIP
    // component, face, main thread): on one core none of them waits for another core to
    // wake.
    if (m_endProcessOnceDown)
        QzSyncGatherProcessThreadsHere();
    protocol->RequestApplicationClose();
    face->RequestExit();
    return true;
}

void CZelWembrelRootModule::DestroyComponents()
{
    if (GetComponent(kSIPProtocolRow) == nullptr)
        return;
    TearDown(true);
}

void CZelWembrelRootModule::UnregisterAll()
{
    for (CQzRegisterProxyNode* node = m_registerNodes; node != nullptr; node = node->GetNext())
        node->Unregister();
    for (Component& component : m_components) {
        if (component.object != nullptr)
            component.object->UnregisterProxies();
    }
}

void CZelWembrelRootModule::ReleaseAll()
{
    for (Component& component : m_components)
        component.object.reset();
}

void CZelWembrelRootModule::TearDown(bool runShutdownPhases)
{
    CZelQuitSignals::SetQuitHandler(nullptr); // waits for a quit being handed over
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
    ZelStopHTTPFetches();
    if (runShutdownPhases)
        registrar->BroadcastLifeTime(QZ_PHASE_STOP, true);
    const bool endProcess = runShutdownPhases && m_endProcessOnceDown;
    if (endProcess) {
        // Nothing follows the release phase but the threads' end, so each thread is asked
        // to end right behind its release, and both go on while the connection server
        // stops: one round of wake-ups instead of three. The phase keeps its bound.
        registrar->BroadcastLifeTime(QZ_PHASE_RELEASE, false);
        registrar->RequestStopAllThreads();
    }
    if (m_bConnectionServerStarted) {
        GetConnectionServer()->Stop();
        m_bConnectionServerStarted = false;
    }
    if (endProcess)
        registrar->AwaitLifeTime(QZ_PHASE_RELEASE);
    else if (runShutdownPhases)
        registrar->BroadcastLifeTime(QZ_PHASE_RELEASE, true);
    uint32_t stopBoundMs = m_threadStopBoundMs;
    if (endProcess) {
        // What a user or a peer can see is done: windows, devices and sockets went in the
        // stop phase on their own threads, and the settings are on disk. Once every thread
        // ended its body, what is left (unregistering, joining the threads, freeing every
        // object) is memory that the process's end gives back at once.
        if (registrar->StopAllThreadsForProcessEnd(m_threadStopBoundMs))
            EndProcess(ExitCodeAfterStop());
        stopBoundMs = 0; // the bound is spent: the ones still busy are named below
    }
    UnregisterAll();
    // The threads stop before the components go, so that no work still queued for a
    // component can run after its release; what is left in their queues is dropped. One
    // bound for them all: a thread still busy after it is left running, and its component
    // with it - an object is never freed under a thread that may still use it.
    std::vector<uint32_t> leftRunning;
    registrar->StopAllThreads(stopBoundMs, &leftRunning);
    std::vector<std::string> left;
    for (size_t i = 0; i < m_components.size(); ++i) {
        Component& component = m_components[i];
        if (component.threadId != 0 &&
            std::find(leftRunning.begin(), leftRunning.end(), component.threadId) != leftRunning.end()) {
            std::fprintf(stderr,
                         "wembrel: %s did not stop within %u ms of the last shut-down phase; its thread is "
                         "left running and it is not released.\n",
                         kComponents[i].title, m_threadStopBoundMs);
            left.push_back(kComponents[i].title);
            (void)component.object.release(); // deliberately kept: its thread still runs
        }
        component.threadId = 0;
        component.window = nullptr;
    }
    ReleaseAll();
    if (!left.empty())
        EndWithThreadsLeft(left);
}

void CZelWembrelRootModule::EndWithThreadsLeft(const std::vector<std::string>&)
{
    // Nothing more can be taken down safely while those threads run: no static
    // destructor, no module stop, no leak check.
    std::fflush(nullptr);
    std::_Exit(kExitThreadsLeftRunning);
}

void CZelWembrelRootModule::EndProcess(int code)
{
    std::fflush(nullptr);
    QzErrorSinkExit(); // a sink library writes what it holds
    std::_Exit(code);
}

bool CZelWembrelRootModule::StartFrameworkModules(bool start, uintptr_t)
{
    // The module base's Start and Stop report what is thrown here.
    if (start) {
        m_pUtilsModule.reset(new CQzUtilsModule());
        if (m_pUtilsModule == nullptr)
            return false;
        CQzUtilsModule::SetCurrentModule(m_pUtilsModule.get());
        m_pUtilsModule->InitHosted(GetInstance(), GetResourceInstance(), GetModulePath());
        if (!m_pUtilsModule->Start())
            return false;

        m_pNetModule.reset(new CQzNetModule());
        if (m_pNetModule == nullptr)
            return false;
        QzSetNetModule(m_pNetModule.get());
        m_pNetModule->SetErrorTables(g_qzNetErrorCodes, g_qzNetErrorTexts);
        m_pNetModule->InitHosted(GetInstance(), GetResourceInstance(), GetModulePath());
        m_bNetStarted = m_pNetModule->Init();
        if (!m_bNetStarted || !m_pNetModule->Start())
            return false;

        m_pCodecModule.reset(new CQzCodecModule());
        if (m_pCodecModule == nullptr)
            return false;
        QzSetCodecModule(m_pCodecModule.get());
        m_pCodecModule->InitHosted(GetInstance(), GetResourceInstance(), GetModulePath());
        return m_pCodecModule->Start();
    }

    // Reverse order; whatever a failed start left is taken down too.
    if (m_pCodecModule != nullptr) {
        m_pCodecModule->Stop();
        QzSetCodecModule(nullptr);
        m_pCodecModule.reset();
    }
    if (m_pNetModule != nullptr) {
        m_pNetModule->Stop();
        if (m_bNetStarted)
            m_pNetModule->Term();
        m_bNetStarted = false;
        QzSetNetModule(nullptr);
        m_pNetModule.reset();
    }
    if (m_pUtilsModule != nullptr) {
        m_pUtilsModule->Stop();
        CQzUtilsModule::SetCurrentModule(nullptr);
        m_pUtilsModule.reset();
    }
    return true;
}
