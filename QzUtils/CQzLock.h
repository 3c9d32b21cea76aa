#pragma once
// The framework's lock: a critical section, re-entrant on its owning thread, and a
// scoped holder for it.
#include <atomic>
#include <cstdint>
#include <mutex>

// How many framework locks the calling thread holds. Work for a component whose thread
// has ended runs on the thread that posted it, but never while that thread holds one of
// these: it waits until the last one is released (see QzPostWork).
inline thread_local int32_t t_qzLocksHeld = 0;
inline thread_local bool t_qzWorkDeferred = false;
// Runs the work the calling thread put off while it held locks (CQzProxy.cpp).
void QzRunDeferredWork();

class CQzLock
{
  public:
    CQzLock() = default;
    CQzLock(const CQzLock&) = delete;
    CQzLock& operator=(const CQzLock&) = delete;
    virtual ~CQzLock() = default;

    void Lock()
    {
        m_section.lock();
        m_entries.fetch_add(1, std::memory_order_relaxed);
        ++t_qzLocksHeld;
    }
    void Unlock()
    {
        m_entries.fetch_sub(1, std::memory_order_relaxed);
        m_section.unlock();
        if (--t_qzLocksHeld == 0 && t_qzWorkDeferred)
            QzRunDeferredWork();
    }
    bool TryLock()
    {
        if (!m_section.try_lock())
            return false;
        m_entries.fetch_add(1, std::memory_order_relaxed);
        ++t_qzLocksHeld;
        return true;
    }
    // Informational only: how many entries are currently held (by any thread).
    int32_t GetEntryCount() const { return m_entries.load(std::memory_order_relaxed); }

  private:
    std::atomic<int32_t> m_entries{0};
    std::recursive_mutex m_section;
};

// Holds a CQzLock for a scope. The holder locks at most once however often Enter is
// called, and unlocks once when it goes out of scope while held.
class CQzSafeLock
{
  public:
    // Enters at once unless told otherwise.
    explicit CQzSafeLock(CQzLock* lock, bool enter = true) : m_lock(lock)
    {
        if (enter)
            Enter();
    }
    explicit CQzSafeLock(CQzLock& lock, bool enter = true) : CQzSafeLock(&lock, enter) {}
    CQzSafeLock(const CQzSafeLock&) = delete;
    CQzSafeLock& operator=(const CQzSafeLock&) = delete;
    ~CQzSafeLock()
    {
        if (m_depth != 0 && m_lock != nullptr)
            m_lock->Unlock();
    }

    void Enter()
    {
        if (m_lock == nullptr)
            return;
        if (m_depth == 0)
            m_lock->Lock();
        ++m_depth;
    }
    // Leaving a region early: one level down, unlocking when the last one is left.
    void Leave()
    {
        if (m_lock == nullptr || m_depth == 0)
            return;
        if (--m_depth == 0)
            m_lock->Unlock();
    }
    int32_t GetDepth() const { return m_depth; }

  private:
    int32_t m_depth = 0;
    CQzLock* m_lock;
};
