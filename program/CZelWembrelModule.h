#pragma once
// The program's module: command line, single instance, settings, codec table, accounts,
// the main thread's hidden window and message loop. Components reach it only through its
// face IZelAppModule, given to them at creation, and the settings functions
// (app/ZelSettings.h), which read the store it attaches. The composition root derives
// from it to create and destroy the components.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "QzNet/CQzConnectionServer.h"
#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"
#include "QzUtils/CQzModuleBase.h"
#include "QzUtils/CQzString.h"
#include "app/CZelCodecTable.h"
#include "app/CZelSettingsStore.h"
#include "app/IZelAppModule.h"
#include "app/ZelCommandLine.h"
#include "platform/instance/QzPlatformInstance.h"
#include "platform/msg/QzPlatformMsg.h"

#define ZEL_HIDDEN_WINDOW_CLASS "ZelWembrelHiddenWindowClass"
#define ZEL_ERROR_SINK_REGISTRY_KEY "SOFTWARE\\KestrunLLC\\TolvaneKSR\\ErrorSink"

class CZelWembrelModule : public CQzModuleBase, public IZelAppModule
{
  public:
    CZelWembrelModule();
    ~CZelWembrelModule() override;

    // The program: argv without the program name. 0 when the message loop ran to its
    // end, -1 otherwise (a second instance, refused options, settings not loaded).
    int32_t Main(int32_t argc, char** argv) override;
    int32_t Run(int32_t argc, char** argv) { return Main(argc, argv); }
    const char* GetErrorSinkRegistryPath() override;
    virtual const char* GetHiddenWindowClassName();
    // Ends the main thread's message loop; callable from any thread.
    void Quit() override;
    // A quit signal reached the message loop: the user's exit. Here the loop ends at once;
    // the composition root lets the phone un-register first.
    virtual void OnQuitSignal();

    // Start-up steps (Run calls them in this order).
    bool CheckIniVersion();
    bool InitNetworkSettings() override;
    bool CreateHiddenWindow();
    void DestroyHiddenWindow();
    // The components: none in this module; the composition root overrides both.
    virtual bool CreateComponents();
    virtual void DestroyComponents();

    // Questions and errors for the user at start-up. Without a display they go to the
    // standard error stream; a question is answered from a terminal, else with "no".
    virtual bool AskYesNo(const CQzString& text, const CQzString& caption);
    virtual void ShowError(const CQzString& text, const CQzString& caption);

    bool IsHeadless() const override { return m_headless.load(); }
    void SetHeadlessOn() { m_headless = true; }
    void SetHeadlessOff() { m_headless = false; }

    // The dial target of the command line, handed out once.
    void TakeCommandLineTarget(CQzString* out) override;
    // Brings the running instance's window to the front and hands it the dial target.
    void SendCommandLineToRunningInstance(CQzInstanceWindowRef* window);
    // The "-m=" mutex, made once when a name was given.
    void CreateCommandLineMutex() override;

    CQzConnectionServer* GetConnectionServer() override { return &m_connectionServer; }
    CZelSettingsStore& GetSettings() override { return m_settings; }
    // The program's exit code when the stop could not store all it saves.
    static constexpr int32_t kExitNotStored = 4;
    // After the stop: names on standard error what it could not store, and gives the exit
    // code (0, or kExitNotStored). Said once: a second call finds nothing.
    int32_t ExitCodeAfterStop();
    CZelCodecTable& GetCodecTable() override { return m_codecs; }
    CQzLock& GetSettingsLock() { return m_settings.GetLock(); }
    uint32_t GetMainThreadId() const { return m_mainThreadId.load(); }

    // Codec table.
    uint32_t GetNumberOfCodecs() { return m_codecs.GetNumberOfCodecs(); }
    int32_t FindCodecIndex(uint32_t internalNumber) { return m_codecs.FindCodecIndex(internalNumber); }
    uint32_t FindCodecValue(uint32_t position) { return m_codecs.FindCodecValue(position); }
    bool GetCodecAllowEnable(uint32_t position) { return m_codecs.GetCodecAllowEnable(position); }
    bool GetCodecEnabled(uint32_t position) { return m_codecs.GetCodecEnabled(position); }
    uint32_t GetCodecOrder(uint32_t position) { return m_codecs.GetCodecOrder(position); }
    uint32_t GetCodecMagicNumber(uint32_t position) { return m_codecs.GetCodecMagicNumber(position); }
    uint32_t GetCodecDTMFSamplesPerFrame(uint32_t p) { return m_codecs.GetCodecDTMFSamplesPerFrame(p); }
    uint32_t GetCodecInternalMagicNumber(uint32_t p) { return m_codecs.GetCodecInternalMagicNumber(p); }
    void GetCodecRTPMap(CQzString* out, uint32_t position) { m_codecs.GetCodecRTPMap(out, position); }
    bool SetCodecEnabled(uint32_t position, bool enabled)
    {
        return m_codecs.SetCodecEnabled(position, enabled);
    }

    // Network settings and levels: copies taken under a lock of their own, never the
    // settings lock, so a thread holding a settings read session does not hold these up.
    void GetIPAddress(CQzIPAddress* out) override;
    void GetConfiguredIPAddress(CQzIPAddress* out) override;
    void GetRTPAddress(CQzIPAddress* out) override;
    void GetPublicAddress(CQzIPAddress* out) override;
    void SetPublicAddress(const CQzIPAddress& address) override;
    void GetDNSServers(CQzList<CQzIPAddress>* out) override;
    // A text setting made an address: dotted text or a host name looked up (resolve),
    // keeping the address's port unless the text names one. False when it gave none.
    bool GetAddressSetting(const char* key, CQzIPAddress* address, const char* defaultText, bool resolve);
    // The setting's port when non-zero, else the address's own non-zero port, else the default.
    void GetPortSetting(const char* key, CQzIPAddress* address, uint16_t defaultPort);
    void GetLevels(uint32_t* microphone, uint32_t* speaker, uint32_t* silence,
                   uint32_t* speakerSilence) override;
    void SetLevels(uint32_t microphone, uint32_t speaker, uint32_t silence, uint32_t speakerSilence) override;
    void SetLevels(uint32_t microphone, uint32_t speaker, uint32_t silence) override;

    // Accounts (program/ZelProxyInfoStore.cpp).
    bool LoadProxyInfo(uint32_t index, CZelProxyInfo* account, bool strict) override;
    bool StoreProxyInfo(uint32_t index, CZelProxyInfo* account) override;
    bool RewriteProxyInfo(uint32_t index, bool asDefault) override;

    // Settings.
    bool DeleteSetting(const char* key) { return m_settings.Delete(key); }
    void SetCallOptions(bool doNotDisturb, bool autoAnswer, bool autoConference) override;
    // Removes the program's settings from the registry (the service dial code).
    bool CleanRegistry() override { return m_settings.CleanRegistry(); }

  protected:
    // LoadProxyInfo, saying whether a stored value was refused by the record.
    bool ReadProxyInfo(uint32_t index, CZelProxyInfo* account, bool strict, bool* refused);
    static intptr_t HiddenWndProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    CQzString LocalIniPath();

    CZelSettingsStore m_settings;
    CZelCodecTable m_codecs;
    CQzConnectionServer m_connectionServer{5003};
    std::atomic<bool> m_headless{false};
    std::atomic<uint32_t> m_mainThreadId{0};
    QzHWND m_hiddenWindow = nullptr;
    CQzString m_mutexName;
    CQzInstanceMutex m_commandLineMutex;
    CQzInstanceMutex m_instanceMutex;
    CQzString m_dialTarget;

    // Held only to copy the fields below, and never while asking for another lock: the
    // settings lock may be held around it, never taken inside it.
    mutable std::mutex m_addressLock;
    CQzIPAddress m_sipAddress;
    // What was configured, kept apart from what detection filled in (null: detected).
    CQzIPAddress m_configuredSipAddress;
    CQzIPAddress m_rtpAddress;
    CQzIPAddress m_publicAddress;
    CQzList<CQzIPAddress> m_dnsServers;
    uint32_t m_silenceLevel = 0;
    uint32_t m_speakerSilenceLevel = 0;
    uint32_t m_microphoneLevel = 0;
    uint32_t m_speakerLevel = 0;
};

// The module of the process, or null before its construction and after its destruction.
CZelWembrelModule* GetAppModule();
// The module's connection server (null without a module).
CQzConnectionServer* GetConnectionServer();

// The program entry: constructs the module (or the given one), runs it, deletes it.
// Returns 0 after a normal run, -1 otherwise.
int32_t ZelWinMain(CZelWembrelModule* module, int argc, char** argv);
