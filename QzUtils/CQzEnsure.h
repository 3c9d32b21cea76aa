#pragma once
// Scope guards: each watches a pointer variable and releases what it holds when the
// scope ends. Set the variable to null before then to keep the object.
#include <type_traits>

#include "QzUtils/QzUtilsHelpers.h"

template <class P> class CQzEnsureDeleteCalled;

// Deletes an object made with `new` (through its virtual destructor when it has one).
template <class T> class CQzEnsureDeleteCalled<T*>
{
  public:
    explicit CQzEnsureDeleteCalled(T*& watched) : m_watched(&watched) {}
    CQzEnsureDeleteCalled(const CQzEnsureDeleteCalled&) = delete;
    CQzEnsureDeleteCalled& operator=(const CQzEnsureDeleteCalled&) = delete;
    ~CQzEnsureDeleteCalled()
    {
        T* object = *m_watched;
        *m_watched = nullptr;
        delete object;
    }

  private:
    T** m_watched;
};

template <class P> class CQzEnsureArrayDeleteCalled;

// Frees an array block of the framework heap (QzAllocArray / QzAlloc).
template <class T> class CQzEnsureArrayDeleteCalled<T*>
{
    static_assert(std::is_void_v<T> || std::is_trivially_destructible_v<T>,
                  "framework-heap arrays hold plain elements");

  public:
    explicit CQzEnsureArrayDeleteCalled(T*& watched) : m_watched(&watched) {}
    CQzEnsureArrayDeleteCalled(const CQzEnsureArrayDeleteCalled&) = delete;
    CQzEnsureArrayDeleteCalled& operator=(const CQzEnsureArrayDeleteCalled&) = delete;
    ~CQzEnsureArrayDeleteCalled() { QzFreeAndNull(m_watched); }

  private:
    T** m_watched;
};

// Frees a block of the framework heap held in a pointer variable of any type.
class CQzEnsureFreeCalled
{
  public:
    template <class T> explicit CQzEnsureFreeCalled(T*& watched) : m_watched(&watched), m_release(&Release<T>)
    {
    }
    CQzEnsureFreeCalled(const CQzEnsureFreeCalled&) = delete;
    CQzEnsureFreeCalled& operator=(const CQzEnsureFreeCalled&) = delete;
    ~CQzEnsureFreeCalled() { m_release(m_watched); }

  private:
    template <class T> static void Release(void* variable) { QzFreeAndNull(static_cast<T**>(variable)); }

    void* m_watched;
    void (*m_release)(void*);
};
