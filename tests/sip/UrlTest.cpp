#include <gtest/gtest.h>

#include <string>

#include "QzUtils/CQzString.h"
#include "sip/CZelSIPURL.h"
#include "tests/support/QzTestText.h"

namespace
{

std::string Param(const CZelSIPURL& url, const char* name)
{
    const CQzString* value = url.Parameters().Find(name);
    return value != nullptr ? Str(*value) : std::string("<absent>");
}

} // namespace

TEST(SIPURL, ParsesAndWritesBack)
{
    struct Case {
        const char* text;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        bool explicitPort;
        const char* written;
    } cases[] = {
        {"sip:alice@pbx1", "alice", "", "pbx1", "5060", false, "sip:alice@pbx1"},
        {"sip:alice@pbx1:5060", "alice", "", "pbx1", "5060", true, "sip:alice@pbx1:5060"},
        {"sip:alice@pbx1:5062", "alice", "", "pbx1", "5062", true, "sip:alice@pbx1:5062"},
        {"sip:%61lice@host", "alice", "", "host", "5060", false, "sip:alice@host"},
        {"sip:a%20b@host", "a b", "", "host", "5060", false, "sip:a%20b@host"},
        {"sip:bob:secret@10.0.0.1", "bob", "secret", "10.0.0.1", "5060", false, "sip:bob:secret@10.0.0.1"},
        {"sip::pw@host", "", "pw", "host", "5060", false, "sip:guest:pw@host"},
        {"sip:host", "", "", "host", "5060", false, "sip:host"},
        {"sip:my_host-1.example.com:", "", "", "my_host-1.example.com", "5060", true,
         "sip:my_host-1.example.com:5060"},
        {"sip:+1-555#x&y=z,w@gw", "+1-555#x&y=z,w", "", "gw", "5060", false, "sip:+1-555#x&y=z,w@gw"},
        {"sip:a--b", "", "", "a--b", "5060", false, "sip:a--b"},
        // A user that reads like a host, or that a host could not be, up to the '@'.
        {"sip:bob.smith:pw@h", "bob.smith", "pw", "h", "5060", false, "sip:bob.smith:pw@h"},
        {"sip:a..b@host:5062", "a..b", "", "host", "5062", true, "sip:a..b@host:5062"},
        {"sip:-x.@host", "-x.", "", "host", "5060", false, "sip:-x.@host"},
        // A user's ';' is escaped when written: read raw it would end the user info.
        {"sip:u2p%3B)@prt2", "u2p;)", "", "prt2", "5060", false, "sip:u2p%3b)@prt2"},
        // An IPv6 reference is written as it came, brackets and colons unescaped.
        {"sip:[::1]:5060", "", "", "[::1]", "5060", true, "sip:[::1]:5060"},
        {"sip:alice@[2001:db8::1]", "alice", "", "[2001:db8::1]", "5060", false, "sip:alice@[2001:db8::1]"},
    };
    for (const Case& c : cases) {
        CZelSIPURL url;
        const char* end = url.Parse(c.text);
        EXPECT_EQ(*end, 0) << c.text;
        EXPECT_EQ(Str(url.GetUser()), c.user) << c.text;
        EXPECT_EQ(Str(url.GetPassword()), c.password) << c.text;
        EXPECT_EQ(Str(url.GetHost()), c.host) << c.text;
        EXPECT_EQ(Str(url.GetPort()), c.port) << c.text;
        EXPECT_EQ(url.HasExplicitPort(), c.explicitPort) << c.text;
        EXPECT_EQ(Str(url.ToString()), c.written) << c.text;
        // What is written reads back to itself.
        EXPECT_EQ(Str(CZelSIPURL(url.ToString()).ToString()), c.written) << c.text;
    }
}

TEST(SIPURL, RefusedTextsLeaveAnEmptyURL)
{
    for (const char* text :
         {"sip:host;", "sip:-host", "sip:.host", "sip:a..b", "sip:a.-b", "sip:a-.b", "sip:host.", "sip:host-",
          "sip:", "sip:a@", "sip:a:p#@host", "sip:host;x=\"open", "sip:host?=v", "sip:host?&"}) {
        CZelSIPURL url;
        const char* end = url.Parse(text);
        EXPECT_EQ(end, text) << text;
        EXPECT_TRUE(url.IsEmpty()) << text;
        // A failure after the prefix still applies the defaults.
        EXPECT_EQ(Str(url.GetPort()), "5060") << text;
    }
    // Without the exact lower-case prefix nothing is read and no default is set.
    for (const char* text : {"SIP:alice@host", "sips:alice@host", "", "tel:123"}) {
        CZelSIPURL url(text);
        EXPECT_TRUE(url.IsEmpty()) << text;
        EXPECT_TRUE(url.GetPort().IsEmpty()) << text;
        EXPECT_EQ(url.Parameters().GetCount(), 0u) << text;
    }
}

TEST(SIPURL, HostStopsAtForeignCharacter)
{
    // 'sip:a b@c' reads host "a" and stops at the blank (no user part without '@' first).
    CZelSIPURL url;
    const char* text = "sip:a b@c";
    EXPECT_EQ(url.Parse(text), text + 5);
    EXPECT_EQ(Str(url.GetHost()), "a");

    // An empty user before '@' is allowed.
    EXPECT_EQ(*url.Parse("sip:@host"), 0);
    EXPECT_EQ(Str(url.GetHost()), "host");
    EXPECT_EQ(Str(url.ToString()), "sip:host");

    const char* header = "sip:bob@host>;tag=1";
    EXPECT_EQ(url.Parse(header), header + 12);
    EXPECT_EQ(Str(url.GetHost()), "host");
    EXPECT_EQ(Param(url, "tag"), "<absent>");
}

TEST(SIPURL, ParametersKeepOrderAndCaseBlindNames)
{
    CZelSIPURL url("sip:host;lr;transport=UDP");
    EXPECT_EQ(Param(url, "lr"), "");
    EXPECT_EQ(Param(url, "TRANSPORT"), "UDP");
    EXPECT_EQ(Str(url.GetField(CZelSIPURL::FieldTransport)), "UDP");
    EXPECT_EQ(Str(url.ToString()), "sip:host;lr;transport=UDP");

    // A later parameter of the same name replaces the value in its place.
    url.Parse("sip:h;a=1;b=2;A=3");
    EXPECT_EQ(Str(url.ToString()), "sip:h;a=3;b=2");

    // Quoted values lose their quotes and the backslash of quoted pairs.
    url.Parse("sip:h;x=\"a\\\"b\";y=c");
    EXPECT_EQ(Param(url, "x"), "a\"b");
    EXPECT_EQ(Param(url, "y"), "c");

    // Blanks before a ';' are allowed.
    url.Parse("sip:h  ;maddr=10.1.1.1");
    EXPECT_EQ(Str(url.GetField(CZelSIPURL::FieldMaddr)), "10.1.1.1");

    // Defaults: ttl 1 is held but never written; an explicit other ttl is.
    url.Parse("sip:h");
    EXPECT_EQ(Param(url, "ttl"), "1");
    url.Parse("sip:h;ttl=5");
    EXPECT_EQ(Str(url.ToString()), "sip:h;ttl=5");
}

TEST(SIPURL, ParametersAreEscapedWhenWritten)
{
    CZelSIPURL url("sip:h");
    url.SetField(CZelSIPURL::FieldTag, "a;b c");
    EXPECT_EQ(Str(url.ToString()), "sip:h;tag=a%3bb%20c");
    url.ClearField(CZelSIPURL::FieldTag);
    EXPECT_EQ(Str(url.ToString()), "sip:h");
    url.SetField(CZelSIPURL::FieldPort, "50a");
    EXPECT_EQ(Str(url.ToString()), "sip:h:50%61");
    url.SetField(CZelSIPURL::FieldUser, "a@b");
    EXPECT_EQ(Str(url.ToString()), "sip:a%40b@h:50%61");
    // A password's '#' and ';' are escaped (a user's are not), so the text reads back.
    CZelSIPURL secret("sip:u:pa=%23p%3b+@h");
    ASSERT_FALSE(secret.IsEmpty());
    EXPECT_EQ(Str(secret.ToString()), "sip:u:pa=%23p%3b+@h");
    EXPECT_EQ(Str(CZelSIPURL(secret.ToString()).GetPassword()), "pa=#p;+");
    url.SetField(12, "ignored");
    EXPECT_TRUE(url.GetField(12).IsEmpty());
}

TEST(SIPURL, Headers)
{
    CZelSIPURL url("sip:host?subject=hi&x=");
    EXPECT_EQ(Str(url.GetField(CZelSIPURL::FieldHeaders)), "?subject=hi&x=");
    EXPECT_EQ(Str(url.ToString()), "sip:host?subject=hi&x=");

    url.Parse("sip:host?a=%26%3d&b=c=d");
    CQzString value;
    ASSERT_TRUE(url.Headers().Lookup("a", value));
    EXPECT_EQ(Str(value), "&=");
    ASSERT_TRUE(url.Headers().Lookup("b", value));
    EXPECT_EQ(Str(value), "c=d");
    // '&' and '=' inside values are escaped on the way out, '-' too.
    EXPECT_EQ(Str(url.ToString()), "sip:host?a=%26%3d&b=c%3dd");

    // A '?' right at the end reads no header.
    EXPECT_EQ(*url.Parse("sip:host?"), 0);
    EXPECT_FALSE(url.IsEmpty());
    EXPECT_EQ(url.Headers().GetCount(), 0u);
}

TEST(SIPURL, CopyIsDeepAndKeepsOrder)
{
    CZelSIPURL a("sip:u@h:5060;z=1;a=2?h2=x&h1=y");
    CZelSIPURL b(a);
    CZelSIPURL c;
    c = a;
    a.SetField(CZelSIPURL::FieldHost, "other");
    a.RemoveAllParameters();
    a.RemoveAllHeaders();
    EXPECT_EQ(Str(b.ToString()), "sip:u@h:5060;z=1;a=2?h2=x&h1=y");
    EXPECT_EQ(Str(c.ToString()), Str(b.ToString()));
    EXPECT_TRUE(b.HasExplicitPort());

    c.Reset();
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(Str(c.GetPort()), "5060");
}

TEST(SIPURL, ParameterCountIsBounded)
{
    std::string text = "sip:h";
    for (uint32_t i = 0; i < CZelSIPParamMap::kMaxEntries - 1; ++i) // ttl takes one place
        text += ";p" + std::to_string(i);
    CZelSIPURL url(text.c_str());
    EXPECT_FALSE(url.IsEmpty());
    EXPECT_EQ(url.Parameters().GetCount(), CZelSIPParamMap::kMaxEntries);

    text += ";one-too-many";
    url.Parse(text.c_str());
    EXPECT_FALSE(url.IsEmpty()) << "ttl is added after the parameters were read";
    text += ";two";
    url.Parse(text.c_str());
    EXPECT_TRUE(url.IsEmpty());
}

namespace
{
bool TestAddress(CQzString& text)
{
    text = "192.0.2.7";
    return true;
}
} // namespace

TEST(SIPURL, LocalAddressDefaultIsNeverWritten)
{
    CZelSIPURL::SetLocalAddressSource(TestAddress);
    CZelSIPURL url("sip:bob@h");
    EXPECT_EQ(Param(url, "user"), "192.0.2.7");
    EXPECT_EQ(Str(url.ToString()), "sip:bob@h");
    url.Parse("sip:bob@h;user=phone");
    EXPECT_EQ(Str(url.ToString()), "sip:bob@h;user=phone");
    CZelSIPURL::SetLocalAddressSource(nullptr);
    url.Parse("sip:bob@h");
    EXPECT_EQ(Param(url, "user"), "<absent>");
}

TEST(SIPURL, ManyURLsInOneValueStayLinear)
{
    // Each look-ahead over "sip:a," would otherwise scan to the end of the value; with a
    // refused password before a far '@' each would also read the user-info again.
    struct Case {
        const char* tail;
        bool readable;
    } cases[] = {{"", true}, {":b:c@h", false}};
    for (const Case& c : cases) {
        std::string value;
        for (int i = 0; i < 20000; ++i)
            value += "a,";
        value += c.tail;
        TZelURLScanMemo memo;
        const char* p = value.c_str();
        int read = 0;
        CZelSIPURL url;
        while (*p != 0 && *p != ':') {
            const char* end = url.ParseAfterScheme(p, &memo);
            ASSERT_EQ(end != nullptr, c.readable) << c.tail;
            p = end != nullptr ? end + 1 : p + 2;
            ++read;
        }
        EXPECT_EQ(read, 20000) << c.tail;
    }
}

TEST(SIPURL, DefaultsAreReadNotStored)
{
    // Port "5060" and parameter "ttl" 1 read back from every URL that was built, copied,
    // reset or parsed, and are never written.
    struct Case {
        const char* text;
        const char* ttl;
        uint32_t count; // parameters once the map is looked at
        const char* written;
    } cases[] = {
        {"sip:h", "1", 1, "sip:h"},
        {"sip:h;ttl", "1", 1, "sip:h"},
        {"sip:h;ttl=", "1", 1, "sip:h"},
        {"sip:h;TTL=1;lr", "1", 2, "sip:h;lr"},
        {"sip:h;ttl=7", "7", 1, "sip:h;ttl=7"},
        {"sip:h:", "1", 1, "sip:h:5060"},
    };
    for (const Case& c : cases) {
        CZelSIPURL parsed(c.text);
        EXPECT_EQ(Str(parsed.GetPort()), "5060") << c.text;
        EXPECT_EQ(Str(parsed.GetField(CZelSIPURL::FieldPort)), "5060") << c.text;
        ASSERT_NE(parsed.FindParameter("ttl"), nullptr) << c.text;
        EXPECT_EQ(Str(*parsed.FindParameter("ttl")), c.ttl) << c.text;
        EXPECT_EQ(Str(parsed.ToString()), c.written) << c.text;
        const CZelSIPURL copy(parsed);
        EXPECT_EQ(Str(copy.GetField(CZelSIPURL::FieldTtl)), c.ttl) << c.text;
        EXPECT_EQ(parsed.Parameters().GetCount(), c.count) << c.text;
        EXPECT_EQ(Str(copy.ToString()), c.written) << c.text;
    }

    // A port cleared by hand stays empty until the defaults apply again.
    CZelSIPURL url("sip:h:5070");
    url.SetField(CZelSIPURL::FieldPort, CQzString());
    EXPECT_TRUE(url.GetPort().IsEmpty());
    EXPECT_EQ(Str(CZelSIPURL(url).GetPort()), "5060");
    url.Reset();
    EXPECT_EQ(Str(url.GetPort()), "5060");

    // Removed parameters take "ttl" with them; the default stands in front of later ones.
    url.Parse("sip:h;a=1");
    url.RemoveAllParameters();
    EXPECT_EQ(url.FindParameter("ttl"), nullptr);
    EXPECT_EQ(url.Parameters().GetCount(), 0u);
    CZelSIPURL built;
    built.SetField(CZelSIPURL::FieldTransport, "tcp");
    built.SetField(CZelSIPURL::FieldTtl, "5");
    built.SetField(CZelSIPURL::FieldHost, "h");
    EXPECT_EQ(Str(built.ToString()), "sip:h;ttl=5;transport=tcp");
}

TEST(SIPURL, ParsingAsksNoSetting)
{
    static int asked = 0;
    CZelSIPURL::SetLocalAddressSource([](CQzString& text) {
        ++asked;
        text = "192.0.2.7";
        return true;
    });
    asked = 0;
    CZelSIPURL url;
    for (const char* text : {"sip:bob@h", "sip:h;maddr=10.0.0.1", "sip:bob@h:5062;transport=tcp"}) {
        url.Parse(text);
        const CZelSIPURL copy(url);
        EXPECT_FALSE(copy.ToString().IsEmpty());
        EXPECT_NE(copy.FindParameter("ttl"), nullptr);
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(Param(url, "user"), "192.0.2.7");
    EXPECT_EQ(asked, 1);
    CZelSIPURL::SetLocalAddressSource(nullptr);
}

TEST(SIPURL, HostPort)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"sip:a@127.0.0.1", "127.0.0.1:5060"},
        {"sip:a@127.0.0.1:5070", "127.0.0.1:5070"},
        {"sip:a@127.0.0.1:5070;maddr=127.0.0.9", "127.0.0.9:5070"},
        {"sip:a@127.0.0.1;maddr=0.0.0.0", "127.0.0.1:5060"},
        {"sip:a@localhost:5071", "127.0.0.1:5071"},
        {"sip:a@0.0.0.0", "0.0.0.0"},
    };
    for (const Case& c : cases) {
        const CQzIPAddress address = CZelSIPURL(c.text).GetHostPort();
        EXPECT_EQ(Str(address.ToString(true)), c.expected) << c.text;
    }
    const CQzIPAddress none = CZelSIPURL("sip:a@0.0.0.0:5070").GetHostPort();
    EXPECT_TRUE(none.IsNull());
    EXPECT_EQ(none.GetPort(), 0);
}

TEST(SIPParamMap, EntriesPastTheInlineOnesKeepOrder)
{
    // Eight entries: the first ones live in the map, the rest in its overflow.
    auto names = [](const CZelSIPParamMap& map) {
        std::string out;
        map.ForEach([&](const CQzString& name, const CQzString& value) {
            out += Str(name) + "=" + Str(value) + ";";
        });
        return out;
    };
    CZelSIPParamMap map;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
        ASSERT_TRUE(map.Set(name, CQzString(name) + "1"));
    EXPECT_TRUE(map.Set("F", "2"));         // replaced in place, names blind to case
    EXPECT_TRUE(map.SetSpan("Hx", 1, "3")); // a parser's span: only "H"
    EXPECT_TRUE(map.Remove("b"));           // the later ones move up across the edge
    EXPECT_EQ(names(map), "a=a1;c=c1;d=d1;e=e1;f=2;g=g1;h=3;");
    EXPECT_EQ(map.GetCount(), 7u);

    CZelSIPParamMap copy(map);
    CZelSIPParamMap moved(std::move(map));
    EXPECT_EQ(map.GetCount(), 0u);
    EXPECT_EQ(names(moved), names(copy));
    EXPECT_TRUE(moved.SetDefault("c", "x")); // present with a value: kept
    EXPECT_TRUE(moved.SetDefault("z", "x")); // absent: added last
    EXPECT_EQ(Str(moved.Get("c")), "c1");
    EXPECT_EQ(Str(moved.Get("Z")), "x");
    for (const char* name : {"a", "c", "D", "e", "f", "g", "h", "z"})
        EXPECT_TRUE(moved.Remove(name)) << name;
    EXPECT_TRUE(moved.IsEmpty());
    moved.RemoveAll();
    EXPECT_TRUE(moved.Set("n", "v"));
    EXPECT_EQ(names(moved), "n=v;");
}
