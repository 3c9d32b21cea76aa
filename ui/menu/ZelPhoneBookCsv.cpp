#include "ui/menu/ZelPhoneBookCsv.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char* kExportHeader = "Proxy ID,Name,SIP URL,Phone Type,Speed Dial\r\n";

// The phone columns of a foreign export, in the order their entries are made.
struct PhoneColumn {
    const char* name;
    uint32_t type;
};
constexpr PhoneColumn kPhoneColumns[] = {
    {"Home Phone", ZelPhoneHome},
    {"Home Phone2", ZelPhoneHome},
    {"Business Phone", ZelPhoneWork},
    {"Business Phone2", ZelPhoneWork},
    {"Mobile Phone", ZelPhoneMobile},
    {"Mobile Phone2", ZelPhoneMobile},
    {"Phone", ZelPhoneHome},
    {"Residential Phone", ZelPhoneHome},
    {"Assistant's Phone", ZelPhoneWork},
    {"Car Phone", ZelPhoneMobile},
    {"Company Main Phone", ZelPhoneMain},
    {"Other Phone", ZelPhoneHome},
    {"Pager", ZelPhonePager},
    {"Primary Phone", ZelPhoneMain},
    {"Radio Phone", ZelPhoneMobile},
    {"TTY/TDD Phone", ZelPhoneMobile},
};

// The name parts and what follows each when the last name comes first.
struct NamePart {
    const char* column;
    const char* separator;
};
constexpr NamePart kFirstNameFirst[] = {
    {"Title", " "}, {"First Name", " "}, {"Middle Name", " "}, {"Last Name", " "}, {"Name", " "},
};
constexpr NamePart kLastNameFirst[] = {
    {"Last Name", ", "}, {"Title", " "}, {"First Name", " "}, {"Middle Name", " "}, {"Name", " "},
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Written phone numbers carry punctuation that is not dialled.
std::string DialledDigits(std::string_view number)
{
    std::string out;
    for (const char c : number)
        if (std::string_view("-{}.()+ ").find(c) == std::string_view::npos)
            out += c;
    return out;
}

// A text a spreadsheet would run as a formula, behind any apostrophes that stand first.
bool RunsInASpreadsheet(std::string_view value)
{
    const size_t first = value.find_first_not_of('\'');
    return first != std::string_view::npos &&
           std::string_view("=+-@\t\r").find(value[first]) != std::string_view::npos;
}

void AppendTextCell(std::string* line, const std::string& value)
{
    ZelCsvAppendQuoted(line, RunsInASpreadsheet(value) ? "'" + value : value);
}

// A stored type outside the known ones would name no icon: such a record is a work number.
uint32_t PhoneType(std::string_view text)
{
    uint32_t type = ZelPhoneWork;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), type);
    (void)end;
    return error == std::errc() && type <= ZelPhonePager ? type : ZelPhoneWork;
}

} // namespace

std::string ZelTrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

CZelPhoneBookCsvImporter::CZelPhoneBookCsvImporter(std::string_view text, const ZelImportOptions& options,
                                                   uint32_t proxyId)
    : m_reader(text), m_options(options), m_proxyId(proxyId)
{
    ReadHeader();
}

CZelPhoneBookCsvImporter::CZelPhoneBookCsvImporter(CZelCsvReader::Source source, size_t size,
                                                   const ZelImportOptions& options, uint32_t proxyId)
    : m_reader(std::move(source), size), m_options(options), m_proxyId(proxyId)
{
    ReadHeader();
}

void CZelPhoneBookCsvImporter::ReadHeader()
{
    std::vector<std::string> header;
    m_reader.NextLine(&header);
    const CZelCsvColumns columns(std::move(header));
    // Columns are looked up once: a foreign export can name ninety of them.
    m_ownFormat = columns.Find("Proxy ID") != CZelCsvColumns::kNone;
    m_url = columns.Find("SIP URL");
    m_type = columns.Find("Phone Type");
    m_speedDial = columns.Find("Speed Dial");
    for (const PhoneColumn& column : kPhoneColumns)
        m_phones.push_back(columns.Find(column.name));
    for (const NamePart& part : m_options.nameOrder == ZelNameLastFirst ? kLastNameFirst : kFirstNameFirst)
        m_nameParts.emplace_back(columns.Find(part.column), part.separator);
}

bool CZelPhoneBookCsvImporter::Next(std::vector<ZelPhoneBookEntry>* out)
{
    if (!m_reader.NextLine(&m_record))
        return false;
    if (m_ownFormat) {
        // What the export wrote as text for a spreadsheet reads back as it was stored.
        for (std::string& value : m_record)
            if (!value.empty() && value[0] == '\'' && RunsInASpreadsheet(value))
                value.erase(0, 1);
    }
    const std::string name = Name(m_record);
    if (name.empty())
        return true;
    if (m_ownFormat) {
        // The phone's own format; the stored proxy id gives way to the import's account.
        Add(name, CZelCsvColumns::Value(m_record, m_url), PhoneType(CZelCsvColumns::Value(m_record, m_type)),
            CZelCsvColumns::Value(m_record, m_speedDial), out);
        return true;
    }
    for (size_t i = 0; i < m_phones.size(); ++i) {
        const std::string_view number = CZelCsvColumns::Value(m_record, m_phones[i]);
        if (!number.empty())
            Add(name, DialledDigits(number), kPhoneColumns[i].type, {}, out);
    }
    return true;
}

std::string CZelPhoneBookCsvImporter::Name(const std::vector<std::string>& record) const
{
    std::string name;
    const bool lastFirst = m_options.nameOrder == ZelNameLastFirst;
    for (const auto& [index, separator] : m_nameParts) {
        const std::string_view value = CZelCsvColumns::Value(record, index);
        if (value.empty())
            continue;
        if (!lastFirst && !name.empty())
            name += ' ';
        name += value;
        if (lastFirst)
            name += separator;
    }
    ZelCutText(&name, CZelCsvReader::kMaxFieldBytes);
    return ZelTrimBlanks(name);
}

void CZelPhoneBookCsvImporter::Add(const std::string& name, std::string_view number, uint32_t type,
                                   std::string_view speedDial, std::vector<ZelPhoneBookEntry>* out) const
{
    std::string address;
    if (number.size() >= 4 && strncasecmp(number.data(), "sip:", 4) == 0)
        address = "sip:" + m_options.prefix + std::string(number.substr(4)) + m_options.postfix;
    else
        address = m_options.prefix + std::string(number) + m_options.postfix;
    // An entry's texts are no longer than a field: what the export writes reads back whole.
    ZelCutText(&address, CZelCsvReader::kMaxFieldBytes);
    address = ZelTrimBlanks(address);
    if (address.empty())
        return;
    ZelPhoneBookEntry entry;
    entry.proxyId = m_proxyId;
    entry.name = name;
    entry.url = std::move(address);
    entry.type = type;
    entry.speedDial = speedDial;
    out->push_back(std::move(entry));
}

std::vector<ZelPhoneBookEntry> ZelImportPhoneBookCsv(std::string_view text, const ZelImportOptions& options,
                                                     uint32_t proxyId)
{
    std::vector<ZelPhoneBookEntry> entries;
    CZelPhoneBookCsvImporter importer(text, options, proxyId);
    while (importer.Next(&entries)) {
    }
    return entries;
}

std::string ZelExportPhoneBookCsv(const std::vector<ZelPhoneBookEntry>& entries)
{
    std::string text = kExportHeader;
    for (const ZelPhoneBookEntry& entry : entries) {
        text += std::to_string(entry.proxyId);
        text += ',';
        AppendTextCell(&text, entry.name);
        text += ',';
        AppendTextCell(&text, entry.url);
        text += ',';
        text += std::to_string(entry.type);
        text += ',';
        AppendTextCell(&text, entry.speedDial);
        text += "\r\n";
    }
    return text;
}

bool ZelWritePhoneBookCsvFile(const std::string& path, const std::vector<ZelPhoneBookEntry>& entries,
                              std::string* written)
{
    std::string target = path;
    // Only the file's own name counts: a folder such as ~/.local has a dot of its own.
    const size_t slash = target.rfind('/');
    if (target.find('.', slash == std::string::npos ? 0 : slash + 1) == std::string::npos)
        target += ".csv";
    if (written != nullptr)
        *written = target;
    // A link at the name would send the export wherever it points.
    struct stat st {
    };
    if (lstat(target.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT)
        return false;
    const std::string text = ZelExportPhoneBookCsv(entries);
    const size_t cut = target.rfind('/');
    std::string temporary =
        (cut == std::string::npos ? std::string() : target.substr(0, cut + 1)) + ".wembrel-export-XXXXXX";
    // A new file of our own (mkostemp: O_CREAT | O_EXCL, mode 0600), renamed into place whole.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // rename replaces the name itself, never what a link there points to.
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}
