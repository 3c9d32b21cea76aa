// The announcement client against the test server on loopback: login, play list order,
// downloads and their pacing on the driven clock, the cache, play reports, text
// announcements, and a server that misbehaves.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "QzCodec/IQzCodecObjects.h"
#include "QzCodec/QzCodec.h"
#include "QzUtils/CQzTimer.h"
#include "app/ZelIniText.h"
#include "services/CZelPellan.h"
#include "services/ZelPellanMessages.h"
#include "tests/media/RtpTestSupport.h"
#include "tests/media/manager/RtpManagerSupport.h"
#include "tests/services/pellan/PellanTestServer.h"
#include "tests/support/QzBlockingCalls.h"

namespace
{

using namespace pellantest;
using namespace std::chrono_literals;
using rtpmgr::Journal;

// Each fixture test runs a CZelPellan client on its own work thread against a PellanTestServer on
// loopback. Fake audio and UI peers on a second thread write every notification they get as a text
// line into one shared Journal. Protocol timers move only when a test moves the driven clock in
// steps; real time is spent only waiting for socket traffic or the resolver. Tests then check the
// frames the server recorded, the .vox files in a temporary cache and the journal lines, and a few
// plain tests call the text-block builder and the frame reader directly.
GUID Id(uint32_t n)
{
    return GUID{n, 0x1111, 0x2222, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};
}

std::string Text(const GUID& id)
{
    return CQzString(id).GetString();
}

Bytes Pattern(size_t size, uint8_t seed)
{
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

File ULaw(uint32_t n, size_t size, uint32_t type = 1, uint32_t weight = 0)
{
    File f;
    // The group is Id(1000 + n), so a group never shares an id with a file; ULaw(1, ...) has file
    // Id(1) and group Id(1001).
    f.group = Id(1000 + n);
    f.id = Id(n);
    f.type = type;
    // Format 0 is the u-law case the first test checks against QzULawToLinear; the GSM tests set
    // 3.
    f.format = 0;
    f.data = Pattern(size, static_cast<uint8_t>(n));
    f.weight = weight;
    return f;
}

class FakeAudio : public CZelAudioManager
{
  public:
    // Writes each notification as one text line, so tests can look for it by prefix in the
    // journal.
    FakeAudio(IZelAppModule& app, Journal& journal) : CZelAudioManager(app), m_journal(journal) {}
    int32_t NotifyVoxSettings(uint32_t a, uint32_t b, uint32_t c, uint32_t d) override
    {
        m_journal.Add("rules " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                      std::to_string(d));
        return 0;
    }
    int32_t NotifyAudioVoxAvailable(uint32_t id1, uint32_t id2, uint32_t id3, uint32_t id4, uint32_t type,
                                    uint32_t weight, uint32_t before, uint32_t during, uint32_t after,
                                    const char* path) override
    {
        const uint32_t w[4] = {id1, id2, id3, id4};
        GUID id{};
        // The four 32-bit words are copied back in memory order, giving the same GUID the tests
        // split with reinterpret_cast before calling the client.
        std::memcpy(&id, w, sizeof id);
        // Line shape: vox, id, type, weight, then the three play counts, then the cached path.
        m_journal.Add("vox " + Text(id) + " " + std::to_string(type) + " " + std::to_string(weight) + " " +
                      std::to_string(before) + " " + std::to_string(during) + " " + std::to_string(after) +
                      " " + path);
        return 0;
    }

  private:
    Journal& m_journal;
};

class FakeUI : public CZelSIPUI
{
  public:
    FakeUI(IZelAppModule& app, Journal& journal) : CZelSIPUI(app), m_journal(journal) {}
    int32_t NotifyAddDiagnosticInformation(const char* text) override
    {
        m_journal.Add(std::string("diag ") + text);
        return 0;
    }
    int32_t NotifyMessagesAvailable(const char* messages, uint8_t flag) override
    {
        // The flag comes before the whole message block, so a test can wait on "messages 1 " and
        // compare the full entry afterwards.
        m_journal.Add("messages " + std::to_string(flag) + " " + messages);
        return 0;
    }
    int32_t NotifyRingTone(uint32_t id1, uint32_t id2, uint32_t id3, uint32_t id4, const char* name) override
    {
        const uint32_t w[4] = {id1, id2, id3, id4};
        GUID id{};
        std::memcpy(&id, w, sizeof id);
        m_journal.Add("ring " + Text(id) + " " + name);
        return 0;
    }

  private:
    Journal& m_journal;
};

class PellanTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so the array must be writable and the path is read
        // back from it.
        char pattern[] = "/tmp/qz-pellan-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The client's cache goes under XDG_CACHE_HOME, so every test gets an empty cache at
        // m_cache inside its own temporary folder.
        setenv("XDG_CACHE_HOME", m_dir.c_str(), 1);
        m_cache = m_dir + "/wembrel/announcements";
        m_app.Set("pellan:UsePellan", 1u);
        m_app.Set("pellan:PellanHost", m_server.Host().c_str());
        // Bandwidth 20 is the default here; the GSM test lowers it to 0 before starting.
        m_app.Set("settings:Bandwidth", 20u);
        m_audio = new FakeAudio(m_app, m_journal);
        m_ui = new FakeUI(m_app, m_journal);
        // Both peers register on the peer thread before any client exists, so the client's first
        // notifications have somewhere to go.
        ASSERT_TRUE(m_audio->RegisterProxies(nullptr, m_peerThread.Id()));
        ASSERT_TRUE(m_ui->RegisterProxies(nullptr, m_peerThread.Id()));
    }

    void TearDown() override
    {
        // Order matters: the client stops first, then the connection server, then both threads are
        // drained, so no queued call reaches a peer after it is unregistered and released.
        Stop();
        m_app.StopConnectionServer();
        Drain();
        for (CQzLifeTime* peer : {static_cast<CQzLifeTime*>(m_audio), static_cast<CQzLifeTime*>(m_ui)}) {
            peer->UnregisterProxies();
            peer->Release();
        }
        unsetenv("XDG_CACHE_HOME");
        std::filesystem::remove_all(m_dir);
    }

    void Start(std::function<void(CZelPellan&)> before = nullptr)
    {
        // The client is created here and registered on its own thread; everything after
        // registration runs on that thread.
        m_pellan = new CZelPellan(m_app);
        ASSERT_TRUE(m_pellan->RegisterProxies(nullptr, m_thread.Id()));
        // The before hook runs on the client's thread ahead of Init, so a test can set state such
        // as an active call before the first connect.
        Do([&] {
            if (before)
                before(*m_pellan);
            m_pellan->Init(1);
            m_pellan->Init(2);
        });
    }

    void Stop()
    {
        // Stop may already have run inside a test, so TearDown's call then does nothing.
        if (m_pellan == nullptr)
            return;
        Do([this] { m_pellan->Done(5); });
        m_pellan->UnregisterProxies();
        // Both threads are drained after unregistering and before Release, so no call still queued
        // for the client runs on a released object.
        Drain();
        m_pellan->Release();
        m_pellan = nullptr;
    }

    // State() and the other readers use the value set inside fn as soon as Do returns.
    void Do(std::function<void()> fn) { m_thread.Run(std::move(fn)); }
    void Drain() { rtpmgr::DrainBoth(m_thread, m_peerThread); }
    // Moves the driven clock in steps, letting every due timer run.
    void Advance(uint64_t ms, uint64_t step = 1900)
    {
        // With the default step, Advance(43700) is 23 steps of 1900 ms.
        rtpmgr::AdvanceInSteps(ms, step, m_thread, m_peerThread);
    }
    // Waits for the sockets (real time; never for a protocol timer).
    bool WaitUntil(std::function<bool()> condition) { return rtpmgr::WaitOnThread(m_thread, condition); }

    // A host name goes to the system resolver's worker; its answer is picked up on the
    // driven clock, moved in the look-up's poll steps (real time between them for the
    // worker, within the look-up's own bound) until it is in.
    bool WaitServersFound()
    {
        // At most 200 rounds of 10 ms real sleep and 20 ms driven time, 4000 ms of driven time in
        // all.
        for (uint64_t moved = 0; moved < 4000; moved += 20) {
            bool waiting = true;
            Do([&] { waiting = m_pellan->IsLookingUpServersForTest(); });
            if (!waiting)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Advance(20, 20);
        }
        return false;
    }

    // Waits until the client holds the whole play list.
    bool WaitPlayList()
    {
        return WaitUntil(
            [&] { return m_pellan->GetState() == PELLAN_READY && m_pellan->IsPlayListComplete(); });
    }

    EPellanConnectionState State()
    {
        EPellanConnectionState state = PELLAN_IDLE;
        Do([&] { state = m_pellan->GetState(); });
        return state;
    }

    // The file ids of the client's data requests, in order.
    std::vector<std::string> Requested()
    {
        std::vector<std::string> ids;
        // Data requests are frame type 401, and the file id sits at field offset 16.
        for (const Received& r : m_server.FramesOf(401))
            ids.push_back(Text(GetGuid(r.fields, 16)));
        return ids;
    }

    // A finished file is named after its id with .vox; a download still in progress uses .voxtmp.
    std::string VoxPath(const GUID& id) { return m_cache + "/" + Text(id) + ".vox"; }

    static Bytes ReadAll(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        // A missing file reads as empty Bytes, so a size check fails instead of throwing.
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static void WriteFile(const std::string& path, size_t size)
    {
        // The parent folders are made first, so a test can seed the cache before the client has
        // created it.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, '\x01');
    }

    // Members are destroyed in reverse order: the client's thread ends before the peers' thread,
    // and both end before the server, the app and the clock.
    rtptest::DrivenClock m_clock;
    rtpmgr::TestApp m_app;
    PellanTestServer m_server;
    Journal m_journal;
    rtpmgr::WorkThread m_peerThread;
    rtpmgr::WorkThread m_thread;
    FakeAudio* m_audio = nullptr;
    FakeUI* m_ui = nullptr;
    CZelPellan* m_pellan = nullptr;
    std::string m_dir;
    std::string m_cache;
};

TEST_F(PellanTest, LogsInDownloadsConvertsHandsOverAndCloses)
{
    File file = ULaw(1, 1000);
    m_server.SetFiles({file});
    m_server.SetRules(2, 3, 40, 90);
    Start();
    // Frame 101 is the client's disconnect, the same message ClientFieldsOnTheWire marshals.
    ASSERT_TRUE(m_server.WaitFor(101));

    // Version, Hello, Ready and the play list request, serials from 2.
    std::vector<Received> frames = m_server.Frames();
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(frames[0].type, 2u);
    EXPECT_EQ(frames[0].serial, 2u);
    EXPECT_EQ(frames[0].fields, (Bytes{1, 0, 0x04, 0x4D}));
    EXPECT_EQ(frames[1].type, 200u);
    Bytes hello;
    PutU32(hello, 0);
    PutText(hello, "");
    PutText(hello, m_server.Host());
    PutGuid(hello, GUID{});
    PutU32(hello, 0);
    PutU32(hello, 0);
    PutBlock(hello, Bytes{});
    EXPECT_EQ(frames[1].fields, hello);
    EXPECT_EQ(frames[2].type, 201u);
    EXPECT_EQ(frames[3].type, 400u);

    // Without a call the whole file is one chunk.
    std::vector<Received> requests = m_server.FramesOf(401);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(GetGuid(requests[0].fields, 16), file.id);
    EXPECT_EQ(GetU32(requests[0].fields, 32), 0u);
    // Offset 32 is the first byte wanted and offset 36 the byte count: 0 and 1000 here.
    EXPECT_EQ(GetU32(requests[0].fields, 36), 1000u);

    // Six whole frames of samples; the last 40 bytes make no frame.
    Bytes vox = ReadAll(VoxPath(file.id));
    // 1000 u-law bytes make six frames of 160 (960 samples, 1920 bytes of 16-bit samples); the
    // other 40 bytes are dropped.
    ASSERT_EQ(vox.size(), 1920u);
    std::vector<int16_t> expected(960);
    QzULawToLinear(file.data.data(), expected.data(), 960);
    EXPECT_EQ(std::memcmp(vox.data(), expected.data(), vox.size()), 0);
    // Once converted, the .voxtmp file is gone and only the .vox remains.
    EXPECT_FALSE(std::filesystem::exists(m_cache + "/" + Text(file.id) + ".voxtmp"));

    ASSERT_TRUE(m_journal.WaitFor("vox "));
    EXPECT_TRUE(m_journal.Has("rules 2 3 40 90"));
    EXPECT_TRUE(m_journal.Has("vox " + Text(file.id) + " 1 0 1 1 1 " + VoxPath(file.id)));

    // Every file is there: the client says goodbye and waits an hour.
    Received bye = m_server.FramesOf(101).front();
    // The same fields ClientFieldsOnTheWire marshals for reason 200 with the phrase BYE.
    EXPECT_EQ(bye.fields, (Bytes{0, 0, 0, 0xC8, 0, 3, 'B', 'Y', 'E'}));
    ASSERT_TRUE(m_server.WaitClosed());
    EXPECT_EQ(State(), PELLAN_IDLE);
    // 3,500,000 ms is just under an hour, so no second connection yet; 200,000 ms more pass the
    // hour and the client connects again.
    Advance(3500000, 60000);
    EXPECT_EQ(m_server.Connections(), 1);
    Advance(200000, 1900);
    EXPECT_TRUE(WaitUntil([&] { return m_server.Connections() == 2; }));
}

TEST_F(PellanTest, GsmFileOnNarrowBandwidthDecodesEveryFrame)
{
    // With bandwidth 0, only the GSM file is requested and the u-law one is never stored.
    m_app.Set("settings:Bandwidth", 0u);
    File gsm = ULaw(2, 330);
    gsm.format = 3;
    // Frames with a valid GSM signature nibble.
    for (size_t i = 0; i < gsm.data.size(); i += 33)
        gsm.data[i] = static_cast<uint8_t>(0xD0 | (gsm.data[i] & 0x0F));
    File ulaw = ULaw(3, 320);
    m_server.SetFiles({ulaw, gsm});
    Start();
    ASSERT_TRUE(m_server.WaitFor(101));
    EXPECT_EQ(Requested(), std::vector<std::string>{Text(gsm.id)});

    IQzAudioCodec* decoder = QzCreateAudioCodec(QzGetCodecInfo(3), false, nullptr);
    ASSERT_NE(decoder, nullptr);
    std::vector<int16_t> expected(1600);
    // Ten frames of 160 samples give 1600 samples, the 3200 bytes checked below.
    for (int f = 0; f < 10; ++f)
        ASSERT_EQ(decoder->DecodeSingle(0, gsm.data.data() + 33 * f, 33, expected.data() + 160 * f, 160),
                  160);
    decoder->Release();
    Bytes vox = ReadAll(VoxPath(gsm.id));
    ASSERT_EQ(vox.size(), 3200u);
    EXPECT_EQ(std::memcmp(vox.data(), expected.data(), vox.size()), 0);
    EXPECT_FALSE(std::filesystem::exists(VoxPath(ulaw.id)));
}

TEST_F(PellanTest, DuringACallChunksAreSmallAndTwoSecondsApart)
{
    File file = ULaw(4, 1000);
    m_server.SetFiles({file});
    // The call is active before Init, so the very first request is already cut to call size.
    Start([](CZelPellan& p) { p.NotifyLinesActive(1); });
    ASSERT_TRUE(m_server.WaitFor(401));
    // At most six steps of 1900 ms, each followed by a real-time wait for the next request; the
    // loop ends once three requests are in.
    for (int i = 0; i < 6 && m_server.FramesOf(401).size() < 3; ++i)
        Advance(1900, 1900), m_server.WaitFor(401, static_cast<size_t>(2 + i / 2), 200);
    ASSERT_TRUE(m_server.WaitFor(101));
    std::vector<Received> requests = m_server.FramesOf(401);
    ASSERT_EQ(requests.size(), 3u);
    // 1000 bytes in 400-byte chunks: 400, 400, then the remaining 200.
    const uint32_t offsets[] = {0, 400, 800}, counts[] = {400, 400, 200};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(GetU32(requests[i].fields, 32), offsets[i]);
        EXPECT_EQ(GetU32(requests[i].fields, 36), counts[i]);
        if (i > 0) {
            // Ticks are driven-clock times, so two requests are at least 2000 ms apart even though
            // the test moves in 1900 ms steps.
            EXPECT_GE(requests[i].tick - requests[i - 1].tick, 2000u);
        }
    }
    EXPECT_EQ(ReadAll(VoxPath(file.id)).size(), 1920u);
}

TEST_F(PellanTest, PlayListOrderIsTypeThenWeightThenPlaysLeft)
{
    File ring = ULaw(10, 160, 2);
    File plain = ULaw(11, 160, 1);
    File text = ULaw(12, 160, 3);
    text.text = "t";
    text.url = "http://x";
    File light = ULaw(13, 160, 1, 5);
    File heavy = ULaw(14, 160, 1, 9);
    File spent = ULaw(15, 160, 1, 9);
    spent.remaining[0] = spent.remaining[1] = spent.remaining[2] = 0;
    File unknownType = ULaw(16, 160, 4);
    File gsm = ULaw(17, 165, 1, 50);
    gsm.format = 3;
    m_server.SetFiles({ring, plain, text, spent, light, heavy, unknownType, gsm});
    Start();
    ASSERT_TRUE(m_server.WaitFor(101));
    // Type 3 comes first, then type 1 by falling weight, with heavy before spent at equal weight
    // since spent has no plays left, and type 2 last. The type 4 file and the GSM file are never
    // requested.
    EXPECT_EQ(Requested(), (std::vector<std::string>{Text(text.id), Text(heavy.id), Text(spent.id),
                                                     Text(light.id), Text(plain.id), Text(ring.id)}));
    // The type 2 file is also offered to the UI as the ring tone.
    EXPECT_TRUE(m_journal.WaitFor("ring " + Text(ring.id) + " "));
}

// Misbehaviour that ends the connection: the client closes and waits an hour.
TEST_F(PellanTest, ProtocolViolationsEndTheConnection)
{
    // Each misbehaviour gets a new client from Start and is stopped at the end of the round, so
    // the server's connection count grows by one per round.
    for (Misbehave how :
         {Misbehave::ReadyBeforeVersion, Misbehave::RepeatSerial, Misbehave::UnknownMessage}) {
        SCOPED_TRACE(static_cast<int>(how));
        m_server.SetFiles({ULaw(20, 500)});
        m_server.SetMisbehave(how);
        const int before = m_server.Connections();
        Start();
        ASSERT_TRUE(WaitUntil([&] { return m_server.Connections() == before + 1; }));
        ASSERT_TRUE(m_server.WaitClosed());
        EXPECT_TRUE(WaitUntil(
            [&] { return m_pellan->GetState() == PELLAN_IDLE && m_pellan->GetDisconnectTime() != 0; }));
        EXPECT_TRUE(Requested().empty());
        // A minute after closing there is still no new connection.
        Advance(60000, 1900);
        EXPECT_EQ(m_server.Connections(), before + 1);
        Stop();
    }
}

TEST_F(PellanTest, FrameAboveTheCapEndsTheConnectionAtOnce)
{
    m_server.SetFiles({});
    m_server.SetMisbehave(Misbehave::SilentData);
    Start();
    ASSERT_TRUE(m_server.WaitFor(400));
    ASSERT_TRUE(WaitPlayList());
    Bytes header;
    // A length equal to QZ_MARSHAL_FRAME_CAP already counts as too large, as
    // ReaderTakesWholeFramesOnly shows.
    PutU32(header, 503);
    PutU32(header, QZ_MARSHAL_FRAME_CAP);
    m_server.SendRaw(header);
    ASSERT_TRUE(m_server.WaitClosed());
    EXPECT_EQ(State(), PELLAN_IDLE);
}

TEST_F(PellanTest, SilentServerIsLeftAfterFortyFiveSeconds)
{
    m_server.SetFiles({});
    Start();
    ASSERT_TRUE(m_server.WaitFor(400));
    ASSERT_TRUE(WaitPlayList());
    // 43.7 s of silence keeps the connection; 3.8 s more, 47.5 s in all, passes 45 s and the
    // client closes.
    Advance(43700);
    EXPECT_TRUE(m_server.IsConnected());
    Advance(3800);
    EXPECT_TRUE(m_server.WaitClosed());
}

// A file that never arrives whole is passed over after a few rounds, so the next
// one still comes.
TEST_F(PellanTest, FileWithoutDataIsPassedOver)
{
    struct Case {
        const char* name;
        Misbehave how;
        uint32_t size;
    } cases[] = {
        {"zero size", Misbehave::None, 0},           {"bad status", Misbehave::BadStatus, 500},
        {"beyond size", Misbehave::BeyondSize, 500}, {"wrong id", Misbehave::WrongRequestId, 500},
        {"silent", Misbehave::SilentData, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File stuck = ULaw(30, c.size, 1, 9);
        // stuck has the larger weight, so it is first in line, and next arrives only if stuck is
        // passed over.
        File next = ULaw(31, 480, 1, 1);
        m_server.SetFiles({stuck, next});
        // The misbehaviour applies only to the stuck file's id.
        m_server.SetMisbehave(c.how, stuck.id);
        m_journal.Clear();
        // The server keeps frames across rounds, so counts taken now let this round's frames be
        // told apart from earlier ones.
        const size_t lists = m_server.FramesOf(400).size();
        const size_t requestsBefore = Requested().size();
        Start();
        ASSERT_TRUE(m_server.WaitFor(400, lists + 1));
        ASSERT_TRUE(WaitUntil([&] { return m_pellan->IsPlayListComplete(); }));
        // Each tick, the answer to a request (when the server gives one) is let in first.
        auto answered = [&] {
            bool waiting = false;
            for (const auto& item : m_pellan->GetPlayList())
                waiting = waiting || item.value->requestOutstanding;
            return !waiting;
        };
        // At most 30 driven steps, with up to ten real 4 ms waits inside each step for an
        // outstanding answer.
        for (int i = 0; i < 30 && !m_journal.Has("vox " + Text(next.id)); ++i) {
            Advance(1900);
            for (int k = 0; k < 10 && !m_journal.Has("vox " + Text(next.id)); ++k) {
                bool done = false;
                Do([&] { done = answered(); });
                if (done)
                    break;
                std::this_thread::sleep_for(4ms); // the server's answer, not a protocol timer
            }
        }
        EXPECT_TRUE(m_journal.WaitFor("vox " + Text(next.id), 2s));
        EXPECT_FALSE(m_journal.Has("vox " + Text(stuck.id)));
        EXPECT_FALSE(std::filesystem::exists(VoxPath(stuck.id)));
        // 480 bytes are three frames of 160, 960 bytes of samples.
        EXPECT_EQ(ReadAll(VoxPath(next.id)).size(), 960u);
        size_t asked = 0;
        const std::vector<std::string> requested = Requested();
        for (size_t i = requestsBefore; i < requested.size(); ++i)
            asked += requested[i] == Text(stuck.id) ? 1 : 0;
        // A zero-size file is never requested; the others are asked for at most three times before
        // being passed over.
        EXPECT_LE(asked, c.size == 0 ? 0u : 3u);
        Stop();
        // The cache is emptied so the next case starts without the files this one stored.
        std::filesystem::remove_all(m_cache);
    }
}

TEST_F(PellanTest, ServerDisconnectReasons)
{
    struct Case {
        uint32_t reason;
        const char* diagnostic;
    } cases[] = {
        {150, "diag Pellan login failure: no such user\r\n\r\n"},
        {300, "diag Pellan disconnect failure: no such user\r\n\r\n"},
        {101, nullptr},
        {200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        m_server.SetFiles({});
        m_server.SetMisbehave(Misbehave::SilentData);
        m_journal.Clear();
        Start();
        ASSERT_TRUE(WaitPlayList());
        m_server.SendDisconnect(c.reason, "no such user");
        ASSERT_TRUE(m_server.WaitClosed());
        // Drain lets any diagnostic queued for the peer thread arrive before the absence check
        // below.
        Drain();
        if (c.diagnostic != nullptr) {
            EXPECT_TRUE(m_journal.WaitFor(c.diagnostic, 2s));
        } else
            EXPECT_FALSE(m_journal.Has("diag "));
        Stop();
    }
}

TEST_F(PellanTest, DisconnectWithPauseClosesFiveSecondsLater)
{
    m_server.SetFiles({});
    Start();
    ASSERT_TRUE(WaitPlayList());
    // This reason makes the client pause before closing rather than close at once.
    m_server.SendDisconnect(0x80000065u, "later");
    ASSERT_TRUE(WaitUntil([&] { return m_pellan->IsPausing(); }));
    // 4.9 s after the pause the connection stays; at 5.1 s it is closed.
    Advance(4900, 100);
    EXPECT_TRUE(m_server.IsConnected());
    Advance(200, 100);
    EXPECT_TRUE(m_server.WaitClosed());
    EXPECT_FALSE(m_journal.Has("diag "));
}

TEST_F(PellanTest, PlayReportsArePersistedForTextAndSentOnANewConnection)
{
    File text = ULaw(40, 320, 3);
    // Remaining plays 1, 4 and 0; after a report of 2, 1 and 0 the saved counts are 1-2 kept at 0,
    // 4-1 = 3, and 0-0 = 0.
    text.remaining[0] = 1;
    text.remaining[1] = 4;
    text.remaining[2] = 0;
    // Quotes and backslashes here check how the message block escapes them.
    text.text = "Say \"hi\" to C:\\dir";
    text.url = "http://example.com/?a=\"b\"";
    m_server.SetFiles({text});
    Start();
    ASSERT_TRUE(m_server.WaitFor(101));
    ASSERT_TRUE(m_server.WaitClosed());
    // The GUID is split into four 32-bit words, as NotifyReportPlayed takes it.
    const uint32_t* w = reinterpret_cast<const uint32_t*>(&text.id);
    Do([&] { m_pellan->NotifyReportPlayed(w[0], w[1], w[2], w[3], 2, 1, 0); });

    CQzString saved;
    m_app.GetSettings().GetString(
        &saved, ("pellan-announce:" + std::string(CZelPellan::GuidDigits(text.id).GetString())).c_str(), "");
    EXPECT_STREQ(saved.GetString(), "0,3,0");
    // Id(40) has Data1 40, 0x28, so the digits begin 00000028, then 1111, 2222 and the eight fixed
    // bytes.
    EXPECT_STREQ(CZelPellan::GuidDigits(text.id).GetString(), "0000002811112222A1B2C3D4E5F60718");

    // The report makes the client connect at once; it goes out after the play list.
    ASSERT_TRUE(m_server.WaitFor(402));
    Received report = m_server.FramesOf(402).front();
    // The report goes out on the second connection, opened because of it.
    EXPECT_EQ(report.connection, 2);
    EXPECT_EQ(GetGuid(report.fields, 0), text.group);
    EXPECT_EQ(GetGuid(report.fields, 16), text.id);
    EXPECT_EQ(GetU32(report.fields, 32), 2u);
    EXPECT_EQ(GetU32(report.fields, 36), 1u);
    EXPECT_EQ(GetU32(report.fields, 40), 0u);
    // The saved counts win over the server's.
    EXPECT_TRUE(m_journal.WaitFor("vox " + Text(text.id) + " 3 0 0 3 0 "));

    m_journal.Clear();
    Do([&] { m_pellan->NotifyDisplayTextAd(w[0], w[1], w[2], w[3]); });
    ASSERT_TRUE(m_journal.WaitFor("messages 1 "));
    // Quotes and backslashes from the server get a backslash before them, and the display time is
    // 10 s.
    EXPECT_EQ(m_journal.Entries().back(),
              "messages 1 MessageID1=\"VoiceAd4935A772FA3B4699920907C2DB70AD92\"\r\n"
              "MessageIgnorePreviouslyShown1=1\r\n"
              "MessageText1=\"Say \\\"hi\\\" to C:\\\\dir\"\r\n"
              "MessageURL1=\"http://example.com/?a=\\\"b\\\"\"\r\n"
              "MessageDisplayInSeconds1=\"10\"\r\n");
}

TEST_F(PellanTest, TooLittleDiskSpaceHoldsTheDownloadBack)
{
    // Thirty times a size just below 4 GiB is beyond 32 bits: the check must not wrap.
    File big = ULaw(60, 0);
    // 0xFFFFFFF0 is 4,294,967,280 bytes; thirty times that is 128,849,018,400, far beyond 32 bits.
    big.sizeOverride = 0xFFFFFFF0u;
    std::filesystem::create_directories(m_cache);
    struct statvfs fs {
    };
    ASSERT_EQ(statvfs(m_cache.c_str(), &fs), 0);
    // The test needs a disk with less free space than thirty times the file, so it is skipped on a
    // larger one.
    if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= 30ull * big.sizeOverride)
        GTEST_SKIP() << "this disk has room for the file";
    m_server.SetFiles({big});
    Start();
    ASSERT_TRUE(WaitPlayList());
    // Three steps go by with no request, no .voxtmp and the connection still up.
    Advance(3 * 1900);
    EXPECT_TRUE(Requested().empty());
    EXPECT_FALSE(std::filesystem::exists(m_cache + "/" + Text(big.id) + ".voxtmp"));
    EXPECT_TRUE(m_server.IsConnected());
}

TEST_F(PellanTest, EntryListedAgainRestartsItsDownloadFromByteZero)
{
    File file = ULaw(61, 1000);
    m_server.SetFiles({file});
    Start([](CZelPellan& p) { p.NotifyLinesActive(1); });
    ASSERT_TRUE(m_server.WaitFor(401));
    ASSERT_TRUE(WaitUntil([&] {
        const auto& list = m_pellan->GetPlayList();
        // In a call the first chunk is 400 bytes, so the head entry holds 400 once it is stored.
        return !list.IsEmpty() && list.GetHeadAssoc()->value->bytesStored == 400;
    }));
    EXPECT_TRUE(std::filesystem::exists(m_cache + "/" + Text(file.id) + ".voxtmp"));
    // A new play list that names the same file resets its entry: stored bytes go to 0, the .voxtmp
    // is removed and the next request starts at offset 0.
    m_server.SendPlayList();
    ASSERT_TRUE(WaitUntil([&] {
        const auto& list = m_pellan->GetPlayList();
        return m_pellan->IsPlayListComplete() && !list.IsEmpty() &&
               list.GetHeadAssoc()->value->bytesStored == 0;
    }));
    EXPECT_FALSE(std::filesystem::exists(m_cache + "/" + Text(file.id) + ".voxtmp"));
    Advance(2 * 1900);
    ASSERT_TRUE(m_server.WaitFor(401, 2));
    EXPECT_EQ(GetU32(m_server.FramesOf(401)[1].fields, 32), 0u);
}

TEST_F(PellanTest, AfterTheServerClosesOnlyAPendingReportConnectsBeforeTheHour)
{
    File file = ULaw(62, 1000);
    m_server.SetFiles({file});
    m_server.SetMisbehave(Misbehave::SilentData);
    Start();
    ASSERT_TRUE(WaitPlayList());
    m_server.CloseConnection();
    ASSERT_TRUE(WaitUntil([&] { return m_pellan->GetConnectionId() == 0; }));
    // Ten minutes after the server closes, there is still no new connection.
    Advance(600000, 60000);
    EXPECT_EQ(m_server.Connections(), 1);
    const uint32_t* w = reinterpret_cast<const uint32_t*>(&file.id);
    // A play report opens a connection at once; offset 40 carries its third count, 1 here.
    Do([&] { m_pellan->NotifyReportPlayed(w[0], w[1], w[2], w[3], 0, 0, 1); });
    ASSERT_TRUE(m_server.WaitFor(402));
    const Received report = m_server.FramesOf(402).front();
    EXPECT_EQ(report.connection, 2);
    EXPECT_EQ(GetU32(report.fields, 40), 1u);
    // Plays for a file the play list does not know are dropped.
    const GUID unknown = Id(999);
    w = reinterpret_cast<const uint32_t*>(&unknown);
    // The unknown id is dropped, so no second report frame is sent.
    Do([&] { m_pellan->NotifyReportPlayed(w[0], w[1], w[2], w[3], 5, 5, 5); });
    Drain();
    EXPECT_EQ(m_server.FramesOf(402).size(), 1u);
}

TEST(PellanText, BlockNeedsTextAndUrlAndShowsStyleOnlyWhenSet)
{
    CZelPellan::STPlayListEntry e;
    e.messageText = "hello";
    // Text alone gives an empty block; the URL is needed too.
    EXPECT_TRUE(CZelPellan::BuildTextAdBlock(e).IsEmpty());
    e.messageURL = "http://u";
    e.messageDisplayTime = 7;
    // Display time 7 replaces the default 10, and flags 3 add the draw-style line.
    e.messageFlags = 3;
    EXPECT_STREQ(CZelPellan::BuildTextAdBlock(e).GetString(),
                 "MessageID1=\"VoiceAd4935A772FA3B4699920907C2DB70AD92\"\r\n"
                 "MessageIgnorePreviouslyShown1=1\r\n"
                 "MessageText1=\"hello\"\r\n"
                 "MessageURL1=\"http://u\"\r\n"
                 "MessageDisplayInSeconds1=\"7\"\r\n"
                 "MessageDrawStyle1=\"3\"\r\n");
    // With the URL still set but the text emptied, the block is empty again.
    e.messageText.Empty();
    EXPECT_TRUE(CZelPellan::BuildTextAdBlock(e).IsEmpty());
}

// The text and the URL come from the server: a line break in them must not end the
// value's line, where a reader that goes by lines would take what follows as a key.
TEST(PellanText, LineBreaksInTextAndUrlStayInsideTheirValues)
{
    CZelPellan::STPlayListEntry e;
    // Each value holds bare CR, LF and a trailing backslash, with fake keys after them.
    e.messageText = "one\r\nMessageURL1=\"http://evil.test\"\rtwo\\";
    e.messageURL = "http://u/\nMessageDisplayInSeconds1=\"99999\"";
    const std::string block = CZelPellan::BuildTextAdBlock(e).GetString();
    std::vector<std::string> keys;
    // Splits the block on CRLF; every line must be free of other CR or LF, and the keys must be
    // exactly the five expected.
    for (size_t at = 0; at < block.size();) {
        const size_t end = block.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << block;
        const std::string line = block.substr(at, end - at);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        keys.push_back(line.substr(0, line.find('=')));
        at = end + 2;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"MessageID1", "MessageIgnorePreviouslyShown1", "MessageText1",
                                              "MessageURL1", "MessageDisplayInSeconds1"}));
    // Read back as the message window reads it, each value is what the server sent.
    std::map<std::string, std::string> read;
    // ZelReadIniEntries puts keys with no section under "_no_section:".
    ZelReadIniEntries(block.data(), block.size(),
                      [&](const std::string& key, const std::string& value) { read[key] = value; });
    EXPECT_EQ(read["_no_section:MessageText1"], e.messageText.GetString());
    EXPECT_EQ(read["_no_section:MessageURL1"], e.messageURL.GetString());
    EXPECT_EQ(read["_no_section:MessageDisplayInSeconds1"], "10");
}

// A server decides how many files it lists and how large they are: the client takes
// files only while the play list and the cache stay within their settings, and keeps
// what it stores to the user (files 0600 in a 0700 folder, even one made before).
TEST_F(PellanTest, PlayListAndCacheStayWithinTheirLimitsAndPrivate)
{
    // At most three play list entries and 4000 bytes of cache.
    m_app.Set("pellan:MaxPlayListEntries", 3u);
    m_app.Set("pellan:MaxCacheBytes", 4000u);
    std::filesystem::create_directories(m_cache);
    // The folder already exists with 0755, to check that the client still narrows it to 0700.
    chmod(m_cache.c_str(), 0755);
    // 1000 u-law bytes are six frames, 1920 bytes of samples; 80 bytes make none.
    File a = ULaw(60, 1000), b = ULaw(61, 1000), overBytes = ULaw(62, 160), small = ULaw(63, 80),
         overCount = ULaw(64, 80);
    m_server.SetFiles({a, b, overBytes, small, overCount});
    Start();
    ASSERT_TRUE(m_server.WaitFor(101));
    EXPECT_EQ(Requested(), (std::vector<std::string>{Text(a.id), Text(b.id), Text(small.id)}));
    size_t listed = 0;
    Do([&] { listed = m_pellan->GetPlayList().GetCount(); });
    EXPECT_EQ(listed, 3u);
    struct stat st {
    };
    ASSERT_EQ(stat(m_cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const File& f : {a, b}) {
        ASSERT_EQ(stat(VoxPath(f.id).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << Text(f.id);
    }
}

TEST_F(PellanTest, CacheScanKeepsFilesOnReloadAndDeletesUnknownOnesAtPlayListEnd)
{
    const GUID ringId = Id(50), strayId = Id(51), cachedId = Id(52);
    // The cache is seeded before start: a ring tone, a stray file, a cached file and a leftover
    // .voxtmp.
    WriteFile(VoxPath(ringId), 320);
    WriteFile(VoxPath(strayId), 320);
    WriteFile(VoxPath(cachedId), 640);
    WriteFile(m_cache + "/" + Text(Id(53)) + ".voxtmp", 10);
    std::string ringText = Text(ringId);
    for (char& ch : ringText)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The setting gives the id in lower case and still matches the upper-case file name.
    m_app.Set("pellan:RingTone", ringText.c_str());
    m_app.Set("pellan:UsePellan", 0u);
    Start();
    // Disabled: nothing connects; only the ring tone is offered.
    EXPECT_TRUE(m_journal.WaitFor("ring " + Text(ringId) + " (unknown)"));
    EXPECT_TRUE(m_journal.Has("vox " + Text(ringId) + " 2 0 0 0 0 " + VoxPath(ringId)));
    EXPECT_TRUE(std::filesystem::exists(VoxPath(strayId)));
    EXPECT_EQ(m_server.Connections(), 0);

    // Enabled: the play list names the cached file, which is not fetched again.
    m_app.Set("pellan:UsePellan", 1u);
    m_app.Set("pellan:RingToneFriendlyName", "Chime");
    // Id(52) is the file already in the cache, so the play list names it without a new download.
    File cached = ULaw(52, 1000, 1, 3);
    m_server.SetFiles({cached});
    m_journal.Clear();
    Do([&] { m_pellan->NotifyReloadSettings(); });
    ASSERT_TRUE(m_server.WaitFor(101));
    EXPECT_TRUE(Requested().empty());
    EXPECT_TRUE(m_journal.WaitFor("vox " + Text(cachedId) + " 1 3 1 1 1 " + VoxPath(cachedId)));
    EXPECT_TRUE(m_journal.Has("ring " + Text(ringId) + " Chime"));
    // Once the play list is complete, files it does not name are deleted, except the ring tone.
    EXPECT_FALSE(std::filesystem::exists(VoxPath(strayId)));
    EXPECT_FALSE(std::filesystem::exists(m_cache + "/" + Text(Id(53)) + ".voxtmp"));
    EXPECT_TRUE(std::filesystem::exists(VoxPath(ringId)));
}

TEST_F(PellanTest, HostChangeWhileConnectedWaitsAnHour)
{
    m_server.SetFiles({});
    m_server.SetMisbehave(Misbehave::SilentData);
    Start();
    ASSERT_TRUE(WaitPlayList());
    PellanTestServer other;
    other.SetFiles({});
    m_app.Set("pellan:PellanHost", other.Host().c_str());
    Do([&] { m_pellan->NotifyReloadSettings(); });
    // A new host while connected makes the client say goodbye and close.
    ASSERT_TRUE(m_server.WaitFor(101));
    ASSERT_TRUE(m_server.WaitClosed());
    // 3,590,000 ms is just under an hour with no connection to the new host; 20,000 ms more and it
    // connects.
    Advance(3590000, 60000);
    EXPECT_EQ(other.Connections(), 0);
    Advance(20000, 1900);
    EXPECT_TRUE(other.WaitFor(400));
}

TEST_F(PellanTest, HostTextChangedOnlyInCaseKeepsTheConnection)
{
    // localhost is a name, so it goes through the resolver, and WaitServersFound waits for the
    // answer.
    m_app.Set("pellan:PellanHost", ("localhost:" + std::to_string(m_server.Port())).c_str());
    m_server.SetFiles({});
    m_server.SetMisbehave(Misbehave::SilentData);
    Start();
    ASSERT_TRUE(WaitServersFound());
    ASSERT_TRUE(WaitPlayList());
    // The host differs only in letter case, so the connection stays: no goodbye and still one
    // connection.
    m_app.Set("pellan:PellanHost", ("LocalHost:" + std::to_string(m_server.Port())).c_str());
    Do([&] { m_pellan->NotifyReloadSettings(); });
    Drain();
    EXPECT_EQ(State(), PELLAN_READY);
    EXPECT_TRUE(m_server.FramesOf(101).empty());
    EXPECT_EQ(m_server.Connections(), 1);
}

// The host is a name and the system resolver holds its answer: the thread serves its peers
// and makes no blocking call meanwhile, and connects once the answer is in. The same goes
// for a host changed while connected: the old connection lasts until the new answer.
TEST_F(PellanTest, AHeldHostLookUpHoldsNeitherTheThreadNorTheConnectionOnceAnswered)
{
    // Look-ups are held from here on; Unhold lifts the hold on any exit, including an early return
    // from a failed ASSERT.
    QzBlockingCallsHoldLookUps(true);
    struct Unhold {
        ~Unhold() { QzBlockingCallsHoldLookUps(false); }
    } unhold;
    // Real time: the look-up reaches the resolver on its worker.
    auto held = [] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (QzBlockingCallsHeldLookUps() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return QzBlockingCallsHeldLookUps() != 0;
    };
    // Asked from the test's threads, so a held client fails the test instead of hanging it.
    auto served = [](std::future<void>& work) {
        const bool answered = work.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!answered)
            QzBlockingCallsHoldLookUps(false);
        return answered;
    };
    m_app.Set("pellan:PellanHost", ("localhost:" + std::to_string(m_server.Port())).c_str());
    m_server.SetFiles({});
    m_server.SetMisbehave(Misbehave::SilentData);
    QzBlockingCallCount blocking;
    bool waiting = false;
    // Start runs on its own task, so a client thread stuck in a look-up cannot stall the test
    // thread.
    std::future<void> work = std::async(std::launch::async, [&] {
        // Armed in the before hook, so blocking calls are counted from Init on, on the client's
        // thread.
        Start([&](CZelPellan&) { QzBlockingCallsArm(); });
        Do([&] {
            m_pellan->NotifyLinesActive(0);
            waiting = m_pellan->IsLookingUpServersForTest();
        });
    });
    ASSERT_TRUE(held());
    ASSERT_TRUE(served(work)) << "the look-up holds the client's thread";
    // Its poll steps block on nothing either.
    Advance(200, 20);
    Do([&] { blocking = QzBlockingCallsDisarm(); });
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    EXPECT_TRUE(waiting);
    // While the answer is held, the client has not connected.
    EXPECT_EQ(m_server.Connections(), 0);

    QzBlockingCallsHoldLookUps(false);
    ASSERT_TRUE(WaitServersFound());
    ASSERT_TRUE(WaitPlayList());
    EXPECT_EQ(m_server.Connections(), 1);

    // A new host name: held again, the old connection stays until the answer is in.
    PellanTestServer other;
    other.SetFiles({});
    // Held again before the host changes, so the new look-up waits at the resolver.
    QzBlockingCallsHoldLookUps(true);
    m_app.Set("pellan:PellanHost", ("localhost:" + std::to_string(other.Port())).c_str());
    EPellanConnectionState state = PELLAN_IDLE;
    work = std::async(std::launch::async, [&] {
        Do([&] {
            QzBlockingCallsArm();
            m_pellan->NotifyReloadSettings();
            blocking = QzBlockingCallsDisarm();
            state = m_pellan->GetState();
        });
    });
    ASSERT_TRUE(held());
    ASSERT_TRUE(served(work)) << "the look-up holds the client's thread";
    EXPECT_FALSE(blocking.Any()) << blocking.Text();
    // While the new answer is held, the client stays ready on the old server and sends no goodbye.
    EXPECT_EQ(state, PELLAN_READY);
    EXPECT_TRUE(m_server.FramesOf(101).empty());
    QzBlockingCallsHoldLookUps(false);
    ASSERT_TRUE(WaitServersFound());
    // Once the new answer is in, the old connection ends with a goodbye and is closed.
    ASSERT_TRUE(m_server.WaitFor(101));
    ASSERT_TRUE(m_server.WaitClosed());
}

TEST(PellanMessages, ClientFieldsOnTheWire)
{
    CZelMarshal_Pellan_Disconnect bye;
    bye.m_dwReason = 200;
    bye.m_cReasonPhrease = "BYE";
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    // Serial 2 and plain marshalling, the same as the client's first frame.
    ASSERT_TRUE(CQzMarshal::MarshalMessage(&bye, &frame, &length, 2, QZ_MARSHAL_PLAIN, nullptr));
    EXPECT_EQ(Bytes(frame, frame + length),
              PellanTestServer::Frame(101, 2, Bytes{0, 0, 0, 0xC8, 0, 3, 'B', 'Y', 'E'}));
    QzFree(frame);
}

TEST(PellanMessages, ReaderTakesWholeFramesOnly)
{
    Bytes entryFields;
    PutU32(entryFields, 0);
    const Bytes frame = PellanTestServer::Frame(1, 9, Bytes{});
    ZelPellanFrame f;
    // Seven bytes are not yet a whole frame, so the reader asks for more.
    EXPECT_EQ(ZelPellanReadFrame(frame.data(), 7, &f), EZelPellanFrame::Incomplete);
    EXPECT_EQ(ZelPellanReadFrame(frame.data(), static_cast<uint32_t>(frame.size()), &f),
              EZelPellanFrame::Frame);
    EXPECT_EQ(f.serial, 9u);
    EXPECT_EQ(f.frameLength, frame.size());
    Bytes bad = frame;
    bad[8] ^= 1; // magic
    EXPECT_EQ(ZelPellanReadFrame(bad.data(), static_cast<uint32_t>(bad.size()), &f), EZelPellanFrame::Bad);
    Bytes huge;
    PutU32(huge, 503);
    // Type 503 with a length equal to the cap, which the reader rejects as too large.
    PutU32(huge, QZ_MARSHAL_FRAME_CAP);
    EXPECT_EQ(ZelPellanReadFrame(huge.data(), static_cast<uint32_t>(huge.size()), &f),
              EZelPellanFrame::TooLarge);
}

} // namespace
