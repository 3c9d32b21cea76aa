#include "QzNet/CQzConnectionSocketCloseThread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "QzUtils/CQzErrorStack.h"
#include "QzUtils/CQzThread.h"
#include "QzNet/CQzSocket.h"
#include "QzUtils/QzUtilsHelpers.h"

namespace
{
// How long a stop lets lingering closes go on finishing their sends.
constexpr uint64_t kStopGraceMs = 2000;
} // namespace

// The platform thread of the closer; its body is the closer's loop.
class CQzConnectionSocketCloseThread::CRunner final : public CQzThread
{
  public:
    explicit CRunner(CQzConnectionSocketCloseThread* owner) : m_owner(owner) {}
    int32_t OnRun() override
    {
        m_owner->Run(*this);
        return 0;
    }

  private:
    CQzConnectionSocketCloseThread* m_owner;
};

CQzConnectionSocketCloseThread::~CQzConnectionSocketCloseThread()
{
    Stop();
    // Whatever was queued without a running thread is closed here.
    for (STCloseSocketInfo& entry : m_queue)
        Finish(entry);
    m_queue.clear();
}

bool CQzConnectionSocketCloseThread::Start()
{
    std::lock_guard<std::mutex> control(m_control);
    m_started = true;
    return true;
}

bool CQzConnectionSocketCloseThread::EnsureThread()
{
    std::lock_guard<std::mutex> control(m_control);
    if (!m_started)
        return false;
    if (m_runner != nullptr)
        return true;
    auto* runner = new CRunner(this);
    if (runner == nullptr)
        return false;
    if (!runner->Start(QZ_INFINITE, 0)) {
        runner->Release();
        return false;
    }
    m_runner = runner;
    std::lock_guard<std::mutex> hold(m_lock);
    m_threadId = runner->GetThreadId();
    return true;
}

void CQzConnectionSocketCloseThread::Stop()
{
    std::lock_guard<std::mutex> control(m_control);
    m_started = false;
    if (m_runner == nullptr)
        return;
    // The quit reaches the thread through its queue, so it cannot be missed; the thread
    // gives lingering closes a short grace and then ends.
    m_runner->Stop(QZ_INFINITE);
    m_runner->Release();
    m_runner = nullptr;
    std::lock_guard<std::mutex> hold(m_lock);
    m_threadId = 0;
}

void CQzConnectionSocketCloseThread::Queue(SOCKET socket, uint32_t closeValue, uint8_t* pending,
                                           uint32_t length)
{
    if (socket == INVALID_SOCKET) {
        QzFree(pending);
        return;
    }
    STCloseSocketInfo entry;
    entry.socket = socket;
    entry.closeValue = closeValue;
    entry.pending = pending;
    entry.length = pending != nullptr ? length : 0;
    if (closeValue == 0) {
        // Nothing to linger for: the same steps the thread would take, none of which waits.
        const uint64_t now = QzGetTickCount64();
        Begin(entry, now);
        Advance(entry, POLLIN, now);
        return;
    }
    uint32_t threadId = 0;
    try {
        // A thread that cannot be made leaves the close to this thread, at once.
        EnsureThread();
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_threadId != 0) {
            m_queue.push_back(entry);
            threadId = m_threadId;
        }
    } catch (...) {
        QZ_REPORT_FATAL();
    }
    if (threadId == 0) {
        Finish(entry);
        return;
    }
    // The thread drains its wake-ups before it reads the queue, so none is lost.
    QzMsgPostThreadMessage(threadId, QZ_WM_NULL, 0, 0);
}

void CQzConnectionSocketCloseThread::TakeQueued(std::list<STCloseSocketInfo>& taken, bool stopping)
{
    std::lock_guard<std::mutex> hold(m_lock);
    taken.splice(taken.end(), m_queue);
    if (stopping)
        m_threadId = 0;
}

void CQzConnectionSocketCloseThread::Finish(STCloseSocketInfo& entry)
{
    CQzSocket socket(entry.socket);
    socket.Close();
    entry.socket = INVALID_SOCKET;
    QzFree(entry.pending);
    entry.pending = nullptr;
}

void CQzConnectionSocketCloseThread::Begin(STCloseSocketInfo& entry, uint64_t now)
{
    entry.deadline = now + entry.closeValue;
    entry.offset = 0;
    entry.shut = false;
}

bool CQzConnectionSocketCloseThread::Advance(STCloseSocketInfo& entry, short revents, uint64_t now)
{
    if (!entry.shut) {
        // Send what the connection still owed its peer.
        while (entry.offset < entry.length) {
            const ssize_t sent = ::send(entry.socket, entry.pending + entry.offset,
                                        entry.length - entry.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                entry.offset += static_cast<uint32_t>(sent);
                continue;
            }
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            Finish(entry); // the peer is gone
            return true;
        }
        if (entry.offset < entry.length && now < entry.deadline)
            return false;
        CQzSocket socket(entry.socket);
        socket.Shutdown(SD_SEND);
        entry.shut = true;
        QzFree(entry.pending);
        entry.pending = nullptr;
        entry.length = 0;
        revents |= POLLIN;
    }
    // Read until the peer ends too, so that unread bytes never turn the close into a reset.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        uint8_t scratch[4096];
        for (;;) {
            const ssize_t got = ::recv(entry.socket, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (got > 0)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            Finish(entry);
            return true;
        }
    }
    if (now >= entry.deadline) {
        Finish(entry);
        return true;
    }
    return false;
}

void CQzConnectionSocketCloseThread::Run(CRunner& runner)
{
    const int queueFd = QzMsgQueueFd();
    std::vector<pollfd> polls;
    std::list<STCloseSocketInfo> taken;
    bool stop = false;
    for (;;) {
        polls.clear();
        polls.push_back(pollfd{queueFd, POLLIN, 0});
        uint64_t now = QzGetTickCount64();
        int timeout = -1;
        for (const STCloseSocketInfo& entry : m_draining) {
            polls.push_back(pollfd{entry.socket, static_cast<short>(entry.shut ? POLLIN : POLLOUT), 0});
            const uint64_t left = entry.deadline > now ? entry.deadline - now : 0;
            if (timeout < 0 || left < static_cast<uint64_t>(timeout))
                timeout = static_cast<int>(left > 60000 ? 60000 : left);
        }
        ::poll(polls.data(), polls.size(), timeout);
        now = QzGetTickCount64();

        // Drain the wake-ups first, then read the state: a wake-up posted after the drain
        // keeps the queue readable for the next poll.
        QzMsg message;
        while (QzMsgPeekMessage(&message, nullptr, 0, 0, QZ_PM_REMOVE)) {
            if (message.message == QZ_WM_QUIT)
                stop = true;
        }
        stop = stop || runner.IsStopRequested();
        TakeQueued(taken, stop);
        // A stop gives the lingering closes a short grace, never more.
        if (stop) {
            for (STCloseSocketInfo& entry : m_draining)
                entry.deadline = std::min(entry.deadline, now + kStopGraceMs);
        }
        // Entries already draining first (their poll results line up with polls[1..]).
        std::vector<STCloseSocketInfo> still;
        for (size_t i = 0; i < m_draining.size(); ++i) {
            STCloseSocketInfo& entry = m_draining[i];
            if (!Advance(entry, polls[i + 1].revents, now))
                still.push_back(entry);
        }
        m_draining.swap(still);
        for (STCloseSocketInfo& entry : taken) {
            if (entry.closeValue == 0) {
                Finish(entry);
                continue;
            }
            Begin(entry, now);
            if (stop)
                entry.deadline = std::min(entry.deadline, now + kStopGraceMs);
            if (!Advance(entry, 0, now))
                m_draining.push_back(entry);
        }
        taken.clear();
        QzClearThreadErrorStack();
        if (stop && m_draining.empty())
            return;
    }
}
