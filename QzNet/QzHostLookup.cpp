#include "QzNet/QzHostLookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "QzUtils/CQzErrorStack.h"
#include "QzNet/QzNetText.h"

namespace
{

void AddAddress(std::vector<CQzIPAddress>& list, uint32_t networkOrderIp, const std::string& host,
                uint16_t port, bool randomise)
{
    CQzIPAddress address(ntohl(networkOrderIp), port);
    address.SetHostName(host.c_str());
    if (randomise && (std::rand() & 1) != 0)
        list.insert(list.begin(), address);
    else
        list.push_back(address);
}

// The machine's IPv4 addresses, interfaces in the order the system lists them.
void AddLocalAddresses(std::vector<CQzIPAddress>& list, uint16_t port, bool randomise)
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return;
    for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if ((entry->ifa_flags & IFF_UP) == 0)
            continue;
        sockaddr_in address;
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        AddAddress(list, address.sin_addr.s_addr, std::string(), port, randomise);
    }
    freeifaddrs(interfaces);
}

} // namespace

void QzLookupHost(const char* text, uint16_t port, bool randomise, std::vector<CQzIPAddress>& list)
{
    try {
        list.clear();
        std::string host = text != nullptr ? text : "";
        const size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            uint16_t value = 0;
            if (QzReadPortText(host.c_str() + colon + 1, value))
                port = value;
            host.resize(colon);
        }
        if (host.empty()) {
            AddLocalAddresses(list, port, randomise);
            return;
        }
        const in_addr_t number = inet_addr(host.c_str());
        if (number != INADDR_NONE) {
            AddAddress(list, number, host, port, false);
            return;
        }
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* results = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr)
            return;
        for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
                entry->ai_addrlen < sizeof(sockaddr_in))
                continue;
            sockaddr_in address;
            std::memcpy(&address, entry->ai_addr, sizeof(address));
            AddAddress(list, address.sin_addr.s_addr, host, port, randomise);
        }
        freeaddrinfo(results);
    } catch (...) {
        list.clear();
        QZ_REPORT_FATAL();
    }
}

bool QzPickLocalAddress(const std::vector<CQzIPAddress>& candidates, CQzIPAddress& address, bool wantPublic)
{
    try {
        bool loopbackSeen = false;
        for (const CQzIPAddress& candidate : candidates) {
            if (candidate.IsNull())
                continue;
            if (candidate.IsLoopback()) {
                if (!loopbackSeen && !wantPublic)
                    address = candidate;
                loopbackSeen = true;
                continue;
            }
            if (candidate.IsLinkLocal())
                continue;
            if (candidate.IsPrivate()) {
                if (!wantPublic) {
                    address = candidate;
                    break;
                }
                continue;
            }
            if (wantPublic) {
                address = candidate;
                break;
            }
        }
        return !address.IsNull();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

// What the worker and the askers share; it lives as long as either holds it, so a
// worker let go inside the resolver never touches freed memory.
struct CQzBackgroundHostLookUp::TWorker {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<TRequest>> queue;
    bool busy = false; // inside the system resolver
    bool stop = false;
};

struct CQzBackgroundHostLookUp::TRequest {
    std::shared_ptr<TWorker> worker;
    std::string text;
    uint16_t port = 0;
    // Under the worker's lock.
    bool done = false;
    bool dropped = false;
    std::vector<CQzIPAddress> result;
};

namespace
{

using TWorker = CQzBackgroundHostLookUp::TWorker;
using TRequest = CQzBackgroundHostLookUp::TRequest;

void RunWorker(const std::shared_ptr<TWorker>& worker)
{
    std::unique_lock<std::mutex> hold(worker->lock);
    for (;;) {
        worker->wake.wait(hold, [&] { return worker->stop || !worker->queue.empty(); });
        if (worker->stop)
            return;
        std::shared_ptr<TRequest> request = std::move(worker->queue.front());
        worker->queue.pop_front();
        worker->busy = true;
        hold.unlock();
        std::vector<CQzIPAddress> found;
        QzLookupHost(request->text.c_str(), request->port, false, found);
        hold.lock();
        worker->busy = false;
        if (!request->dropped)
            request->result = std::move(found);
        request->done = true;
    }
}

// The one worker of the process, started by the first look-up that needs it.
class CWorkerOwner
{
  public:
    static CWorkerOwner& Instance()
    {
        static CWorkerOwner owner;
        return owner;
    }
    ~CWorkerOwner() { Stop(); }

    std::shared_ptr<TWorker> Get()
    {
        std::lock_guard<std::mutex> hold(m_control);
        if (m_worker == nullptr) {
            auto worker = std::make_shared<TWorker>();
            m_thread = std::thread([worker] { RunWorker(worker); });
            m_worker = std::move(worker);
        }
        return m_worker;
    }

    void Stop()
    {
        std::lock_guard<std::mutex> hold(m_control);
        if (m_worker == nullptr)
            return;
        bool busy = false;
        {
            std::lock_guard<std::mutex> queueHold(m_worker->lock);
            m_worker->stop = true;
            for (const std::shared_ptr<TRequest>& request : m_worker->queue) {
                request->dropped = true;
                request->done = true;
            }
            m_worker->queue.clear();
            busy = m_worker->busy;
        }
        m_worker->wake.notify_all();
        if (busy)
            m_thread.detach(); // inside the resolver: it ends when the call returns
        else
            m_thread.join();
        m_worker.reset();
    }

  private:
    std::mutex m_control;
    std::shared_ptr<TWorker> m_worker;
    std::thread m_thread;
};

} // namespace

bool CQzBackgroundHostLookUp::Start(const char* text, uint16_t port)
{
    try {
        Cancel();
        if (text == nullptr || *text == 0)
            return false;
        auto request = std::make_shared<TRequest>();
        request->text = text;
        request->port = port;
        request->worker = CWorkerOwner::Instance().Get();
        TWorker& worker = *request->worker;
        {
            std::lock_guard<std::mutex> hold(worker.lock);
            if (worker.stop || worker.queue.size() + (worker.busy ? 1 : 0) >= kMaxPending)
                return false;
            worker.queue.push_back(request);
        }
        worker.wake.notify_one();
        m_request = std::move(request);
        return true;
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    return false;
}

CQzBackgroundHostLookUp::EState CQzBackgroundHostLookUp::Poll(std::vector<CQzIPAddress>& result)
{
    result.clear();
    if (m_request == nullptr)
        return Idle;
    std::lock_guard<std::mutex> hold(m_request->worker->lock);
    if (!m_request->done)
        return Waiting;
    result = m_request->result;
    return Done;
}

void CQzBackgroundHostLookUp::Cancel()
{
    if (m_request == nullptr)
        return;
    {
        TWorker& worker = *m_request->worker;
        std::lock_guard<std::mutex> hold(worker.lock);
        m_request->dropped = true;
        for (auto it = worker.queue.begin(); it != worker.queue.end(); ++it) {
            if (*it == m_request) {
                worker.queue.erase(it);
                break;
            }
        }
    }
    m_request.reset();
}

void QzStopBackgroundHostLookUps()
{
    try {
        CWorkerOwner::Instance().Stop();
    } catch (...) {
        QZ_REPORT_FATAL();
    }
}
