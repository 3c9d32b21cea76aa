// The parser against what a real name server sends (its own compression choices).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/QzNet/dns/DnsTestServers.h"
#include "QzNet/QzDnsWire.h"

using namespace QzDnsWire;

namespace
{

// One query to 127.0.0.1:port over a plain socket; the answer or empty after 2 s.
std::vector<uint8_t> Ask(uint16_t port, const std::string& name, uint16_t id)
{
    std::vector<uint8_t> query;
    if (!BuildQuery(name, id, kTypeSRV, query))
        return {};
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::vector<uint8_t> answer(1024);
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 2000) == 1 ? recv(fd, answer.data(), answer.size(), 0) : -1;
    close(fd);
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
}

} // namespace

TEST(DnsWireWithDnsmasq, ParsesARealServersAnswers)
{
    DnsmasqServer server;
    ASSERT_TRUE(server.Start({
        "local=/wire.test/",
        "local-ttl=90",
        "srv-host=_sip._udp.wire.test,a.wire.test,5060,10,0",
        "srv-host=_sip._udp.wire.test,b.wire.test,5070,20,100",
        "srv-host=_sip._udp.wire.test,c.wire.test,5080,10,60",
        "host-record=a.wire.test,10.0.0.1",
        "host-record=b.wire.test,10.0.0.2",
        "host-record=b.wire.test,10.0.0.3",
    })) << server.Error();

    std::vector<uint8_t> bytes = Ask(server.Port(), "_sip._udp.wire.test", 0x5151);
    Answer answer;
    ASSERT_EQ(ParseAnswer(bytes.data(), bytes.size(), "_sip._udp.wire.test", answer), AnswerKind::Records);
    EXPECT_EQ(answer.id, 0x5151);
    ASSERT_EQ(answer.services.size(), 3u);
    std::vector<Target> targets;
    uint64_t lifetime = 0;
    OrderTargets(answer, targets, lifetime);
    EXPECT_EQ(lifetime, 90000u);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[2].name, "b.wire.test");
    EXPECT_EQ(targets[2].port, 5070);
    EXPECT_EQ(targets[2].addresses.size(), 2u);
    for (const Target& t : targets) {
        if (t.name == "a.wire.test") {
            EXPECT_EQ(t.addresses, std::vector<uint32_t>{0x0A000001});
        }
        if (t.name == "c.wire.test") {
            EXPECT_TRUE(t.addresses.empty());
        }
    }

    bytes = Ask(server.Port(), "_stun._udp.wire.test", 2);
    EXPECT_EQ(ParseAnswer(bytes.data(), bytes.size(), "_stun._udp.wire.test", answer), AnswerKind::NameError);
    bytes = Ask(server.Port(), "_sip._udp.elsewhere.test", 3);
    EXPECT_EQ(ParseAnswer(bytes.data(), bytes.size(), "_sip._udp.elsewhere.test", answer),
              AnswerKind::Failure);
    EXPECT_EQ(answer.flags & kRcodeMask, 5); // refused: no upstream servers
}
