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
// at its first zero byte (ZeroByte tells where). Values come back as narrow text: UTF-8,
// where a byte that does not start a valid UTF-8 sequence is read as Windows-1252, with
// control characters but the tab (line breaks inside a quoted field among them) dropped.
//
// A line keeps at most kMaxFields fields of at most kMaxFieldBytes bytes each (of the
// narrow text, cut between characters); the rest of a longer line or field is read past
// and dropped, so a line of nothing but commas holds no more memory than a short one.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CZelCsvReader
{
  public:
    static constexpr size_t kMaxFields = 256;
    static constexpr size_t kMaxFieldBytes = 4096;
    // Bytes asked of a source at a time.
    static constexpr size_t kChunkBytes = 64 * 1024;
    // Puts up to size bytes at buffer; 0 at the end (or on a failure).
    using Source = std::function<size_t(char* buffer, size_t size)>;

    // The reader keeps a view of text: the caller keeps it alive while reading.
    explicit CZelCsvReader(std::string_view text);
    // Reads the text from source a chunk at a time; size is the whole text's length as far
    // as it is known (for progress only).
    CZelCsvReader(Source source, size_t size);

    // The next non-empty line's fields; false at the end of the text.
    bool NextLine(std::vector<std::string>* fields);
    // How far the reader has come, in bytes of the text.
    size_t GetOffset() const { return m_consumed + m_at; }
    size_t GetSize() const { return m_size; }
    // Where a zero byte ended the text: its offset in bytes and its line (from 1).
    struct ZeroByte {
        size_t offset = 0;
        size_t line = 0;
    };
    // Whether a zero byte ended the text; known once the reader has come to it.
    bool FoundZeroByte(ZeroByte* at) const
    {
        if (m_zero.line != 0)
            *at = m_zero;
        return m_zero.line != 0;
    }

  private:
    // Notes a zero byte at offset within bytes (the text from its start at base).
    void NoteZero(std::string_view bytes, size_t base, size_t offset);
    // The byte at the reading place, -1 at the end of the text.
    int Peek();
    // At least n bytes from the reading place are in the view, unless the text ends first.
    void Ahead(size_t n);
    // Appends the field's bytes (those within the bound) to value.
    void ReadField(std::string* value, bool keep);

    Source m_source;
    std::string m_buffer; // the source's bytes not yet read past
    std::string_view m_text;
    size_t m_at = 0;
    size_t m_consumed = 0; // bytes before the view
    size_t m_size = 0;
    bool m_ended = false; // no more bytes come
    bool m_started = false;
    size_t m_lineBreaks = 0; // line feeds in the bytes taken from the source so far
    ZeroByte m_zero;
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

// Drops the control characters (C0 but the tab, DEL and C1) from UTF-8 text: a line break
// in a name would break every line the name goes into.
void ZelDropControlCharacters(std::string* text);

// Cuts UTF-8 text to at most max bytes, never inside a character.
void ZelCutText(std::string* text, size_t max);

// The value in double quotes, each quote inside doubled, so that any reader of
// comma-separated text reads the value back.
void ZelCsvAppendQuoted(std::string* line, std::string_view value);
