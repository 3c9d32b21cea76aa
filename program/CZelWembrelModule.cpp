#include "program/CZelWembrelModule.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <unistd.h>

#include "QzNet/CQzDns.h"
#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxy.h"
#include "app/ZelSettings.h"
#include "app/ZelShellHelpers.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/time/QzPlatformTime.h"
#include "program/ZelQuitSignals.h"

namespace
{

// How long a second start waits for the first to take hand-overs, and how often it looks.
constexpr uint32_t kHandOverWaitMs = 3000;
constexpr uint32_t kHandOverPollMs = 50;

std::atomic<CZelWembrelModule*> g_module{nullptr};

constexpr uint32_t kShowNormal = 1;

} // namespace

CZelWembrelModule* GetAppModule()
{
    return g_module.load();
}

CQzConnectionServer* GetConnectionServer()
{
    CZelWembrelModule* module = g_module.load();
    return module != nullptr ? module->GetConnectionServer() : nullptr;
}

CZelWembrelModule::CZelWembrelModule() : m_codecs(&m_settings)
{
    // The C library's generator is seeded once, as the framework's users expect.
    srand(static_cast<unsigned>(QzGetTickCount64()));
    g_module = this;
    ZelAttachSettings(&m_settings);
}

CZelWembrelModule::~CZelWembrelModule()
{
    DestroyHiddenWindow();
    ZelDetachSettings(&m_settings);
    CZelWembrelModule* self = this;
    g_module.compare_exchange_strong(self, nullptr);
}

const char* CZelWembrelModule::GetErrorSinkRegistryPath()
{
    return ZEL_ERROR_SINK_REGISTRY_KEY;
}

const char* CZelWembrelModule::GetHiddenWindowClassName()
{
    return ZEL_HIDDEN_WINDOW_CLASS;
}

void CZelWembrelModule::Quit()
{
    uint32_t thread = m_mainThreadId.load();
    if (thread != 0)
        QzMsgPostThreadMessage(thread, QZ_WM_QUIT, 0, 0);
}

void CZelWembrelModule::OnQuitSignal()
{
    Quit();
}

CQzString CZelWembrelModule::LocalIniPath()
{
    // The local INI file sits beside the program. The module's path comes from the
    // system with its links resolved (resolving it again was a look-up per folder); a
    // relative one is resolved here.
    std::filesystem::path program(GetModulePath());
    if (!program.is_absolute()) {
        std::error_code error;
        program = std::filesystem::weakly_canonical(program, error);
        if (error)
            return CQzString();
    }
    if (program.empty())
        return CQzString();
    return CQzString((program.parent_path() / ZEL_LOCAL_INI_NAME).string().c_str());
}

int32_t CZelWembrelModule::Main(int32_t argc, char** argv)
{
    try {
        m_mainThreadId = QzMsgCurrentThreadId();
        QzErrorSinkNotifyMessage("SIPPhoneGarrow", nullptr, 0);

        ZelCommandLine commandLine;
        if (!ZelParseCommandLine(argc, argv, &commandLine)) {
            ShowError(commandLine.error, CQzString("wembrel"));
            return -1;
        }
        {
            CQzSafeLock lock(GetSettingsLock());
            m_mutexName = commandLine.mutexName;
            if (commandLine.rootGiven)
                m_settings.SetRegistryRoot(commandLine.registryRoot.GetString());
            m_dialTarget = commandLine.dialTarget;
        }
        if (commandLine.headless)
            SetHeadlessOn();

        int32_t result = -1;
        bool alreadyRunning = false;
        if (!m_instanceMutex.Create(ZEL_INSTANCE_MUTEX_NAME, &alreadyRunning)) {
            // Without the lock a second phone could run beside this one.
            std::fprintf(stderr,
                         "wembrel: not starting: no private folder for the single-instance lock (the "
                         "runtime, temporary and cache folders are missing or open to other users)\n");
            return -1;
        }
        if (alreadyRunning) {
            CQzInstanceWindowRef window;
            // The first start may still be coming up: its window opens once its components run.
            const uint64_t until = QzGetTickCount64() + kHandOverWaitMs;
            bool found = window.Find(ZEL_MAIN_WINDOW_CLASS);
            for (uint32_t waited = 0; !found && waited < kHandOverWaitMs && QzGetTickCount64() < until;
                 waited += kHandOverPollMs) {
                QzPlatformSleepMs(kHandOverPollMs);
                found = window.Find(ZEL_MAIN_WINDOW_CLASS);
            }
            if (found) {
                window.ShowWindow(kShowNormal);
                window.BringToTop();
                SendCommandLineToRunningInstance(&window);
            } else if (!m_dialTarget.IsEmpty()) {
                std::fprintf(
                    stderr,
                    "wembrel: another instance runs but did not take hand-overs within %u s; the dial "
                    "target \"%s\" is dropped\n",
                    kHandOverWaitMs / 1000, m_dialTarget.GetString());
            }
        } else if (CheckIniVersion() && InitNetworkSettings()) {
            CreateHiddenWindow();
            if (CreateComponents()) {
                QzMsg msg;
                while (QzMsgGetMessage(&msg, nullptr, 0, 0) > 0) {
                    if (msg.window == nullptr && msg.message == CZelQuitSignals::kQuitSignalMessage)
                        OnQuitSignal();
                    else if (!QzDispatchWork(&msg))
                        QzMsgDispatchMessage(&msg);
                }
                DestroyComponents();
                result = ExitCodeAfterStop();
            }
            DestroyHiddenWindow();
        }
        m_commandLineMutex.Close();
        return result;
    } catch (...) {
        QZ_REPORT_FATAL();
        return -1;
    }
}

int32_t CZelWembrelModule::ExitCodeAfterStop()
{
    const std::vector<std::string> notStored = m_settings.TakeNotStored();
    for (const std::string& what : notStored)
        std::fprintf(stderr, "wembrel: not stored at exit: %s\n", what.c_str());
    return notStored.empty() ? 0 : kExitNotStored;
}

bool CZelWembrelModule::CheckIniVersion()
{
    CQzSafeLock lock(GetSettingsLock());
    m_settings.SetLocalIniPath(LocalIniPath().GetString());
    CZelSettingsStore::IniCheckHooks hooks;
    hooks.createMutex = [this] { CreateCommandLineMutex(); };
    hooks.ask = [this](const CQzString& text, const CQzString& caption) { return AskYesNo(text, caption); };
    hooks.showError = [this](const CQzString& text, const CQzString& caption) { ShowError(text, caption); };
    return m_settings.CheckIniVersion(hooks);
}

namespace
{

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint16_t kNameServerPort = 53;

void AppendUnique(CQzList<CQzIPAddress>& list, const CQzIPAddress& address)
{
    if (address.IsNull())
        return;
    for (const CQzIPAddress& known : list) {
        if (known == address)
            return;
    }
    list.AddTail(address);
}

// An address setting's text, without the blanks around it.
CQzString AddressText(CZelSettingsStore& settings, const char* key, const char* defaultText)
{
    CQzString text;
    settings.GetString(&text, key, defaultText);
    text.Trim();
    return text;
}

void AppendHosts(CQzList<CQzIPAddress>& list, const CQzList<CQzIPAddress>& found)
{
    for (const CQzIPAddress& address : found)
        AppendUnique(list, address);
}

} // namespace

bool CZelWembrelModule::InitNetworkSettings()
{
    // Everything is read and looked up into copies first; the fields are set at the end
    // under their own lock, which is never held around a settings read.
    CQzIPAddress sipAddress, rtpAddress, publicAddress, firewall;
    {
        std::lock_guard<std::mutex> fields(m_addressLock);
        publicAddress = m_publicAddress;
    }
    // Name servers: the configured ones, the system's, then the provider's.
    CQzString primary, secondary, provider;
    bool autoDetect = true;
    CQzString listenTexts[3];
    struct Listen {
        const char* key;
        CQzIPAddress* address;
        size_t lookUp;
    } listens[] = {{"hosts:ListenSIPAddress", &sipAddress, 0},
                   {"hosts:ListenRTTPAddress", &rtpAddress, 0},
                   {"hosts:NATFirewallAddress", &firewall, 0}};
    {
        CZelSettingsReads reads(m_settings);
        m_settings.GetString(&primary, "DNS:PrimaryDNSServer", "");
        m_settings.GetString(&secondary, "DNS:SecondaryDNSServer", "");
        m_settings.GetString(&provider, "DNS:ProviderDNSServer", "");
        // Listen addresses: configured ones only when auto-detection is off.
        autoDetect = m_settings.GetInt("hosts:AutoDetectNetworkSettings", 1) != 0;
        if (!autoDetect) {
            for (size_t i = 0; i < std::size(listens); ++i)
                listenTexts[i] = AddressText(m_settings, listens[i].key, "0.0.0.0");
        }
    }

    // Every name is asked at once and waited for within one bound.
    CZelHostLookUps lookUps(kZelStartLookUpsBoundMs);
    const size_t primaryAt = lookUps.Add(primary, kNameServerPort);
    const size_t secondaryAt = lookUps.Add(secondary, kNameServerPort);
    const size_t providerAt = lookUps.Add(provider, kNameServerPort);
    if (!autoDetect) {
        for (size_t i = 0; i < std::size(listens); ++i)
            listens[i].lookUp = lookUps.Add(listenTexts[i], listens[i].address->GetPort());
    }
    lookUps.Wait();

    CQzList<CQzIPAddress> servers;
    AppendHosts(servers, lookUps.GetFound(primaryAt));
    AppendHosts(servers, lookUps.GetFound(secondaryAt));
    CQzList<CQzIPAddress> system;
    ZelSystemNameServers(&system);
    for (const CQzIPAddress& address : system)
        AppendUnique(servers, address);
    AppendHosts(servers, lookUps.GetFound(providerAt));

    if (!autoDetect) {
        // A name that did not resolve leaves its address as it was.
        for (const Listen& listen : listens) {
            const CQzList<CQzIPAddress>& found = lookUps.GetFound(listen.lookUp);
            if (!found.IsEmpty())
                *listen.address = *found.begin();
        }
        if (!firewall.IsNull())
            publicAddress = firewall;
    }
    CQzIPAddress probe;
    GetPortSetting("hosts:ListenSIPPort", &probe, 5060);
    GetPortSetting("hosts:ListenRTTPBasePort", &rtpAddress, 6000);

    // The machine's own address, unless the user configured one with auto-detection off.
    uint16_t probePort = probe.GetPort();
    if (!CQzDns::GetLocalAddress(probe, probePort, true) && !CQzDns::GetLocalAddress(probe, probePort, false))
        probe = CQzIPAddress(0, probePort);
    bool configured = !autoDetect && !sipAddress.IsNull();
    if (!configured && !probe.IsNull() && probe.GetIP() != kLoopback)
        sipAddress = probe;
    if (sipAddress.GetPort() == 0)
        sipAddress.SetPort(probe.GetPort() != 0 ? probe.GetPort() : 5060);
    const CQzIPAddress configuredSip = configured ? sipAddress : CQzIPAddress();

    // Still none: the interface that routes to the service hosts.
    if (sipAddress.IsNull() || sipAddress.GetIP() == kLoopback) {
        CQzList<CQzIPAddress> hosts;
        ZelResolveServiceHosts(servers, &hosts);
        for (const CQzIPAddress& host : hosts) {
            CQzIPAddress local;
            if (ZelLocalAddressTowards(host, &local) && !local.IsNull()) {
                sipAddress.Set(local.GetIP(), 0);
                break;
            }
        }
    }
    if (rtpAddress.IsNull())
        rtpAddress.Set(sipAddress.GetIP(), 0);
    if (publicAddress.IsNull())
        publicAddress.Set(sipAddress.GetIP(), 0);

    uint32_t silence = 0, speakerSilence = 0, microphone = 0, speaker = 0;
    {
        CZelSettingsReads reads(m_settings);
        silence = m_settings.GetInt("settings:SilenceDetectionLevel", 75);
        speakerSilence = m_settings.GetInt("settings:SpeakerSilenceDetectionLevel", 75);
        microphone = m_settings.GetInt("settings:MicrophoneLevel", 100);
        speaker = m_settings.GetInt("settings:SpeakerLevel", 100);
    }

    std::lock_guard<std::mutex> fields(m_addressLock);
    m_sipAddress = sipAddress;
    m_configuredSipAddress = configuredSip;
    m_rtpAddress = rtpAddress;
    m_publicAddress = publicAddress;
    m_dnsServers = servers;
    m_silenceLevel = silence;
    m_speakerSilenceLevel = speakerSilence;
    m_microphoneLevel = microphone;
    m_speakerLevel = speaker;
    return true;
}

bool CZelWembrelModule::GetAddressSetting(const char* key, CQzIPAddress* address, const char* defaultText,
                                          bool resolve)
{
    CQzSafeLock lock(GetSettingsLock());
    const CQzString text = AddressText(m_settings, key, defaultText);
    if (text.IsEmpty())
        return false;
    CQzIPAddress parsed(0, address->GetPort());
    if (resolve) {
        CZelHostLookUps lookUp(kZelStartLookUpsBoundMs);
        const size_t at = lookUp.Add(text, address->GetPort());
        lookUp.Wait();
        const CQzList<CQzIPAddress>& found = lookUp.GetFound(at);
        if (found.IsEmpty())
            return false;
        parsed = *found.begin();
    } else {
        parsed.Parse(text.GetString(), address->GetPort());
    }
    *address = parsed;
    return true;
}

void CZelWembrelModule::GetPortSetting(const char* key, CQzIPAddress* address, uint16_t defaultPort)
{
    CQzSafeLock lock(GetSettingsLock());
    uint32_t port = m_settings.GetInt(key, 0);
    if (port != 0 && port <= 0xFFFF)
        address->SetPort(static_cast<uint16_t>(port));
    else if (address->GetPort() == 0)
        address->SetPort(defaultPort);
}

void CZelWembrelModule::GetIPAddress(CQzIPAddress* out)
{
    std::lock_guard<std::mutex> fields(m_addressLock);
    out->CopyDetached(m_sipAddress);
}

void CZelWembrelModule::GetConfiguredIPAddress(CQzIPAddress* out)
{
    std::lock_guard<std::mutex> fields(m_addressLock);
    out->CopyDetached(m_configuredSipAddress);
}

void CZelWembrelModule::GetRTPAddress(CQzIPAddress* out)
{
    std::lock_guard<std::mutex> fields(m_addressLock);
    out->CopyDetached(m_rtpAddress);
}

void CZelWembrelModule::GetPublicAddress(CQzIPAddress* out)
{
    std::lock_guard<std::mutex> fields(m_addressLock);
    out->CopyDetached(m_publicAddress);
}

void CZelWembrelModule::SetPublicAddress(const CQzIPAddress& address)
{
    std::lock_guard<std::mutex> fields(m_addressLock);
    m_publicAddress.CopyDetached(address);
}

void CZelWembrelModule::GetDNSServers(CQzList<CQzIPAddress>* out)
{
    std::lock_guard<std::mutex> fields(m_addressLock);
    out->RemoveAll();
    for (const CQzIPAddress& server : m_dnsServers) {
        CQzIPAddress copy;
        copy.CopyDetached(server);
        out->AddTail(copy);
    }
}

void CZelWembrelModule::GetLevels(uint32_t* microphone, uint32_t* speaker, uint32_t* silence,
                                  uint32_t* speakerSilence)
{
    std::lock_guard<std::mutex> fields(m_addressLock);
    *microphone = m_microphoneLevel;
    *speaker = m_speakerLevel;
    *silence = m_silenceLevel;
    *speakerSilence = m_speakerSilenceLevel;
}

void CZelWembrelModule::SetLevels(uint32_t microphone, uint32_t speaker, uint32_t silence,
                                  uint32_t speakerSilence)
{
    // The settings lock keeps the stored values in the order the copies took.
    CQzSafeLock lock(GetSettingsLock());
    {
        std::lock_guard<std::mutex> fields(m_addressLock);
        m_microphoneLevel = microphone;
        m_speakerLevel = speaker;
        m_silenceLevel = silence;
        m_speakerSilenceLevel = speakerSilence;
    }
    m_settings.SetInt("settings:MicrophoneLevel", microphone, false);
    m_settings.SetInt("settings:SpeakerLevel", speaker, false);
    m_settings.SetInt("settings:SilenceDetectionLevel", silence, false);
    m_settings.SetInt("settings:SpeakerSilenceDetectionLevel", speakerSilence, false);
}

bool CZelWembrelModule::CreateHiddenWindow()
{
    if (m_hiddenWindow != nullptr)
        return true;
    m_hiddenWindow = QzMsgCreateWindow(GetHiddenWindowClassName(), &CZelWembrelModule::HiddenWndProc, this);
    return m_hiddenWindow != nullptr;
}

void CZelWembrelModule::DestroyHiddenWindow()
{
    if (m_hiddenWindow != nullptr) {
        QzHWND window = m_hiddenWindow;
        m_hiddenWindow = nullptr; // so its procedure does not end a loop that has ended
        QzMsgDestroyWindow(window);
    }
}

intptr_t CZelWembrelModule::HiddenWndProc(QzHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    QzMsg msg;
    msg.window = window;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    if (QzDispatchWork(&msg))
        return QzMsgDefWindowProc(window, message, wParam, lParam);
    if (message == QZ_WM_DESTROY) {
        CZelWembrelModule* module = static_cast<CZelWembrelModule*>(QzMsgGetWindowData(window));
        // Our own teardown destroys the window after the loop; only a foreign destroy ends it.
        if (module == nullptr || module->m_hiddenWindow == window)
            QzMsgPostQuitMessage(0);
    }
    return QzMsgDefWindowProc(window, message, wParam, lParam);
}

bool CZelWembrelModule::CreateComponents()
{
    return false;
}

void CZelWembrelModule::DestroyComponents() {}

bool CZelWembrelModule::AskYesNo(const CQzString& text, const CQzString& caption)
{
    std::fprintf(stderr, "%s:\n%s\n", caption.GetString(), text.GetString());
    if (!isatty(STDIN_FILENO)) {
        std::fputs("(no terminal to answer: no)\n", stderr);
        return false;
    }
    std::fputs("[y/n] ", stderr);
    std::fflush(stderr);
    char answer[16] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr)
        return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

void CZelWembrelModule::ShowError(const CQzString& text, const CQzString& caption)
{
    std::fprintf(stderr, "%s: %s\n", caption.GetString(), text.GetString());
}

void CZelWembrelModule::TakeCommandLineTarget(CQzString* out)
{
    CQzSafeLock lock(GetSettingsLock());
    *out = CQzString(m_dialTarget.GetString());
    m_dialTarget.Empty();
}

void CZelWembrelModule::SendCommandLineToRunningInstance(CQzInstanceWindowRef* window)
{
    CQzSafeLock lock(GetSettingsLock());
    if (m_dialTarget.IsEmpty() || window == nullptr)
        return;
    CQzString text = ZelBuildInstanceCopyData(m_dialTarget);
    if (!window->SendCopyData(ZelInstanceMessageId(), text.GetString(), text.GetLength() + 1, nullptr))
        std::fprintf(stderr,
                     "wembrel: the running instance did not answer the hand-over; the dial target \"%s\" "
                     "is dropped\n",
                     m_dialTarget.GetString());
    m_dialTarget.Empty();
}

void CZelWembrelModule::CreateCommandLineMutex()
{
    CQzSafeLock lock(GetSettingsLock());
    if (m_mutexName.IsEmpty() || m_commandLineMutex.IsHeld())
        return;
    bool exists = false;
    m_commandLineMutex.Create(m_mutexName.GetString(), &exists);
}

void CZelWembrelModule::SetCallOptions(bool doNotDisturb, bool autoAnswer, bool autoConference)
{
    CQzSafeLock lock(GetSettingsLock());
    m_settings.SetInt("settings:DNDEnabled", doNotDisturb ? 1 : 0, false);
    m_settings.SetInt("settings:AutoAnswerEnabled", autoAnswer ? 1 : 0, false);
    m_settings.SetInt("settings:AutoConferenceEnabled", autoConference ? 1 : 0, false);
}

void CZelWembrelModule::SetLevels(uint32_t microphone, uint32_t speaker, uint32_t silence)
{
    CQzSafeLock lock(GetSettingsLock());
    {
        std::lock_guard<std::mutex> fields(m_addressLock);
        m_microphoneLevel = microphone;
        m_speakerLevel = speaker;
        m_silenceLevel = silence;
    }
    m_settings.SetInt("settings:MicrophoneLevel", microphone, false);
    m_settings.SetInt("settings:SpeakerLevel", speaker, false);
    m_settings.SetInt("settings:SilenceDetectionLevel", silence, false);
}

int32_t ZelWinMain(CZelWembrelModule* module, int argc, char** argv)
{
    QzUtilsHelpersInit();
    if (module == nullptr) {
        QzUtilsHelpersExit();
        return -1;
    }
    int32_t result = -1;
    module->Init(reinterpret_cast<HINSTANCE>(module), nullptr, 5);
    if (module->Start()) {
        // The arguments go to the module as the system gave them, without re-splitting.
        result = module->Main(argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv);
        module->Stop();
    } else {
        module->Stop();
    }
    module->Release();
    QzUtilsHelpersExit();
    return result;
}
