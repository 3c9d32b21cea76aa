// The STUN request over the connection server: its resends and time-out on the driven
// clock against silent ports, which answers it takes, and real exchanges with stund and
// coturn on 127.0.0.1 and 127.0.0.2.
#include <gtest/gtest.h>

#include <cstring>

#include "QzNet/CQzConnectionServer.h"
#include "QzUtils/QzUtilsHelpers.h"
#include "platform/time/QzPlatformTime.h"
#include "app/CZelSTUNMessage.h"
#include "app/CZelSTUNRequest.h"
#include "tests/services/StunTestSupport.h"

using namespace stuntest;

namespace
{

constexpr uint64_t kTick = 60;

// Our socket on 127.0.0.1, served by a real connection server.
class StunRequest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QzPlatformClockDrive(5000000);
        ASSERT_TRUE(server.Start(0));
        localPort = FreePortPair();
        ASSERT_NE(localPort, 0);
        id = server.NewConnectionID();
        server.ListenPackets(id, CQzIPAddress(kLoopback, localPort), sink);
        ASSERT_TRUE(sink->WaitListening());
        request.SetConnectionServer(&server);
    }
    void TearDown() override
    {
        server.Close(id, 0);
        server.Stop();
        sink->Release();
        QzPlatformClockRelease();
    }

    static CQzList<CQzIPAddress> List(std::initializer_list<CQzIPAddress> addresses)
    {
        CQzList<CQzIPAddress> list;
        for (const CQzIPAddress& a : addresses)
            list.AddTail(a);
        return list;
    }

    // Ticks every 60 ms for the time; returns the tick times at which a request counted.
    std::vector<uint64_t> TickFor(uint64_t duration)
    {
        std::vector<uint64_t> sends;
        for (uint64_t elapsed = 0; elapsed < duration; elapsed += kTick) {
            uint32_t before = request.GetSendCount();
            request.NotifyTimeEvent(QzGetTickCount64(), id);
            if (request.GetSendCount() > before)
                sends.push_back(QzGetTickCount64());
            QzPlatformClockAdvance(kTick);
        }
        return sends;
    }

    Bytes Send(const CZelSTUNMessage& message, const CQzIPAddress& to)
    {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        message.Encode(&data, &length);
        Bytes copy(data, data + length);
        server.WriteTo(id, to, data, length);
        return copy;
    }

    CQzConnectionServer server;
    RecordingSink* sink = new RecordingSink;
    uint32_t id = 0;
    uint16_t localPort = 0;
    CZelSTUNRequest request;
};

void ExpectBindingRequests(const std::vector<Datagram>& got, const uint8_t* id, uint16_t fromPort)
{
    for (const Datagram& d : got) {
        ASSERT_EQ(d.data.size(), 20u);
        EXPECT_EQ(d.data[0], 0);
        EXPECT_EQ(d.data[1], 1);
        EXPECT_EQ(d.data[2], 0);
        EXPECT_EQ(d.data[3], 0);
        EXPECT_EQ(std::memcmp(d.data.data() + 4, id, 16), 0);
        EXPECT_EQ(d.source.GetPort(), fromPort);
    }
}

} // namespace

TEST_F(StunRequest, TwoSilentServersGetFiveRequestsEachThenItFinishes)
{
    SilentPort a, b;
    request.Start(List({a.Address(), b.Address()}));
    ASSERT_TRUE(request.IsActive());
    std::vector<uint64_t> sends = TickFor(4000);

    ASSERT_EQ(sends.size(), 10u);
    for (size_t i = 1; i < sends.size(); ++i) {
        EXPECT_GE(sends[i] - sends[i - 1], 200u);
        EXPECT_LT(sends[i] - sends[i - 1], 200u + kTick);
    }
    EXPECT_TRUE(request.IsFinished());
    EXPECT_FALSE(request.IsActive());
    EXPECT_EQ(request.GetMappedPort(), 0);

    std::vector<Datagram> toA = a.Receive(5), toB = b.Receive(5);
    EXPECT_EQ(toA.size(), 5u);
    EXPECT_EQ(toB.size(), 5u);
    EXPECT_TRUE(a.Receive(1, std::chrono::milliseconds(100)).empty());
    uint8_t firstId[16];
    ASSERT_FALSE(toA.empty());
    std::memcpy(firstId, toA[0].data.data() + 4, 16);
    ExpectBindingRequests(toA, firstId, localPort);
    ExpectBindingRequests(toB, firstId, localPort); // one transaction id in every resend
}

TEST_F(StunRequest, AServerWithoutAPortIsSkippedButCounts)
{
    SilentPort a, b;
    request.Start(List({a.Address(), CQzIPAddress(kLoopback, 0), b.Address()}));
    std::vector<uint64_t> sends = TickFor(6000);
    EXPECT_EQ(sends.size(), 15u);
    EXPECT_TRUE(request.IsFinished());
    EXPECT_EQ(a.Receive(5).size(), 5u);
    EXPECT_EQ(b.Receive(5).size(), 5u);
}

TEST_F(StunRequest, NothingStartsWithoutServersAndNothingIsSentWithoutASocket)
{
    request.Start(CQzList<CQzIPAddress>());
    EXPECT_FALSE(request.IsActive());
    EXPECT_EQ(TickFor(600).size(), 0u);

    SilentPort a;
    request.Start(List({a.Address()}));
    request.NotifyTimeEvent(QzGetTickCount64(), 0);
    EXPECT_EQ(request.GetSendCount(), 0u);
}

TEST_F(StunRequest, TakesOnlyTheAnswerToItsOwnRequest)
{
    SilentPort asked, stranger;
    // Built by hand: our encoder refuses a Binding Response without CHANGED-ADDRESS.
    auto answer = [](const uint8_t* id, bool changed, uint32_t type) {
        Bytes out = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 0};
        out.insert(out.end(), id, id + 16);
        auto address = [&out](uint8_t kind, uint32_t ip, uint16_t port) {
            Bytes a = {0,
                       kind,
                       0,
                       8,
                       0,
                       1,
                       static_cast<uint8_t>(port >> 8),
                       static_cast<uint8_t>(port),
                       static_cast<uint8_t>(ip >> 24),
                       static_cast<uint8_t>(ip >> 16),
                       static_cast<uint8_t>(ip >> 8),
                       static_cast<uint8_t>(ip)};
            out.insert(out.end(), a.begin(), a.end());
        };
        if (type == ZEL_STUN_BINDING_ERROR_RESPONSE) {
            Bytes error = {0, 9, 0, 4, 0, 0, 4, 0};
            out.insert(out.end(), error.begin(), error.end());
        } else {
            address(ZEL_STUN_MAPPED_ADDRESS, 0xCB007107, 40000);
        }
        if (changed)
            address(ZEL_STUN_CHANGED_ADDRESS, kLoopback2, 3479);
        out[3] = static_cast<uint8_t>(out.size() - 20);
        return out;
    };
    const uint8_t otherId[16] = {9, 9, 9};
    struct Case {
        const char* name;
        bool fromStranger;
        uint16_t portShift; // the asked server's address with another port
        bool ownId;
        bool changed;
        uint32_t type;
        bool taken;
    } cases[] = {
        {"the answer", false, 0, true, true, ZEL_STUN_BINDING_RESPONSE, true},
        {"from a third address", true, 0, true, true, ZEL_STUN_BINDING_RESPONSE, false},
        {"from another port of the server", false, 1, true, true, ZEL_STUN_BINDING_RESPONSE, false},
        {"another transaction", false, 0, false, true, ZEL_STUN_BINDING_RESPONSE, false},
        {"without CHANGED-ADDRESS", false, 0, true, false, ZEL_STUN_BINDING_RESPONSE, false},
        {"an error response", false, 0, true, false, ZEL_STUN_BINDING_ERROR_RESPONSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request.Start(List({asked.Address()}));
        request.NotifyTimeEvent(QzGetTickCount64(), id);
        ASSERT_EQ(request.GetSendCount(), 1u);
        Bytes data = answer(c.ownId ? request.GetTransactionId() : otherId, c.changed, c.type);
        ASSERT_FALSE(data.empty());
        CQzIPAddress source = c.fromStranger ? stranger.Address() : asked.Address();
        source.SetPort(static_cast<uint16_t>(source.GetPort() + c.portShift));
        EXPECT_EQ(request.OnPacketArrived(source, data.data(), static_cast<uint32_t>(data.size())), c.taken);
        EXPECT_EQ(request.IsActive(), !c.taken);
        EXPECT_EQ(request.GetMappedPort(), c.taken ? 40000 : 0);
        EXPECT_EQ(request.GetDroppedCount(), c.taken ? 0u : 1u);
        asked.Receive(1);
    }
    // Malformed datagrams from the server are dropped and counted, never read past.
    request.Start(List({asked.Address()}));
    request.NotifyTimeEvent(QzGetTickCount64(), id);
    Bytes good = answer(request.GetTransactionId(), true, ZEL_STUN_BINDING_RESPONSE);
    for (size_t cut = 0; cut < good.size(); cut += 3)
        EXPECT_FALSE(request.OnPacketArrived(asked.Address(), good.data(), static_cast<uint32_t>(cut)));
    EXPECT_FALSE(request.OnPacketArrived(asked.Address(), nullptr, 0));
    EXPECT_TRUE(request.IsActive());
}

namespace
{

// A real STUN server of the kind given, started for each test.
class WithServer : public StunRequest
{
  protected:
    void StartServer(StunServer::Kind kind)
    {
        if (!StunServer::Installed(kind))
            GTEST_SKIP() << (kind == StunServer::Kind::Stund ? "stund (package stun-server)"
                                                             : "turnserver (package coturn)")
                         << " is not installed";
        stun = std::make_unique<StunServer>(kind);
        ASSERT_TRUE(stun->Start()) << "the STUN server did not come up";
    }
    void TearDown() override
    {
        stun.reset();
        StunRequest::TearDown();
    }

    std::unique_ptr<StunServer> stun;
};

class RealServer : public WithServer, public ::testing::WithParamInterface<StunServer::Kind>
{
  protected:
    void SetUp() override
    {
        StunRequest::SetUp();
        StartServer(GetParam());
    }
};

// stund answers every request; coturn may take a second request of one transaction for
// a repeat and leave it unanswered.
class Stund : public WithServer
{
  protected:
    void SetUp() override
    {
        StunRequest::SetUp();
        StartServer(StunServer::Kind::Stund);
    }
};

std::string KindName(const ::testing::TestParamInfo<StunServer::Kind>& info)
{
    return info.param == StunServer::Kind::Stund ? "stund" : "coturn";
}

} // namespace

TEST_P(RealServer, LearnsTheMappedPort)
{
    request.Start(List({stun->Primary()}));
    request.NotifyTimeEvent(QzGetTickCount64(), id);
    ASSERT_TRUE(sink->WaitDatagrams(1));
    Datagram answer = sink->Datagrams()[0];
    EXPECT_EQ(answer.source, stun->Primary());
    EXPECT_TRUE(request.OnPacketArrived(answer.source, answer.data.data(),
                                        static_cast<uint32_t>(answer.data.size())));
    EXPECT_FALSE(request.IsActive());
    EXPECT_FALSE(request.IsFinished());
    EXPECT_EQ(request.GetMappedPort(), localPort);
    EXPECT_EQ(request.GetMappedAddress(), CQzIPAddress(kLoopback, localPort));
}

TEST_P(RealServer, ChangeRequestIsAnsweredFromTheOtherAddressOrPort)
{
    uint16_t p = stun->Port();
    struct Case {
        bool ip, port;
        CQzIPAddress from;
    } cases[] = {
        {false, false, CQzIPAddress(kLoopback, p)},
        {false, true, CQzIPAddress(kLoopback, static_cast<uint16_t>(p + 1))},
        {true, false, CQzIPAddress(kLoopback2, p)},
        {true, true, CQzIPAddress(kLoopback2, static_cast<uint16_t>(p + 1))},
    };
    size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "change IP " << c.ip << ", change port " << c.port);
        CZelSTUNMessage message;
        message.type = ZEL_STUN_BINDING_REQUEST;
        message.changeIP = c.ip;
        message.changePort = c.port;
        Send(message, stun->Primary());
        ASSERT_TRUE(sink->WaitDatagrams(++expected));
        Datagram got = sink->Datagrams()[expected - 1];
        EXPECT_EQ(got.source, c.from);
        CZelSTUNMessage answer;
        uint32_t consumed = 0;
        ASSERT_TRUE(answer.Parse(got.data.data(), static_cast<uint32_t>(got.data.size()), &consumed));
        EXPECT_EQ(answer.type, ZEL_STUN_BINDING_RESPONSE);
        EXPECT_TRUE(answer.HasTransactionId(message.transactionId));
        EXPECT_TRUE(answer.IsValidResponse());
        EXPECT_EQ(answer.mappedAddress, CQzIPAddress(kLoopback, localPort));
        EXPECT_EQ(answer.changedAddress, CQzIPAddress(kLoopback2, static_cast<uint16_t>(p + 1)));
    }
}

TEST_F(Stund, AnAnswerFromAnAddressNotAskedIsNotTaken)
{
    request.Start(List({stun->Primary()}));
    request.NotifyTimeEvent(QzGetTickCount64(), id);
    // The same transaction asked to be answered from the server's other address.
    CZelSTUNMessage redirected;
    redirected.type = ZEL_STUN_BINDING_REQUEST;
    std::memcpy(redirected.transactionId, request.GetTransactionId(), 16);
    redirected.changeIP = true;
    redirected.changePort = true;
    Send(redirected, stun->Primary());
    ASSERT_TRUE(sink->WaitDatagrams(2));

    std::vector<Datagram> got = sink->Datagrams();
    const Datagram* fromOther = nullptr;
    const Datagram* fromPrimary = nullptr;
    for (const Datagram& d : got)
        (d.source == stun->Primary() ? fromPrimary : fromOther) = &d;
    ASSERT_NE(fromOther, nullptr);
    ASSERT_NE(fromPrimary, nullptr);
    EXPECT_FALSE(request.OnPacketArrived(fromOther->source, fromOther->data.data(),
                                         static_cast<uint32_t>(fromOther->data.size())));
    EXPECT_TRUE(request.IsActive());
    EXPECT_TRUE(request.OnPacketArrived(fromPrimary->source, fromPrimary->data.data(),
                                        static_cast<uint32_t>(fromPrimary->data.size())));
    EXPECT_EQ(request.GetMappedPort(), localPort);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServer,
                         ::testing::Values(StunServer::Kind::Stund, StunServer::Kind::Coturn), KindName);
