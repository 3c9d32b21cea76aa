// The cost of one 20 ms tick of the audio manager (capture, playback fill, mixing, the
// conference sums) with 1 and 3 lines, on the null devices and a driven clock. Every
// frame the lines decode arrives as it would from the codec manager.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "QzUtils/CQzLifeTime.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "app/interfaces/CQzProxyIZelCodecManager.h"
#include "media/CZelAudioManager.h"
#include "platform/audio/QzPlatformAudio.h"
#include "platform/msg/QzPlatformMsg.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/time/QzPlatformTime.h"
#include "program/CZelWembrelModule.h"

namespace
{

// Takes the captured frames and frees them.
class SinkCodecManager : public CQzLifeTime, public IZelCodecManager
{
  public:
    // Both handlers below free the block they are handed, so the frames handed over on every tick
    // do not pile up over the run.
    QZ_FORWARD_REFERENCE();
    int32_t StartCodec(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t StopCodec(uint32_t) override { return 0; }
    int32_t Decode(uint32_t, uint32_t, uint32_t, uint8_t* data, uint32_t) override
    {
        QzFree(data);
        return 0;
    }
    int32_t Encode(uint32_t, int16_t* samples, uint32_t, uint32_t) override
    {
        QzFree(samples);
        return 0;
    }
    int32_t SilenceStarted(uint32_t) override { return 0; }

  private:
    QZ_SERVE_INTERFACE(SinkCodecManager, IZelCodecManager, CQzProxyIZelCodecManager,
                       ZEL_REGISTRATION_CODEC_MANAGER);
};

// Drains this thread's message queue without waiting; a message that QzDispatchWork does not take
// goes to QzMsgDispatchMessage, so calls proxied to this thread run here.
void Pump()
{
    QzMsg msg{};
    while (QzMsgPeekMessage(&msg, nullptr, 0, 0, QZ_PM_REMOVE))
        if (!QzDispatchWork(&msg))
            QzMsgDispatchMessage(&msg);
}

void Tick(benchmark::State& run, uint32_t lines)
{
    // mkdtemp fills in the Xs, so each run gets its own registry file, and the directory is
    // removed at the end.
    char pattern[] = "/tmp/wembrel-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    setenv("WEMBREL_REGISTRY", (dir + "/user.db").c_str(), 1);
    auto* module = new CZelWembrelModule();
    module->GetSettings().LoadDefaults(true);
    QzMsgEnsureQueue();
    // With the clock driven, time moves only through QzPlatformClockAdvance, so every iteration
    // covers exactly 20 ms.
    QzPlatformClockDrive(1000000);
    QzWaveSetDevices(QzWaveDirection::Output, {"null"});
    QzWaveSetDevices(QzWaveDirection::Input, {"null"});
    uint32_t thread = QzMsgCurrentThreadId();
    auto* codec = new SinkCodecManager;
    // Both objects are registered on this thread, so their proxied calls wait in the queue until
    // Pump.
    codec->RegisterProxies(nullptr, thread);
    auto* am = new CZelAudioManager(*module);
    am->RegisterProxies(nullptr, thread);
    am->Init(1);
    am->Init(2);
    // With more than one line, conferencing is turned on overall and for each line; a single line
    // is focused instead.
    if (lines > 1)
        am->RequestEnableConferencing(1);
    for (uint32_t line = 1; line <= lines; ++line) {
        am->Start(line);
        am->SetState(line, LineConnected);
        if (lines > 1)
            am->RequestEnableConferencingForLine(line, 1);
        else
            am->Focus(line);
    }
    for (auto _ : run) {
        for (uint32_t line = 1; line <= lines; ++line) {
            auto* frame = static_cast<int16_t*>(QzAllocArray(160, sizeof(int16_t)));
            for (int i = 0; i < 160; ++i)
                frame[i] = static_cast<int16_t>((i * 397 + static_cast<int>(line) * 1000) % 4000 - 2000);
            am->Play(line, frame, 160);
        }
        QzPlatformClockAdvance(20);
        am->NotifyTimeEvent(0, QZ_TIMER_DUE);
        Pump();
    }
    // The Pump after each step delivers what that step queued before the next step tears more
    // down.
    am->Done(5);
    Pump();
    am->UnregisterProxies();
    codec->UnregisterProxies();
    Pump();
    am->Release();
    codec->Release();
    Pump();
    QzPlatformClockRelease();
    module->Release();
    QzRegStoreClose();
    std::filesystem::remove_all(dir);
}

void OneLine(benchmark::State& run)
{
    Tick(run, 1);
}
void ThreeLineConference(benchmark::State& run)
{
    Tick(run, 3);
}

} // namespace

BENCHMARK(OneLine);
BENCHMARK(ThreeLineConference);
BENCHMARK_MAIN();
