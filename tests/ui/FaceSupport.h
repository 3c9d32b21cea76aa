#pragma once
// The phone face off-screen with stand-ins for the other components: the settings (the
// built-in defaults, a registry file of its own), the module's face, and journals of what
// the face asked of the SIP component, the hand-set host and the components that reload
// their settings. The clock is driven.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QzUtils/CQzLifeTime.h"
#include "app/CZelCodecTable.h"
#include "app/ZelLineState.h"
#include "app/ZelSettings.h"
#include "platform/gui/QzPlatformGtk.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/time/QzPlatformTime.h"
#include "tests/support/QzXvfb.h"
#include "ui/menu/CZelMenu2.h"
#include "ui/face/CZelSIPUI.h"

namespace facetest
{

using Journal = std::vector<std::string>;

// What the stand-ins heard, from whichever thread the face runs on.
class JournalSink
{
  public:
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back(entry);
    }
    Journal Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Journal out;
        out.swap(m_entries);
        return out;
    }

  private:
    std::mutex m_lock;
    Journal m_entries;
};

inline std::string N(uint32_t v)
{
    return std::to_string(static_cast<int32_t>(v));
}

class FaceApp : public IZelAppModule
{
  public:
    explicit FaceApp(CZelSettingsStore& store) : m_store(store) {}
    CZelSettingsStore& GetSettings() override { return m_store; }
    CZelCodecTable& GetCodecTable() override { return m_codecs; }
    CQzConnectionServer* GetConnectionServer() override { return nullptr; }
    bool IsHeadless() const override { return true; }
    void Quit() override { ++quits; }
    void TakeCommandLineTarget(CQzString* out) override
    {
        *out = commandLineTarget.c_str();
        commandLineTarget.clear();
    }
    void CreateCommandLineMutex() override {}
    bool LoadProxyInfo(uint32_t, CZelProxyInfo*, bool) override { return false; }
    bool StoreProxyInfo(uint32_t, CZelProxyInfo*) override { return false; }
    bool RewriteProxyInfo(uint32_t index, bool asDefault) override
    {
        rewritten.push_back(std::to_string(index) + (asDefault ? " default" : " account"));
        return true;
    }
    void GetIPAddress(CQzIPAddress*) override {}
    void GetRTPAddress(CQzIPAddress*) override {}
    void GetPublicAddress(CQzIPAddress*) override {}
    void SetPublicAddress(const CQzIPAddress&) override {}
    void GetDNSServers(CQzList<CQzIPAddress>*) override {}
    void GetLevels(uint32_t*, uint32_t*, uint32_t*, uint32_t*) override {}
    void SetLevels(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void SetLevels(uint32_t, uint32_t, uint32_t) override {}
    void SetCallOptions(bool, bool, bool) override {}
    bool InitNetworkSettings() override
    {
        ++networkReloads;
        return true;
    }
    bool CleanRegistry() override
    {
        ++cleans;
        return true;
    }

    int quits = 0;
    int cleans = 0;
    int networkReloads = 0;
    std::vector<std::string> rewritten; // accounts written back, in order
    std::string commandLineTarget;

  private:
    CZelSettingsStore& m_store;
    CZelCodecTable m_codecs{&m_store};
};

// What the face asks of the SIP component, as text ("call 1 sip:5551234@example.test 0").
class SipDouble : public CQzLifeTime, public IZelSIPProtocol
{
  public:
    explicit SipDouble(JournalSink& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();
    int32_t RequestCall(uint32_t line, const char* target, uint32_t account, const char*) override
    {
        return Note("call " + N(line) + " " + target + " " + N(account));
    }
    int32_t RequestLineSelect(uint32_t line) override { return Note("select " + N(line)); }
    int32_t RequestLineHangup(uint32_t line) override { return Note("hangup " + N(line)); }
    int32_t RequestTransfer(uint32_t line, const char* target) override
    {
        return Note("transfer " + N(line) + " " + target);
    }
    int32_t RequestMonitoredTransfer(uint32_t lineA, uint32_t lineB) override
    {
        return Note("attended " + N(lineA) + " " + N(lineB));
    }
    int32_t RequestMute(uint8_t on) override { return Note("mute " + N(on)); }
    int32_t RequestTalkPushed(uint8_t on) override { return Note("talk " + N(on)); }
    int32_t RequestDigitDialed(uint32_t line, uint8_t present) override
    {
        return Note("digits " + N(line) + " " + N(present));
    }
    int32_t RequestDTMF(uint32_t line, uint32_t tone, uint8_t, uint8_t) override
    {
        return Note("dtmf " + N(line) + " " + N(tone));
    }
    int32_t RequestSpeakerVolumeLevel(uint32_t level) override { return Note("speaker level " + N(level)); }
    int32_t RequestMicrophoneVolumeLevel(uint32_t level) override
    {
        return Note("microphone level " + N(level));
    }
    int32_t RequestSilenceDetectionLevel(uint32_t level) override { return Note("silence " + N(level)); }
    int32_t NotifyAudioState(uint32_t) override { return 0; }
    int32_t NotifyApplicationClose() override { return Note("close"); }
    int32_t NotifySettingsChanged() override { return Note("sip changed"); }
    int32_t RequestAllowSIPRegistration() override { return 0; }
    int32_t RequestAllowCodec(uint32_t magic, uint8_t allow) override
    {
        return Note("codec " + N(magic) + " " + N(allow));
    }
    int32_t NotifyNATMode(uint32_t) override { return 0; }
    int32_t RequestEnableConferencing(uint8_t on) override { return Note("conference " + N(on)); }
    int32_t RequestDurationUntilForwardToVoiceMail(uint32_t) override { return 0; }
    int32_t RequestDND(uint8_t on) override { return Note("dnd " + N(on)); }
    int32_t RequestAutoAnswer(uint8_t on) override { return Note("autoanswer " + N(on)); }
    int32_t RequestAutoConference(uint8_t) override { return 0; }
    int32_t RequestIgnore(uint32_t line) override { return Note("ignore " + N(line)); }
    int32_t RequestSendToVoiceMail(uint32_t line) override { return Note("voicemail " + N(line)); }
    int32_t RequestSecureLine(uint32_t, uint8_t) override { return 0; }
    int32_t NotifyRTPReady(uint32_t, uint16_t, uint16_t) override { return 0; }
    int32_t NotifyDoneAudioTuningWizard() override { return Note("wizard done"); }
    int32_t NotifyDoneCustomLoginDialog() override { return Note("custom login done"); }
    int32_t NotifyReloadSettings() override { return Note("sip reload"); }
    int32_t NotifyLanthor(uint32_t) override { return 0; }
    int32_t NotifyLanthorReady(uint32_t, uint8_t) override { return 0; }
    int32_t NotifyLanthorSIPPort(uint16_t) override { return 0; }
    int32_t NotifyPacketArrivedFromLanthor(uint32_t, uint16_t, uint8_t*, uint32_t) override { return 0; }
    int32_t NotifyKeepAliveDurationOkay(uint32_t) override { return 0; }
    int32_t NotifyOrskInfo(const char*) override { return 0; }
    int32_t NotifyEngagedOrsk(const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char*,
                              const char*) override
    {
        return 0;
    }
    int32_t NotifyAudioAdBeginPlayed(uint32_t) override { return 0; }
    int32_t RequestLineForDialing(uint32_t line) override { return Note("dial on " + N(line)); }

  private:
    int32_t Note(const std::string& text)
    {
        m_journal.Add(text);
        return 0;
    }
    JournalSink& m_journal;
};

class UsbDouble : public CQzLifeTime, public IZelUSB
{
  public:
    explicit UsbDouble(JournalSink& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();
    int32_t NotifyReloadSettings() override { return 0; }
    int32_t NotifyRing(uint8_t ring) override
    {
        m_journal.Add("ring " + N(ring));
        return 0;
    }
    int32_t NotifyUpdateRinging() override { return 0; }
    int32_t NotifyUpdateMute(uint8_t mute) override
    {
        m_journal.Add("usb mute " + N(mute));
        return 0;
    }

  private:
    JournalSink& m_journal;
};

class LanthorDouble : public CQzLifeTime, public IZelLanthor
{
  public:
    explicit LanthorDouble(JournalSink& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();
    int32_t NotifyDiscoverNAT() override { return 0; }
    int32_t NotifyReloadSettings() override
    {
        m_journal.Add("relay reload");
        return 0;
    }
    int32_t NotifyNATMode(uint32_t) override { return 0; }
    int32_t NotifyRequestSIPPort() override { return 0; }
    int32_t NotifyRequestRTPPorts(uint32_t) override { return 0; }
    int32_t NotifyRequestClosePort(uint16_t) override { return 0; }
    int32_t NotifySendPacket(uint16_t, uint32_t, uint16_t, uint8_t*, uint32_t) override { return 0; }
    int32_t RequestEngageOrsk(const char*, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }

  private:
    JournalSink& m_journal;
};

class PellanDouble : public CQzLifeTime, public IZelPellan
{
  public:
    explicit PellanDouble(JournalSink& journal) : m_journal(journal) {}
    QZ_FORWARD_REFERENCE();
    int32_t NotifyReloadSettings() override
    {
        m_journal.Add("announcements reload");
        return 0;
    }
    int32_t NotifyKeepAliveDurationOkay(uint32_t) override { return 0; }
    int32_t NotifyLinesActive(uint32_t) override { return 0; }
    int32_t NotifyReportPlayed(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override
    {
        return 0;
    }
    int32_t NotifyDisplayTextAd(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }

  private:
    JournalSink& m_journal;
};

// The face's settings, module and peers, torn down in order.
class FaceFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-face-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        setenv("WEMBREL_REGISTRY", (m_dir + "/user.db").c_str(), 1);
        QzRegStoreClose();
        m_store.SetRegistryRoot("SOFTWARE\\Test\\Face");
        m_store.LoadDefaults(true);
        ZelAttachSettings(&m_store);
        QzPlatformClockDrive(1000000);
        // Account 0 as a person sets it up.
        Set("general:Username", "alice");
        Set("general:DisplayName", "Alice");
        Set("general:Domain", "example.test");
    }
    void TearDown() override
    {
        m_face.reset();
        QzPlatformClockRelease();
        ZelDetachSettings(&m_store);
        QzRegStoreClose();
        unsetenv("WEMBREL_REGISTRY");
        std::filesystem::remove_all(m_dir);
    }
    void Set(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(SetSettingString(key.c_str(), value.c_str(), true)) << key;
    }
    // The face with its peers, its settings read and its skin loaded off-screen.
    CZelSIPUI& Start(bool shown = false)
    {
        m_face.reset();
        m_face = std::make_unique<CZelSIPUI>(m_app);
        m_face->AttachPeers({&m_sip, nullptr, nullptr, &m_usb, nullptr, &m_lanthor, &m_pellan});
        EXPECT_TRUE(m_face->StartOffScreen(shown));
        return *m_face;
    }
    // The menu loaded on its own thread, as at a start, then handed to the face.
    void LoadMenu()
    {
        std::atomic<bool> loaded{false};
        ASSERT_TRUE(m_face->LoadMenuOffScreen([&] { loaded = true; }));
        ASSERT_TRUE(qztest::WaitFor([&] { return loaded.load(); }));
        m_face->NotifyMenuLoaded();
    }
    // What was asked since the last look, without the hand-set's ring updates.
    Journal Asked()
    {
        Journal out;
        for (const std::string& entry : m_journal.Take())
            if (entry.rfind("ring ", 0) != 0)
                out.push_back(entry);
        return out;
    }
    void Type(const std::string& keys)
    {
        for (const char c : keys) {
            bool handled = true;
            m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, QZ_WM_CHAR, static_cast<unsigned char>(c), 0},
                                    handled);
            // As a key's release follows its press.
            m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, QZ_WM_KEYUP, static_cast<unsigned char>(c), 0},
                                    handled);
        }
    }
    void Key(uint32_t virtualKey, uint32_t modifiers = 0)
    {
        for (uint32_t message : {QZ_WM_KEYDOWN, QZ_WM_KEYUP}) {
            bool handled = true;
            m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, message, virtualKey, modifiers}, handled);
        }
    }
    // The SIP component's answer to a line asked for dialing: taken, off hook and selected.
    void TakeLineForDialing(uint32_t line)
    {
        m_face->NotifyLineState(line, 0, LineDialTone, 0);
        m_face->NotifyRequestLineSelect(line, ZEL_SELECT_TAKEN_FOR_DIALING);
    }
    // A click in the middle of the button, through the window's mouse routing.
    void Press(uint32_t element)
    {
        const CZelRectangle rect = m_face->GetSkin().Button(element)->GetRectangle();
        const intptr_t at = QzMakePointParam(rect.x + rect.width / 2, rect.y + rect.height / 2);
        for (uint32_t message : {QZ_WM_LBUTTONDOWN, QZ_WM_LBUTTONUP}) {
            bool handled = true;
            m_face->OnWindowMessage(ZEL_WINDOW_MAIN, {nullptr, message, 0, at}, handled);
        }
    }

    std::string m_dir;
    CZelSettingsStore m_store;
    FaceApp m_app{m_store};
    JournalSink m_journal;
    SipDouble m_sip{m_journal};
    UsbDouble m_usb{m_journal};
    LanthorDouble m_lanthor{m_journal};
    PellanDouble m_pellan{m_journal};
    std::unique_ptr<CZelSIPUI> m_face;
};

// The menu item of this label under from, itself included; null when none.
inline CZelMenu2* MenuItemByLabel(CZelMenu2* from, const std::string& label)
{
    if (from->m_label == label)
        return from;
    for (size_t i = 0; i < from->GetChildCount(); ++i)
        if (CZelMenu2* found = MenuItemByLabel(from->GetChild(i), label))
            return found;
    return nullptr;
}

// Runs fn on the GUI thread and waits for it.
inline bool RunOnGuiThread(std::function<void()> fn)
{
    struct Call {
        std::function<void()> fn;
        std::atomic<bool> done{false};
    } call{std::move(fn)};
    if (!QzGuiPost(
            [](void* p) {
                auto* c = static_cast<Call*>(p);
                c->fn();
                c->done = true;
            },
            &call))
        return false;
    return qztest::WaitFor([&] { return call.done.load(); });
}

// The face's windows opened on a GUI thread of the test's own, which runs the toolkit's
// loop until this goes: then the thread is told to quit and joined.
class FaceGuiThread
{
  public:
    explicit FaceGuiThread(CZelSIPUI& face)
        : m_thread([this, &face] {
              if (!QzGuiInit() || !face.OpenWindows(false)) {
                  m_failed = true;
                  return;
              }
              m_threadId = QzMsgCurrentThreadId();
              m_ready = true;
              QzGuiRunLoop();
          })
    {
    }
    ~FaceGuiThread()
    {
        if (m_threadId.load() != 0)
            QzMsgPostThreadMessage(m_threadId.load(), QZ_WM_QUIT, 0, 0);
        m_thread.join();
    }
    FaceGuiThread(const FaceGuiThread&) = delete;
    FaceGuiThread& operator=(const FaceGuiThread&) = delete;

    // The windows are open and the loop runs, or they could not be opened.
    bool Settled() const { return m_ready.load() || m_failed.load(); }
    bool Failed() const { return m_failed.load(); }

  private:
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_failed{false};
    std::atomic<uint32_t> m_threadId{0};
    std::thread m_thread;
};

} // namespace facetest
