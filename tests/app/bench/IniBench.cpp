// Reading INI text into the settings defaults: linear in the size of the file. The
// figure that matters is a 1 MB file (the 1048576 case), whose read (the map emptied
// again included) has a goal of 5 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "app/CZelSettingsStore.h"

namespace
{

// Sections of many keys each, as a large local INI file has them.
std::string IniText(size_t bytes)
{
    std::string text;
    for (int section = 0; text.size() < bytes; ++section) {
        text += "[Settings" + std::to_string(section) + "]\r\n";
        for (int key = 0; key < 200 && text.size() < bytes; ++key)
            text +=
                "ProxyServer" + std::to_string(key) + " = \"pbx" + std::to_string(key) + ".example\" ; c\r\n";
    }
    return text;
}

void ReadIni(benchmark::State& state)
{
    const std::string text = IniText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        ZelDefaultsMap map(true, 17, 10);
        ParseIniText(text.c_str(), &map, true);
        benchmark::DoNotOptimize(map.GetCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

} // namespace

BENCHMARK(ReadIni)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
