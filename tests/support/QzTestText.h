#pragma once
// Our strings as standard ones, so that the tests' comparisons print them.
#include <string>

#include "QzUtils/CQzString.h"

inline std::string Str(const CQzString& s)
{
    return std::string(s.GetString(), s.GetLength());
}
