/*
 * Checks CZelContact::Parse and Format. Parse reads one entry of a header value from a cursor,
 * returns whether an entry could be read, and reports through valid whether that entry is usable.
 * Format writes the entry back in one normalized form. ReadAll drives Parse the way a message
 * parser walks a comma-separated value. The tests cover display names, brackets, parameters,
 * broken and unreadable entries, state left over from an earlier entry, ClearPort, copies and
 * Clear.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QzUtils/CQzString.h"
#include "sip/CZelContact.h"
#include "tests/support/QzTestText.h"

namespace
{

// One Parse result: whether an entry was read, whether it was valid, and the URL text it left.
struct Entry {
    bool read;
    bool valid;
    std::string url;
};

// Every entry of a header value, as the message parser reads them.
std::vector<Entry> ReadAll(const char* text)
{
    std::vector<Entry> entries;
    CZelContact contact;
    const char* cursor = text;
    // The guard ends the loop after 100 calls in case Parse keeps returning true without using up
    // the text.
    for (int guard = 0; guard < 100; ++guard) {
        bool valid = true;
        const bool read = contact.Parse(cursor, valid);
        // The final, failing call is recorded too, so a value of n entries yields n + 1 items.
        entries.push_back({read, valid, Str(contact.m_url.ToString())});
        if (!read)
            break;
    }
    return entries;
}

} // namespace

TEST(Contact, QuotedDisplayNameAndTag)
{
    CZelContact contact;
    const char* cursor = "\"Alice\" <sip:alice@pbx1>;tag=abc";
    bool valid = false;
    ASSERT_TRUE(contact.Parse(cursor, valid));
    EXPECT_TRUE(valid);
    EXPECT_EQ(Str(contact.m_displayName), "Alice");
    EXPECT_TRUE(contact.m_quotedName);
    EXPECT_EQ(Str(contact.m_tag), "abc");
    // Parse moves the cursor past everything it read, here to the terminating NUL.
    EXPECT_EQ(*cursor, 0);
    EXPECT_EQ(Str(contact.Format()), "\"Alice\" <sip:alice@pbx1>;tag=abc");
}

TEST(Contact, FormsReadAndWritten)
{
    // The table shows several rules. Runs of whitespace in a name fold to one space. q is clamped
    // to 0 and 1 and written with six decimals, and a q of 0.5, the value Clear leaves, is not
    // written. expires is written after action. action is lowercased and dropped unless it is
    // proxy or redirect. Unknown, valueless or lr parameters are dropped, and an unclosed angle
    // bracket is accepted.
    struct Case {
        const char* text;
        const char* displayName;
        const char* written;
    } cases[] = {
        {"Bob   Smith <sip:bob@pbx1>", "Bob Smith", "Bob Smith <sip:bob@pbx1>"},
        {" \tBob\r\n Smith\t<sip:bob@pbx1>", "Bob Smith", "Bob Smith <sip:bob@pbx1>"},
        {"sip:carol@pbx1;transport=udp", "", "sip:carol@pbx1;transport=udp"},
        {"<sip:carol@pbx1;transport=udp>", "", "<sip:carol@pbx1;transport=udp>"},
        {"<sip:a@pbx1>;q=1.7", "", "<sip:a@pbx1>;q=1.000000"},
        {"<sip:a@pbx1>;q=-2", "", "<sip:a@pbx1>;q=0.000000"},
        {"<sip:a@pbx1>;q=0.5", "", "<sip:a@pbx1>"},
        {"<sip:a@pbx1>;q=0.7", "", "<sip:a@pbx1>;q=0.700000"},
        {"<sip:a@pbx1>;expires=0", "", "<sip:a@pbx1>;expires=0"},
        {"<sip:a@pbx1>;expires=3600;action=proxy", "", "<sip:a@pbx1>;action=proxy;expires=3600"},
        {"<sip:a@pbx1>;action=REDIRECT", "", "<sip:a@pbx1>;action=redirect"},
        {"<sip:a@pbx1>;action=other", "", "<sip:a@pbx1>"},
        {"<sip:a@pbx1>;lr;tag=kept", "", "<sip:a@pbx1>;tag=kept"},
        {"<sip:a@pbx1>;foo;bar;expires=60", "", "<sip:a@pbx1>;expires=60"},
        {"<sip:a@pbx1>;foo=\"x,y\";tag=t", "", "<sip:a@pbx1>;tag=t"},
        {"<sip:a@pbx1", "", "<sip:a@pbx1>"},
        {"<  sip:a@pbx1  >", "", "<sip:a@pbx1>"},
        {"\"Say \\\"hi\\\"\" <sip:a@pbx1>", "Say \"hi\"", "\"Say \\\"hi\\\"\" <sip:a@pbx1>"},
        // A bare address's tag is the entry's: written inside angle brackets.
        {"sip:a@pbx1;tag=x", "", "<sip:a@pbx1>;tag=x"},
    };
    for (const Case& c : cases) {
        CZelContact contact;
        const char* cursor = c.text;
        bool valid = false;
        // ASSERT stops at the first case Parse cannot read, and the streamed text names that case.
        ASSERT_TRUE(contact.Parse(cursor, valid)) << c.text;
        EXPECT_TRUE(valid) << c.text;
        EXPECT_EQ(Str(contact.m_displayName), c.displayName) << c.text;
        EXPECT_EQ(Str(contact.Format()), c.written) << c.text;
    }
}

TEST(Contact, ABareAddressesParametersBelongToTheURLButTheTagToTheEntry)
{
    CZelContact contact;
    const char* cursor = "sip:carol@pbx1;transport=udp";
    bool valid = false;
    ASSERT_TRUE(contact.Parse(cursor, valid));
    // A bare address has no angle brackets, and its transport parameter lands in the URL.
    EXPECT_FALSE(contact.m_angleBrackets);
    EXPECT_EQ(Str(contact.m_url.GetField(CZelSIPURL::FieldTransport)), "udp");

    // "sip:a@pbx1;tag=x": the tag is the entry's, not the URL's.
    cursor = "sip:a@pbx1;tag=x";
    ASSERT_TRUE(contact.Parse(cursor, valid));
    EXPECT_EQ(Str(contact.m_tag), "x");
    EXPECT_EQ(Str(contact.m_url.GetField(CZelSIPURL::FieldTag)), "");
}

TEST(Contact, EntriesOneAfterTheOther)
{
    std::vector<Entry> entries = ReadAll("<sip:a@pbx1>, <sip:b@pbx1>");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].read && entries[0].valid);
    EXPECT_EQ(entries[0].url, "sip:a@pbx1");
    EXPECT_TRUE(entries[1].read && entries[1].valid);
    EXPECT_EQ(entries[1].url, "sip:b@pbx1");
    EXPECT_FALSE(entries[2].read);

    // Broken entries are skipped and reading goes on with the next one.
    entries = ReadAll("<sip:a@pbx1>;=x, <sip:b@pbx1>;foo=, <tel:1>, <sip:-x>, sip:.y, <sip:c@pbx1>");
    // Five broken entries are read but invalid, then comes the good entry, then the final false
    // read: seven items.
    ASSERT_EQ(entries.size(), 7u);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(entries[i].read && !entries[i].valid) << i;
    EXPECT_TRUE(entries[5].valid);
    EXPECT_EQ(entries[5].url, "sip:c@pbx1");
    EXPECT_FALSE(entries[6].read);
}

TEST(Contact, UnreadableEntriesEndTheValue)
{
    // Each text is unreadable: a name not followed by brackets, an unclosed quote in the name or
    // in a parameter, an empty value, or a lone comma. Parse returns false, sets valid to false
    // and clears the entry, which drops the stale tag set before.
    for (const char* text :
         {"Alice sip:alice@pbx1", "\"Alice <sip:a@pbx1>", "<sip:a@pbx1>;tag=\"open", "", ","}) {
        CZelContact contact;
        contact.m_tag = "stale";
        const char* cursor = text;
        bool valid = true;
        EXPECT_FALSE(contact.Parse(cursor, valid)) << text;
        EXPECT_FALSE(valid) << text;
        EXPECT_TRUE(contact.m_tag.IsEmpty()) << text;
        EXPECT_TRUE(contact.m_url.IsEmpty()) << text;
    }
    const char* null = nullptr;
    CZelContact contact;
    bool valid = true;
    // A null cursor is refused as well.
    EXPECT_FALSE(contact.Parse(null, valid));
}

TEST(Contact, EntryDoesNotInheritTheLastOne)
{
    CZelContact contact;
    const char* cursor = "\"A\" <sip:a@h>;tag=1;q=0.9;expires=5, sip:b@h";
    bool valid = false;
    // The second entry has no name, tag, q or expires, and Format shows that none were carried
    // over from the first.
    ASSERT_TRUE(contact.Parse(cursor, valid));
    ASSERT_TRUE(contact.Parse(cursor, valid));
    EXPECT_TRUE(valid);
    EXPECT_EQ(Str(contact.Format()), "sip:b@h");
}

TEST(Contact, ClearPortAndCopies)
{
    CZelContact contact;
    const char* cursor = "<sip:a@h:5060>;tag=9";
    bool valid = false;
    ASSERT_TRUE(contact.Parse(cursor, valid));
    EXPECT_EQ(Str(contact.Format()), "<sip:a@h:5060>;tag=9");
    // The copy is taken before ClearPort, so it must keep the port after the original loses it.
    CZelContact copy(contact);
    contact.ClearPort();
    EXPECT_EQ(Str(contact.Format()), "<sip:a@h>;tag=9");
    EXPECT_EQ(Str(copy.Format()), "<sip:a@h:5060>;tag=9");
    EXPECT_EQ(Str(copy.GetURL().ToString()), "sip:a@h:5060");

    // Besides emptying the URL, Clear resets q to 0.5 and the bracket flag to true.
    contact.Clear();
    EXPECT_TRUE(contact.m_url.IsEmpty());
    EXPECT_EQ(contact.m_q, 0.5);
    EXPECT_TRUE(contact.m_angleBrackets);
}
