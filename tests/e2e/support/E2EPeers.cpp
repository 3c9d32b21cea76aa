/*
 * Starts the real SIP peers as child processes, each with a configuration generated into the
 * test's temporary folder. For kamailio the configuration is a template from the source tree with
 * @NAME@ markers replaced. For baresip, config, accounts and contacts files are written into its
 * own home. sipp gets everything on its command line. Readiness comes from SIP OPTIONS probes that
 * wait for any answer, or, where a probe cannot reach the peer, from text in its log. The logs are
 * read back from files for failure messages.
 */
#include "tests/e2e/support/E2EPeers.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/support/E2ESipSocket.h"

namespace
{

using Clock = std::chrono::steady_clock;

// A missing file yields empty text, so logs that were never written add nothing.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search resumes after the inserted text, so a replacement that contains what is not replaced
// again. For example, replacing "a" by "aa" in "a" gives "aa": the next search starts at index 2
// and finds nothing.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Uses the first of these folders that holds tm.so. When none holds it, the last generic path is
// returned.
std::string KamailioModules()
{
    for (const char* dir :
         {"/usr/lib/x86_64-linux-gnu/kamailio/modules", "/usr/lib/aarch64-linux-gnu/kamailio/modules",
          "/usr/lib/kamailio/modules", "/usr/lib64/kamailio/modules"})
        if (std::filesystem::exists(std::filesystem::path(dir) / "tm.so"))
            return dir;
    return "/usr/lib/kamailio/modules";
}

// A text the test writes into a configuration: no quote, backslash or line break.
std::string Plain(const std::string& text)
{
    // Strips these characters rather than escaping them, so a"b becomes ab and cannot end a quoted
    // string in the configuration.
    std::string out;
    for (char c : text)
        if (c != '"' && c != '\\' && c != '\n' && c != '\r')
            out += c;
    return out;
}

} // namespace

bool E2EWaitForSipAnswer(uint16_t port, std::chrono::milliseconds limit, const std::string& user,
                         uint32_t address)
{
    // Each try sends a fresh Call-ID (probe-0, probe-1, …) and hands it to ReceiveFor. Each wait
    // lasts 100 ms, so a 10 s limit allows about a hundred probes.
    E2ESipSocket probe;
    const Clock::time_point end = Clock::now() + limit;
    for (int i = 0; Clock::now() < end; ++i) {
        const std::string callId = "probe-" + std::to_string(i);
        probe.Send(port, E2EOptions(user, port, probe.Port(), callId), address);
        if (!probe.ReceiveFor(callId, std::chrono::milliseconds(100)).empty())
            return true;
    }
    return false;
}

std::string E2EKamailio::Configuration(const Options& options, uint16_t port, const std::string& modules)
{
    std::string text = ReadFile(std::filesystem::path(E2E_SOURCE_DIR) / "kamailio" / "kamailio.cfg.in");
    std::string users;
    // Each user becomes one if-block that sets $var(password) when the name matches.
    for (const User& user : options.users)
        users += "    if ($var(user) == \"" + Plain(user.name) + "\") {\n        $var(password) = \"" +
                 Plain(user.password) + "\";\n    }\n";
    std::string fixed;
    for (const auto& [user, to] : options.fixedRoutes)
        fixed += "    if ($rU == \"" + Plain(user) +
                 "\") {\n        $du = \"sip:127.0.0.1:" + std::to_string(to) +
                 "\";\n        route(RELAY);\n    }\n";
    if (fixed.empty())
        fixed = "    return;\n";
    // @USERS@ and @STATIC@ are replaced last, so a marker that appears inside a user name or
    // password stays as written. The address is inserted as given, without Plain.
    ReplaceAll(text, "@ADDRESS@", options.address);
    ReplaceAll(text, "@STUN@", options.stun ? "loadmodule \"stun.so\"\n" : "");
    ReplaceAll(text, "@PORT@", std::to_string(port));
    ReplaceAll(text, "@DOMAIN@", Plain(options.domain));
    ReplaceAll(text, "@MODULES@", modules);
    ReplaceAll(text, "@MIN_EXPIRES@", std::to_string(options.minExpires));
    ReplaceAll(text, "@QOP_FLAGS@", options.qop ? "1" : "0");
    ReplaceAll(text, "@USERS@", users);
    ReplaceAll(text, "@STATIC@", fixed);
    return text;
}

bool E2EKamailio::Start(const Options& options)
{
    // The port is chosen first because the configuration names it.
    m_port = E2EFreeUdpPort();
    const std::filesystem::path config =
        m_dir.Write("kamailio.cfg", Configuration(options, m_port, KamailioModules()));
    const std::filesystem::path run = m_dir / "kamailio-run";
    std::filesystem::create_directories(run);
    // -DD and -E keep kamailio in the foreground and logging to standard error, so E2EProcess
    // captures its log. Its runtime, working and pid files stay in the run folder.
    if (!m_process.Start({"kamailio", "-DD", "-E", "-f", config.string(), "-Y", run.string(), "-w",
                          run.string(), "-P", (run / "kamailio.pid").string(), "-m", "32", "-M", "4"},
                         E2EEnvironment({}), m_dir / "kamailio.log"))
        return false;
    in_addr address{};
    if (inet_pton(AF_INET, options.address.c_str(), &address) != 1)
        return false;
    return E2EWaitForSipAnswer(m_port, std::chrono::seconds(10), "probe", ntohl(address.s_addr));
}

bool E2ESipp::Start(const std::string& scenario, const std::string& target,
                    const std::vector<std::string>& more, uint16_t port, bool traceMessages)
{
    // A port of 0 means a free one is picked.
    m_port = port != 0 ? port : E2EFreeUdpPort();
    // The error file, and below the message file, are named after m_name, so several sipp
    // instances can share one folder.
    std::vector<std::string> argv = {"sipp",
                                     "-sf",
                                     (std::filesystem::path(E2E_SOURCE_DIR) / "sipp" / scenario).string(),
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(m_port),
                                     "-nostdin",
                                     "-trace_err",
                                     "-error_file",
                                     (m_dir / (m_name + "-errors.log")).string()};
    if (traceMessages)
        argv.insert(argv.end(),
                    {"-trace_msg", "-message_file", (m_dir / (m_name + "-messages.log")).string()});
    // Extra options come before the target, which sipp takes as its last argument.
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(target);
    return m_process.Start(argv, E2EEnvironment({}), m_dir / (m_name + ".log"));
}

std::string E2ESipp::Log() const
{
    return m_process.Log() + ReadFile(m_dir / (m_name + "-errors.log")) + Messages();
}

std::string E2ESipp::Messages() const
{
    return ReadFile(m_dir / (m_name + "-messages.log"));
}

bool E2ESipp::WaitForMessage(const std::string& text, std::chrono::milliseconds limit, size_t times)
{
    // Counting stops at times. Each search resumes after a match, so matches never overlap: "aa"
    // counts once in "aaa".
    const auto seen = [&] {
        const std::string messages = Messages();
        size_t count = 0;
        for (size_t at = messages.find(text); at != std::string::npos && count < times;
             at = messages.find(text, at + text.size()))
            ++count;
        return count >= times;
    };
    const Clock::time_point end = Clock::now() + limit;
    // After a time-out or an exit, the messages are checked once more, so text written at the last
    // moment still counts.
    while (!seen()) {
        if (Clock::now() > end || !m_process.Running())
            return seen();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool E2EBaresip::Start(const Options& options)
{
    m_port = E2EFreeUdpPort();
    const std::filesystem::path home = m_dir / "baresip";
    std::filesystem::create_directories(home);
    // An address that does not parse fails before any file is written.
    in_addr address{};
    if (inet_pton(AF_INET, options.address.c_str(), &address) != 1)
        return false;
    std::string config = "poll_method\t\tepoll\n"
                         "sip_listen\t\t" +
                         options.address + ":" + std::to_string(m_port) +
                         "\n"
                         "sip_transports\t\tudp\n"
                         "net_interface\t\t" +
                         options.address +
                         "\n"
                         "call_local_timeout\t120\n"
                         // What it hears is dumped by the sndfile filter into its folder;
                         // ALSA's null PCM takes the sound.
                         "audio_player\t\talsa,null\n"
                         "snd_path\t\t" +
                         home.string() +
                         "\n"
                         "audio_alert\t\taufile," +
                         (home / "alert.wav").string() +
                         "\n"
                         "rtp_ports\t\t20000-40000\n"
                         "module_path\t\t/usr/lib/baresip/modules\n";
    // Without a source file, the sine source plays 440 Hz at 48000 Hz in two channels. Otherwise
    // aufile plays the given file.
    if (options.source.empty())
        config += "audio_source\t\tausine,440\nausrc_srate\t\t48000\nausrc_channels\t\t2\n";
    else
        config += "audio_source\t\taufile," + options.source + "\n";
    // The chosen codec modules load before the fixed source, player and application modules.
    for (const std::string& module : options.codecModules)
        config += "module\t\t\t" + module + "\n";
    config += "module\t\t\tausine.so\n"
              "module\t\t\taufile.so\n"
              "module\t\t\talsa.so\n"
              "module\t\t\tsndfile.so\n"
              "module_app\t\taccount.so\n"
              "module_app\t\tmenu.so\n";
    m_dir.Write("baresip/config", config);
    std::string account = "<sip:" + Plain(options.user) + "@" + Plain(options.domain);
    if (options.registrar != 0)
        account += ";transport=udp>;auth_pass=" + Plain(options.password) +
                   ";outbound=\"sip:" + options.registrarAddress + ":" + std::to_string(options.registrar) +
                   "\";regint=60";
    else
        account += ">;regint=0";
    account += options.autoAnswer ? ";answermode=auto" : ";answermode=manual";
    if (!options.audioCodecs.empty())
        account += ";audio_codecs=" + Plain(options.audioCodecs);
    m_dir.Write("baresip/accounts", account + "\n");
    m_dir.Write("baresip/contacts", "");
    // The launcher, such as an nsenter command, comes first, then baresip with -4 and its config
    // folder. -s traces SIP, and -e runs the dial command at start.
    std::vector<std::string> argv = options.launcher;
    argv.insert(argv.end(), {"baresip", "-4", "-f", home.string()});
    if (options.traceSip)
        argv.push_back("-s");
    if (!options.dial.empty()) {
        argv.push_back("-e");
        argv.push_back("/dial " + options.dial);
    }
    // HOME points at its own folder, so it reads only the files written here.
    if (!m_process.Start(argv, E2EEnvironment({"HOME=" + home.string()}), m_dir / "baresip.log"))
        return false;
    // Under a launcher this process cannot reach its SIP port, so readiness comes from its log.
    if (!options.launcher.empty())
        return m_process.WaitForText("baresip is ready", std::chrono::seconds(10));
    if (!E2EWaitForSipAnswer(m_port, std::chrono::seconds(10), "probe", ntohl(address.s_addr)))
        return false;
    // With a registrar, the first "200 OK" in its log is taken as the registration's answer.
    return options.registrar == 0 || m_process.WaitForText("200 OK", std::chrono::seconds(10));
}

// Returns the first file named dump-…-dec.wav. The length check keeps the suffix test inside the
// name. Directory order is unspecified, so with several dumps any one may be returned, and a
// missing folder gives an empty path.
std::filesystem::path E2EBaresip::Heard() const
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir / "baresip", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("dump-", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == "-dec.wav")
            return entry.path();
    }
    return {};
}
