/*
 * Checks the percent-escaping helpers for each URI part and their inverse, the single-character
 * class predicates, SkipChars, the CQzString wrappers, and which short texts ZelSIPConstantText
 * hands out as shared constants. Escape also checks, on each call, that ZelEscapedLength predicts
 * the exact output size of ZelAppendEscaped. The length check runs on every input these tests
 * escape, so a wrong prediction fails at the case that caused it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QzUtils/CQzString.h"
#include "sip/ZelSIPEscape.h"
#include "sip/ZelSIPText.h"

namespace
{

std::string Escape(const std::string& text, int32_t part)
{
    std::string out;
    ZelAppendEscaped(out, text.data(), text.size(), part);
    EXPECT_EQ(out.size(), ZelEscapedLength(text.data(), text.size(), part));
    return out;
}

std::string Unescape(const std::string& text)
{
    std::string out;
    ZelAppendUnescaped(out, text.data(), text.size());
    return out;
}

} // namespace

TEST(Escape, ByPart)
{
    // Escapes use lowercase hex ("%fc", "%3b"). Parts 12 and -1 give the same output that
    // ZelURIPartUser gives for the same input, and an empty input stays empty.
    struct Case {
        std::string text;
        int32_t part;
        std::string expected;
    } cases[] = {
        {"a b", ZelURIPartUser, "a%20b"},
        {"@", ZelURIPartUser, "%40"},
        {"\xFC", ZelURIPartUser, "%fc"},
        {"50a", ZelURIPartPort, "50%61"},
        {";", ZelURIPartUser, ";"},
        {";", ZelURIPartParameters, "%3b"},
        {";", ZelURIPartTag, "%3b"},
        {"&=", ZelURIPartHeaders, "%26%3d"},
        {"a/b?c:d@e", ZelURIPartHeaders, "a/b?c:d@e"},
        {"x-y", ZelURIPartHeaders, "x%2dy"},
        {"my-host.example_1", ZelURIPartHost, "my-host.example_1"},
        {"h:1", ZelURIPartHost, "h%3a1"},
        {"\"q\\\"", ZelURIPartParameters, "\"q\\\""},
        // A password takes no "#" or ";" (RFC 3261), or it would not read back.
        {"#;&=+$,", ZelURIPartPassword, "%23%3b&=+$,"},
        {"a b", 12, "a%20b"},
        {"@", -1, "%40"},
        {"", ZelURIPartUser, ""},
        {"%", ZelURIPartUser, "%25"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Escape(c.text, c.part), c.expected) << c.text << " part " << c.part;
}

// Bytes 1 to 255 are escaped and unescaped for parts -1 through 13, including parts outside the
// named ones. Byte 0 is left out.
TEST(Escape, EveryByteRoundTripsInEveryPart)
{
    std::string all;
    for (int c = 1; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    for (int32_t part = -1; part <= 13; ++part)
        EXPECT_EQ(Unescape(Escape(all, part)), all) << "part " << part;
}

TEST(Unescape, ValidAndBrokenSequences)
{
    EXPECT_EQ(Unescape("%4A%4a"), "JJ");
    // A percent sign not followed by two hex digits is copied as it stands, and decoding goes on
    // after it: "%%41" keeps the first percent and decodes the rest to A.
    EXPECT_EQ(Unescape("%zz"), "%zz");
    EXPECT_EQ(Unescape("a%4"), "a%4");
    EXPECT_EQ(Unescape("%"), "%");
    EXPECT_EQ(Unescape("%%41"), "%A");
    // %00 decodes to a real NUL byte inside the string, so the expected value is built with an
    // explicit length.
    EXPECT_EQ(Unescape("%00x"), std::string("\0x", 2));
    EXPECT_EQ(Unescape(""), "");
}

TEST(CharClasses, Tokens)
{
    const std::string separators = " \"(),/:;<=>?@[\\]{}";
    for (int c = 1; c < 256; ++c) {
        const char text[2] = {static_cast<char>(c), 0};
        // A byte counts as a token character if it is above 31, is not 127 and is not a separator,
        // so bytes 128 to 255 also count.
        const bool expected =
            c > 31 && c != 127 && separators.find(static_cast<char>(c)) == std::string::npos;
        EXPECT_EQ(IsTokenChar(text), expected) << c;
    }
    // An empty string has no first character, so it is not a token character.
    EXPECT_FALSE(IsTokenChar(""));
}

TEST(CharClasses, HexEscapesAndQuotedPairs)
{
    EXPECT_TRUE(IsEscapeSequence("%aF"));
    EXPECT_FALSE(IsEscapeSequence("%a"));
    EXPECT_FALSE(IsEscapeSequence("%"));
    EXPECT_FALSE(IsEscapeSequence("%g0"));
    EXPECT_TRUE(IsQuotedPair("\\\""));
    EXPECT_FALSE(IsQuotedPair("\\"));
    // A backslash followed by a byte above 127 is not a quoted pair.
    EXPECT_FALSE(IsQuotedPair("\\\xC3"));
    EXPECT_EQ(DecodeEscape("%fC"), 0xFC);
    EXPECT_EQ(HexDigitValue('g'), 0);
    EXPECT_TRUE(IsUnreservedChar("~"));
    EXPECT_FALSE(IsUnreservedChar("%"));
    EXPECT_TRUE(IsHeaderChar("%41"));
    EXPECT_FALSE(IsHeaderChar("%4"));
    EXPECT_FALSE(IsAlnumChar("\xE9"));
    EXPECT_FALSE(IsDigitChar("\xB2"));

    const char* pair = "\\\"rest";
    // NextChar returns the character a quoted pair stands for and moves the pointer past both
    // bytes.
    EXPECT_EQ(NextChar(pair), '"');
    EXPECT_STREQ(pair, "rest");
}

TEST(CharClasses, SkipChars)
{
    // These four cases show how SkipChars behaves. With no leading whitespace it returns false and
    // leaves the cursor. After whitespace it returns true and moves the cursor to the given
    // character if that character follows; otherwise the cursor stays where it started.
    const char* text = "  ;x";
    const char* cursor = text;
    EXPECT_TRUE(SkipChars(cursor, ';'));
    EXPECT_EQ(cursor, text + 2);

    text = "  x";
    cursor = text;
    EXPECT_TRUE(SkipChars(cursor, ';'));
    EXPECT_EQ(cursor, text);

    text = ";x";
    cursor = text;
    EXPECT_FALSE(SkipChars(cursor, ';'));
    EXPECT_EQ(cursor, text);

    text = " \r\n\t";
    cursor = text;
    EXPECT_TRUE(SkipChars(cursor, ';'));
    EXPECT_EQ(cursor, text);
}

TEST(Escape, StringForms)
{
    EXPECT_STREQ(EscapeURIPart("a b@c", ZelURIPartUser).GetString(), "a%20b%40c");
    EXPECT_STREQ(EscapeURIPart(CQzString(), ZelURIPartUser).GetString(), "");
    // The trailing incomplete escape survives while the earlier complete one decodes.
    EXPECT_STREQ(UnescapeURIString("%61lice%2").GetString(), "alice%2");
    EXPECT_TRUE(UnescapeURIString(CQzString()).IsEmpty());
}

TEST(SIPText, ConstantTextsAreSharedAndOthersCopied)
{
    // Each constant is found for its exact span, and ZelSpanToString returns a string that shares
    // that constant's buffer.
    for (const char* text :
         {"5060", "ttl", "1", "branch", "transport", "lr", "tag", "UDP", "tcp", "received"}) {
        const CQzString* constant = ZelSIPConstantText(text, std::strlen(text));
        ASSERT_NE(constant, nullptr) << text;
        EXPECT_STREQ(constant->GetString(), text);
        EXPECT_EQ(ZelSpanToString(text, std::strlen(text)).GetPointer(), constant->GetPointer()) << text;
    }
    // Near misses, whether off by one character, by length or by case, get no constant, and
    // ZelSpanToString returns a string with equal text.
    for (const char* text : {"5061", "tt", "ttl1", "Branch", "x", "transports", "lR"}) {
        EXPECT_EQ(ZelSIPConstantText(text, std::strlen(text)), nullptr) << text;
        EXPECT_STREQ(ZelSpanToString(text, std::strlen(text)).GetString(), text);
    }
}
