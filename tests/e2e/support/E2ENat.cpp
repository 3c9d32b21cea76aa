/*
 * Builds a small NAT out of two network namespaces, each kept alive by a sleeping child process,
 * and wires them to this process's namespace. Start first confirms the test already runs in a
 * private network and that the needed tools exist. It then starts both holders, waits until each
 * has left this namespace, and runs one generated shell script that lays out veth links,
 * addresses, forwarding, masquerade and a firewall. The destructor stops both holders, and their
 * namespaces end with them.
 */
#include "tests/e2e/support/E2ENat.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/e2e/support/E2ENamespace.h"
#include "tests/support/QzCommandOutput.h"

namespace
{

// Reads the /proc link that identifies the process's network namespace. An error, such as a
// process that has already gone, gives an empty string, which callers treat as not yet known.
std::string NamespaceOf(pid_t pid)
{
    std::error_code error;
    const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", error);
    return error ? std::string() : link.string();
}

// Waits until the process stands in a network namespace other than this one's.
bool InOwnNamespace(E2EProcess& holder)
{
    // unshare switches namespace only after it has started, so right after Start the holder's link
    // can still equal ours. The loop polls every 10 ms until the links differ, the bound kE2EBound
    // passes, or the holder exits.
    const std::string ours = NamespaceOf(getpid());
    const auto end = std::chrono::steady_clock::now() + kE2EBound;
    while (std::chrono::steady_clock::now() < end && holder.Running()) {
        const std::string theirs = NamespaceOf(holder.Pid());
        if (!theirs.empty() && theirs != ours)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// Each namespace lives only as long as its holder, so stopping the holders, with a one-second
// bound each, removes the phone's and the router's namespaces.
E2ENat::~E2ENat()
{
    m_phone.Stop(std::chrono::seconds(1));
    m_router.Stop(std::chrono::seconds(1));
}

std::string E2ENat::Start()
{
    // Every early return below means the machine cannot host the NAT. Only once both namespaces
    // stand is the flag cleared, so a failing script is reported as a failure and not as
    // unavailability.
    m_unavailable = true;
    if (!E2EInPrivateNetwork())
        return "the test runs on the host's network";
    // command -v prints nothing for a tool that is not on the path.
    for (const char* tool : {"unshare", "nsenter", "ip", "nft"})
        if (QzCommandOutput(std::string("command -v ") + tool).empty())
            return std::string(tool) + " is not installed";
    // The holder sleeps for a day so the namespace outlasts any test, and its pid names the
    // namespace for nsenter.
    const std::vector<std::string> holder = {"unshare", "--net", "--", "sleep", "86400"};
    if (!m_router.Start(holder, E2EEnvironment({}), m_dir / "router.log") || !InOwnNamespace(m_router) ||
        !m_phone.Start(holder, E2EEnvironment({}), m_dir / "phone.log") || !InOwnNamespace(m_phone))
        return "no network namespace can be made here: " + m_router.Log() + m_phone.Log();
    m_unavailable = false;
    const std::string router = std::to_string(m_router.Pid());
    const std::string phone = std::to_string(m_phone.Pid());
    // set -e and the inner sh -e stop at the first failing command, so a nonzero status reports
    // it. The router block creates the nat-lan/nat-phone pair and moves nat-phone into the phone,
    // so the phone block must run after it.
    const std::string script = std::string("set -e\n") +
                               // the outside: the peers' addresses
                               "ip link add nat-out type veth peer name nat-wan netns " + router + "\n" +
                               "ip addr add " + kOutside + "/24 dev nat-out\n" + "ip addr add " +
                               kOutsideSecond + "/24 dev nat-out\n" + "ip link set nat-out up\n" +
                               // the router: masquerade on its way out
                               "nsenter -t " + router + " -n sh -e -c '\n" + "ip link set lo up\n" +
                               "ip addr add " + kPublic + "/24 dev nat-wan\n" + "ip link set nat-wan up\n" +
                               "ip link add nat-lan type veth peer name nat-phone netns " + phone + "\n" +
                               "ip addr add 10.0.0.1/24 dev nat-lan\n" + "ip link set nat-lan up\n" +
                               "echo 1 > /proc/sys/net/ipv4/ip_forward\n" + "nft add table ip nat\n" +
                               "nft add chain ip nat post \"{ type nat hook postrouting priority 100; }\"\n" +
                               "nft add rule ip nat post oifname nat-wan masquerade\n" +
                               // as a home router's firewall: nothing unasked comes in, and
                               // nothing dropped leaves a mapping that would move the phone's
                               "nft add table ip filter\n" +
                               "nft add chain ip filter input \"{ type filter hook input priority 0; }\"\n" +
                               "nft add rule ip filter input iifname nat-wan ct state new drop\n'\n" +
                               // the phone's side
                               "nsenter -t " + phone + " -n sh -e -c '\n" + "ip link set lo up\n" +
                               "ip addr add " + kPrivate + "/24 dev nat-phone\n" +
                               "ip link set nat-phone up\n" + "ip route add default via 10.0.0.1\n'\n";
    const std::filesystem::path file = m_dir.Write("nat.sh", script);
    int status = 0;
    // 2>&1 keeps the error output in m_log for SetUpLog.
    m_log = QzCommandOutput("sh " + file.string() + " 2>&1", &status);
    if (status != 0)
        return "the NAT could not be set up: " + m_log;
    return {};
}

std::string E2ENat::PhoneNamespace() const
{
    // The path is valid only while m_phone runs.
    return "/proc/" + std::to_string(m_phone.Pid()) + "/ns/net";
}
