#pragma once
// Looking for a piece of text in what a test collected: logs, messages, events.
#include <string>
#include <vector>

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// True when one of the events holds the part.
inline bool AnyEvent(const std::vector<std::string>& events, const std::string& part)
{
    for (const std::string& event : events)
        if (Contains(event, part))
            return true;
    return false;
}
