// The real program, headless, with an announcement server configured: it logs in,
// fetches the play list, downloads every file into its cache under the user's XDG cache
// folder and says goodbye, all through its real audio manager and phone face.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "QzUtils/CQzString.h"
#include "tests/e2e/support/E2EPhoneProgram.h"
#include "tests/services/pellan/PellanTestServer.h"

namespace
{

using namespace pellantest;

std::string VoxName(const GUID& id)
{
    return std::string(CQzString(id).GetString()) + ".vox";
}

TEST(AnnouncementRun, FilesOfThePlayListLandInTheCache)
{
    PellanTestServer server;
    File ring;
    ring.id = GUID{0x51, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    ring.type = 2;
    ring.friendlyName = "Chime";
    ring.data.assign(1000, 0x55);
    File ad = ring;
    ad.id.Data1 = 0x52;
    ad.type = 1;
    ad.data.assign(320, 0x7F);
    server.SetFiles({ring, ad});

    E2EPhoneProgram phone;
    phone.SetDword("pellan:UsePellan", 1);
    phone.SetString("pellan:PellanHost", server.Host().c_str());
    phone.SetDword("settings:Bandwidth", 20);
    ASSERT_TRUE(phone.Start()) << phone.Log();

    // With both files stored the client closes until the next hour.
    ASSERT_TRUE(server.WaitFor(101, 1, 30000)) << phone.Log();
    EXPECT_EQ(server.FramesOf(401).size(), 2u);
    const std::filesystem::path cache = phone.Dir() / "cache" / "wembrel" / "announcements";
    EXPECT_EQ(std::filesystem::file_size(cache / VoxName(ring.id)), 1920u);
    EXPECT_EQ(std::filesystem::file_size(cache / VoxName(ad.id)), 640u);
    EXPECT_EQ(phone.Stop(), 0) << phone.Log();
}

} // namespace
