#pragma once
// Compares a rendered picture with an expected PNG in tests/data/ within a per-channel
// tolerance, and says where they differ. With QZ_UPDATE_PICTURES=1 in the environment
// the expected picture is written instead (look at it before checking it in). A failing
// render is saved beside the build as NAME.actual.png for inspection; a look that may be
// repeated until the picture shows (QzPictureShowsYet) saves nothing.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/gui/QzPlatformGdi.h"

// Per channel, out of 255: what anti-aliasing may move between renders.
inline constexpr int kQzPictureTolerance = 8;

inline ::testing::AssertionResult QzComparePicture(QzHDC dc, const std::string& name, int tolerance,
                                                   bool keepFailure)
{
    const std::string expectedPath = std::string(QZ_SOURCE_DIR) + "/tests/data/ui/" + name + ".png";
    QzHBITMAP actual = QzBitmapFromDC(dc);
    if (actual == nullptr)
        return ::testing::AssertionFailure() << "no picture to compare";
    const char* update = std::getenv("QZ_UPDATE_PICTURES");
    if (update != nullptr && std::string(update) == "1") {
        const bool ok = QzSaveBitmapPngFile(actual, expectedPath.c_str());
        QzDeleteBitmap(actual);
        return ok ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << "cannot write " << expectedPath;
    }
    QzHBITMAP expected = QzLoadBitmapPngFile(expectedPath.c_str());
    auto fail = [&](const std::string& why) {
        const std::string actualPath = name + ".actual.png";
        const bool kept = keepFailure && QzSaveBitmapPngFile(actual, actualPath.c_str());
        QzDeleteBitmap(actual);
        QzDeleteBitmap(expected);
        ::testing::AssertionResult failure = ::testing::AssertionFailure() << name << ": " << why;
        if (kept)
            failure << " (rendered picture: " << actualPath << ")";
        return failure;
    };
    if (expected == nullptr)
        return fail("no expected picture " + expectedPath);
    int32_t w = 0, h = 0, ew = 0, eh = 0;
    QzGetBitmapSize(actual, &w, &h);
    QzGetBitmapSize(expected, &ew, &eh);
    if (w != ew || h != eh) {
        std::ostringstream why;
        why << "size " << w << "x" << h << ", expected " << ew << "x" << eh;
        return fail(why.str());
    }
    const uint8_t* a = QzGetBitmapBits(actual);
    const uint8_t* e = QzGetBitmapBits(expected);
    int differing = 0;
    std::ostringstream where;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = (static_cast<size_t>(y) * w + x) * 4;
            for (int c = 0; c < 3; ++c)
                if (std::abs(a[i + c] - e[i + c]) > tolerance) {
                    if (differing < 5)
                        where << " (" << x << "," << y << ") is #" << std::hex
                              << int(a[i + 2] << 16 | a[i + 1] << 8 | a[i]) << " expected #"
                              << int(e[i + 2] << 16 | e[i + 1] << 8 | e[i]) << std::dec << ";";
                    ++differing;
                    break;
                }
        }
    if (differing > 0) {
        std::ostringstream why;
        why << differing << " pixels differ:" << where.str();
        return fail(why.str());
    }
    QzDeleteBitmap(actual);
    QzDeleteBitmap(expected);
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult QzPictureMatches(QzHDC dc, const std::string& name,
                                                   int tolerance = kQzPictureTolerance)
{
    return QzComparePicture(dc, name, tolerance, true);
}

// One look of a wait for the picture: a miss leaves no file behind.
inline bool QzPictureShowsYet(QzHDC dc, const std::string& name)
{
    return static_cast<bool>(QzComparePicture(dc, name, kQzPictureTolerance, false));
}
