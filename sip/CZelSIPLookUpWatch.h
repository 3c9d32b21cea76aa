#pragma once
// The sockets of the SIP thread's look-ups, watched by the connection server, so that an
// answer is read when it arrives rather than on the next look-up poll (which stays for
// time-outs and retries). Runs on the SIP thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "QzNet/CQzConnectionServer.h"
#include "QzNet/CQzDns.h"

class CZelSIPLookUpWatch final : public IQzDnsWatch
{
  public:
    // Sockets watched at once; a look-up beyond them is read by the poll alone.
    static constexpr size_t kMaxSockets = 16;

    CZelSIPLookUpWatch() = default;
    CZelSIPLookUpWatch(const CZelSIPLookUpWatch&) = delete;
    CZelSIPLookUpWatch& operator=(const CZelSIPLookUpWatch&) = delete;
    ~CZelSIPLookUpWatch() { Detach(); }

    // Where the watches go from now on (the server is held until Detach); the sink hears
    // OnReadable and OnClose of them.
    void Attach(CQzConnectionServer* server, IQzConnectionSink* sink);
    // Ends every watch; none is made afterwards (the component's stop phase).
    void Detach();

    bool Watch(SOCKET socket) override;
    void Unwatch(SOCKET socket) override;

    // Whether id is a watch of ours (its OnReadable wakes the look-ups).
    bool Owns(uint32_t id) const;
    // The look-ups have read what came: the watch of id, if it still stands, tells again.
    void Rearm(uint32_t id);
    // The server ended the watch of id.
    void Forget(uint32_t id);
    size_t GetCount() const { return m_watches.size(); }

  private:
    struct TWatch {
        SOCKET socket;
        uint32_t id;
    };
    CQzConnectionServer* m_server = nullptr; // one reference held
    IQzConnectionSink* m_sink = nullptr;
    std::vector<TWatch> m_watches;
};
