#include "sip/CZelSIPLookUpWatch.h"

#include <algorithm>

void CZelSIPLookUpWatch::Attach(CQzConnectionServer* server, IQzConnectionSink* sink)
{
    Detach();
    // Held while attached: a component ended without its stop phase still closes its
    // watches on a live object, even one that is no longer running.
    if (server != nullptr)
        server->AddRef();
    m_server = server;
    m_sink = sink;
}

void CZelSIPLookUpWatch::Detach()
{
    CQzConnectionServer* server = m_server;
    m_server = nullptr;
    m_sink = nullptr;
    if (server == nullptr) {
        m_watches.clear();
        return;
    }
    // Taken out first: the server may tell of a close before Close returns.
    std::vector<TWatch> ending;
    ending.swap(m_watches);
    for (const TWatch& watch : ending)
        server->Close(watch.id, 0);
    server->Release();
}

bool CZelSIPLookUpWatch::Watch(SOCKET socket)
{
    if (m_server == nullptr || m_sink == nullptr || socket == INVALID_SOCKET)
        return false;
    // A number seen again was closed without a word: its old watch is of another socket.
    Unwatch(socket);
    if (m_watches.size() >= kMaxSockets)
        return false;
    const uint32_t id = m_server->NewConnectionID();
    m_watches.push_back(TWatch{socket, id});
    m_server->WatchReadable(id, socket, m_sink);
    return true;
}

void CZelSIPLookUpWatch::Unwatch(SOCKET socket)
{
    const auto found = std::find_if(m_watches.begin(), m_watches.end(),
                                    [socket](const TWatch& w) { return w.socket == socket; });
    if (found == m_watches.end())
        return;
    const uint32_t id = found->id;
    m_watches.erase(found);
    if (m_server != nullptr)
        m_server->Close(id, 0);
}

bool CZelSIPLookUpWatch::Owns(uint32_t id) const
{
    return id != 0 &&
           std::any_of(m_watches.begin(), m_watches.end(), [id](const TWatch& w) { return w.id == id; });
}

void CZelSIPLookUpWatch::Rearm(uint32_t id)
{
    if (m_server != nullptr && Owns(id))
        m_server->ArmReadable(id);
}

void CZelSIPLookUpWatch::Forget(uint32_t id)
{
    m_watches.erase(
        std::remove_if(m_watches.begin(), m_watches.end(), [id](const TWatch& w) { return w.id == id; }),
        m_watches.end());
}
