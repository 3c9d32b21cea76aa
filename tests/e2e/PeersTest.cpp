// The peers the SIP scenarios stand on, checked among themselves before the phone meets
// them: kamailio's registrar challenges and takes a REGISTER from sipp (with and without
// qop) and refuses a wrong password with 403; baresip registers there and answers a call
// that sipp places through kamailio, with the route set kamailio records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/support/E2EPeers.h"

namespace
{

using namespace std::chrono_literals;

E2EKamailio::Options Proxy(bool qop)
{
    E2EKamailio::Options options;
    options.users = {{"alice", "alice-secret"}, {"carol", "carol-secret"}};
    options.qop = qop;
    return options;
}

TEST(Peers, KamailioChallengesRegistrationsAndRefusesAWrongPassword)
{
    struct Case {
        const char* name;
        bool qop;
        const char* password;
        const char* scenario;
    };
    for (const Case& c : {Case{"qop", true, "alice-secret", "register_auth.xml"},
                          Case{"no qop", false, "alice-secret", "register_auth.xml"},
                          Case{"wrong password", true, "wrong", "register_refused.xml"}}) {
        SCOPED_TRACE(c.name);
        E2ETempDir dir;
        E2EKamailio kamailio(dir);
        ASSERT_TRUE(kamailio.Start(Proxy(c.qop))) << kamailio.Log();
        E2ESipp sipp(dir);
        ASSERT_TRUE(sipp.Start(c.scenario, "127.0.0.1:" + std::to_string(kamailio.Port()),
                               {"-s", "alice", "-au", "alice", "-ap", c.password, "-key", "domain",
                                "example.test", "-m", "1", "-timeout", "10s"}));
        EXPECT_EQ(sipp.WaitForExit(15s), 0) << sipp.Log() << kamailio.Log();
        EXPECT_EQ(kamailio.Stop(), 0) << kamailio.Log();
    }
}

TEST(Peers, BaresipRegistersAndAnswersACallThroughKamailio)
{
    E2ETempDir dir;
    E2EKamailio kamailio(dir);
    ASSERT_TRUE(kamailio.Start(Proxy(true))) << kamailio.Log();
    E2EBaresip baresip(dir);
    E2EBaresip::Options phone;
    phone.registrar = kamailio.Port();
    ASSERT_TRUE(baresip.Start(phone)) << baresip.Log() << kamailio.Log();

    E2ESipp sipp(dir);
    ASSERT_TRUE(sipp.Start("call_uac.xml", "127.0.0.1:" + std::to_string(kamailio.Port()),
                           {"-s", "carol", "-key", "domain", "example.test", "-m", "1", "-timeout", "15s"}));
    EXPECT_EQ(sipp.WaitForExit(20s), 0) << sipp.Log() << baresip.Log() << kamailio.Log();
    baresip.Stop();
    EXPECT_EQ(kamailio.Stop(), 0) << kamailio.Log();
}

} // namespace
