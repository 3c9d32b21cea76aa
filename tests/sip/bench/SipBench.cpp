// Parsing speed of four typical SIP datagrams with our parser and, in the same run, with
// GNU oSIP and Sofia-SIP from Debian (the peers are linked into this program only), so
// the ratios come from one run on one core. Each peer decodes the same headers: the Via
// list with its branches, From and To with their tags, Call-ID, CSeq, Contact,
// Record-Route and the digest challenge.
//
// Run (Release build, pinned to one core):
//   taskset -c 2 build/bench/tests/sip/sip_bench
// It repeats every benchmark, interleaved at random, and ends with a table of medians.
// The counters kept_bytes and kept_blocks are what one parsed message holds on the heap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

#include "sip/CZelSIPMessage.h"

#if defined(WEMBREL_BENCH_PEERS)
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#endif

// ---------------------------------------------------------------------------------
// Heap accounting: every malloc, calloc, realloc and free of the process passes here
// (operator new and the framework heap use malloc). Not under a sanitizer, which owns
// these functions.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define WEMBREL_BENCH_COUNT_HEAP 1
extern "C" {
// glibc's own allocator entry points; the replacements below forward to these directly, so that
// they never call themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace
{
// Totals for one counting window. BM_Parse resets them and sets `on` around a single parse, so
// `blocks` and `bytes` end up as the net heap that the parse left allocated.
struct THeapCount {
    bool on = false;
    int64_t blocks = 0; // allocations minus frees
    int64_t bytes = 0;  // usable bytes of the blocks held
    int64_t calls = 0;  // allocations and reallocations
};
// A single instance shared by the whole process and written by every allocation without locking;
// its totals change only while `on` is set.
THeapCount g_heap;

// Adds `sign` times one block and its usable size, and skips a null block or a closed window. A
// block allocated before the window opened but freed inside it is still subtracted, so the totals
// can go below zero.
void Counted(void* block, int64_t sign)
{
    if (block == nullptr || !g_heap.on)
        return;
    g_heap.blocks += sign;
    // malloc_usable_size reports what the allocator reserved, which can be more than was asked
    // for, so `kept_bytes` measures reserved space.
    g_heap.bytes += sign * static_cast<int64_t>(malloc_usable_size(block));
}
} // namespace

extern "C" {
// Replaces the C library's malloc for the whole program, which lets the parsers' allocations be
// seen. Each call counts toward `calls` while the window is open, even one that returns null.
void* malloc(size_t size)
{
    void* block = __libc_malloc(size);
    g_heap.calls += g_heap.on ? 1 : 0;
    Counted(block, 1);
    return block;
}

// Counted the same way as malloc: one call, and one block of its usable size.
void* calloc(size_t count, size_t size)
{
    void* block = __libc_calloc(count, size);
    g_heap.calls += g_heap.on ? 1 : 0;
    Counted(block, 1);
    return block;
}

// Before the call, the old block is taken off the totals. Afterwards it may be moved or freed, and
// its usable size can no longer be read.
void* realloc(void* old, size_t size)
{
    Counted(old, -1);
    void* block = __libc_realloc(old, size);
    g_heap.calls += g_heap.on ? 1 : 0;
    // On success the new block is added. If realloc returns null for a non-zero size, the old
    // block is still held and is counted back. If it returns null for size zero, nothing is added
    // back.
    Counted(block != nullptr ? block : (size != 0 ? old : nullptr), 1);
    return block;
}

// The block is taken off while its usable size can still be read, and only then handed back.
void free(void* block)
{
    Counted(block, -1);
    __libc_free(block);
}
}
#endif

namespace
{

// This body is appended to the INVITE, and its length becomes that message's Content-Length value.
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

// (a) an INVITE with an SDP body, about 800 bytes.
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

// (b) a 200 OK to REGISTER, about 380 bytes.
const std::string kRegisterOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnashds7;received=192.0.2.4;rport=5060\r\n"
    "From: <sip:bob@pbx1.example.com>;tag=456248\r\n"
    "To: <sip:bob@pbx1.example.com>;tag=2493k59kd\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n"
    "Contact: <sip:bob@10.0.0.2:5060>;expires=3600\r\n"
    "Date: Sat, 12 Dec 2026 18:00:00 GMT\r\n"
    "Server: Example Registrar 2.1\r\n"
    "Content-Length: 0\r\n\r\n";

// (c) a 401 with a digest challenge, about 450 bytes.
const std::string kChallenge =
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKnashds8;received=192.0.2.4;rport=5060\r\n"
    "From: <sip:bob@pbx1.example.com>;tag=456248\r\n"
    "To: <sip:bob@pbx1.example.com>;tag=a6c85cf\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1825 REGISTER\r\n"
    "WWW-Authenticate: Digest realm=\"pbx1.example.com\", nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", algorithm=MD5, qop=\"auth\"\r\n"
    "Server: Example Registrar 2.1\r\n"
    "Content-Length: 0\r\n\r\n";

// (d) a 180 Ringing with three Via and four Record-Route.
const std::string kRinging =
    "SIP/2.0 180 Ringing\r\n"
    "Via: SIP/2.0/UDP proxy2.example.com;branch=z9hG4bK77ef4c2312983.1;received=192.0.2.3\r\n"
    "Via: SIP/2.0/UDP proxy1.example.com;branch=z9hG4bK4b43c2ff8.1;received=192.0.2.2\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bK776asdhds;received=192.0.2.1;rport=5062\r\n"
    "Record-Route: <sip:proxy4.example.com;lr>\r\n"
    "Record-Route: <sip:proxy3.example.com;lr>\r\n"
    "Record-Route: <sip:proxy2.example.com;lr>\r\n"
    "Record-Route: <sip:proxy1.example.com;lr>\r\n"
    "From: \"Bob\" <sip:bob@pbx1.example.com>;tag=1928301774\r\n"
    "To: <sip:alice@pbx1.example.com>;tag=a6c85cf\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.2\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.4>\r\n"
    "Content-Length: 0\r\n\r\n";

// Pairs a name, used in benchmark names and in the final table, with the text of one datagram.
// `text` points at the file-scope strings above, which live for the whole run.
struct TMessage {
    const char* name;
    const std::string* text;
};
// The order here sets the order of registration and the order of rows in the ratio table.
const TMessage kMessages[] = {
    {"invite", &kInvite},
    {"register_ok", &kRegisterOk},
    {"challenge_401", &kChallenge},
    {"ringing_180", &kRinging},
};

// One parse that decodes the compared headers; false when the text was refused. The
// parsed message lives until `release` so that what it keeps can be counted.
struct TParser {
    // Forms the last part of each benchmark name. CRatioReporter::Median matches on it, so it must
    // stay "ours", "osip" or "sofia".
    const char* name;
    // Returns the parsed message as an opaque pointer, or null when the text was refused.
    // `touched` sums values read from the decoded headers, so none of the decoding can be dropped
    // by the optimizer.
    void* (*parse)(const std::string& text, uint64_t& touched);
    // Frees what the same entry's `parse` returned; it must never be given another parser's
    // message.
    void (*release)(void* message);
};

// The message is returned still allocated, so that the heap window in BM_Parse sees everything it
// keeps. When it is marked invalid it is deleted here, and null reports the refusal.
void* ParseOurs(const std::string& text, uint64_t& touched)
{
    auto* message = new CZelSIPMessage();
    message->Parse(text.data(), text.size());
    if (message->m_invalid) {
        delete message;
        return nullptr;
    }
    // Adds one for each Via that carries a branch. For example, the 180 with three Via, each with
    // a branch, adds 3.
    for (const CZelSIPURL& via : message->m_via)
        touched += via.FindParameter("branch") != nullptr ? 1 : 0;
    touched += message->From() != nullptr ? message->From()->m_tag.GetLength() : 0;
    touched += message->To() != nullptr ? message->To()->m_tag.GetLength() : 0;
    // Adds the Call-ID length plus the CSeq number itself, which is 314159 for the INVITE. The sum
    // only has to depend on what was parsed.
    touched += message->m_callID.GetLength() + static_cast<uint64_t>(message->m_cseq);
    touched += message->m_contacts.GetCount() + message->m_recordRoutes.GetCount();
    touched += message->m_wwwAuthenticate.nonce.GetLength();
    return message;
}

// Casts back to the type that ParseOurs allocated, so that its destructor runs.
void ReleaseOurs(void* message)
{
    delete static_cast<CZelSIPMessage*>(message);
}

#if defined(WEMBREL_BENCH_PEERS)
// Reads the same headers through oSIP's accessors. On each refusal path the message is freed
// before null is returned.
void* ParseOsip(const std::string& text, uint64_t& touched)
{
    osip_message_t* message = nullptr;
    if (osip_message_init(&message) != 0)
        return nullptr;
    // A non-zero result from osip_message_parse counts as a refusal.
    if (osip_message_parse(message, text.data(), text.size()) != 0) {
        osip_message_free(message);
        return nullptr;
    }
    // Walks the Via list by position until the accessor reports no entry at that index.
    for (int i = 0;; ++i) {
        osip_via_t* via = nullptr;
        if (osip_message_get_via(message, i, &via) < 0 || via == nullptr)
            break;
        osip_generic_param_t* branch = nullptr;
        // The name parameter of this oSIP call is a non-const char pointer, so the literal is cast
        // to fit it.
        osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
        touched += branch != nullptr ? 1 : 0;
    }
    osip_generic_param_t* tag = nullptr;
    // A tag is counted only when the header exists and the lookup succeeded with a parameter. Both
    // checks are needed before `gvalue` is read.
    if (message->from != nullptr && osip_from_get_tag(message->from, &tag) == 0 && tag != nullptr)
        touched += std::strlen(tag->gvalue);
    tag = nullptr;
    if (message->to != nullptr && osip_to_get_tag(message->to, &tag) == 0 && tag != nullptr)
        touched += std::strlen(tag->gvalue);
    touched += message->call_id != nullptr ? std::strlen(message->call_id->number) : 0;
    // oSIP keeps the CSeq number as text, so it is converted here to add the same quantity that
    // ParseOurs adds.
    touched += message->cseq != nullptr ? std::strtoul(message->cseq->number, nullptr, 10) : 0;
    touched +=
        static_cast<uint64_t>(osip_list_size(&message->contacts) + osip_list_size(&message->record_routes));
    osip_www_authenticate_t* challenge = nullptr;
    // Only the first WWW-Authenticate header, index 0, is read, as the other parsers read one
    // challenge.
    if (osip_message_get_www_authenticate(message, 0, &challenge) >= 0 && challenge != nullptr &&
        challenge->nonce != nullptr)
        touched += std::strlen(challenge->nonce);
    return message;
}

void ReleaseOsip(void* message)
{
    osip_message_free(static_cast<osip_message_t*>(message));
}

// msg_make builds and parses the datagram in one call with Sofia's default SIP message class; a
// null result is a refusal.
void* ParseSofia(const std::string& text, uint64_t& touched)
{
    msg_t* message = msg_make(sip_default_mclass(), 0, text.data(), static_cast<isize_t>(text.size()));
    if (message == nullptr)
        return nullptr;
    sip_t* sip = sip_object(message);
    // A message that was built can still record a parse error in `sip_error`. It is destroyed and
    // treated as refused, like a null result.
    if (sip == nullptr || sip->sip_error != nullptr) {
        msg_destroy(message);
        return nullptr;
    }
    for (sip_via_t* via = sip->sip_via; via != nullptr; via = via->v_next)
        touched += via->v_branch != nullptr ? 1 : 0;
    touched +=
        sip->sip_from != nullptr && sip->sip_from->a_tag != nullptr ? std::strlen(sip->sip_from->a_tag) : 0;
    touched += sip->sip_to != nullptr && sip->sip_to->a_tag != nullptr ? std::strlen(sip->sip_to->a_tag) : 0;
    touched += sip->sip_call_id != nullptr ? std::strlen(sip->sip_call_id->i_id) : 0;
    touched += sip->sip_cseq != nullptr ? sip->sip_cseq->cs_seq : 0;
    for (sip_contact_t* contact = sip->sip_contact; contact != nullptr; contact = contact->m_next)
        ++touched;
    for (sip_record_route_t* route = sip->sip_record_route; route != nullptr; route = route->r_next)
        ++touched;
    // Sofia keeps challenge parameters as a null-terminated array of "name=value" strings. Only
    // the entry starting with "nonce=" is counted, and its whole length is added, name and quotes
    // included, so this sum differs from the other parsers'.
    if (sip->sip_www_authenticate != nullptr && sip->sip_www_authenticate->au_params != nullptr)
        for (msg_param_t const* param = sip->sip_www_authenticate->au_params; *param != nullptr; ++param)
            touched += std::strncmp(*param, "nonce=", 6) == 0 ? std::strlen(*param) : 0;
    return message;
}

void ReleaseSofia(void* message)
{
    msg_destroy(static_cast<msg_t*>(message));
}
#endif

// Our parser is always listed. The two peers are listed only in builds that define
// WEMBREL_BENCH_PEERS; otherwise their columns in the final table show 0.
const TParser kParsers[] = {
    {"ours", ParseOurs, ReleaseOurs},
#if defined(WEMBREL_BENCH_PEERS)
    {"osip", ParseOsip, ReleaseOsip},
    {"sofia", ParseSofia, ReleaseSofia},
#endif
};

// One benchmark is registered for each pair of message and parser. `message` and `parser` point
// into the file-scope arrays, so they stay valid for the whole run.
void BM_Parse(benchmark::State& state, const TMessage* message, const TParser* parser)
{
    const std::string& text = *message->text;
    uint64_t touched = 0;
    // Each iteration both parses and releases, so the timed cost includes freeing the message.
    for (auto _ : state) {
        void* parsed = parser->parse(text, touched);
        // A refused message stops the benchmark with an error, so a failure path is never timed as
        // if it were a parse.
        if (parsed == nullptr) {
            state.SkipWithError("refused");
            break;
        }
        parser->release(parsed);
    }
    // `touched` is consumed once after the loop, which keeps every header read of every iteration.
    benchmark::DoNotOptimize(touched);
#if defined(WEMBREL_BENCH_COUNT_HEAP)
    // What one parsed message holds, and the heap calls it took.
    g_heap = THeapCount();
    // The window covers exactly one parse, made after timing. The release comes after the window
    // closes, so `bytes` and `blocks` are what one parsed message holds.
    g_heap.on = true;
    void* parsed = parser->parse(text, touched);
    g_heap.on = false;
    state.counters["kept_bytes"] = static_cast<double>(g_heap.bytes);
    state.counters["kept_blocks"] = static_cast<double>(g_heap.blocks);
    state.counters["heap_calls"] = static_cast<double>(g_heap.calls);
    // A refused parse leaves nothing to release, and its counters then show whatever the failed
    // attempt left behind.
    if (parsed != nullptr)
        parser->release(parsed);
#endif
    // The report's bytes per second come from the datagram length times the number of iterations,
    // for example 380 bytes times one million iterations.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Times formatting of one parsed INVITE, which is parsed once outside the loop. A new string is
// built each time, so growing it is part of the cost.
void BM_WriteInvite(benchmark::State& state)
{
    CZelSIPMessage message;
    message.Parse(kInvite.data(), kInvite.size());
    for (auto _ : state) {
        std::string text;
        message.FormatTo(text);
        benchmark::DoNotOptimize(text);
    }
}

// Keeps the median time of every parse and prints them side by side at the end.
class CRatioReporter : public benchmark::ConsoleReporter
{
  public:
    // The normal console lines are printed unchanged, and then the medians are recorded for the
    // table at the end.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions; a single run stands for itself.
        for (const Run& run : runs) {
            // The map key. Median later searches it by substring, so only the registered name has
            // to appear somewhere in it.
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            // A median aggregate overwrites whatever is stored. A single run without repetitions
            // is only inserted when nothing is stored, so an aggregate always wins over a plain
            // run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_medians[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                m_medians.emplace(name, run.GetAdjustedRealTime());
        }
    }

    // Runs once after every benchmark has finished, and prints one row per message in kMessages
    // order.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nmedian time per message (ns)\n%-14s %9s %9s %9s %11s %11s\n", "message", "ours",
                    "osip", "sofia", "ours/sofia", "ours/osip");
        for (const TMessage& message : kMessages) {
            const double ours = Median(message, "ours");
            const double osip = Median(message, "osip");
            const double sofia = Median(message, "sofia");
            // A peer that is not built in has a median of 0 and prints 0; its ratio prints 0.00
            // instead of dividing by zero. A ratio below 1 means ours took less time: 500 ns
            // against 1000 ns prints 0.50.
            std::printf("%-14s %9.0f %9.0f %9.0f %11.2f %11.2f\n", message.name, ours, osip, sofia,
                        sofia > 0 ? ours / sofia : 0.0, osip > 0 ? ours / osip : 0.0);
        }
    }

  private:
    // A linear scan in which the first key, in map order, containing "parse/<message>/<parser>"
    // wins; it returns 0 when no key matches.
    double Median(const TMessage& message, const char* parser) const
    {
        for (const auto& [name, time] : m_medians)
            if (name.find(std::string("parse/") + message.name + "/" + parser) != std::string::npos)
                return time;
        return 0;
    }

    // Median real time per benchmark key, already adjusted to each run's time unit by
    // GetAdjustedRealTime.
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char** argv)
{
#if defined(WEMBREL_BENCH_PEERS)
    // oSIP's parser must be initialised before any osip_message_parse call, so this comes before
    // registration and running.
    parser_init();
#endif
    // Registers every message with every parser, in table order, under names such as
    // "parse/invite/osip". The pointers passed in are to static arrays.
    for (const TMessage& message : kMessages)
        for (const TParser& parser : kParsers)
            benchmark::RegisterBenchmark((std::string("parse/") + message.name + "/" + parser.name).c_str(),
                                         BM_Parse, &message, &parser);
    benchmark::RegisterBenchmark("write/invite/ours", BM_WriteInvite);

    // Unless told otherwise: repeated, interleaved at random, medians reported.
    std::vector<char*> args(argv, argv + argc);
    // These strings must outlive Initialize, because `args` holds pointers into their buffers
    // rather than copies.
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    std::string minTime = "--benchmark_min_time=0.2";
    bool own = false;
    // The four defaults are added only when no argument starts with "--benchmark_repetitions",
    // whose length is 23. For example, "--benchmark_repetitions=3" suppresses all four defaults.
    for (int i = 1; i < argc; ++i)
        own = own || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!own) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
        args.push_back(aggregates.data());
        args.push_back(minTime.data());
    }
    // Initialize may take out the flags it consumes, so the count is passed by pointer and the
    // vector's storage serves as argv.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    CRatioReporter reporter;
    // The ratio reporter replaces the default display reporter; its Finalize prints the table
    // after the usual output.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
