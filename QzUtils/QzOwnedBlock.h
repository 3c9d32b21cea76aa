#pragma once
// A framework-heap block with one owner, freed with it on every path: for blocks kept in
// containers, records and members, and for blocks handed on, where a scope guard cannot
// follow them. release() hands the block to whoever takes it next.
#include <memory>

#include "QzUtils/QzUtilsHelpers.h"

struct TQzBlockFreer {
    void operator()(void* block) const { QzFree(block); }
};

template <class T> using TQzOwnedBlock = std::unique_ptr<T, TQzBlockFreer>;
