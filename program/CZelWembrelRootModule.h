#pragma once
// The composition root: the module of the program with the nine components of the
// phone. It creates them in their fixed order, gives each its thread, binds their
// proxies, starts the timer service and the connection server and drives the start-up
// phases; after the message loop it drives the shut-down phases and takes everything
// down again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QzCodec/CQzCodecModule.h"
#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzNet/CQzNetModule.h"
#include "QzUtils/CQzTimer.h"
#include "program/CZelWembrelModule.h"

class CZelSIPProtocol;
class CZelSIPUI;

class CZelWembrelRootModule : public CZelWembrelModule, public IQzTimerSink
{
  public:
    CZelWembrelRootModule();
    ~CZelWembrelRootModule() override;

    QZ_FORWARD_REFERENCE();

    // True when every component, the timer thread and the connection server started and
    // every component finished the start-up phases. On false nothing is left running.
    bool CreateComponents() override;
    // Shut-down phases, then everything down; nothing unless the components exist.
    void DestroyComponents() override;
    // The phone face takes the user's exit: it un-registers before the loop ends.
    void OnQuitSignal() override;

    // The module's own timer face: it has no timer work.
    int32_t NotifyTimeEvent(uint32_t timerId, uint32_t reason) override;

    // The components in the order of the table: SIP protocol, codec manager, audio
    // manager, phone face, HTTP calls, RTP manager, USB host, relay client, announcement
    // client.
    static constexpr size_t kComponentCount = 9;
    // The registration name of the component at index (null past the end).
    static const char* GetComponentName(size_t index);
    // For tests: the components (null when not created).
    CQzLifeTime* GetComponent(size_t index) const;
    CZelSIPProtocol* GetSIPProtocol() const;
    CZelSIPUI* GetSIPUI() const;
    IQzTimerSink* GetTimerSinkProxy() { return m_proxyIQzTimerSink.GetFace(); }

    // The framework's own modules: utilities, then networking, at start; the reverse
    // at stop. A module that does not start stops the sequence there.
    bool StartFrameworkModules(bool start, uintptr_t reserved) override;

    // How long the components' threads have, all together, to end after the last
    // shut-down phase.
    static constexpr uint32_t kThreadStopBoundMs = 10000;
    void SetThreadStopBound(uint32_t ms) { m_threadStopBoundMs = ms; }
    // The program's exit code when a component's thread had to be left running.
    static constexpr int kExitThreadsLeftRunning = 3;
    // The program's own run: once the shut-down phases are done and the components'
    // threads have ended their bodies, the process ends at once (EndProcess) instead of
    // freeing what its end frees anyway. Off for tests and leak-checking builds.
    void SetEndProcessOnceDown(bool on) { m_endProcessOnceDown = on; }

  protected:
    // Called, after the report, when shut-down had to leave the threads of these
    // components running: ends the process at once with kExitThreadsLeftRunning.
    virtual void EndWithThreadsLeft(const std::vector<std::string>& components);
    // Ends the process with the code, its output flushed and the error sinks told.
    virtual void EndProcess(int code);
    // Makes the connection server's thread without waiting for it; false when it could
    // not be made.
    virtual bool LaunchConnectionServer();
    // A new component for the row index of the table (null when out of memory).
    virtual CQzLifeTime* CreateComponent(size_t index);

  private:
    struct ReleaseReference {
        void operator()(CQzReference* object) const { object->Release(); }
    };
    // A component with the thread it runs on (a window for a window thread).
    struct Component {
        std::unique_ptr<CQzLifeTime, ReleaseReference> object;
        uint32_t threadId = 0;
        QzHWND window = nullptr;
    };

    bool CreateTheComponents();
    bool CreateThreads();
    bool RegisterAllProxies();
    void RegisterModuleProxies(QzHWND window, uint32_t threadId);
    void UnregisterAll();
    void ReleaseAll();
    // Stops what CreateComponents started and releases what it made, after the shut-down
    // phases when they are asked for.
    void TearDown(bool runShutdownPhases);
    // The user's exit asked of the phone face, from any thread; false before the face is up.
    bool RequestExitFromAnyThread();

    std::array<Component, kComponentCount> m_components;

    CQzTimer::CQzTimerThread* m_pTimerThread = nullptr;
    uint32_t m_dwTimerThreadId = 0;
    uint32_t m_dwTimerId = 0; // the module's own timer; none is used
    bool m_bConnectionServerStarted = false;
    uint32_t m_threadStopBoundMs = kThreadStopBoundMs;
    bool m_endProcessOnceDown = false;
    std::unique_ptr<CQzUtilsModule, ReleaseReference> m_pUtilsModule;
    std::unique_ptr<CQzNetModule, ReleaseReference> m_pNetModule;
    bool m_bNetStarted = false;
    std::unique_ptr<CQzCodecModule, ReleaseReference> m_pCodecModule;
    uint64_t m_startTick; // when the program's module came to be, for the start-up time

    CQzRegisterProxyNode* m_registerNodes = nullptr;
    QZ_REFERENCE_HELPER(CZelWembrelRootModule, IQzTimerSink);
    CQzProxyIQzTimerSink m_proxyIQzTimerSink;
    CQzRegisterProxy<CZelWembrelRootModule, IQzTimerSink, CQzProxyIQzTimerSink> m_registerIQzTimerSink{
        this, &m_proxyIQzTimerSink, nullptr, &m_registerNodes};
};
