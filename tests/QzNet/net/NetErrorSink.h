#pragma once
// An error sink living in the test program that records what the network layer reports,
// from whatever thread it reports.
#include <mutex>
#include <string>
#include <vector>

#include "QzUtils/CQzErrorStack.h"

struct NetErrorSink : IQzErrorSink {
    struct Report {
        uint32_t code = 0;
        uint32_t level = 0;
        std::string description;
    };

    NetErrorSink() { vtbl = &kVtbl; }

    std::vector<Report> Reports()
    {
        std::lock_guard<std::mutex> hold(lock);
        return reports;
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> hold(lock);
        return messages;
    }
    bool HasMessage(const std::string& text)
    {
        for (const std::string& message : Messages())
            if (message == text)
                return true;
        return false;
    }

  private:
    static NetErrorSink* Self(IQzErrorSink* s) { return static_cast<NetErrorSink*>(s); }
    static void Release(IQzErrorSink*) {}
    static void Reserved(IQzErrorSink*) {}
    static void Message(IQzErrorSink* s, const char* text, const char*, uint32_t)
    {
        std::lock_guard<std::mutex> hold(Self(s)->lock);
        Self(s)->messages.push_back(text != nullptr ? text : "");
    }
    static void Element(IQzErrorSink* s, const QzErrorStackElement* element)
    {
        std::lock_guard<std::mutex> hold(Self(s)->lock);
        Report report;
        report.code = element->code;
        report.level = element->level;
        report.description = element->description != nullptr ? element->description : "";
        Self(s)->reports.push_back(report);
    }
    static void Stack(IQzErrorSink*, const QzErrorStackRecord*) {}

    static constexpr IQzErrorSinkVtbl kVtbl = {&Release, &Reserved, &Message, &Element, &Stack};

    std::mutex lock;
    std::vector<Report> reports;
    std::vector<std::string> messages;
};

// Adds the sink for one test and takes every sink away again at its end.
struct NetErrorSinkScope {
    NetErrorSinkScope() { added = QzErrorSinkAdd(&sink); }
    ~NetErrorSinkScope() { QzErrorSinkExit(); }
    NetErrorSink sink;
    bool added = false;
};
