#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/ZelIniText.h"

namespace
{

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries Read(const std::string& text)
{
    Entries out;
    ZelReadIniEntries(text.data(), text.size(),
                      [&](const std::string& k, const std::string& v) { out.emplace_back(k, v); });
    return out;
}

} // namespace

TEST(IniText, LinesSectionsQuotesAndComments)
{
    struct Case {
        const char* name;
        std::string text;
        Entries want;
    } cases[] = {
        {"comment after value", "[s]\nkey = word ; note\n", {{"s:key", "word"}}},
        {"unquoted value stops at blank", "[s]\nkey=two words\n", {{"s:key", "two"}}},
        {"quoted value keeps blanks", "[s]\nkey=\"two  words\" ; c\n", {{"s:key", "two  words"}}},
        {"escaped quote", "[s]\nk=\"say \\\"hi\\\"\"\n", {{"s:k", "say \"hi\""}}},
        {"quoted over lines", "[s]\nk=\"a\r\nb\"\nn=1\n", {{"s:k", "a\r\nb"}, {"s:n", "1"}}},
        {"escaped line breaks", "[s]\nk=\"a\\r\\nb\\\\n\"\n", {{"s:k", "a\r\nb\\n"}}},
        {"escaped value then plain quoted values",
         "[s]\na=\"x\\\"y\"\nb=\"plain\"\nc=\"\"\n",
         {{"s:a", "x\"y"}, {"s:b", "plain"}, {"s:c", ""}}},
        {"key before section", "top=1\n[x]\nk=2", {{"_no_section:top", "1"}, {"x:k", "2"}}},
        {"empty section name", "[]\nk=v", {{":k", "v"}}},
        {"section without bracket", "[abc\nk=v", {{"abc:k", "v"}}},
        {"text after section", "[abc] junk\nk=v", {{"abc:k", "v"}}},
        {"no equals sign", "[s]\nkey value\n", {{"s:key", "value"}}},
        {"empty value", "[s]\nkey=\n", {{"s:key", ""}}},
        {"empty key skips line", "[s]\n=value\nk=v\n", {{"s:k", "v"}}},
        {"line breaks of every kind",
         "[s]\ra=1\n\rb=2\r\nc=3\n\nd=4",
         {{"s:a", "1"}, {"s:b", "2"}, {"s:c", "3"}, {"s:d", "4"}}},
        {"blanks and tabs", "  [s]\n\t k \t=\t v \n", {{"s:k", "v"}}},
        {"case kept as written", "[Settings]\nTotalLines=3", {{"Settings:TotalLines", "3"}}},
        {"backslash at the very end", "[s]\nk=\"abc\\", {{"s:k", "abc"}}},
        {"unterminated quote", "[s]\nk=\"abc", {{"s:k", "abc"}}},
        {"zero byte ends the text", std::string("[s]\na=1\n\0b=2\n", 13), {{"s:a", "1"}}},
        {"repeated keys all reported", "[s]\nk=1\nK=2", {{"s:k", "1"}, {"s:K", "2"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Read(c.text), c.want) << c.name;
}

TEST(IniText, NullAndEmptyTextsGiveNothing)
{
    int calls = 0;
    ZelReadIniEntries(nullptr, 10, [&](const std::string&, const std::string&) { ++calls; });
    ZelReadIniEntries("", 0, [&](const std::string&, const std::string&) { ++calls; });
    ZelReadIniEntries("; only a comment", 16, [&](const std::string&, const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
}
