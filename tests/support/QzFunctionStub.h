#pragma once
// Work that runs a function on whichever thread takes it (QzPostWork and the like).
#include <functional>
#include <utility>

#include "QzUtils/CQzProxy.h"

class QzFunctionStub final : public IQzStub
{
  public:
    explicit QzFunctionStub(std::function<void()> fn) : m_fn(std::move(fn)) {}
    int32_t Execute(void*) override
    {
        m_fn();
        delete this;
        return 0;
    }
    void Discard(void*) override { delete this; }

  private:
    std::function<void()> m_fn;
};
