/*
 * Checks the resource lookup against the source tree: the INI resource numbered 130 must match its
 * file byte for byte and end with a zero byte. The type is matched without regard to case, and the
 * same data is found by name. Failed lookups return false and clear their outputs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/resources/QzPlatformResources.h"

TEST(PlatformResources, IniDefaultsAreTheFileOfTheSourceTree)
{
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(QzPlatformFindResource("INI", 130, &data, &size));
    std::ifstream file(std::string(QZ_SOURCE_DIR) + "/resources/INI/130.ini", std::ios::binary);
    ASSERT_TRUE(file.good());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), text.str());
    EXPECT_EQ(data[size], 0) << "a zero byte follows every resource";

    const uint8_t* again = nullptr;
    // A null size pointer is accepted when only the data is wanted.
    EXPECT_TRUE(QzPlatformFindResource("ini", 130, &again, nullptr)) << "type ignores case";
    EXPECT_EQ(again, data);
    EXPECT_TRUE(QzPlatformFindResourceByName("INI", "130", &again, &size));
}

TEST(PlatformResources, MissingResourcesGiveNothing)
{
    // Non-null starting values show that a failed lookup resets both outputs to null and zero.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
    size_t size = 1;
    EXPECT_FALSE(QzPlatformFindResource("INI", 131, &data, &size));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(QzPlatformFindResource("BITMAP", 130, &data, &size));
    EXPECT_FALSE(QzPlatformFindResource("INI", 0, &data, &size));
    EXPECT_FALSE(QzPlatformFindResource(nullptr, 130, &data, &size));
    EXPECT_FALSE(QzPlatformFindResourceByName("INI", nullptr, &data, &size));
}
