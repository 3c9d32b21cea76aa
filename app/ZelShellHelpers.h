#pragma once
// Small services shared by the components: HTTP fetches, framework-heap copies.
#include <cstddef>
#include <cstdint>

#include "QzUtils/CQzString.h"

// Fetches a URL: POST with the body when one is given, else GET. timeoutMs 0 means
// 30000; acceptTypes is a null-terminated list (null: "*/*"); agent null: "ZELHTTP".
// True only for a 2xx answer with a non-empty body, which is handed out in a new
// framework-heap block (NUL-terminated one byte past *length) that the caller frees.
// On every failure both outputs are null and 0.
bool ZelHTTPFetch(const CQzString& url, const void* body, uint32_t bodyLength, uint8_t** data,
                  uint32_t* length, uint32_t timeoutMs, bool formEncoded, const char* const* acceptTypes,
                  const char* agent);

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
// The addresses of the service hosts (relay, key service, local-address discovery)
// that the network settings probe to find the interface in use. The look-ups run side by
// side and are waited for at most one look-up's tries (6 x 800 ms) of the tick source;
// what has not come by then is left out.
inline constexpr uint32_t kZelServiceHostsBoundMs = 6 * 800;
void ZelResolveServiceHosts(const CQzList<CQzIPAddress>& nameServers, CQzList<CQzIPAddress>* out);
// The local address the system would send from towards peer; false when none.
bool ZelLocalAddressTowards(const CQzIPAddress& peer, CQzIPAddress* local);
