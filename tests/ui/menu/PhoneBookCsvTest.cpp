// The phone book's comma-separated import and export: the reader's rules, the import's
// rules for the phone's own format and for other programs' address-book exports, the
// export's bytes, and both ends against the settings kept in a real registry file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "QzUtils/CQzLock.h"
#include "app/ZelSettings.h"
#include "platform/registry/QzRegistryStore.h"
#include "platform/time/QzPlatformTime.h"
#include "ui/menu/CZelPhoneBookImport.h"
#include "ui/menu/ZelCsvText.h"
#include "ui/menu/ZelPhoneBookCsv.h"
#include "ui/menu/ZelPhoneBookStore.h"

namespace
{

using Lines = std::vector<std::vector<std::string>>;

// zero: where a zero byte ended the text, {0, 0} when none did.
Lines ReadAll(std::string_view text, CZelCsvReader::ZeroByte* zero = nullptr)
{
    // Reads every line of an in-memory text in one pass. FoundZeroByte is asked only after
    // NextLine has returned false, once the reader has stopped.
    Lines lines;
    CZelCsvReader reader(text);
    std::vector<std::string> fields;
    while (reader.NextLine(&fields))
        lines.push_back(fields);
    if (zero != nullptr)
        reader.FoundZeroByte(zero);
    return lines;
}

// The same text given by a source a few bytes at a time, as a file is read.
Lines ReadInPieces(const std::string& text, size_t piece, CZelCsvReader::ZeroByte* zero = nullptr)
{
    // at counts the bytes handed out so far. The lambda captures it and text by reference, so the
    // reader must not outlive this call.
    size_t at = 0;
    // Each read gives at most piece bytes, never more than the buffer offered or the bytes left,
    // and 0 once the text is spent. The second argument gives the reader the total length.
    CZelCsvReader reader(
        [&](char* buffer, size_t size) {
            const size_t n = std::min({piece, size, text.size() - at});
            std::copy_n(text.data() + at, n, buffer);
            at += n;
            return n;
        },
        text.size());
    Lines lines;
    std::vector<std::string> fields;
    while (reader.NextLine(&fields))
        lines.push_back(fields);
    if (zero != nullptr)
        reader.FoundZeroByte(zero);
    return lines;
}

// Wraps each line in brackets and each field in angle brackets, so empty fields and line
// boundaries show in a failure message. A line holding a and two empty fields prints as [<a><><>].
std::string Show(const Lines& lines)
{
    std::string out;
    for (const auto& line : lines) {
        out += "[";
        for (const auto& field : line)
            out += "<" + field + ">";
        out += "]";
    }
    return out;
}

TEST(CsvReader, ReadsFieldsQuotesAndLinesByTheFormatsRules)
{
    struct Row {
        const char* what;
        std::string text;
        Lines lines;
        // zeroLine counts lines from 1, and line breaks inside quotes count too. zeroOffset is the
        // zero's index from the start of the text.
        size_t zeroLine = 0; // where a zero byte ended the text (0: none did)
        size_t zeroOffset = 0;
    };
    const Row rows[] = {
        {"the phone's own line", "0,\"Bob\",\"sip:200\",1,\"7\"\r\n", {{"0", "Bob", "sip:200", "1", "7"}}},
        {"a doubled quote is one quote", "\"say \"\"hi\"\"\",x", {{"say \"hi\"", "x"}}},
        {"a quoted value keeps commas; its line breaks go",
         "\"Doe, John\",\"a\r\nb\"",
         {{"Doe, John", "ab"}}},
        {"control characters go, the tab stays",
         "\"a\x01\x1B[2J\x7F\",b\xC2\x85\xC2\xA0\tc",
         {{"a[2J", "b\xC2\xA0\tc"}}},
        {"blanks before a field go, inside and after stay", " \ta, \" b \",c \t", {{"a", " b ", "c \t"}}},
        {"text after the closing quote is kept", "\"a\"b,c", {{"ab", "c"}}},
        {"a quote inside an unquoted value is a character", "a\"b,c", {{"a\"b", "c"}}},
        {"an unclosed quote runs to the end", "\"abc,def\r\nx", {{"abc,defx"}}},
        {"empty fields", "a,,", {{"a", "", ""}}},
        {"CR, LF and CR LF end lines; empty lines are skipped", "a\r\n\r\n\nb\rc\n\n", {{"a"}, {"b"}, {"c"}}},
        {"the last line needs no line end", "a\r\nb", {{"a"}, {"b"}}},
        {"a UTF-8 byte-order mark is not part of the first name",
         "\xEF\xBB\xBF"
         "First Name,x",
         {{"First Name", "x"}}},
        {"a mark later in the text is text",
         "a\n\xEF\xBB\xBF"
         "b",
         {{"a"},
          {"\xEF\xBB\xBF"
           "b"}}},
        {"a zero byte ends the text", std::string("a,b\0c\nd", 7), {{"a", "b"}}, 1, 3},
        {"a zero byte on a later line, inside a quote",
         std::string("a\nb\n\"c\r\nd\0e\"\nf", 14),
         {{"a"}, {"b"}, {"cd"}},
         4,
         9},
        {"valid UTF-8 stays", "\xC3\xA9,\xF0\x9F\x93\x9E", {{"\xC3\xA9", "\xF0\x9F\x93\x9E"}}},
        {"other bytes read as Windows-1252",
         "Jos\xE9,\"\x80 5\",\xC3",
         {{"Jos\xC3\xA9", "\xE2\x82\xAC 5", "\xC3\x83"}}},
        {"nothing", "", {}},
        {"only line ends", "\r\n\n", {}},
    };
    for (const Row& row : rows) {
        CZelCsvReader::ZeroByte zero;
        EXPECT_EQ(Show(ReadAll(row.text, &zero)), Show(row.lines)) << row.what;
        EXPECT_EQ(zero.line, row.zeroLine) << row.what;
        EXPECT_EQ(zero.offset, row.zeroOffset) << row.what;
        // A piece may end anywhere: inside a quote, a doubled quote, a mark or a line end.
        for (const size_t piece : {1, 2, 3}) {
            // Cleared before each run, so a value left by the whole-text read cannot satisfy the
            // piece runs.
            zero = {};
            EXPECT_EQ(Show(ReadInPieces(row.text, piece, &zero)), Show(row.lines))
                << row.what << ", in pieces of " << piece;
            EXPECT_EQ(zero.line, row.zeroLine) << row.what << ", in pieces of " << piece;
            EXPECT_EQ(zero.offset, row.zeroOffset) << row.what << ", in pieces of " << piece;
        }
    }
}

TEST(CsvReader, ALineOfCommasOrAHugeFieldHoldsNoMoreThanTheLineBound)
{
    // Eight MiB of commas make one line far past kMaxFields fields. The second text has a quoted
    // field of 3 MiB and an unquoted one of 1 MiB, each far past kMaxFieldBytes.
    const std::string commas(8u << 20, ',');
    const std::string huge =
        "\"" + std::string(3u << 20, 'x') + "\"," + std::string(1u << 20, 'y') + "\nnext";
    // Run with the reader's own chunk size and with 4096-byte pieces, so the bounds hold however
    // the line is split.
    for (const size_t piece : {CZelCsvReader::kChunkBytes, size_t{4096}}) {
        const Lines many = ReadInPieces(commas + "\nnext", piece);
        ASSERT_EQ(many.size(), 2u);
        EXPECT_EQ(many[0].size(), CZelCsvReader::kMaxFields);
        EXPECT_EQ(Show({many[1]}), "[<next>]") << "the rest of the long line is read past";
        const Lines big = ReadInPieces(huge, piece);
        ASSERT_EQ(big.size(), 2u);
        EXPECT_EQ(Show({big[0]}), Show({{std::string(CZelCsvReader::kMaxFieldBytes, 'x'),
                                         std::string(CZelCsvReader::kMaxFieldBytes, 'y')}}));
        EXPECT_EQ(Show({big[1]}), "[<next>]");
    }
    // The bound falls inside a character: the character goes whole.
    const std::string edge = std::string(CZelCsvReader::kMaxFieldBytes - 1, 'x') + "\xC3\xA9";
    EXPECT_EQ(Show(ReadAll(edge)), Show({{std::string(CZelCsvReader::kMaxFieldBytes - 1, 'x')}}));
}

TEST(CsvReader, ColumnNamesMatchIgnoringCaseAndATwiceNamedColumnKeepsItsLast)
{
    // Name and NAME are the same column when case is ignored, and Find returns the later index, 2.
    const CZelCsvColumns columns({"Name", "phone", "NAME"});
    EXPECT_EQ(columns.Find("name"), 2u);
    EXPECT_EQ(columns.Find("PHONE"), 1u);
    EXPECT_EQ(columns.Find("Phone2"), CZelCsvColumns::kNone);
    // Index 1 of a one-field record lies past its end and reads as empty.
    EXPECT_EQ(CZelCsvColumns::Value({"a"}, 1), "") << "a record shorter than its header";
}

// Prints each entry as proxy, name, url, type and speed dial, in that order, between braces, for
// readable failure messages.
std::string Show(const std::vector<ZelPhoneBookEntry>& entries)
{
    std::ostringstream out;
    for (const ZelPhoneBookEntry& e : entries)
        out << "{" << e.proxyId << "|" << e.name << "|" << e.url << "|" << e.type << "|" << e.speedDial
            << "}";
    return out.str();
}

TEST(PhoneBookImport, RecordsBecomeEntriesByTheImportRules)
{
    struct Row {
        const char* what;
        std::string text;
        // Prefix, postfix and name order, in that order, as
        // ImportOptionsAreStoredWithoutSurroundingBlanks shows.
        ZelImportOptions options;
        std::vector<ZelPhoneBookEntry> entries; // every one for account 4
    };
    const std::string own = "Proxy ID,Name,SIP URL,Phone Type,Speed Dial\r\n";
    // With prefix 9, +1 (555) 123-4567 keeps only its digits and gains the prefix: 915551234567.
    // {5}.5 gives 55. In the phone's own format, a sip: address keeps sip: in front in lower case,
    // with the prefix after it and the postfix at the end. Blanks inside a number stay, so prefix
    // 0 and two blanks before 200 give 0  200. The file's Proxy ID 7 is replaced by the account
    // passed in.
    const Row rows[] = {
        {"last name first, prefix, punctuation dropped",
         "First Name,Last Name,Mobile Phone\r\nJohn,Doe,+1 (555) 123-4567\r\n",
         {"9", "", ZelNameLastFirst},
         {{4, "Doe, John", "915551234567", ZelPhoneMobile, ""}}},
        {"a last name alone keeps its comma",
         "Last Name,Home Phone\nDoe,200\n",
         {"", "", ZelNameLastFirst},
         {{4, "Doe,", "200", ZelPhoneHome, ""}}},
        {"first name first joins every part",
         "Title,First Name,Middle Name,Last Name,Name,Pager\nDr.,John,Q.,Doe,,{5}.5\n",
         {},
         {{4, "Dr. John Q. Doe", "55", ZelPhonePager, ""}}},
        {"last name first with every part",
         "Title,First Name,Middle Name,Last Name,Name,Pager\nDr.,John,Q.,Doe,Jr,5\n",
         {"", "", ZelNameLastFirst},
         {{4, "Doe, Dr. John Q. Jr", "5", ZelPhonePager, ""}}},
        {"column names in any case, a UTF-8 mark before the first",
         "\xEF\xBB\xBF"
         "first name,MOBILE PHONE\nAnn,300\n",
         {},
         {{4, "Ann", "300", ZelPhoneMobile, ""}}},
        {"a Windows-1252 name reads as its characters",
         "First Name,Home Phone\nJos\xE9,1\n",
         {},
         {{4, "Jos\xC3\xA9", "1", ZelPhoneHome, ""}}},
        {"no name, no entry", "First Name,Home Phone\n ,200\n", {}, {}},
        {"a number of punctuation alone dials nothing", "Name,Home Phone\nAnn,( )-\n", {}, {}},
        {"a record without the number's column", "Name,Home Phone\nAnn\n", {}, {}},
        {"the own format: sip: keeps its place before the prefix, the account is the import's",
         own + "7,\"Bob\",\"SIP:123\",3,\"12\"\r\n",
         {"9", "#", ZelNameLastFirst},
         {{4, "Bob", "sip:9123#", ZelPhoneMain, "12"}}},
        {"the own format without a sip: address",
         own + "0,\"Carol\",\"  200\",4,\"\"\r\n",
         {"0", "", ZelNameFirstLast},
         {{4, "Carol", "0  200", ZelPhoneFax, ""}}},
        {"a doubled quote in a name reads back",
         own + "0,\"Bob \"\"B\"\"\",\"200\",1,\"\"\r\n",
         {},
         {{4, "Bob \"B\"", "200", ZelPhoneHome, ""}}},
        {"an own file written without inner quotes reads the same",
         own + "1,\"Dan\",\"sip:dan@example.org\",5,\"3\"",
         {},
         {{4, "Dan", "sip:dan@example.org", ZelPhonePager, "3"}}},
        {"an unknown phone type is a work number",
         own + "0,\"A\",\"1\",6,\"\"\n0,\"B\",\"2\",x,\"\"\n",
         {},
         {{4, "A", "1", ZelPhoneWork, ""}, {4, "B", "2", ZelPhoneWork, ""}}},
        {"an empty address adds nothing", own + "0,\"A\",\"\",1,\"\"\n0,\"B\",\" \t\",1,\"\"\n", {}, {}},
        {"the same record twice is imported twice",
         "Name,Phone\nAnn,1\nAnn,1\n",
         {},
         {{4, "Ann", "1", ZelPhoneHome, ""}, {4, "Ann", "1", ZelPhoneHome, ""}}},
        {"a header alone", own, {}, {}},
        {"an empty file", "", {}, {}},
    };
    // Every entry gets account 4, whatever the file says.
    for (const Row& row : rows)
        EXPECT_EQ(Show(ZelImportPhoneBookCsv(row.text, row.options, 4)), Show(row.entries)) << row.what;
}

TEST(PhoneBookImport, AForeignRecordGivesOneEntryPerPhoneColumnInTheColumnsOrder)
{
    // An export's columns in its own order, each phone column with a number of its own.
    const std::vector<std::pair<std::string, uint32_t>> phones = {
        {"TTY/TDD Phone", ZelPhoneMobile},   {"Radio Phone", ZelPhoneMobile},
        {"Primary Phone", ZelPhoneMain},     {"Pager", ZelPhonePager},
        {"Other Phone", ZelPhoneHome},       {"Company Main Phone", ZelPhoneMain},
        {"Car Phone", ZelPhoneMobile},       {"Assistant's Phone", ZelPhoneWork},
        {"Residential Phone", ZelPhoneHome}, {"Phone", ZelPhoneHome},
        {"Mobile Phone2", ZelPhoneMobile},   {"Mobile Phone", ZelPhoneMobile},
        {"Business Phone2", ZelPhoneWork},   {"Business Phone", ZelPhoneWork},
        {"Home Phone2", ZelPhoneHome},       {"Home Phone", ZelPhoneHome},
    };
    std::string header = "Title,First Name,Business Fax,E-mail Address,Last Name";
    std::string record = "Ms.,Eve,555-0000,eve@example.org,Stone";
    for (size_t i = 0; i < phones.size(); ++i) {
        header += ",\"" + phones[i].first + "\"";
        record += ",\"+44 (20) 7946-" + std::to_string(1000 + i) + "\"";
    }
    // Each number is +44 (20) 7946- followed by 1000 plus the column index. For index 3, the
    // digits 442079461003 gain prefix 0, giving 0442079461003, which is the expected 0442079461
    // plus 003. Business Fax and E-mail Address are not phone columns and give nothing.
    const auto entries =
        ZelImportPhoneBookCsv(header + "\r\n" + record + "\r\n", {"0", "", ZelNameFirstLast}, 2);
    // Made in the import's fixed order: home, business, mobile, then the others.
    const char* order[] = {"Home Phone",      "Home Phone2",        "Business Phone",
                           "Business Phone2", "Mobile Phone",       "Mobile Phone2",
                           "Phone",           "Residential Phone",  "Assistant's Phone",
                           "Car Phone",       "Company Main Phone", "Other Phone",
                           "Pager",           "Primary Phone",      "Radio Phone",
                           "TTY/TDD Phone"};
    // Builds the expected entries in the import's order, each paired with the number its column
    // held in the file.
    std::vector<ZelPhoneBookEntry> expected;
    for (const char* name : order)
        for (size_t i = 0; i < phones.size(); ++i)
            if (phones[i].first == name)
                expected.push_back({2, "Ms. Eve Stone", "0442079461" + std::to_string(1000 + i).substr(1),
                                    phones[i].second, ""});
    EXPECT_EQ(Show(entries), Show(expected));
}

TEST(PhoneBookExport, WritesTheOwnFormatWithQuotesInsideDoubled)
{
    const std::vector<ZelPhoneBookEntry> entries = {
        {0, "Bob \"the builder\"", "sip:200", ZelPhoneHome, "7"},
        {3, "Doe, Jane", "5551234", ZelPhonePager, ""},
    };
    // Proxy ID and Phone Type are bare numbers. Name, address and speed dial are quoted with inner
    // quotes doubled, and an empty speed dial is a pair of quotes. Every line ends in CR LF, and
    // an empty book writes the header alone.
    EXPECT_EQ(ZelExportPhoneBookCsv(entries), "Proxy ID,Name,SIP URL,Phone Type,Speed Dial\r\n"
                                              "0,\"Bob \"\"the builder\"\"\",\"sip:200\",1,\"7\"\r\n"
                                              "3,\"Doe, Jane\",\"5551234\",5,\"\"\r\n");
    EXPECT_EQ(ZelExportPhoneBookCsv({}), "Proxy ID,Name,SIP URL,Phone Type,Speed Dial\r\n");
}

// A cell a spreadsheet would run as a formula is written as text (an apostrophe before
// it), and the phone's import reads its own export back as it was.
TEST(PhoneBookExport, FormulaCellsAreWrittenAsTextAndReadBackUnchanged)
{
    // A cell starting with =, +, -, @ or a tab gains a leading apostrophe, and so does one whose
    // leading apostrophes are followed by such a character, as in '=1 and ''@x. 'Tis, a lone
    // apostrophe, a=b and the sip: address start otherwise and are written as they are.
    const struct {
        std::string value;
        std::string cell;
    } cases[] = {
        {"=cmd|' /C calc'!A0", "\"'=cmd|' /C calc'!A0\""},
        {"+HYPERLINK(\"http://evil.test\")", "\"'+HYPERLINK(\"\"http://evil.test\"\")\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\t=1", "\"'\t=1\""},
        {"'=1", "\"''=1\""},
        {"''@x", "\"'''@x\""},
        {"'Tis", "\"'Tis\""},
        {"a=b", "\"a=b\""},
        {"sip:+4712345678", "\"sip:+4712345678\""},
        {"'", "\"'\""},
    };
    for (const auto& c : cases) {
        // The same value goes into name, address and speed dial, for account 2 with type home,
        // which is written as 1.
        const std::string text = ZelExportPhoneBookCsv({{2, c.value, c.value, ZelPhoneHome, c.value}});
        // Skips the header by cutting at its CR LF.
        EXPECT_EQ(text.substr(text.find("\r\n") + 2), "2," + c.cell + "," + c.cell + ",1," + c.cell + "\r\n")
            << c.value;
        // A value with a tab first loses it to the import's trimming, as any name does.
        if (c.value[0] == '\t')
            continue;
        // The import takes back exactly the apostrophe the export added. So ''=1 reads as '=1,
        // while 'Tis, written unchanged, reads as 'Tis.
        const std::vector<ZelPhoneBookEntry> back = ZelImportPhoneBookCsv(text, {}, 2);
        ASSERT_EQ(back.size(), 1u) << c.value;
        EXPECT_EQ(back[0].name, c.value);
        EXPECT_EQ(back[0].url, c.value);
        EXPECT_EQ(back[0].speedDial, c.value);
    }
    // An export from before, with a formula written bare, reads back as written.
    const std::vector<ZelPhoneBookEntry> old = ZelImportPhoneBookCsv(
        "Proxy ID,Name,SIP URL,Phone Type,Speed Dial\r\n0,\"=a\",\"+1\",1,\"\"\r\n", {}, 0);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].name, "=a");
    EXPECT_EQ(old[0].url, "+1");
}

class TempDir : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qz-phonebook-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // Reads a whole file as bytes. Binary mode keeps CR LF as written.
    std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string m_dir;
};

using PhoneBookExportFile = TempDir;

TEST_F(PhoneBookExportFile, ANameWithoutADotGetsCsvAndAnUnwritablePlaceFails)
{
    // A folder with a dot in its name: only the file's own name decides whether .csv is added.
    std::filesystem::create_directory(m_dir + "/my.folder");
    struct Row {
        std::string chosen;
        std::string written;
    };
    const Row rows[] = {
        {m_dir + "/book", m_dir + "/book.csv"},
        {m_dir + "/book.txt", m_dir + "/book.txt"},
        {m_dir + "/my.folder/book", m_dir + "/my.folder/book.csv"},
    };
    const std::vector<ZelPhoneBookEntry> entries = {{0, "A", "1", ZelPhoneWork, ""}};
    for (const Row& row : rows) {
        std::string written;
        // written receives the path actually used, which may differ from the one chosen.
        ASSERT_TRUE(ZelWritePhoneBookCsvFile(row.chosen, entries, &written)) << row.chosen;
        EXPECT_EQ(written, row.written);
        EXPECT_EQ(ReadFile(row.written), ZelExportPhoneBookCsv(entries)) << row.written;
    }
    // Replacing a longer file leaves nothing of it behind.
    ASSERT_TRUE(ZelWritePhoneBookCsvFile(m_dir + "/book", {}, nullptr));
    EXPECT_EQ(ReadFile(m_dir + "/book.csv"), ZelExportPhoneBookCsv({}));
    // A folder that does not exist makes the write fail.
    EXPECT_FALSE(ZelWritePhoneBookCsvFile(m_dir + "/missing/book.csv", entries, nullptr));
}

// The export is the user's own: a new file only they may read, renamed into place whole;
// a link at the chosen name is refused, never written through, and so is a folder.
TEST_F(PhoneBookExportFile, ANewFileOnlyTheOwnerReadsAndNeverThroughALink)
{
    namespace fs = std::filesystem;
    const std::vector<ZelPhoneBookEntry> entries = {{0, "A", "1", ZelPhoneWork, ""}};
    // victim.txt is the file the link book.csv points at. old.csv starts readable by others at
    // 0644 and is longer than the new export.
    std::ofstream(m_dir + "/victim.txt") << "precious";
    std::ofstream(m_dir + "/old.csv") << "an older export, longer than the new one";
    fs::permissions(m_dir + "/old.csv", fs::perms(0644));
    fs::create_symlink(m_dir + "/victim.txt", m_dir + "/book.csv");
    // A dangling link and a folder, both with a .csv name, must be refused too.
    fs::create_symlink(m_dir + "/nowhere.txt", m_dir + "/dangling.csv");
    fs::create_directory(m_dir + "/folder.csv");
    const struct {
        const char* name;
        bool written;
    } rows[] = {
        {"new.csv", true},       {"old.csv", true},     {"book.csv", false},
        {"dangling.csv", false}, {"folder.csv", false},
    };
    // umask(0) makes the 0600 seen the mode the writer gives the file, not one the mask narrowed.
    // The old mask is restored after the loop.
    const mode_t mask = umask(0);
    for (const auto& row : rows) {
        EXPECT_EQ(ZelWritePhoneBookCsvFile(m_dir + "/" + row.name, entries, nullptr), row.written)
            << row.name;
        struct stat st {
        };
        // lstat does not follow links, so for book.csv it sees that the link itself is still in
        // place.
        ASSERT_EQ(lstat((m_dir + "/" + row.name).c_str(), &st), 0) << row.name;
        if (row.written) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << row.name;
            // old.csv ends as 0600 too, so it was replaced by a new file rather than written over
            // with its old permissions.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << row.name;
            EXPECT_EQ(ReadFile(m_dir + "/" + row.name), ZelExportPhoneBookCsv(entries)) << row.name;
        }
    }
    umask(mask);
    EXPECT_EQ(ReadFile(m_dir + "/victim.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(m_dir + "/book.csv"));
    EXPECT_FALSE(fs::exists(m_dir + "/nowhere.txt"));
    // Nothing is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 6);
}

// The settings in a registry file of the test's own, and the face's thread as a queue of
// posted calls that the test runs.
class PhoneBookSettings : public TempDir
{
  protected:
    // Each test starts from user.db in its folder, with the defaults loaded and the settings
    // attached. QzPlatformClockDrive puts the clock under the test's control, so only
    // QzPlatformClockAdvance moves it and progress reports do not depend on real time.
    void SetUp() override
    {
        TempDir::SetUp();
        UseRegistry("user.db");
        m_store.SetRegistryRoot("SOFTWARE\\Test\\PhoneBook");
        m_store.LoadDefaults(true);
        ZelAttachSettings(&m_store);
        QzPlatformClockDrive(1000000);
    }
    void TearDown() override
    {
        // Hands the clock back, then undoes the rest of SetUp in reverse order.
        QzPlatformClockRelease();
        ZelDetachSettings(&m_store);
        QzRegStoreClose();
        unsetenv("WEMBREL_REGISTRY");
        TempDir::TearDown();
    }
    void UseRegistry(const std::string& name)
    {
        // Closing first makes the next store access open the named file. A new name gives an empty
        // book, as ZelPhoneBookStoredCount on clean.db shows.
        QzRegStoreClose();
        setenv("WEMBREL_REGISTRY", (m_dir + "/" + name).c_str(), 1);
    }
    void WriteFile(const std::string& name, const std::string& text)
    {
        // Binary mode, so bytes such as a zero or a CR reach the file unchanged.
        std::ofstream(m_dir + "/" + name, std::ios::binary) << text;
    }

    // Posted calls are queued; RunPosted runs them here until done has run.
    CZelPhoneBookImport::Callbacks Callbacks()
    {
        CZelPhoneBookImport::Callbacks callbacks;
        // Runs on whichever thread posts. It queues the call under the mutex and wakes RunPosted.
        callbacks.post = [this](std::function<void()> call) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_posted.push_back(std::move(call));
            m_wake.notify_all();
        };
        callbacks.progress = [this](size_t done, size_t total) { m_progress.emplace_back(done, total); };
        callbacks.done = [this](const ZelPhoneBookImportResult& result) {
            m_result = result;
            m_done = true;
        };
        return callbacks;
    }
    bool RunPosted()
    {
        // The ten-minute deadline makes a missing done call fail the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!m_done) {
            std::function<void()> call;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Waits for a queued call. False means the deadline passed with the queue still
                // empty.
                if (!m_wake.wait_until(lock, deadline, [this] { return !m_posted.empty(); }))
                    return false;
                call = std::move(m_posted.front());
                m_posted.pop_front();
            }
            // Runs outside the lock, so a call can post further calls without blocking.
            call();
        }
        return true;
    }
    ZelPhoneBookImportResult Import(const std::string& name, uint32_t proxyId,
                                    const ZelImportOptions& options = {},
                                    std::optional<uint32_t> storedCount = std::nullopt)
    {
        CZelPhoneBookImport import(m_store);
        m_done = false;
        // Relative names are taken inside the test folder, and absolute ones such as /dev/zero are
        // used as given.
        const std::string path = name.starts_with("/") ? name : m_dir + "/" + name;
        // storedCount, when set, is passed on to Start.
        // AnImportHoldsAStepOfEntriesAndTheBookStopsAtItsBound passes a count near the book's
        // bound.
        EXPECT_TRUE(import.Start(path, proxyId, options, Callbacks(), storedCount));
        EXPECT_TRUE(RunPosted());
        // Read after the run: the largest number of entries stored in one step.
        m_largestStep = import.GetLargestStep();
        return m_result;
    }
    size_t m_largestStep = 0;

    CZelSettingsStore m_store;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_posted;
    std::vector<std::pair<size_t, size_t>> m_progress;
    ZelPhoneBookImportResult m_result;
    bool m_done = false;
};

TEST_F(PhoneBookSettings, AThousandEntriesWithQuotesCommasAndForeignLettersSurviveExportAndImport)
{
    const char* names[] = {"Bob \"the builder\"",      "Doe, Jane", "Zo\xC3\xAB \xE2\x80\x9CZ\xE2\x80\x9D",
                           "\xE5\xBC\xA0\xE4\xBC\x9F", "\"\"",      "a,\"b\",c",
                           "Ren\xC3\xA9\tMarie"};
    std::vector<ZelPhoneBookEntry> book;
    // 1000 entries cycle through seven names, ten accounts and six types, alternate sip: addresses
    // with plain numbers, and have a speed dial on every third.
    for (uint32_t i = 0; i < 1000; ++i)
        book.push_back(
            {i % 10, std::string(names[i % 7]) + " " + std::to_string(i),
             i % 2 != 0 ? "sip:" + std::to_string(1000 + i) + "@example.org" : std::to_string(5550000 + i),
             i % 6, i % 3 == 0 ? std::to_string(i % 100) : ""});
    ASSERT_TRUE(ZelStorePhoneBookEntries(m_store, 1, book.data(), book.size()));
    // From the file, as the next start would find it.
    QzRegStoreClose();
    const std::vector<ZelPhoneBookEntry> stored = ZelLoadPhoneBook(m_store);
    ASSERT_EQ(Show(stored), Show(book));

    ASSERT_TRUE(ZelWritePhoneBookCsvFile(m_dir + "/book", stored, nullptr));
    // An empty registry for the import, so the book starts with no entries.
    UseRegistry("clean.db");
    ASSERT_EQ(ZelPhoneBookStoredCount(m_store), 0u);
    // Imported for account 7, so the loaded book must equal the original with every account set to
    // 7.
    const ZelPhoneBookImportResult result = Import("book.csv", 7);
    EXPECT_TRUE(result.read);
    EXPECT_TRUE(result.stored);
    EXPECT_FALSE(result.cancelled);
    // first is the position of the first added entry, and numbering starts at 1 in an empty book.
    EXPECT_EQ(result.first, 1u);
    EXPECT_EQ(result.added, 1000u);

    QzRegStoreClose();
    for (ZelPhoneBookEntry& entry : book)
        entry.proxyId = 7;
    EXPECT_EQ(Show(ZelLoadPhoneBook(m_store)), Show(book));
}

TEST_F(PhoneBookSettings, ImportAddsAfterTheStoredEntriesAndNeverMerges)
{
    const std::vector<ZelPhoneBookEntry> before = {{0, "Ann", "1", ZelPhoneHome, ""},
                                                   {1, "Bob", "2", ZelPhoneWork, "5"}};
    ASSERT_TRUE(ZelStorePhoneBookEntries(m_store, 1, before.data(), before.size()));
    // One record with two numbers gives two entries, home then business, even though an identical
    // entry is already stored.
    WriteFile("more.csv", "Name,Home Phone,Business Phone\nAnn,1,3\n");
    const ZelPhoneBookImportResult result = Import("more.csv", 0, {"", "", ZelNameFirstLast});
    // Two entries are already stored, so the new ones take positions 3 and 4.
    EXPECT_EQ(result.first, 3u);
    EXPECT_EQ(result.added, 2u);
    EXPECT_EQ(
        Show(ZelLoadPhoneBook(m_store)),
        Show({before[0], before[1], {0, "Ann", "1", ZelPhoneHome, ""}, {0, "Ann", "3", ZelPhoneWork, ""}}));
    EXPECT_TRUE(m_progress.empty()) << "an import within a second shows no progress";
}

TEST_F(PhoneBookSettings, AFileThatCannotBeReadImportsNothing)
{
    // absent.csv was never created.
    const ZelPhoneBookImportResult result = Import("absent.csv", 0);
    EXPECT_FALSE(result.read);
    EXPECT_EQ(result.added, 0u);
    EXPECT_EQ(ZelPhoneBookStoredCount(m_store), 0u);
}

TEST_F(PhoneBookSettings, OnlyARegularFileIsReadAndNothingWaitsOnAPipe)
{
    ASSERT_EQ(mkfifo((m_dir + "/pipe.csv").c_str(), 0600), 0);
    std::filesystem::create_directory(m_dir + "/folder.csv");
    std::filesystem::create_symlink(m_dir + "/pipe.csv", m_dir + "/link.csv");
    // An import that opened the pipe for reading would wait for a writer for good.
    for (const char* path : {"pipe.csv", "folder.csv", "link.csv", "/dev/zero"}) {
        const ZelPhoneBookImportResult result = Import(path, 0);
        EXPECT_FALSE(result.read) << path;
        EXPECT_NE(result.why.find("not a regular file"), std::string::npos) << path << ": " << result.why;
        EXPECT_EQ(result.added, 0u) << path;
    }
    EXPECT_EQ(ZelPhoneBookStoredCount(m_store), 0u);
}

// A zero byte ends the text: what stands before it is imported, and the import says where
// it stopped. A name with a line break inside its quotes loses the line break.
TEST_F(PhoneBookSettings, AZeroByteEndsTheImportSayingWhereAndLineBreaksInNamesGo)
{
    WriteFile("zero.csv", std::string("Name,Phone\n\"Ann\r\nLee\",1\nBob,2\nC\0arl,3\nDan,4\n", 44));
    const ZelPhoneBookImportResult result = Import("zero.csv", 0);
    EXPECT_TRUE(result.read);
    EXPECT_EQ(result.added, 2u) << "Ann Lee and Bob; C has no number before the zero byte";
    EXPECT_NE(result.why.find("zero byte on line 5 (byte 32)"), std::string::npos) << result.why;
    EXPECT_EQ(Show(ZelLoadPhoneBook(m_store)),
              Show({{0, "AnnLee", "1", ZelPhoneHome, ""}, {0, "Bob", "2", ZelPhoneHome, ""}}));
}

TEST_F(PhoneBookSettings, AFileOverTheSizeBoundIsRefusedSayingTheBound)
{
    // A sparse file: its length counts, not its blocks.
    WriteFile("over.csv", "Name,Phone\nAnn,1\n");
    // Extending the file adds zero bytes after the record.
    std::filesystem::resize_file(m_dir + "/over.csv", CZelPhoneBookImport::kMaximumFileBytes + 1);
    const ZelPhoneBookImportResult over = Import("over.csv", 0);
    EXPECT_FALSE(over.read);
    EXPECT_NE(over.why.find("larger than 64 MB"), std::string::npos) << over.why;
    EXPECT_EQ(over.added, 0u);

    // Shrunk to exactly the bound, one byte less than before.
    std::filesystem::resize_file(m_dir + "/over.csv", CZelPhoneBookImport::kMaximumFileBytes);
    const ZelPhoneBookImportResult bound = Import("over.csv", 0);
    EXPECT_TRUE(bound.read) << "a file of the bound itself is read";
    EXPECT_EQ(bound.added, 1u) << "the zero bytes after the record end the text";
}

TEST_F(PhoneBookSettings, AnImportHoldsAStepOfEntriesAndTheBookStopsAtItsBound)
{
    // Every record gives an entry for each of the sixteen phone columns.
    std::string text = "Name,Home Phone,Home Phone2,Business Phone,Business Phone2,Mobile Phone,"
                       "Mobile Phone2,Phone,Residential Phone,Assistant's Phone,Car Phone,Company Main Phone,"
                       "Other Phone,Pager,Primary Phone,Radio Phone,TTY/TDD Phone\n";
    constexpr size_t kRecords = 1000;
    for (size_t i = 0; i < kRecords; ++i) {
        text += "N" + std::to_string(i);
        for (int c = 0; c < 16; ++c)
            text += "," + std::to_string(c);
        text += "\n";
        // Empty rows and rows of commas add nothing.
        text += i % 2 == 0 ? "\n" : ",,,,,,,,\n";
    }
    WriteFile("many.csv", text);
    const ZelPhoneBookImportResult all = Import("many.csv", 0);
    EXPECT_TRUE(all.stored);
    // 1000 records times 16 columns make 16000 entries.
    EXPECT_EQ(all.added, kRecords * 16);
    EXPECT_TRUE(all.why.empty()) << all.why;
    EXPECT_GE(m_largestStep, CZelPhoneBookImport::kEntriesPerStep);
    // A record's 16 entries are added together, so a step may pass kEntriesPerStep by up to 15
    // entries, never more.
    EXPECT_LT(m_largestStep, CZelPhoneBookImport::kEntriesPerStep + 16) << "a step, never the file";

    // A book near its bound takes what fits and says where it stopped.
    UseRegistry("full.db");
    // storedCount tells the import that the book already holds 20 fewer than
    // kZelPhoneBookMaxEntries. So only 20 fit, the first of them at the bound minus 19.
    const ZelPhoneBookImportResult full = Import("many.csv", 0, {}, kZelPhoneBookMaxEntries - 20);
    EXPECT_TRUE(full.stored);
    EXPECT_EQ(full.first, kZelPhoneBookMaxEntries - 19);
    EXPECT_EQ(full.added, 20u);
    EXPECT_NE(full.why.find("at most 500000 entries"), std::string::npos) << full.why;
}

TEST_F(PhoneBookSettings, ALongImportRunsOffTheFacesThreadWithProgress)
{
    constexpr size_t kRecords = 5000;
    std::string text = "First Name,Last Name,Mobile Phone\r\n";
    for (size_t i = 0; i < kRecords; ++i)
        text += "N" + std::to_string(i) + ",Doe,555-" + std::to_string(i) + "\r\n";
    WriteFile("big.csv", text);

    CZelPhoneBookImport import(m_store);
    CZelPhoneBookImport other(m_store);
    {
        // The face keeps the settings for now: a start that did the work on the calling
        // thread could not return.
        CQzSafeLock settings(m_store.GetLock());
        ASSERT_TRUE(import.Start(m_dir + "/big.csv", 1, {}, Callbacks()));
        EXPECT_TRUE(import.IsRunning());
        // Refused while the first import runs, even though it is started on another
        // CZelPhoneBookImport object.
        EXPECT_FALSE(other.Start(m_dir + "/big.csv", 1, {}, Callbacks())) << "one import at a time";
        // The clock moves before any posted call has run, so the import sees more time pass than
        // the progress wait and reports exactly once.
        QzPlatformClockAdvance(1500);
    }
    ASSERT_TRUE(RunPosted());
    EXPECT_TRUE(m_result.stored);
    EXPECT_EQ(m_result.added, kRecords);
    ASSERT_FALSE(m_progress.empty()) << "an import longer than a second shows its progress";
    // Progress is counted in bytes of the file: more than none and less than all of it, against
    // the file's full size.
    EXPECT_GT(m_progress.front().first, 0u);
    EXPECT_LT(m_progress.front().first, text.size());
    EXPECT_EQ(m_progress.front().second, text.size());
    EXPECT_EQ(m_progress.size(), 1u) << "no more often than the clock allows";
    EXPECT_EQ(ZelPhoneBookStoredCount(m_store), kRecords);
}

TEST_F(PhoneBookSettings, ACancelledImportStopsAtAStepAndSaysSo)
{
    // More than two steps: the cancel comes before the second.
    const size_t records = 3 * CZelPhoneBookImport::kEntriesPerStep;
    std::string text = "Name,Phone\n";
    for (size_t i = 0; i < records; ++i)
        text += "N" + std::to_string(i) + "," + std::to_string(i) + "\n";
    WriteFile("book.csv", text);
    CZelPhoneBookImport import(m_store);
    {
        CQzSafeLock settings(m_store.GetLock());
        ASSERT_TRUE(import.Start(m_dir + "/book.csv", 1, {}, Callbacks()));
        import.Cancel();
    }
    ASSERT_TRUE(RunPosted());
    EXPECT_TRUE(m_result.cancelled);
    EXPECT_LT(m_result.added, records);
    EXPECT_EQ(ZelPhoneBookStoredCount(m_store), m_result.added) << "no half-written entries";
}

TEST_F(PhoneBookSettings, ImportOptionsAreStoredWithoutSurroundingBlanks)
{
    // With nothing stored yet, the name order is first name first.
    EXPECT_EQ(ZelLoadImportOptions().nameOrder, ZelNameFirstLast);
    // Prefix and postfix are padded with blanks, tabs and line breaks at both ends.
    ZelStoreImportOptions({" 9\t", "\r\n#1 \n", ZelNameLastFirst});
    const ZelImportOptions options = ZelLoadImportOptions();
    EXPECT_EQ(options.prefix, "9");
    EXPECT_EQ(options.postfix, "#1");
    EXPECT_EQ(options.nameOrder, ZelNameLastFirst);
}

} // namespace
