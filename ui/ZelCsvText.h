#pragma once
// Comma-separated text as address books write it: the header line names the columns and
// every later line is one record.
//
// Reading: fields are separated by ","; spaces and tabs before a field are skipped; a
// field that begins with a double quote runs to the closing quote, a doubled quote inside
// it standing for one quote (commas and line breaks inside are kept); text between the
// closing quote and the next separator is kept after the quoted part; an unquoted field
// runs to the next ",", CR, LF or the end. CR and LF end a line; empty lines are skipped.
// A UTF-8 byte-order mark at the start is not part of the first field, and the text ends
// at its first zero byte. Values come back as narrow text: UTF-8, where a byte that does
// not start a valid UTF-8 sequence is read as Windows-1252.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CZelCsvReader
{
  public:
    // The reader keeps a view of text: the caller keeps it alive while reading.
    explicit CZelCsvReader(std::string_view text);

    // The next non-empty line's fields; false at the end of the text.
    bool NextLine(std::vector<std::string>* fields);
    // How far the reader has come, in bytes of the text.
    size_t GetOffset() const { return m_at; }
    size_t GetSize() const { return m_text.size(); }

  private:
    std::string ReadField();

    std::string_view m_text;
    size_t m_at = 0;
};

// The header's column names, matched ignoring ASCII case; a name the header holds twice
// keeps its last column. Look a column up once per file and read each record by index.
class CZelCsvColumns
{
  public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    explicit CZelCsvColumns(std::vector<std::string> header) : m_header(std::move(header)) {}

    // The column's index; kNone when the header lacks it.
    size_t Find(std::string_view name) const;
    // The record's value in that column; empty when the column or the record lacks it.
    static std::string_view Value(const std::vector<std::string>& record, size_t index)
    {
        return index < record.size() ? std::string_view(record[index]) : std::string_view();
    }

  private:
    std::vector<std::string> m_header;
};

// Narrow text from bytes of any origin: valid UTF-8 stays, every other byte is read as
// Windows-1252; a zero byte ends the text.
std::string ZelNarrowTextFromBytes(std::string_view bytes);

// The value in double quotes, each quote inside doubled, so that any reader of
// comma-separated text reads the value back.
void ZelCsvAppendQuoted(std::string* line, std::string_view value);
