#include "tests/e2e/support/E2ETestPhoneFace.h"

#include "QzUtils/CQzProxyRegistrar.h"

namespace
{

// A null text is shown as "(null)", so formatting never reads through a null pointer and the
// argument keeps its place in the line.
std::string Text(const char* text)
{
    return text == nullptr ? "(null)" : std::string(text);
}

} // namespace

E2ETestPhoneFace::~E2ETestPhoneFace()
{
    // The peer is released here as well as in Done at the stop phase.
    QzReleasePeer(m_protocol);
}

int32_t E2ETestPhoneFace::Init(uint32_t phase)
{
    // The peer is looked up in this one phase only; until then m_protocol is null.
    if (phase == QZ_PHASE_FIND_PEERS)
        m_protocol = QzFindPeer<IZelSIPProtocol>(ZEL_REGISTRATION_SIP_PROTOCOL);
    // Every phase is recorded before the base class handles it, so a test can wait for "Init "
    // followed by a phase number.
    Record("Init " + std::to_string(phase));
    return CQzLifeTime::Init(phase);
}

int32_t E2ETestPhoneFace::Done(uint32_t phase)
{
    if (phase == QZ_PHASE_STOP)
        QzReleasePeer(m_protocol);
    Record("Done " + std::to_string(phase));
    return CQzLifeTime::Done(phase);
}

void E2ETestPhoneFace::Record(std::string event)
{
    // The append happens under the lock, and every waiter is then woken to re-check its condition
    // against the full list.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
    m_changed.notify_all();
}

std::vector<std::string> E2ETestPhoneFace::Events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy is returned, so the caller can read it while notifications keep arriving.
    return m_events;
}

bool E2ETestPhoneFace::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& condition,
                                 std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked under the lock before any wait and after each wake, so events
    // recorded earlier count and spurious wakes change nothing; the result is the predicate's last
    // value.
    return m_changed.wait_for(lock, limit, [&] { return condition(m_events); });
}

std::string E2ETestPhoneFace::WaitFor(const std::string& prefix, std::chrono::milliseconds limit) const
{
    std::string found;
    WaitUntil(
        [&](const std::vector<std::string>& events) {
            // Scans from the first event on every check, so an event recorded before the call is
            // found at once; among several matches the earliest wins.
            for (const std::string& event : events)
                if (event.rfind(prefix, 0) == 0) {
                    found = event;
                    return true;
                }
            return false;
        },
        limit);
    // Stays empty unless the predicate found a match, so "" means the time ran out.
    return found;
}

int32_t E2ETestPhoneFace::NotifyLineState(uint32_t line, uint32_t account, uint32_t state, uint8_t alert)
{
    Record(std::string("NotifyLineState ") + std::to_string(line) + " " + std::to_string(account) + " " +
           std::to_string(state) + " " + std::to_string(alert));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyLineMessage(uint32_t line, uint32_t messageClass, const char* text)
{
    // Texts are appended as they are, so a text with spaces spreads over several fields; prefix
    // matching in WaitFor is unaffected.
    Record(std::string("NotifyLineMessage ") + std::to_string(line) + " " + std::to_string(messageClass) +
           " " + Text(text));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyLineHungUp(uint32_t line)
{
    Record(std::string("NotifyLineHungUp ") + std::to_string(line));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRequestLineSelect(uint32_t line, uint8_t flag)
{
    Record(std::string("NotifyRequestLineSelect ") + std::to_string(line) + " " + std::to_string(flag));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyLineCallerID(uint32_t line, const char* name, const char* address,
                                             const char* callId)
{
    // Three texts in a row: a name containing spaces makes address and callId hard to tell apart
    // by splitting on spaces.
    Record(std::string("NotifyLineCallerID ") + std::to_string(line) + " " + Text(name) + " " +
           Text(address) + " " + Text(callId));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyUsingCodec(uint32_t line, uint32_t codec)
{
    Record(std::string("NotifyUsingCodec ") + std::to_string(line) + " " + std::to_string(codec));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRequestSettingsDialog()
{
    // A notification without arguments is recorded as its bare method name.
    Record("NotifyRequestSettingsDialog");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRequestAudioTuningWizard()
{
    Record("NotifyRequestAudioTuningWizard");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRequestCustomLoginDialog()
{
    Record("NotifyRequestCustomLoginDialog");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRequestProvisioningDialog()
{
    Record("NotifyRequestProvisioningDialog");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyAddDiagnosticInformation(const char* text)
{
    Record(std::string("NotifyAddDiagnosticInformation ") + Text(text));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyProtocolShutdownOk()
{
    Record("NotifyProtocolShutdownOk");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRegister(uint32_t state)
{
    Record(std::string("NotifyRegister ") + std::to_string(state));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRegisterForProxyID(uint32_t account, uint32_t state)
{
    Record(std::string("NotifyRegisterForProxyID ") + std::to_string(account) + " " + std::to_string(state));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyLanthor(uint32_t value)
{
    Record(std::string("NotifyLanthor ") + std::to_string(value));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyLevels(uint32_t speakerLevel, uint32_t microphoneLevel)
{
    Record(std::string("NotifyLevels ") + std::to_string(speakerLevel) + " " +
           std::to_string(microphoneLevel));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyEnableConferencing(uint8_t on)
{
    // std::to_string promotes a uint8_t to int, so a flag of 1 is written as "1" and not as a
    // control character.
    Record(std::string("NotifyEnableConferencing ") + std::to_string(on));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyEnableConferencingForLine(uint32_t line, uint8_t on)
{
    Record(std::string("NotifyEnableConferencingForLine ") + std::to_string(line) + " " + std::to_string(on));
    return 0;
}

int32_t E2ETestPhoneFace::NotifySecureMode(uint32_t line, uint32_t mode, const char* text, const char* text2)
{
    Record(std::string("NotifySecureMode ") + std::to_string(line) + " " + std::to_string(mode) + " " +
           Text(text) + " " + Text(text2));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyAudioState(uint32_t state)
{
    Record(std::string("NotifyAudioState ") + std::to_string(state));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyNATMode(uint8_t discovering, uint32_t firewallType)
{
    Record(std::string("NotifyNATMode ") + std::to_string(discovering) + " " + std::to_string(firewallType));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyMessagesAvailable(const char* messages, uint8_t flag)
{
    // Here the text comes before the flag, unlike the line-first order of the line notifications.
    Record(std::string("NotifyMessagesAvailable ") + Text(messages) + " " + std::to_string(flag));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyProvisioningIniData(const char* iniText)
{
    Record(std::string("NotifyProvisioningIniData ") + Text(iniText));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyProvisioningSecurityJPG(void* bitmap, void* pixels)
{
    // Only whether each pointer is null is recorded; the image data itself is never read.
    Record(std::string("NotifyProvisioningSecurityJPG ") + std::string(bitmap != nullptr ? "data" : "null") +
           " " + std::string(pixels != nullptr ? "data" : "null"));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyProvisioningCountries(const char* countries)
{
    Record(std::string("NotifyProvisioningCountries ") + Text(countries));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyProvisioningAccountCreated(const char* result, uint8_t created)
{
    Record(std::string("NotifyProvisioningAccountCreated ") + Text(result) + " " + std::to_string(created));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyUIEvent(uint32_t element, uint32_t state)
{
    Record(std::string("NotifyUIEvent ") + std::to_string(element) + " " + std::to_string(state));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyDialIfCanDial(uint8_t flag)
{
    Record(std::string("NotifyDialIfCanDial ") + std::to_string(flag));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyAllowTones(uint8_t allow)
{
    Record(std::string("NotifyAllowTones ") + std::to_string(allow));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyActivateMenuIfNotActive()
{
    Record("NotifyActivateMenuIfNotActive");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyVirtualKeyDown(uint32_t key, uint32_t modifiers, uint8_t toMenu)
{
    // Key, modifiers and toMenu are recorded as plain numbers; NotifyVirtualKeyUp formats its line
    // the same way under its own name.
    Record(std::string("NotifyVirtualKeyDown ") + std::to_string(key) + " " + std::to_string(modifiers) +
           " " + std::to_string(toMenu));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyVirtualKeyUp(uint32_t key, uint32_t modifiers, uint8_t toMenu)
{
    Record(std::string("NotifyVirtualKeyUp ") + std::to_string(key) + " " + std::to_string(modifiers) + " " +
           std::to_string(toMenu));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyOffHook()
{
    Record("NotifyOffHook");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyOnHook()
{
    Record("NotifyOnHook");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyCustomLoginFailed(uint32_t reason)
{
    Record(std::string("NotifyCustomLoginFailed ") + std::to_string(reason));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyBalanceUpdated(const char* balance)
{
    Record(std::string("NotifyBalanceUpdated ") + Text(balance));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyCallRequested(uint32_t line, uint32_t account, const char* target,
                                              const char* callId)
{
    Record(std::string("NotifyCallRequested ") + std::to_string(line) + " " + std::to_string(account) + " " +
           Text(target) + " " + Text(callId));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyReloadSettings()
{
    Record("NotifyReloadSettings");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyReloadSettingsByType(uint32_t type)
{
    Record(std::string("NotifyReloadSettingsByType ") + std::to_string(type));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRequestShowHeadless(uint8_t show)
{
    Record(std::string("NotifyRequestShowHeadless ") + std::to_string(show));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyMenuLoaded()
{
    Record("NotifyMenuLoaded");
    return 0;
}

int32_t E2ETestPhoneFace::NotifyCalibrateAudioComplete(uint32_t level)
{
    Record(std::string("NotifyCalibrateAudioComplete ") + std::to_string(level));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyMicrophoneTestState(uint8_t state)
{
    Record(std::string("NotifyMicrophoneTestState ") + std::to_string(state));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRingTone(uint32_t fileId1, uint32_t fileId2, uint32_t fileId3,
                                         uint32_t fileId4, const char* name)
{
    // The four file ids come first and the name last, so spaces in the name never shift the
    // numeric fields.
    Record(std::string("NotifyRingTone ") + std::to_string(fileId1) + " " + std::to_string(fileId2) + " " +
           std::to_string(fileId3) + " " + std::to_string(fileId4) + " " + Text(name));
    return 0;
}

int32_t E2ETestPhoneFace::NotifyRegisterRefused(uint32_t account, uint32_t status, const char* reason)
{
    // Returns 0 like every other notification here, whatever was recorded.
    Record("NotifyRegisterRefused " + std::to_string(account) + " " + std::to_string(status) + " " +
           Text(reason));
    return 0;
}
