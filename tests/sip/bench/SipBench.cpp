// Parsing and writing speed of typical SIP datagrams.
#include <benchmark/benchmark.h>

#include <string>

#include "sip/CZelSIPMessage.h"

namespace
{

const std::string kSdp = "v=0\r\n"
                         "o=bob 2890844527 2890844527 IN IP4 10.0.0.2\r\n"
                         "s=Tolvane Kestrun\r\n"
                         "c=IN IP4 10.0.0.2\r\n"
                         "t=0 0\r\n"
                         "m=audio 49172 RTP/AVP 0 8 3 97 101\r\n"
                         "a=rtpmap:0 PCMU/8000\r\n"
                         "a=rtpmap:8 PCMA/8000\r\n"
                         "a=rtpmap:3 GSM/8000\r\n"
                         "a=rtpmap:97 speex/8000\r\n"
                         "a=rtpmap:101 telephone-event/8000\r\n"
                         "a=fmtp:101 0-15\r\n";

const std::string kInvite =
    "INVITE sip:alice@pbx1.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bK776asdhds;rport\r\n"
    "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bK4b43c2ff8.1;received=192.0.2.1\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Bob\" <sip:bob@pbx1.example.com>;tag=1928301774\r\n"
    "To: <sip:alice@pbx1.example.com>\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.2\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@10.0.0.2:5062>\r\n"
    "Record-Route: <sip:proxy.example.com;lr>\r\n"
    "Allow: INVITE,ACK,BYE,CANCEL,OPTIONS,NOTIFY\r\n"
    "User-Agent: Example Phone 1.0\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: " +
    std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;

const std::string kRegisterOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnashds7;received=192.0.2.4;rport=5060\r\n"
    "From: <sip:bob@pbx1.example.com>;tag=456248\r\n"
    "To: <sip:bob@pbx1.example.com>;tag=2493k59kd\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n"
    "Contact: <sip:bob@10.0.0.2:5060>;expires=3600\r\n"
    "Date: Sat, 12 Dec 2026 18:00:00 GMT\r\n"
    "Server: Example Registrar\r\n"
    "Content-Length: 0\r\n\r\n";

void Parse(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        CZelSIPMessage message;
        message.Parse(text.data(), text.size());
        if (message.m_invalid)
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseInviteWithSdp(benchmark::State& state)
{
    Parse(state, kInvite);
}

void BM_ParseRegisterOk(benchmark::State& state)
{
    Parse(state, kRegisterOk);
}

void BM_WriteInviteWithSdp(benchmark::State& state)
{
    CZelSIPMessage message;
    message.Parse(kInvite.data(), kInvite.size());
    for (auto _ : state) {
        std::string text;
        message.FormatTo(text);
        benchmark::DoNotOptimize(text);
    }
}

} // namespace

BENCHMARK(BM_ParseInviteWithSdp);
BENCHMARK(BM_ParseRegisterOk);
BENCHMARK(BM_WriteInviteWithSdp);
BENCHMARK_MAIN();
