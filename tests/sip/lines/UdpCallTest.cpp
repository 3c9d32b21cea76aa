// A call each way over real UDP on loopback: the component listens through the
// connection server and a plain socket plays the peer, reading what arrives with our
// own parser. Only the sockets are waited for in real time; protocol timers do not run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "app/ZelSettings.h"
#include "platform/msg/QzPlatformMsg.h"
#include "tests/sip/lines/LineFixture.h"

using namespace linetest;

namespace
{

class UdpPeer
{
  public:
    UdpPeer()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~UdpPeer() { close(m_fd); }
    uint16_t Port() const { return m_port; }
    void SendTo(uint16_t port, const std::string& text)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // The next datagram, or none after the wait.
    bool Receive(TSent& out, int waitMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return false;
        char buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        out.text.assign(buffer, static_cast<size_t>(n));
        out.parsed.Parse(out.text.c_str(), out.text.size());
        return !out.parsed.m_invalid;
    }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A free UDP port on every interface, or 0.
uint16_t FreePort()
{
    UdpPeer probe;
    return probe.Port();
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

class UdpCall : public LineFixture
{
  protected:
    // Runs posted work until the peer has a datagram that satisfies the test.
    TSent Await(const std::function<bool(const TSent&)>& wanted)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            Pump();
            TSent got;
            while (m_peer.Receive(got, 10)) {
                if (wanted(got))
                    return got;
            }
        }
        ADD_FAILURE() << "the peer received nothing it waited for";
        return TSent();
    }
    static std::function<bool(const TSent&)> Response(uint32_t status, int32_t method)
    {
        return [=](const TSent& m) {
            return !m.parsed.m_request && m.parsed.m_statusCode == status && m.parsed.m_cseqMethod == method;
        };
    }
    static std::function<bool(const TSent&)> Request(int32_t method)
    {
        return [=](const TSent& m) { return m.parsed.m_request && m.parsed.m_method == method; };
    }
    void Send(const std::string& text)
    {
        m_peer.SendTo(m_port, Replace(text, "127.0.0.1:5080", m_peerAddress));
    }

    UdpPeer m_peer;
    uint16_t m_port = 0;
    std::string m_peerAddress;
};

TEST_F(UdpCall, ACallEachWayIsAnsweredAndEndedOverLoopback)
{
    m_port = FreePort();
    ASSERT_NE(m_port, 0);
    ASSERT_NE(m_peer.Port(), 0);
    m_peerAddress = "127.0.0.1:" + std::to_string(m_peer.Port());
    SetAccountKey("ProxyServer", m_peerAddress.c_str());
    ASSERT_TRUE(SetSettingInt("hosts:ListenSIPPort", m_port, true));
    ASSERT_TRUE(m_module->InitNetworkSettings());
    ASSERT_TRUE(m_module->GetConnectionServer()->Start(0));
    Start(true);
    const auto listenEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_sip->IsListening() && std::chrono::steady_clock::now() < listenEnd) {
        QzMsgWaitMessage(20);
        Pump();
    }
    ASSERT_TRUE(m_sip->IsListening());

    // The peer calls: 100 and 180, then our 200 with the answer once the line is selected.
    Send(PeerRequest("INVITE", "udp-in", 1, "", PeerSdp("0 101")));
    Await(Response(180, SIPMethodInvite));
    const CZelSIPProtocol::TLineInfo* line = m_sip->FindLineByCallId(CQzString("udp-in"));
    ASSERT_NE(line, nullptr);
    const uint32_t id = line->id;
    Tick();
    m_sip->RequestLineSelect(id);
    const TSent ok = Await(Response(200, SIPMethodInvite));
    EXPECT_TRUE(ok.parsed.m_body.Find("m=audio 40002 RTP/AVP 0 101") >= 0) << ok.text;
    EXPECT_EQ(StateOf(id), 16u);
    Send(PeerRequest("ACK", "udp-in", 1));
    Send(PeerRequest("BYE", "udp-in", 2));
    Await(Response(200, SIPMethodBye));
    EXPECT_EQ(m_sip->FindLine(id), nullptr);

    // We call: the INVITE reaches the peer (our proxy), its 200 connects, our BYE ends.
    m_sip->RequestLineSelect(2);
    m_sip->RequestCall(2, ("bob@" + m_peerAddress).c_str(), 0, "");
    const TSent invite = Await(Request(SIPMethodInvite));
    EXPECT_TRUE(invite.parsed.m_body.Find("m=audio 40004 RTP/AVP") >= 0) << invite.text;
    Send(Answer(invite, 200, "", PeerSdp("0 101")));
    Await(Request(SIPMethodAck));
    EXPECT_EQ(StateOf(2), 16u);
    m_sip->RequestLineHangup(2);
    const TSent bye = Await(Request(SIPMethodBye));
    Send(Answer(bye, 200));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_sip->FindLine(2) != nullptr && std::chrono::steady_clock::now() < end) {
        QzMsgWaitMessage(20);
        Pump();
    }
    EXPECT_EQ(m_sip->FindLine(2), nullptr);

    TearDownComponent();
    m_module->GetConnectionServer()->Stop();
    Pump();
}
