// Decoding baseline JPEGs: ours beside libjpeg's float decoder (what
// `djpeg -dct float -nosmooth` runs), on the same file in one run. Two pictures: a made
// 640x480 one (smooth ramps and a fine pattern) and a photograph, 512x512 (NASA's
// portrait of the astronaut Eileen Collins, public domain, as scikit-image ships it;
// `cjpeg -quality 85 -sample 2x2`, like the made one).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "QzUtils/QzUtilsHelpers.h"
#include "services/CJpegDecoder.h"

namespace
{

const std::vector<uint8_t>& Made()
{
    static std::vector<uint8_t> data = [] {
        const std::string dir = "/tmp/jpeg_bench";
        std::system(("mkdir -p " + dir).c_str());
        std::ofstream ppm(dir + "/in.ppm", std::ios::binary);
        ppm << "P6\n640 480\n255\n";
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const char px[3] = {static_cast<char>(x * 255 / 639), static_cast<char>((x ^ y) & 0xFF),
                                    static_cast<char>(y * 255 / 479)};
                ppm.write(px, 3);
            }
        ppm.close();
        std::system(("cjpeg -quality 85 -sample 2x2 -outfile " + dir + "/in.jpg " + dir + "/in.ppm").c_str());
        std::ifstream f(dir + "/in.jpg", std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }();
    return data;
}

const std::vector<uint8_t>& Photograph()
{
    static std::vector<uint8_t> data = [] {
        std::ifstream f(QZ_JPEG_PHOTOGRAPH, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }();
    return data;
}

// The picture a benchmark's argument names: 0 the made one, 1 the photograph.
const std::vector<uint8_t>& File(const benchmark::State& state)
{
    return state.range(0) == 0 ? Made() : Photograph();
}

// The decode as the face keeps it: the bitmap, which holds the decoded pixels.
void Ours(benchmark::State& state)
{
    const auto& data = File(state);
    for (auto _ : state) {
        CJpegDecoder d(data.data(), data.size());
        QzHBITMAP bitmap = d.DetachBitmap();
        benchmark::DoNotOptimize(bitmap);
        QzDeleteBitmap(bitmap);
    }
}

// The same with the framework-heap copy of the pixels that a caller may also ask for:
// a second whole-picture block.
void OursWithPixelBlock(benchmark::State& state)
{
    const auto& data = File(state);
    for (auto _ : state) {
        CJpegDecoder d(data.data(), data.size());
        QzHBITMAP bitmap = d.DetachBitmap();
        size_t length = 0;
        uint8_t* pixels = d.DetachResult(&length);
        benchmark::DoNotOptimize(pixels);
        QzFree(pixels);
        QzDeleteBitmap(bitmap);
    }
}

void Libjpeg(benchmark::State& state)
{
    const auto& data = File(state);
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, data.data(), data.size());
        jpeg_read_header(&cinfo, TRUE);
        cinfo.dct_method = JDCT_FLOAT;
        cinfo.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&cinfo);
        // The whole picture, as ours keeps it.
        const size_t row = static_cast<size_t>(cinfo.output_width) * 3;
        std::unique_ptr<uint8_t[]> image(new uint8_t[row * cinfo.output_height]);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW r = image.get() + cinfo.output_scanline * row;
            jpeg_read_scanlines(&cinfo, &r, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(image.get());
    }
}

} // namespace

BENCHMARK(Ours)->ArgName("photograph")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OursWithPixelBlock)->ArgName("photograph")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Libjpeg)->ArgName("photograph")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
