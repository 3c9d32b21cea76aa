#pragma once
// The INI text reader behind the settings defaults: sections in brackets, "key = value"
// lines, ';' comments, double-quoted values (backslash escapes, "\r" and "\n" for line
// breaks; they may also run over lines).
// Each entry is reported as "section:key" (as written) with its value; keys before any
// section fall under "_no_section". The text ends at its first zero byte.
#include <cstddef>
#include <functional>
#include <string>

using ZelIniEntrySink = std::function<void(const std::string& key, const std::string& value)>;

void ZelReadIniEntries(const char* text, size_t length, const ZelIniEntrySink& sink);
