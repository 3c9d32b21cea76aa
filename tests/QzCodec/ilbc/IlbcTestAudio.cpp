#include "tests/QzCodec/ilbc/IlbcTestAudio.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "QzCodec/ilbc/IlbcDsp.h"
#include "QzCodec/ilbc/IlbcTables.h"

namespace IlbcTest
{

namespace
{

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/ilbc_test_XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
};

std::vector<int16_t> ReadRaw(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                          (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

} // namespace

std::vector<uint8_t> EncodeAll(const std::vector<int16_t>& pcm)
{
    QzIlbc::CQzIlbcEncoder encoder;
    std::vector<uint8_t> frames;
    for (size_t at = 0; at + QzIlbc::kIlbcFrameSamples <= pcm.size(); at += QzIlbc::kIlbcFrameSamples) {
        uint8_t frame[QzIlbc::kIlbcFrameBytes];
        encoder.Encode(pcm.data() + at, frame);
        frames.insert(frames.end(), frame, frame + QzIlbc::kIlbcFrameBytes);
    }
    return frames;
}

std::vector<int16_t> DecodeAll(QzIlbc::CQzIlbcDecoder& decoder, const std::vector<uint8_t>& frames,
                               int* refused)
{
    std::vector<int16_t> pcm;
    for (size_t at = 0; at + QzIlbc::kIlbcFrameBytes <= frames.size(); at += QzIlbc::kIlbcFrameBytes) {
        int16_t out[QzIlbc::kIlbcFrameSamples];
        if (!decoder.Decode(frames.data() + at, QzIlbc::kIlbcFrameBytes, out) && refused != nullptr)
            ++*refused;
        pcm.insert(pcm.end(), out, out + QzIlbc::kIlbcFrameSamples);
    }
    return pcm;
}

bool HaveProgram(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::vector<int16_t> FfmpegDecode(const std::vector<uint8_t>& frames)
{
    TempDir dir;
    if (dir.path.empty())
        return {};
    const std::string lbc = dir.path + "/in.lbc";
    const std::string raw = dir.path + "/out.raw";
    {
        std::ofstream out(lbc, std::ios::binary);
        out << "#!iLBC30\n";
        out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
    }
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f ilbc -i '" + lbc +
                                "' -f s16le -acodec pcm_s16le -ac 1 -ar 8000 '" + raw + "'";
    if (std::system(command.c_str()) != 0)
        return {};
    return ReadRaw(raw);
}

double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int delay)
{
    constexpr int kSegment = 240;
    double sum = 0.0;
    int count = 0;
    for (size_t start = 0; start + kSegment <= ref.size(); start += kSegment) {
        double signal = 0.0, noise = 0.0;
        bool inside = true;
        for (int n = 0; n < kSegment; ++n) {
            const long t = static_cast<long>(start) + n + delay;
            if (t < 0 || t >= static_cast<long>(test.size())) {
                inside = false;
                break;
            }
            const double r = ref[start + n];
            const double d = r - test[t];
            signal += r * r;
            noise += d * d;
        }
        if (!inside || signal < kSegment * 100.0 * 100.0)
            continue;
        const double snr = 10.0 * std::log10(signal / std::max(noise, 1e-9));
        sum += std::clamp(snr, -10.0, 40.0);
        ++count;
    }
    return count > 0 ? sum / count : -100.0;
}

int BestDelay(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, int minDelay, int maxDelay)
{
    int best = minDelay;
    double bestSnr = -1e9;
    for (int d = minDelay; d <= maxDelay; ++d) {
        const double snr = SegmentalSnr(ref, test, d);
        if (snr > bestSnr) {
            bestSnr = snr;
            best = d;
        }
    }
    return best;
}

std::vector<int16_t> ThroughCodecHighPass(const std::vector<int16_t>& x)
{
    std::vector<float> v(x.begin(), x.end());
    float in[4] = {}, out[4] = {};
    QzIlbc::Biquad(v.data(), static_cast<int>(v.size()), QzIlbc::kHpInZeros, QzIlbc::kHpInPoles, in);
    QzIlbc::Biquad(v.data(), static_cast<int>(v.size()), QzIlbc::kHpOutZeros, QzIlbc::kHpOutPoles, out);
    std::vector<int16_t> y(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        y[i] = static_cast<int16_t>(std::clamp(std::nearbyint(v[i]), -32768.0f, 32767.0f));
    return y;
}

double LoudestFrameDb(const std::vector<int16_t>& x)
{
    double loudest = 0.0;
    for (size_t start = 0; start + 240 <= x.size(); start += 240) {
        double e = 0.0;
        for (int n = 0; n < 240; ++n)
            e += static_cast<double>(x[start + n]) * x[start + n];
        loudest = std::max(loudest, e / 240.0);
    }
    return 10.0 * std::log10(std::max(loudest, 1e-9));
}

} // namespace IlbcTest
