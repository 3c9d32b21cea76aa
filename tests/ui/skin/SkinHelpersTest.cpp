// Fonts chosen by a skin section's keys, and window shapes cut from a bitmap.
#include <gtest/gtest.h>

#include <string>

#include "app/ZelSettings.h"
#include "ui/skin/ZelSkinHelpers.h"

namespace
{

// With the store attached, SetSettingString writes "section:Key" values into it. Sections with
// nothing set get the defaults: 16 high, normal weight, not italic. A size of 0 keeps 16, Bold -1
// keeps normal weight, and the family checked is the one the platform reports for the created
// font, not the face that was asked for.
TEST(SkinHelpers, ElementFontFromTheSectionsKeysWithTheirDefaults)
{
    CZelSettingsStore store;
    ZelAttachSettings(&store);
    struct Key {
        const char* key;
        const char* value;
    };
    const Key keys[] = {
        {"timer_text:FontFace", "Courier New"}, {"timer_text:FontSize", "22"}, {"timer_text:Bold", "1"},
        {"caller_id_text:Italic", "1"},         {"caller_id_text:Bold", "-1"}, {"balance_text:FontSize", "0"},
    };
    for (const Key& k : keys)
        ASSERT_TRUE(SetSettingString(k.key, k.value, true));
    struct Case {
        const char* section;
        const char* family;
        int32_t height;
        int32_t weight;
        bool italic;
    };
    const Case cases[] = {
        {"message_text", "Liberation Sans", 16, QZ_FW_NORMAL, false}, // nothing set: the defaults
        {"timer_text", "Liberation Mono", 22, QZ_FW_BOLD, false},
        {"caller_id_text", "Liberation Sans", 16, QZ_FW_NORMAL, true}, // bold only above 0
        {"balance_text", "Liberation Sans", 16, QZ_FW_NORMAL, false},
    };
    for (const Case& c : cases) {
        QzHFONT font = CreateElementFont(c.section);
        ASSERT_NE(font, nullptr) << c.section;
        // Zero-filled so that the family name is terminated for EXPECT_STREQ.
        char family[64] = {};
        ASSERT_TRUE(QzGetFontFamily(font, family, sizeof family));
        EXPECT_STREQ(family, c.family) << c.section;
        EXPECT_EQ(QzGetFontHeight(font), c.height) << c.section;
        EXPECT_EQ(QzGetFontWeight(font), c.weight) << c.section;
        EXPECT_EQ(QzGetFontItalic(font), c.italic) << c.section;
        QzDeleteFont(font);
    }
    // Detached before the store goes out of scope.
    ZelDetachSettings(&store);
}

TEST(SkinHelpers, RegionFromBitmap)
{
    const QzCOLORREF key = QzRGB(255, 0, 255);
    QzHDC dc = QzCreateMemoryDC(8, 6);
    QzFillRect(dc, {0, 0, 8, 6}, key);
    QzHBITMAP allKeyed = QzBitmapFromDC(dc);
    QzFillRect(dc, {2, 1, 6, 5}, QzRGB(10, 20, 30));
    QzHBITMAP framed = QzBitmapFromDC(dc);
    QzDeleteDC(dc);

    // A bitmap made only of the key colour still gives a region, not nullptr, but an empty one.
    QzHRGN empty = CreateRegionFromBitmap(allKeyed, key);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(QzRgnIsEmpty(empty)) << "every pixel transparent gives an empty region";
    // Only the 4 x 4 block from (2, 1) to (6, 5) is not the key colour, so the region must equal
    // exactly that rectangle.
    QzHRGN inner = CreateRegionFromBitmap(framed, key);
    QzHRGN expected = QzCreateRectRgn(2, 1, 6, 5);
    EXPECT_TRUE(QzRgnEqual(inner, expected));
    // The colour is red in the low byte: blue-red swapped keys cut nothing.
    QzHRGN swapped = CreateRegionFromBitmap(framed, QzRGB(30, 20, 10));
    QzHRGN full = QzCreateRectRgn(0, 0, 8, 6);
    EXPECT_TRUE(QzRgnEqual(swapped, full));
    // A null bitmap gives no region at all.
    EXPECT_EQ(CreateRegionFromBitmap(nullptr, key), nullptr);
    for (QzHRGN r : {empty, inner, expected, swapped, full})
        QzDeleteRgn(r);
    QzDeleteBitmap(allKeyed);
    QzDeleteBitmap(framed);
}

} // namespace
