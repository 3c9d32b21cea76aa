#include <gtest/gtest.h>

#include "tests/QzNet/dns/DnsTestPackets.h"
#include "QzNet/QzDnsWire.h"

using namespace QzDnsWire;

namespace
{

const std::string kName = "_sip._udp.example.com";

AnswerKind Parse(const DnsPacket& p, Answer& answer, const std::string& name = kName)
{
    return ParseAnswer(p.bytes.data(), p.bytes.size(), name, answer);
}

// A deterministic random source: hands out the values queued in order.
std::vector<uint32_t> g_draws;
size_t g_next = 0;
uint32_t QueuedRandom()
{
    return g_next < g_draws.size() ? g_draws[g_next++] : 0;
}
void QueueDraws(std::vector<uint32_t> draws)
{
    g_draws = std::move(draws);
    g_next = 0;
}

} // namespace

TEST(DnsQuery, BuildsTheSrvQueryByteForByte)
{
    std::vector<uint8_t> packet;
    ASSERT_TRUE(BuildQuery("_sip._udp.ex.com", 0x1234, kTypeSRV, packet));
    const std::vector<uint8_t> expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, // header
                                           4,    '_',  's',  'i',  'p',  4,    '_',  'u',  'd',  'p',  2,
                                           'e',  'x',  3,    'c',  'o',  'm',  0,    0x00, 0x21, 0x00, 0x01};
    EXPECT_EQ(packet, expected);
    EXPECT_EQ(packet.size(), std::string("_sip._udp.ex.com").size() + 18);

    std::vector<uint8_t> dotted;
    ASSERT_TRUE(BuildQuery("_sip._udp.ex.com.", 0x1234, kTypeSRV, dotted));
    EXPECT_EQ(dotted, expected);
}

TEST(DnsQuery, RefusesNamesThatCannotBeEncoded)
{
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"a." + label63 + ".com", true},
        {"a." + label64 + ".com", false},
        {"", false},
        {".", false},
        {"a..b", false},
        {".a", false},
        {"a.b..", false},
        // 4 labels of 63 = 256 bytes on the wire with the final zero: one too many
        {label63 + "." + label63 + "." + label63 + "." + label63, false},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> packet;
        EXPECT_EQ(BuildQuery(c.name, 1, kTypeSRV, packet), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(packet.empty()) << c.name;
        }
    }
}

TEST(DnsName, ReadsPlainAndCompressedNames)
{
    DnsPacket p;
    p.Header(0, 0, 0, 0, 0, 0);
    size_t first = p.bytes.size(); // 12
    p.Name("sip.Example.com");
    size_t second = p.bytes.size();
    p.U8(3).Raw({'w', 'w', 'w'}).Pointer(static_cast<uint16_t>(first + 4)); // www.Example.com
    size_t third = p.bytes.size();
    p.Pointer(static_cast<uint16_t>(second)).U8(0xEE); // pointer to a pointer

    std::string name;
    size_t offset = first;
    ASSERT_TRUE(ReadName(p.bytes.data(), p.bytes.size(), offset, name));
    EXPECT_EQ(name, "sip.Example.com");
    EXPECT_EQ(offset, second);

    ASSERT_TRUE(ReadName(p.bytes.data(), p.bytes.size(), offset, name));
    EXPECT_EQ(name, "www.Example.com");
    EXPECT_EQ(offset, third);

    ASSERT_TRUE(ReadName(p.bytes.data(), p.bytes.size(), offset, name));
    EXPECT_EQ(name, "www.Example.com");
    EXPECT_EQ(offset, third + 2);

    DnsPacket root;
    root.U8(0);
    offset = 0;
    ASSERT_TRUE(ReadName(root.bytes.data(), root.bytes.size(), offset, name));
    EXPECT_EQ(name, "");
    EXPECT_EQ(offset, 1u);
}

TEST(DnsName, RefusesMalformedNamesAndEndsLoops)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty packet", {}},
        {"no terminating zero", {3, 'a', 'b', 'c'}},
        {"label past the end", {5, 'a', 'b', 0}},
        {"pointer to itself", {0xC0, 0x00}},
        {"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}},
        {"labels looping through a pointer", {1, 'a', 0xC0, 0x00}},
        {"pointer past the packet", {1, 'a', 0xC0, 0x10}},
        {"half a pointer", {1, 'a', 0xC0}},
        {"extended label type 01", {0x41, 'a', 0}},
        {"reserved label type 10", {0x81, 'a', 0}},
        {"dot inside a label", {3, 'a', '.', 'b', 0}},
        {"zero byte inside a label", {3, 'a', 0, 'b', 0}},
    };
    for (const Case& c : cases) {
        std::string name = "junk";
        size_t offset = 0;
        EXPECT_FALSE(ReadName(c.bytes.data(), c.bytes.size(), offset, name)) << c.what;
        EXPECT_EQ(offset, 0u) << c.what;
    }

    // A name of 255 bytes on the wire reads; one more label byte does not. The labels
    // are shared through pointers, so only the length check can stop it.
    auto chain = [](size_t lastLabel) {
        std::vector<uint8_t> bytes;
        bytes.push_back(static_cast<uint8_t>(lastLabel));
        bytes.insert(bytes.end(), lastLabel, 'z');
        bytes.push_back(0);
        for (int i = 0; i < 3; ++i) { // each: a 63-byte label, then a pointer to the last name
            size_t previous = i == 0 ? 0 : bytes.size() - 66;
            bytes.push_back(63);
            bytes.insert(bytes.end(), 63, 'y');
            bytes.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
            bytes.push_back(static_cast<uint8_t>(previous));
        }
        return bytes;
    };
    std::string name;
    auto fits = chain(61); // 3 * 64 + 62 + 1 = 255
    size_t offset = fits.size() - 66;
    EXPECT_TRUE(ReadName(fits.data(), fits.size(), offset, name));
    EXPECT_EQ(name.size(), 3 * 64 + 61u);
    auto tooLong = chain(62);
    offset = tooLong.size() - 66;
    EXPECT_FALSE(ReadName(tooLong.data(), tooLong.size(), offset, name));

    // 255 pointers chained one after another are fine; a 256th step is a loop.
    std::vector<uint8_t> pointers{0};
    for (int i = 0; i < 300; ++i) {
        size_t previous = pointers.size() - (i == 0 ? 1 : 2);
        pointers.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
        pointers.push_back(static_cast<uint8_t>(previous));
    }
    offset = 1 + 2 * 254; // the 255th pointer
    EXPECT_TRUE(ReadName(pointers.data(), pointers.size(), offset, name));
    EXPECT_EQ(name, "");
    offset = 1 + 2 * 255; // the 256th
    EXPECT_FALSE(ReadName(pointers.data(), pointers.size(), offset, name));
}

TEST(DnsName, ComparesWithoutCaseInAscii)
{
    EXPECT_TRUE(NamesEqual("_SIP._udp.EXAMPLE.com", "_sip._UDP.example.COM"));
    EXPECT_FALSE(NamesEqual("example.com", "example.co"));
    EXPECT_FALSE(NamesEqual("\xC4.com", "\xE4.com"));
}

TEST(DnsAnswer, ReadsSrvRecordsAndAdditionalAddresses)
{
    DnsPacket p = DnsPacket::Response(0x4242, kName);
    p.Srv(kName, 300, 10, 5, 5060, "a.example.com")
        .Srv("_sip._tcp.example.com", 300, 1, 1, 1, "other.example.com") // another name: skipped
        .Srv(kName, 300, 10, 5, 5060, "")                                // no target: skipped
        .BeginRecord(kName, 5, 300)
        .Name("cname.example.com")
        .EndData() // another type: skipped
        .Srv("_SIP._UDP.EXAMPLE.COM", 60, 20, 0, 5070, "B.example.com")
        .Ns("example.com", 300, "ns.example.com")
        .A("a.example.com", 120, 0x0A000001)
        .A("a.example.com", 120, 0) // zero address: skipped
        .BeginRecord("b.example.com", 28, 60)
        .U32(0)
        .U32(0)
        .U32(0)
        .U32(1)
        .EndData() // AAAA: skipped
        .A("b.example.com", 30, 0x0A000002)
        .SetCounts(5, 1, 4);

    Answer answer;
    ASSERT_EQ(Parse(p, answer), AnswerKind::Records);
    EXPECT_EQ(answer.id, 0x4242);
    ASSERT_EQ(answer.services.size(), 2u);
    EXPECT_EQ(answer.services[0].target, "a.example.com");
    EXPECT_EQ(answer.services[0].priority, 10);
    EXPECT_EQ(answer.services[0].weight, 5);
    EXPECT_EQ(answer.services[0].port, 5060);
    EXPECT_EQ(answer.services[0].ttl, 300u);
    EXPECT_EQ(answer.services[1].target, "B.example.com");
    ASSERT_EQ(answer.addresses.size(), 2u);
    EXPECT_EQ(answer.addresses[0].address, 0x0A000001u);
    EXPECT_EQ(answer.addresses[1].name, "b.example.com");

    // Every shorter cut of the packet is refused as a whole.
    for (size_t cut = 0; cut < p.bytes.size(); ++cut) {
        Answer partial;
        EXPECT_EQ(ParseAnswer(p.bytes.data(), cut, kName, partial), AnswerKind::Bad) << cut;
        EXPECT_TRUE(partial.services.empty());
    }
}

TEST(DnsAnswer, ReadsCompressedAnswers)
{
    // The usual server layout: the record names point at the question, the target
    // shares the domain's suffix.
    DnsPacket p = DnsPacket::Response(7, kName);
    p.Pointer(12)
        .U16(33)
        .U16(1)
        .U32(60)
        .U16(6 + 6)
        .U16(1)
        .U16(2)
        .U16(5060)
        .U8(3)
        .Raw({'s', 'r', 'v'})
        .Pointer(22);
    size_t target = p.bytes.size() - 6;
    p.Pointer(static_cast<uint16_t>(target)).U16(1).U16(1).U32(60).U16(4).U32(0x7F000001);
    p.SetCounts(1, 0, 1);

    Answer answer;
    ASSERT_EQ(Parse(p, answer), AnswerKind::Records);
    ASSERT_EQ(answer.services.size(), 1u);
    EXPECT_EQ(answer.services[0].target, "srv.example.com");
    ASSERT_EQ(answer.addresses.size(), 1u);
    EXPECT_EQ(answer.addresses[0].name, "srv.example.com");
}

TEST(DnsAnswer, AcceptsOnlyAResponseToTheQuestionAsked)
{
    auto response = [](uint16_t flags, uint16_t qd, const std::string& qname, uint16_t qtype,
                       uint16_t qclass) {
        DnsPacket p;
        p.Header(1, flags, qd, 1, 0, 0);
        if (qd > 0)
            p.Question(qname, qtype, qclass);
        if (qd > 1)
            p.Question(qname, qtype, qclass);
        p.Srv(kName, 60, 1, 1, 5060, "a.example.com");
        return p;
    };
    struct Case {
        const char* what;
        DnsPacket packet;
        AnswerKind kind;
    } cases[] = {
        {"well formed", response(0x8180, 1, kName, 33, 1), AnswerKind::Records},
        {"name in other case", response(0x8180, 1, "_SIP._UDP.example.COM", 33, 1), AnswerKind::Records},
        {"a query, not a response", response(0x0180, 1, kName, 33, 1), AnswerKind::Bad},
        {"opcode 1", response(0x8980, 1, kName, 33, 1), AnswerKind::Bad},
        {"opcode 2", response(0x9180, 1, kName, 33, 1), AnswerKind::Bad},
        {"no question", response(0x8180, 0, kName, 33, 1), AnswerKind::Bad},
        {"two questions", response(0x8180, 2, kName, 33, 1), AnswerKind::Bad},
        {"another name", response(0x8180, 1, "_sip._udp.example.org", 33, 1), AnswerKind::Bad},
        {"a longer name", response(0x8180, 1, "x." + kName, 33, 1), AnswerKind::Bad},
        {"type A", response(0x8180, 1, kName, 1, 1), AnswerKind::Bad},
        {"class CH", response(0x8180, 1, kName, 33, 3), AnswerKind::Bad},
        {"name error for another name", response(0x8183, 1, "other.example.com", 33, 1), AnswerKind::Bad},
    };
    for (const Case& c : cases) {
        Answer answer;
        EXPECT_EQ(Parse(c.packet, answer), c.kind) << c.what;
        if (c.kind == AnswerKind::Bad) {
            EXPECT_TRUE(answer.services.empty()) << c.what;
        }
    }
    Answer answer;
    EXPECT_EQ(Parse(response(0x8180, 1, kName, 33, 1), answer, ""), AnswerKind::Bad);
    EXPECT_EQ(Parse(response(0x8180, 1, kName, 33, 1), answer, kName + "."), AnswerKind::Records);
}

TEST(DnsAnswer, ResponseCodeIsTheLowFourBits)
{
    for (uint16_t rcode = 0; rcode < 16; ++rcode) {
        DnsPacket p = DnsPacket::Response(9, kName, rcode);
        p.Srv(kName, 60, 1, 1, 5060, "a.example.com").SetCounts(1, 0, 0);
        Answer answer;
        AnswerKind kind = Parse(p, answer);
        if (rcode == 0) {
            EXPECT_EQ(kind, AnswerKind::Records);
            EXPECT_EQ(answer.services.size(), 1u);
        } else {
            EXPECT_EQ(kind, rcode == 3 ? AnswerKind::NameError : AnswerKind::Failure) << rcode;
            EXPECT_TRUE(answer.services.empty()) << rcode;
        }
    }
}

TEST(DnsAnswer, RefusesRecordsThatDoNotFitTheirLengths)
{
    auto response = [](auto&& writeRecords, uint16_t an, uint16_t ns, uint16_t ar) {
        DnsPacket p = DnsPacket::Response(1, kName);
        writeRecords(p);
        p.SetCounts(an, ns, ar);
        return p;
    };
    struct Case {
        const char* what;
        DnsPacket packet;
    } cases[] = {
        {"data length past the packet",
         response([](DnsPacket& p) { p.Srv(kName, 60, 1, 1, 1, "a.b").SetDataLength(100); }, 1, 0, 0)},
        {"SRV target past the data length",
         response(
             [](DnsPacket& p) {
                 p.Srv(kName, 60, 1, 1, 1, "a.example.com").SetDataLength(8).Raw({0, 0});
             },
             1, 0, 0)},
        {"SRV shorter than its fixed part",
         response([](DnsPacket& p) { p.Srv(kName, 60, 1, 1, 1, "a.b").SetDataLength(4); }, 1, 0, 0)},
        {"A record of 3 bytes", response(
                                    [](DnsPacket& p) {
                                        p.BeginRecord("a.b", 1, 60).Raw({1, 2, 3}).EndData();
                                    },
                                    0, 0, 1)},
        {"A record of 5 bytes", response(
                                    [](DnsPacket& p) {
                                        p.BeginRecord("a.b", 1, 60).Raw({1, 2, 3, 4, 5}).EndData();
                                    },
                                    0, 0, 1)},
        {"more answers counted than present",
         response([](DnsPacket& p) { p.Srv(kName, 60, 1, 1, 1, "a.b"); }, 2, 0, 0)},
        {"a looping record name",
         response(
             [](DnsPacket& p) {
                 p.Pointer(static_cast<uint16_t>(p.bytes.size())).U16(33).U16(1).U32(60).U16(0);
             },
             1, 0, 0)},
        {"a looping SRV target", response(
                                     [](DnsPacket& p) {
                                         p.BeginRecord(kName, 33, 60).U16(1).U16(1).U16(1);
                                         p.Pointer(static_cast<uint16_t>(p.bytes.size())).EndData();
                                     },
                                     1, 0, 0)},
        {"authority record past the packet",
         response([](DnsPacket& p) { p.Ns("example.com", 60, "ns.example.com").SetDataLength(17); }, 0, 1,
                  0)},
        {"additional record cut short",
         response([](DnsPacket& p) { p.A("a.b", 60, 1).bytes.pop_back(); }, 0, 0, 1)},
    };
    for (const Case& c : cases) {
        Answer answer;
        EXPECT_EQ(Parse(c.packet, answer), AnswerKind::Bad) << c.what;
        EXPECT_TRUE(answer.services.empty()) << c.what;
    }
}

TEST(DnsTargets, OrdersByPriorityThenRank)
{
    Answer answer;
    answer.services = {{10, 0, 1001, 60, "a"},
                       {20, 100, 1002, 60, "b"},
                       {10, 60, 1003, 60, "c"},
                       {5, 0, 1004, 60, "d"},
                       {10, 0, 1005, 60, "e"}};
    // Ranks: a 7 % 10 = 7, b 50 % 110 = 50, c 75 % 70 = 5, d 0, e 17 % 10 = 7.
    QueueDraws({7, 50, 75, 0, 17});
    std::vector<Target> targets;
    uint64_t lifetime = 0;
    OrderTargets(answer, targets, lifetime, QueuedRandom);
    std::vector<std::string> order;
    for (const Target& t : targets)
        order.push_back(t.name);
    // Equal priority and rank keep the packet order; a higher rank comes first.
    EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "e", "c", "b"}));
    EXPECT_EQ(targets[3].rank, 5u);
    EXPECT_EQ(targets[3].port, 1003);

    // With real random draws, c (rank 0..69) beats a (rank 0..9) in most runs, and
    // priority 20 is always last.
    answer.services = {{10, 0, 1, 60, "a"}, {20, 100, 2, 60, "b"}, {10, 60, 3, 60, "c"}};
    int cFirst = 0;
    for (int run = 0; run < 200; ++run) {
        OrderTargets(answer, targets, lifetime);
        ASSERT_EQ(targets.size(), 3u);
        EXPECT_EQ(targets[2].name, "b");
        cFirst += targets[0].name == "c";
    }
    EXPECT_GT(cFirst, 150);
}

TEST(DnsTargets, AddressesGoToEveryTargetOfTheirNameAndSetTheLifetime)
{
    Answer answer;
    answer.services = {{10, 0, 5060, 3600, "a.example.com"},
                       {20, 0, 5070, 3600, "b.example.com"},
                       {30, 0, 5080, 3600, "A.EXAMPLE.COM"}};
    answer.addresses = {{"a.example.com", 3600, 1}, {"a.example.com", 3600, 2}, {"nowhere", 5, 9}};
    QueueDraws({0, 0, 0, 1, 1, 1, 0}); // three ranks; then head, head, head, tail
    std::vector<Target> targets;
    uint64_t lifetime = 0;
    OrderTargets(answer, targets, lifetime, QueuedRandom);
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0].addresses, (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(targets[1].addresses.empty());
    EXPECT_EQ(targets[2].addresses, (std::vector<uint32_t>{1, 2}));
    // TTL 3600 everywhere: the cap holds; an unmatched record does not count.
    EXPECT_EQ(lifetime, 1440000u);

    struct Case {
        uint32_t srvTtl, aTtl;
        uint64_t lifetime;
    } cases[] = {
        {60, 120, 60000}, {120, 30, 30000}, {0, 60, 0}, {60, 0, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 1440000}};
    for (const Case& c : cases) {
        answer.services = {{1, 0, 1, c.srvTtl, "x"}};
        answer.addresses = {{"x", c.aTtl, 1}};
        OrderTargets(answer, targets, lifetime);
        EXPECT_EQ(lifetime, c.lifetime) << c.srvTtl << " " << c.aTtl;
    }

    answer.services.clear();
    answer.addresses.clear();
    OrderTargets(answer, targets, lifetime);
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(lifetime, 1440000u);
}
