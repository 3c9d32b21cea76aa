#include "ui/CZelSIPUI.h"

#include <cstdio>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzProxyRegistrar.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/ZelCommandLine.h"
#include "platform/gui/QzPlatformBitmap.h"

CZelSIPUI::CZelSIPUI(IZelAppModule& app) : m_app(app) {}

CZelSIPUI::~CZelSIPUI()
{
    m_instanceWindow.Destroy();
}

int32_t CZelSIPUI::Init(uint32_t phase)
{
    try {
        if (phase == 1) {
            m_sipProtocol = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
        } else if (phase == 2) {
            if (!m_instanceWindow.Create(ZEL_MAIN_WINDOW_CLASS, [this](const QzInstanceMessage& message) {
                    return OnInstanceMessage(message);
                }))
                QzReportError(
                    true, static_cast<uint32_t>(E_FAIL),
                    "The phone's main window could not be made: a later start cannot hand over its number", 1,
                    nullptr, nullptr, 0);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Init(phase);
}

int32_t CZelSIPUI::Done(uint32_t phase)
{
    try {
        if (phase == 5) {
            m_bClosing = true;
            m_instanceWindow.Destroy();
            if (m_exitTimerId != 0) {
                if (CQzTimer* timer = QzGetTimer())
                    timer->KillTimer(m_exitTimerId);
                m_exitTimerId = 0;
            }
            QzReleasePeer(m_sipProtocol);
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return CQzLifeTime::Done(phase);
}

uint32_t CZelSIPUI::OnInstanceMessage(const QzInstanceMessage& message)
{
    // Runs on the window's listening thread: the dial target goes to this component's
    // own thread.
    if (message.kind != QZ_INSTANCE_COPY_DATA || m_bClosing)
        return 0;
    COPYDATASTRUCT copyData;
    copyData.dwData = static_cast<uintptr_t>(message.dwData);
    copyData.cbData = static_cast<uint32_t>(message.data.size());
    copyData.lpData = message.data.data();
    CQzString target = ParseInstanceCopyData(&copyData);
    if (target.IsEmpty())
        return 0;
    auto* stub = new CQzStubCall<&CZelSIPUI::DialTarget>(static_cast<const char*>(target));
    if (stub == nullptr || !stub->IsComplete()) {
        delete stub;
        QzReportStubAllocationFailure();
        return 0;
    }
    QzPostWork(m_proxyIZelSIPUI.GetWindow(), m_proxyIZelSIPUI.GetThreadId(), stub, static_cast<void*>(this));
    return 1;
}

int32_t CZelSIPUI::DialTarget(const char* target)
{
    if (m_bClosing || target == nullptr || *target == '\0')
        return 0;
    // Shown as printable text only: it came from outside.
    CQzString shown(target);
    for (uint32_t i = 0; i < shown.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7F)
            shown[i] = '?';
    }
    std::fprintf(stderr, "wembrel: dial target \"%s\" received\n", shown.GetString());
    CQzString address;
    if (!BuildDialAddress(target, &address)) {
        std::fprintf(stderr, "wembrel: \"%s\" is not an address the phone can call\n", shown.GetString());
        return 0;
    }
    const int32_t line = FreeLine();
    if (line < 0 || m_sipProtocol == nullptr) {
        std::fprintf(stderr, "wembrel: no free line to call \"%s\"\n", shown.GetString());
        return 0;
    }
    m_lineTaken[line] = true;
    // The call goes on the selected line: the SIP component holds connected lines that are not.
    m_sipProtocol->RequestLineSelect(static_cast<uint32_t>(line));
    m_sipProtocol->RequestCall(static_cast<uint32_t>(line), address, 0, nullptr);
    return 0;
}

bool CZelSIPUI::BuildDialAddress(const char* target, CQzString* address)
{
    CQzString text(target);
    if (text.Left(4).Compare("sip:", true) == 0)
        text = text.Mid(4);
    if (text.IsEmpty())
        return false;
    for (uint32_t i = 0; i < text.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // It goes into a request line: no blanks, controls or a second scheme.
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"')
            return false;
    }
    if (text.Find('@') < 0) {
        CQzString domain;
        m_app.GetSettings().GetString(&domain, "general:Domain", "");
        if (domain.IsEmpty())
            return false;
        text += "@";
        text += domain;
    }
    *address = "sip:";
    *address += text;
    return true;
}

int32_t CZelSIPUI::FreeLine() const
{
    for (int32_t line = 1; line <= static_cast<int32_t>(kTotalLines); ++line)
        if (!m_lineTaken[line])
            return line;
    return -1;
}

void CZelSIPUI::RequestExit()
{
    auto* stub = new CQzStubCall<&CZelSIPUI::BeginExit>();
    if (stub == nullptr) {
        QzReportStubAllocationFailure();
        m_app.Quit();
        return;
    }
    QzPostWork(m_proxyIZelSIPUI.GetWindow(), m_proxyIZelSIPUI.GetThreadId(), stub, static_cast<void*>(this));
}

int32_t CZelSIPUI::BeginExit()
{
    if (m_bClosing || m_bExiting)
        return 0;
    m_bExiting = true;
    if (m_sipProtocol == nullptr) {
        EndExit();
        return 0;
    }
    if (CQzTimer* timer = QzGetTimer())
        m_exitTimerId = timer->AddTimer(m_proxyIQzTimerSink.GetFace(), kExitBoundMs, false);
    // Answered by NotifyProtocolShutdownOk once every account is un-registered.
    m_sipProtocol->NotifyApplicationClose();
    return 0;
}

void CZelSIPUI::EndExit()
{
    if (m_bQuitPosted)
        return;
    m_bQuitPosted = true;
    m_app.Quit();
}

int32_t CZelSIPUI::NotifyLineState(uint32_t line, uint32_t /*account*/, uint32_t state, uint8_t /*alert*/)
{
    if (line >= 1 && line <= kTotalLines && state != 0)
        m_lineTaken[line] = true;
    return 0;
}

int32_t CZelSIPUI::NotifyLineMessage(uint32_t /*line*/, uint32_t /*messageClass*/, const char* /*text*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyLineHungUp(uint32_t line)
{
    if (line >= 1 && line <= kTotalLines)
        m_lineTaken[line] = false;
    return 0;
}

int32_t CZelSIPUI::NotifyRequestLineSelect(uint32_t /*line*/, uint8_t /*flag*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyLineCallerID(uint32_t /*line*/, const char* /*name*/, const char* /*address*/,
                                      const char* /*callId*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyUsingCodec(uint32_t /*line*/, uint32_t /*codec*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyRequestSettingsDialog()
{
    return 0;
}

int32_t CZelSIPUI::NotifyRequestAudioTuningWizard()
{
    // Without a display there is no wizard to run; registration waits for it to be done.
    if (!m_bClosing && m_app.IsHeadless() && m_sipProtocol != nullptr)
        m_sipProtocol->NotifyDoneAudioTuningWizard();
    return 0;
}

int32_t CZelSIPUI::NotifyRequestCustomLoginDialog()
{
    return 0;
}

int32_t CZelSIPUI::NotifyRequestProvisioningDialog()
{
    return 0;
}

int32_t CZelSIPUI::NotifyAddDiagnosticInformation(const char* /*text*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyProtocolShutdownOk()
{
    if (m_bExiting && !m_bClosing)
        EndExit();
    return 0;
}

int32_t CZelSIPUI::NotifyRegister(uint32_t state)
{
    // A target given on the command line is dialed once the phone is registered; the
    // module gives it away, so a later registration does not dial it again.
    if (state == 1) {
        CQzString target;
        m_app.TakeCommandLineTarget(&target);
        if (!target.IsEmpty())
            DialTarget(target);
    }
    return 0;
}

int32_t CZelSIPUI::NotifyRegisterForProxyID(uint32_t /*account*/, uint32_t /*state*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyLanthor(uint32_t /*value*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyLevels(uint32_t /*speakerLevel*/, uint32_t /*microphoneLevel*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyEnableConferencing(uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyEnableConferencingForLine(uint32_t /*line*/, uint8_t /*on*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifySecureMode(uint32_t /*line*/, uint32_t /*mode*/, const char* /*text*/,
                                    const char* /*text2*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyAudioState(uint32_t /*state*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyNATMode(uint8_t /*discovering*/, uint32_t /*firewallType*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyMessagesAvailable(const char* /*messages*/, uint8_t /*flag*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningIniData(const char* /*iniText*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningSecurityJPG(void* bitmap, void* pixels)
{
    // Both pass to the phone face; until the provisioning dialog shows them they are
    // freed here.
    QzDeleteBitmap(static_cast<QzHBITMAP>(bitmap));
    QzFree(pixels);
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningCountries(const char* /*countries*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyProvisioningAccountCreated(const char* /*result*/, uint8_t /*created*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyUIEvent(uint32_t /*element*/, uint32_t /*state*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyDialIfCanDial(uint8_t /*flag*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyAllowTones(uint8_t /*allow*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyActivateMenuIfNotActive()
{
    return 0;
}

int32_t CZelSIPUI::NotifyVirtualKeyDown(uint32_t /*key*/, uint32_t /*modifiers*/, uint8_t /*toMenu*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyVirtualKeyUp(uint32_t /*key*/, uint32_t /*modifiers*/, uint8_t /*toMenu*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyOffHook()
{
    return 0;
}

int32_t CZelSIPUI::NotifyOnHook()
{
    return 0;
}

int32_t CZelSIPUI::NotifyCustomLoginFailed(uint32_t /*reason*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyBalanceUpdated(const char* /*balance*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyCallRequested(uint32_t /*line*/, uint32_t /*account*/, const char* /*target*/,
                                       const char* /*callId*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyReloadSettings()
{
    return 0;
}

int32_t CZelSIPUI::NotifyReloadSettingsByType(uint32_t /*type*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyRequestShowHeadless(uint8_t /*show*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyMenuLoaded()
{
    return 0;
}

int32_t CZelSIPUI::NotifyCalibrateAudioComplete(uint32_t /*level*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyMicrophoneTestState(uint8_t /*state*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyRingTone(uint32_t /*fileId1*/, uint32_t /*fileId2*/, uint32_t /*fileId3*/,
                                  uint32_t /*fileId4*/, const char* /*name*/)
{
    return 0;
}

int32_t CZelSIPUI::NotifyTimeEvent(uint32_t timerId, uint32_t reason)
{
    if (timerId != m_exitTimerId || m_exitTimerId == 0 || reason != QZ_TIMER_DUE)
        return 0;
    m_exitTimerId = 0;
    if (m_bExiting && !m_bClosing && !m_bQuitPosted) {
        std::fprintf(stderr, "wembrel: un-registration did not end within %u ms; stopping anyway.\n",
                     kExitBoundMs);
        EndExit();
    }
    return 0;
}
