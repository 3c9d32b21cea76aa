#pragma once
// A framework-heap block with one owner, freed with it: for blocks kept in containers
// and records, where a scope guard cannot follow them.
#include <memory>

#include "QzUtils/QzUtilsHelpers.h"

struct TZelBlockFreer {
    void operator()(void* block) const { QzFree(block); }
};

template <class T> using TZelOwnedBlock = std::unique_ptr<T, TZelBlockFreer>;
