#pragma once
// The numbers dialled last, kept in the settings as "last_dialed:Number1" to "Number50",
// most recent first.
#include <cstddef>
#include <list>

#include "QzUtils/CQzString.h"

constexpr size_t kZelDialHistoryKeys = 50;

// Every non-empty number of the 50 keys, in key order.
std::list<CQzString> ZelLoadDialHistory();
// The entries as Number1, 2, ...: an empty entry writes nothing but keeps its number, and
// keys beyond the list are left as they are.
void ZelSaveDialHistory(const std::list<CQzString>& history);
