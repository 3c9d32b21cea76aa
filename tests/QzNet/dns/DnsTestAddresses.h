#pragma once
// A list of addresses as texts, so that the tests' comparisons print them.
#include <string>
#include <vector>

#include "QzNet/CQzIPAddress.h"
#include "QzUtils/CQzList.h"

inline std::vector<std::string> Texts(const CQzList<CQzIPAddress>& list)
{
    std::vector<std::string> texts;
    for (const CQzIPAddress& address : list)
        texts.push_back(static_cast<const char*>(address.ToString(true)));
    return texts;
}
