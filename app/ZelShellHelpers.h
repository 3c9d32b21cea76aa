#pragma once
// Small services shared by the components: HTTP fetches, framework-heap copies.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "QzUtils/CQzString.h"

// Fetches a URL: POST with the body when one is given, else GET. timeoutMs 0 means
// 30000; acceptTypes is a null-terminated list (null: "*/*"); agent null: "ZELHTTP".
// True only for a 2xx answer with a non-empty body, which is handed out in a new
// framework-heap block (NUL-terminated one byte past *length) that the caller frees.
// On every failure both outputs are null and 0. An answer longer than maxBytes (0: 32 MiB)
// fails, its transfer ended as soon as it goes over.
bool ZelHTTPFetch(const CQzString& url, const void* body, uint32_t bodyLength, uint8_t** data,
                  uint32_t* length, uint32_t timeoutMs, bool formEncoded, const char* const* acceptTypes,
                  const char* agent, size_t maxBytes = 0);

// Shut-down ends the fetches in flight at once and fails later ones: a component blocked
// in a fetch cannot hear its own shut-down phase. The composition root stops them before
// the phases and allows them again when it starts.
void ZelStopHTTPFetches();
void ZelAllowHTTPFetches();

// New framework-heap copies; null for a null source, a count of 0 or no memory.
void* DuplicateBytes(const void* source, uint32_t count);
char16_t* DuplicateWideChars(const char16_t* source, uint32_t count);

// Frees a block that the settings store or these helpers handed out.
void FreeSettingBlock(void* block);

class CQzIPAddress;
template <class T> class CQzList;

// The name servers the system is configured with.
void ZelSystemNameServers(CQzList<CQzIPAddress>* out);
// Look-ups at start run side by side and are waited for at most one look-up's tries
// (6 x 800 ms) of the tick source, so a system resolver that hangs holds the start no
// longer; what has not come by then is left out, as a name that does not resolve.
inline constexpr uint32_t kZelStartLookUpsBoundMs = 6 * 800;

// Calls stillWaiting with the tick source's time until it answers false or the time
// reaches due; meanwhile looks again every few milliseconds of real time, and at once
// when a driven clock is advanced.
void ZelWaitForLookUps(uint64_t due, const std::function<bool(uint64_t now)>& stillWaiting);

// "host[:port]" texts looked up side by side without blocking the caller: a dotted
// address is taken as it is, a name goes to the system resolver's worker. Every look-up
// ends boundMs of the tick source after construction at the latest.
class CZelHostLookUps
{
  public:
    explicit CZelHostLookUps(uint32_t boundMs);
    ~CZelHostLookUps();
    CZelHostLookUps(const CZelHostLookUps&) = delete;
    CZelHostLookUps& operator=(const CZelHostLookUps&) = delete;

    // Starts the look-up of text (an empty one finds nothing); its index.
    size_t Add(const CQzString& text, uint16_t defaultPort);
    // Reads what has come; true while a look-up still waits.
    bool Poll(uint64_t now);
    // Until every look-up has ended, at most until the bound.
    void Wait();
    bool IsWaiting(size_t index) const;
    // The addresses found, each with the text's port or the default; empty for a name
    // that did not resolve or had not answered.
    const CQzList<CQzIPAddress>& GetFound(size_t index) const;

  private:
    class CLookUp;
    const uint64_t m_due;
    std::vector<std::unique_ptr<CLookUp>> m_lookUps;
};

// The addresses of the service hosts (relay, key service, local-address discovery)
// that the network settings probe to find the interface in use, within the start's bound.
inline constexpr uint32_t kZelServiceHostsBoundMs = kZelStartLookUpsBoundMs;
void ZelResolveServiceHosts(const CQzList<CQzIPAddress>& nameServers, CQzList<CQzIPAddress>* out);
// The local address the system would send from towards peer; false when none.
bool ZelLocalAddressTowards(const CQzIPAddress& peer, CQzIPAddress* local);
