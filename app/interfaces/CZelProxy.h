#pragma once
// The base of the component proxies: the framework proxy of interface I, plus calls that
// hand a framework-heap block over to the receiver.
//
// A block handed over (a sample or packet buffer) belongs to the receiver from the call
// on. When the call cannot reach the receiver - its stub cannot be made, the owner's
// window or thread went away before taking it, or the proxy has no target - the block is
// freed here instead, so it is never lost.
#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzProxy.h"
#include "QzUtils/QzOwnedBlock.h"
#include "QzUtils/QzUtilsHelpers.h"

// An address crosses threads as a copy whose host name shares nothing with the caller's.
template <> class QzStubArg<CQzIPAddress>
{
  public:
    QzStubArg(const CQzIPAddress& value) { m_value.CopyDetached(value); }
    QzStubArg(const QzStubArg&) = delete;
    QzStubArg& operator=(const QzStubArg&) = delete;
    bool IsComplete() const { return true; }
    CQzIPAddress& Get() { return m_value; }

  private:
    CQzIPAddress m_value;
};

template <auto Method, class Owned, class Params = typename QzMethodTraits<decltype(Method)>::Params>
class CZelStubHandOver;

// The stub of one call of Method whose arguments at the positions Owned... are
// framework-heap blocks handed to the receiver.
template <auto Method, size_t... Owned, class... P>
class CZelStubHandOver<Method, std::index_sequence<Owned...>, std::tuple<P...>> final : public CQzStubBase
{
    using Interface = typename QzMethodTraits<decltype(Method)>::Interface;
    static_assert(sizeof...(Owned) > 0, "a hand-over call names at least one block");
    static_assert(((Owned < sizeof...(P)) && ...), "a block index lies outside the arguments");
    static_assert((std::is_pointer_v<std::tuple_element_t<Owned, std::tuple<P...>>> && ...),
                  "only pointer arguments can be handed over");

  public:
    using Blocks = std::array<TQzOwnedBlock<void>, sizeof...(Owned)>;

    // The blocks among args, held from the call on.
    template <class... A> static Blocks Hold(A&&... args)
    {
        auto all = std::forward_as_tuple(args...);
        return {TQzOwnedBlock<void>(const_cast<void*>(static_cast<const void*>(std::get<Owned>(all))))...};
    }

    CZelStubHandOver(Blocks&& blocks, P... args) : m_args(args...), m_blocks(std::move(blocks)) {}

    bool IsComplete() const
    {
        return std::apply([](const auto&... a) { return (a.IsComplete() && ...); }, m_args);
    }

    int32_t Execute(void* target) override
    {
        struct Freer {
            CZelStubHandOver* stub;
            ~Freer() { delete stub; }
        } freer{this};
        if (target == nullptr)
            return 0; // the blocks go with the stub
        for (TQzOwnedBlock<void>& block : m_blocks)
            (void)block.release(); // the receiver's from here on
        auto* object = static_cast<Interface*>(target);
        return std::apply(
            [object](auto&... a) { return static_cast<int32_t>((object->*Method)(a.Get()...)); }, m_args);
    }

    void Discard(void*) override { delete this; }

  private:
    std::tuple<QzStubArg<P>...> m_args;
    Blocks m_blocks;
};

template <class I> class CZelProxyT : public CQzProxyT<I>
{
  protected:
    // As Post, for a method whose arguments at the positions Owned... are framework-heap
    // blocks handed to the receiver; returns 0.
    template <auto Method, size_t... Owned, class... A> int32_t PostHandOver(A&&... args)
    {
        static_assert(std::is_base_of_v<typename QzMethodTraits<decltype(Method)>::Interface, I>,
                      "the method belongs to another interface");
        using Stub = CZelStubHandOver<Method, std::index_sequence<Owned...>>;
        typename Stub::Blocks blocks = Stub::Hold(args...);
        auto* stub = new Stub(std::move(blocks), args...);
        if (stub != nullptr && !stub->IsComplete()) {
            delete stub;
            stub = nullptr;
        }
        if (stub == nullptr) {
            // The call is lost: its blocks go with their holders, the failure is reported,
            // and an empty work item keeps the owner's queue as the caller expects it.
            QzReportStubAllocationFailure();
            this->PostStub(nullptr);
            return 0;
        }
        this->PostStub(stub);
        return 0;
    }
};
