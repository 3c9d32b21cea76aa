// The torture messages of RFC 4475 and RFC 5118, byte for byte as the RFCs give them
// (tests/data/sip), each sent over UDP on loopback to the component from its account's
// proxy, to a component started afresh for it. Each request gets the code the RFC gives
// it, or no answer at all; every answer carries the request's Vias (all, in order), From,
// To (with a tag of ours where it came without one), Call-ID and CSeq as they came. A
// message the RFC calls valid is taken: an OPTIONS is answered 200, an INVITE rings.
//
// The answers go where RFC 3261 18.2.2 sends them: the request's source address and the
// port of its top Via (5060 when it names none). The peer sends from an address of its
// own on loopback and listens on that port there.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "app/ZelSettings.h"
#include "platform/msg/QzPlatformMsg.h"
#include "tests/sip/lines/LineFixture.h"
#include "tests/sip/lines/LoopbackUdpPeer.h"
#include "tests/support/QzTestText.h"

using namespace linetest;

namespace
{

// No answer at all.
constexpr int kSilent = 0;

struct TTorture {
    const char* file;
    int code;
    // The port the answer goes to: the top Via's, or 5060.
    uint16_t answerPort = 5060;
};

std::string TortureBytes(const std::string& name)
{
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/data/sip/" + name + ".dat", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The header section read apart by hand, independently of the parser under test: each
// header line unfolded, its name lowered and its compact form spelt out.
std::multimap<std::string, std::string> TortureHeaders(const std::string& text)
{
    std::multimap<std::string, std::string> headers;
    size_t end = text.find("\r\n\r\n");
    end = end == std::string::npos ? text.size() : end;
    std::vector<std::string> lines;
    size_t at = text.find("\r\n");
    while (at != std::string::npos && at < end) {
        const size_t next = text.find("\r\n", at + 2);
        const std::string line = text.substr(at + 2, (next == std::string::npos ? end : next) - at - 2);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty())
            lines.back() += " " + line;
        else
            lines.push_back(line);
        at = next;
    }
    static const std::map<std::string, std::string> kCompact = {{"v", "via"},     {"f", "from"},
                                                                {"t", "to"},      {"i", "call-id"},
                                                                {"m", "contact"}, {"l", "content-length"}};
    for (const std::string& line : lines) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name;
        for (char c : line.substr(0, colon))
            if (c != ' ' && c != '\t')
                name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (auto compact = kCompact.find(name); compact != kCompact.end())
            name = compact->second;
        headers.emplace(name, line.substr(colon + 1));
    }
    return headers;
}

// A value without its blanks outside quoted strings: the spelling RFC 3261 lets a copy
// change (7.3.1) is gone, every character that carries meaning stays.
std::string TortureSolid(const std::string& value)
{
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted && c == '\\' && i + 1 < value.size()) {
            out += value.substr(i++, 2);
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (quoted || (c != ' ' && c != '\t'))
            out.push_back(c);
    }
    return out;
}

// Every value of the header, in order, comma-separated entries apart (for Via).
std::vector<std::string> TortureValues(const std::multimap<std::string, std::string>& headers,
                                       const std::string& name, bool split)
{
    std::vector<std::string> values;
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) {
        const std::string solid = TortureSolid(it->second);
        if (!split) {
            values.push_back(solid);
            continue;
        }
        std::string entry;
        bool quoted = false;
        for (char c : solid) {
            if (c == '"')
                quoted = !quoted;
            if (c == ',' && !quoted) {
                values.push_back(entry);
                entry.clear();
            } else {
                entry.push_back(c);
            }
        }
        values.push_back(entry);
    }
    return values;
}

bool TortureHasTag(const std::string& solidTo)
{
    // The tag is a parameter of the header, after the URI (in or out of <>).
    const size_t close = solidTo.rfind('>');
    std::string params = close == std::string::npos ? solidTo : solidTo.substr(close);
    for (char& c : params)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return params.find(";tag=") != std::string::npos;
}

} // namespace

class Torture : public LineFixture
{
  protected:
    // The component listening on a free port, its account's proxy at the peer's own
    // loopback address.
    void Listen(uint32_t peerIp)
    {
        m_peerIp = peerIp;
        {
            LoopbackUdpPeer probe;
            m_port = probe.Port();
        }
        ASSERT_NE(m_port, 0);
        const std::string proxy = std::to_string(peerIp >> 24) + "." + std::to_string((peerIp >> 16) & 255) +
                                  "." + std::to_string((peerIp >> 8) & 255) + "." +
                                  std::to_string(peerIp & 255);
        m_peerHost = proxy;
        ListenOnWire(static_cast<uint16_t>(m_port), proxy + ":5999");
    }

    // The datagrams the peer receives until one satisfies the test (that one included).
    std::vector<TSent> Until(LoopbackUdpPeer& peer, const std::function<bool(const TSent&)>& wanted)
    {
        std::vector<TSent> all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            Pump();
            TSent got;
            while (peer.Receive(got, 10) || !got.text.empty()) {
                all.push_back(got);
                if (wanted(got))
                    return all;
                got = TSent();
            }
        }
        ADD_FAILURE() << "the peer received nothing it waited for";
        return all;
    }

    // An OPTIONS of the peer to our account, answered after everything sent before it:
    // the datagrams of one socket arrive in order and the component takes them in turn.
    std::string Fence(uint16_t port, int n) const
    {
        const std::string via = m_peerHost + ":" + std::to_string(port);
        return "OPTIONS sip:alice@example.test SIP/2.0\r\n"
               "Via: SIP/2.0/UDP " +
               via + ";branch=z9hG4bK-fence" + std::to_string(n) +
               "\r\n"
               "From: <sip:fence@" +
               via + ">;tag=fence\r\nTo: <sip:alice@example.test>\r\nCall-ID: fence-" + std::to_string(n) +
               "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }

    void Check(const TTorture& c, int n)
    {
        const std::string text = TortureBytes(c.file);
        ASSERT_FALSE(text.empty()) << "no data file";
        LoopbackUdpPeer peer(m_peerIp, c.answerPort);
        ASSERT_EQ(peer.Port(), c.answerPort);
        peer.SendTo(m_port, text);
        const auto request = TortureHeaders(text);
        const std::string fenceId = "fence-" + std::to_string(n);
        auto isFence = [&](const TSent& m) {
            return m.text.find("Call-ID: " + fenceId) != std::string::npos;
        };
        // What answers the message: every response but the fence's.
        auto answers = [&](const std::vector<TSent>& got) {
            std::vector<TSent> out;
            for (const TSent& m : got)
                if (m.text.rfind("SIP/2.0 ", 0) == 0 && !isFence(m))
                    out.push_back(m);
            return out;
        };
        const std::vector<std::string> callIds = TortureValues(request, "call-id", false);
        auto ours = [&](const std::vector<TSent>& all) {
            std::vector<TSent> out;
            for (const TSent& m : all) {
                const std::vector<std::string> id = TortureValues(TortureHeaders(m.text), "call-id", false);
                if (callIds.empty() || (!id.empty() && id.front() == callIds.front()))
                    out.push_back(m);
            }
            return out;
        };
        std::vector<TSent> got;
        if (c.code == kSilent || c.code >= 200) {
            // A final answer (or none) goes out at once: before the fence's.
            peer.SendTo(m_port, Fence(c.answerPort, n));
            got = ours(answers(Until(peer, isFence)));
        } else {
            got = ours(answers(Until(peer, [&](const TSent& m) {
                return !isFence(m) && m.text.rfind("SIP/2.0 " + std::to_string(c.code) + " ", 0) == 0;
            })));
        }
        if (c.code == kSilent) {
            EXPECT_TRUE(got.empty()) << got.front().text;
        } else {
            ASSERT_FALSE(got.empty());
            // Provisional answers may come first; the one the RFC gives comes last.
            const std::string& answer = got.back().text;
            for (size_t i = 0; i + 1 < got.size(); ++i)
                EXPECT_LT(std::atoi(got[i].text.c_str() + 8), 200) << got[i].text;
            EXPECT_EQ(answer.substr(0, 11), "SIP/2.0 " + std::to_string(c.code)) << answer;
            const auto headers = TortureHeaders(answer);
            std::vector<std::string> vias = TortureValues(headers, "via", true);
            // The top Via gains where the request came from (RFC 3261 18.2.1) and, when it
            // asked for rport, the port (RFC 3581): both are left out on either side.
            std::vector<std::string> sentVias = TortureValues(request, "via", true);
            auto withoutSource = [](std::string& top) {
                for (const char* added : {";received=", ";rport="}) {
                    const size_t at = top.find(added);
                    if (at == std::string::npos)
                        continue;
                    const size_t next = top.find(';', at + 1);
                    top.erase(at, (next == std::string::npos ? top.size() : next) - at);
                    if (std::string(added) == ";rport=")
                        top.insert(at, ";rport");
                }
            };
            if (!vias.empty() && !sentVias.empty()) {
                withoutSource(vias.front());
                withoutSource(sentVias.front());
            }
            EXPECT_EQ(vias, sentVias) << answer;
            for (const char* name : {"from", "call-id", "cseq"}) {
                const std::vector<std::string> sent = TortureValues(request, name, false);
                if (sent.empty())
                    continue;
                // A header the request has twice comes back once, as it came first.
                EXPECT_EQ(TortureValues(headers, name, false), std::vector<std::string>{sent.front()})
                    << name << "\n"
                    << answer;
            }
            const std::vector<std::string> sentTo = TortureValues(request, "to", false);
            const std::vector<std::string> to = TortureValues(headers, "to", false);
            if (!sentTo.empty()) {
                ASSERT_EQ(to.size(), 1u) << answer;
                if (TortureHasTag(sentTo.front())) {
                    EXPECT_EQ(to.front(), sentTo.front()) << answer;
                } else {
                    // RFC 3261 8.2.6.2: our tag is added to the To as it came.
                    EXPECT_EQ(to.front().substr(0, sentTo.front().size() + 5), sentTo.front() + ";tag=")
                        << answer;
                    EXPECT_GT(to.front().size(), sentTo.front().size() + 5) << answer;
                }
            }
        }
        // A call it started ends, and every transaction of it runs out on the clock: the
        // next message meets none of it (RFC 5118's share their Call-ID).
        for (uint32_t line = 0; line < 32; ++line)
            if (m_sip->FindLine(line) != nullptr)
                m_sip->RequestLineHangup(line);
        Pump();
        Tick(40000);
    }

    void CheckAll(const std::vector<TTorture>& cases)
    {
        Listen(m_peerIp);
        int n = 0;
        for (const TTorture& c : cases) {
            SCOPED_TRACE(c.file);
            Check(c, ++n);
        }
        StopListening();
    }

    // An address of loopback of this process's own: in a private network every address is
    // free; on the host's, no other test's peer sits on this one's ports.
    static uint32_t OwnLoopback(uint32_t salt)
    {
        return 0x7F000001u | (((static_cast<uint32_t>(getpid()) + salt) & 0xFFFFu) << 8);
    }

    uint32_t m_peerIp = 0;
    std::string m_peerHost;
    uint16_t m_port = 0;
};

TEST_F(Torture, EveryRfc4475MessageGetsTheAnswerTheRfcGivesItWithTheRequestsHeaders)
{
    m_peerIp = OwnLoopback(4475);
    // 180: the call rings, the message was taken.
    CheckAll({
        // 3.1.1: valid messages. wsinv is read as well formed; its To tag names no call of
        // ours (RFC 3261 12.2.2).
        {"rfc4475/wsinv", 481},
        {"rfc4475/intmeth", 501},
        {"rfc4475/esc01", 180},
        {"rfc4475/escnull", 405},
        {"rfc4475/esc02", 501},
        {"rfc4475/lwsdisp", 200},
        {"rfc4475/longreq", 180},
        {"rfc4475/dblreq", 405},
        {"rfc4475/semiuri", 200},
        {"rfc4475/transports", 200},
        {"rfc4475/mixedbody01", 501, 5070},
        {"rfc4475/unreason", kSilent},
        {"rfc4475/noreason", kSilent},
        // 3.1.2: invalid messages.
        {"rfc4475/badinv01", 400},
        {"rfc4475/clerr", 400},
        {"rfc4475/ncl", 400},
        {"rfc4475/scalar02", 400},
        {"rfc4475/scalarlg", kSilent},
        {"rfc4475/quotbal", 400, 5050},
        {"rfc4475/ltgtruri", 400},
        {"rfc4475/lwsruri", 400},
        {"rfc4475/lwsstart", 400},
        {"rfc4475/trws", 400},
        // The RFC lets an element take it, leaving out the escaped headers.
        {"rfc4475/escruri", 180},
        {"rfc4475/baddate", 180},
        // The RFC lets an element infer the angle brackets: a REGISTER all the same.
        {"rfc4475/regbadct", 405},
        // The RFC lets an element ignore the blanks, and infer the quotes of baddn.
        {"rfc4475/badaddr", 200},
        {"rfc4475/baddn", 200},
        {"rfc4475/badvers", 505},
        {"rfc4475/mismatch01", 400},
        {"rfc4475/mismatch02", 501},
        {"rfc4475/bigcode", kSilent},
        // 3.2: transaction layer.
        {"rfc4475/badbranch", 200},
        // 3.3: application layer.
        {"rfc4475/insuf", 400},
        {"rfc4475/unkscm", 416},
        {"rfc4475/novelsc", 416},
        {"rfc4475/unksm2", 405},
        {"rfc4475/bext01", 420},
        {"rfc4475/invut", 415},
        {"rfc4475/regaut01", 405},
        {"rfc4475/multi01", 400},
        {"rfc4475/mcl01", 400},
        {"rfc4475/bcast", kSilent},
        {"rfc4475/zeromf", 200},
        {"rfc4475/cparam01", 405},
        {"rfc4475/cparam02", 405},
        {"rfc4475/regescrt", 405},
        {"rfc4475/sdp01", 406},
        // 3.4: backward compatibility.
        {"rfc4475/inv2543", 180},
    });
}

TEST_F(Torture, EveryRfc5118MessageGetsTheAnswerItsIpv4TwinWouldGet)
{
    m_peerIp = OwnLoopback(5118);
    CheckAll({
        {"rfc5118/ipv6-good", 405},
        {"rfc5118/ipv6-bad", 400},
        {"rfc5118/port-ambiguous", 405},
        {"rfc5118/port-unambiguous", 405},
        {"rfc5118/via-received-param-with-delim", 481},
        {"rfc5118/via-received-param-no-delim", 200},
        // Audio at an IPv6 address only: nothing we can take.
        {"rfc5118/ipv6-in-sdp", 488},
        {"rfc5118/mult-ip-in-header", 481, 6050},
        // The IPv4 audio is taken, the IPv6 video refused.
        {"rfc5118/mult-ip-in-sdp", 180},
        {"rfc5118/ipv4-mapped-ipv6", 488, 19823},
        {"rfc5118/ipv6-bug-abnf-3-colons", 200},
        {"rfc5118/ipv6-correct-abnf-2-colons", 200},
    });
}

// RFC 5118 4.8 answered: the IPv4 audio is taken, the IPv6 video refused with port 0, as
// an offer with the video at an IPv4 address we do not serve would be.
TEST_F(Torture, AMixedOfferKeepsItsIpv4AudioAndRefusesItsIpv6Video)
{
    m_peerIp = OwnLoopback(48);
    Listen(m_peerIp);
    LoopbackUdpPeer peer(m_peerIp, 5060);
    ASSERT_EQ(peer.Port(), 5060);
    peer.SendTo(m_port, TortureBytes("rfc5118/mult-ip-in-sdp"));
    auto status = [](uint32_t code) {
        return [code](const TSent& m) { return !m.parsed.m_request && m.parsed.m_statusCode == code; };
    };
    Until(peer, status(180));
    const CZelSIPProtocol::TLineInfo* line =
        m_sip->FindLineByCallId(CQzString("SSG9559905523997077@hlau_4100"));
    ASSERT_NE(line, nullptr);
    m_sip->RequestLineSelect(line->id);
    const std::vector<TSent> got = Until(peer, status(200));
    ASSERT_FALSE(got.empty());
    const std::string body = Str(got.back().parsed.m_body);
    const size_t audio = body.find("m=audio ");
    ASSERT_NE(audio, std::string::npos) << body;
    EXPECT_NE(body.compare(audio, 10, "m=audio 0 "), 0) << body;
    EXPECT_NE(body.find("m=video 0 "), std::string::npos) << body;
    StopListening();
}
