#pragma once
// The phone book as comma-separated text. Export writes the phone's own format:
//   Proxy ID,Name,SIP URL,Phone Type,Speed Dial
//   0,"Bob ""the builder""","sip:200",1,"7"
// every line ending with CR LF and text values in quotes, a quote inside doubled. A text
// a spreadsheet would run as a formula (beginning with "=", "+", "-", "@", a tab or a
// carriage return, after any apostrophes) is written after one more apostrophe, which
// shows it as text; import takes that apostrophe off again in the phone's own format. Import
// reads that format, or an address-book export of another program, one entry per phone
// number found; every entry it makes belongs to the account the import is for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/menu/ZelCsvText.h"

// Phone types, as stored and as the menu shows them by icon.
enum ZelPhoneType : uint32_t {
    ZelPhoneWork = 0,
    ZelPhoneHome = 1,
    ZelPhoneMobile = 2,
    ZelPhoneMain = 3,
    ZelPhoneFax = 4,
    ZelPhonePager = 5,
};

struct ZelPhoneBookEntry {
    uint32_t proxyId = 0; // the account the entry dials through
    std::string name;
    std::string url;
    uint32_t type = ZelPhoneWork;
    std::string speedDial;
    bool operator==(const ZelPhoneBookEntry&) const = default;
};

// How a foreign record's name parts are put together.
enum ZelImportNameOrder : uint32_t {
    ZelNameFirstLast = 0, // "Title First Middle Last Name"
    ZelNameLastFirst = 1, // "Last, Title First Middle Name"
};

struct ZelImportOptions {
    std::string prefix;  // dialled before each imported number
    std::string postfix; // dialled after it
    uint32_t nameOrder = ZelNameFirstLast;
};

// Reads a file's text record by record.
class CZelPhoneBookCsvImporter
{
  public:
    // The importer keeps a view of text: the caller keeps it alive while importing.
    CZelPhoneBookCsvImporter(std::string_view text, const ZelImportOptions& options, uint32_t proxyId);
    // Reads the text from source a chunk at a time (size: the text's length, for progress).
    CZelPhoneBookCsvImporter(CZelCsvReader::Source source, size_t size, const ZelImportOptions& options,
                             uint32_t proxyId);

    // Appends the entries of the next record (none for a record without a usable name
    // or number); false when no record is left.
    bool Next(std::vector<ZelPhoneBookEntry>* out);
    size_t GetOffset() const { return m_reader.GetOffset(); }
    size_t GetSize() const { return m_reader.GetSize(); }
    bool FoundZeroByte(CZelCsvReader::ZeroByte* at) const { return m_reader.FoundZeroByte(at); }

  private:
    void ReadHeader();
    std::string Name(const std::vector<std::string>& record) const;
    void Add(const std::string& name, std::string_view number, uint32_t type, std::string_view speedDial,
             std::vector<ZelPhoneBookEntry>* out) const;

    CZelCsvReader m_reader;
    ZelImportOptions m_options;
    uint32_t m_proxyId;
    bool m_ownFormat = false;
    size_t m_url = CZelCsvColumns::kNone;
    size_t m_type = CZelCsvColumns::kNone;
    size_t m_speedDial = CZelCsvColumns::kNone;
    std::vector<size_t> m_phones;                            // by the table of phone columns
    std::vector<std::pair<size_t, const char*>> m_nameParts; // column, separator after it
    std::vector<std::string> m_record;
};

// Every entry of the text at once.
std::vector<ZelPhoneBookEntry> ZelImportPhoneBookCsv(std::string_view text, const ZelImportOptions& options,
                                                     uint32_t proxyId);

// The whole file's text in the phone's own format.
std::string ZelExportPhoneBookCsv(const std::vector<ZelPhoneBookEntry>& entries);

// Writes the export to path in one piece: a new file only its owner may read (0600) in
// the same folder, renamed over the name when whole. A link at the name, or anything but
// a regular file, is refused and left as it is. A file name without "." gets ".csv".
// False when the file could not be written (the caller shows "Could not export data.");
// *written is the path used.
bool ZelWritePhoneBookCsvFile(const std::string& path, const std::vector<ZelPhoneBookEntry>& entries,
                              std::string* written = nullptr);

// Spaces, tabs and line breaks off both ends.
std::string ZelTrimBlanks(std::string_view text);
