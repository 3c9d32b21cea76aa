#pragma once
// A NAT between the test's network and a private one, made of network namespaces: this
// process's namespace is the outside (peers on kOutside, a STUN server's second address
// on kOutsideSecond), a router namespace translates with the kernel's masquerade to its
// outer address kPublic (one mapping per private port, answers only from where it sent;
// what nobody asked for is dropped), and the phone's namespace holds kPrivate, routed
// through the router. Nothing outside
// these namespaces is reachable from any of them.
#include <string>

#include "tests/e2e/support/E2EProcess.h"

class E2ENat
{
  public:
    static constexpr const char* kOutside = "198.51.100.1";
    static constexpr const char* kOutsideSecond = "198.51.100.2";
    static constexpr const char* kPublic = "198.51.100.10";
    static constexpr const char* kPrivate = "10.0.0.2";

    E2ENat() = default;
    ~E2ENat();
    E2ENat(const E2ENat&) = delete;
    E2ENat& operator=(const E2ENat&) = delete;

    // Empty once the namespaces stand; else why they do not.
    std::string Start();
    // Why not was the machine's: no tools, no right to make namespaces, or the test runs
    // on the host's network.
    bool Unavailable() const { return m_unavailable; }
    // The phone's namespace, to enter with setns.
    std::string PhoneNamespace() const;
    // What the set-up printed, for a failure's message.
    const std::string& SetUpLog() const { return m_log; }

  private:
    E2ETempDir m_dir;
    // Each namespace lives as long as the process that made it.
    E2EProcess m_router;
    E2EProcess m_phone;
    std::string m_log;
    bool m_unavailable = false;
};
