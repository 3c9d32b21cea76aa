#pragma once
// Table-driven percent-escaping of URI parts: shared by the SIP URL and message writers
// and by the HTTP form fields.
#include <cstddef>
#include <cstdint>
#include <string>

// URI part numbers: the field indexes of CZelSIPURL.
enum EZelURIPart : int32_t {
    ZelURIPartUser = 0,
    ZelURIPartPassword = 1,
    ZelURIPartHost = 2,
    ZelURIPartPort = 3,
    ZelURIPartTransport = 4,
    ZelURIPartUserParam = 5,
    ZelURIPartMethod = 6,
    ZelURIPartTtl = 7,
    ZelURIPartTag = 8,
    ZelURIPartMaddr = 9,
    ZelURIPartParameters = 10,
    ZelURIPartHeaders = 11,
};

// Whether the character passes unescaped in the given URI part.
bool ZelPassesUnescaped(uint8_t c, int32_t part);

// Byte-level escaping: the text [text, text + length) with every character that the
// part's table does not pass written as '%' and two lower-case hex digits.
size_t ZelEscapedLength(const char* text, size_t length, int32_t part);
void ZelAppendEscaped(std::string& out, const char* text, size_t length, int32_t part);

// A URL parameter name (value false) or value (true): token characters pass, '%'
// among the escaped ones; a value also passes ':', '/', '[' and ']'.
void ZelAppendEscapedParam(std::string& out, const char* text, size_t length, bool value);

// URL header names and values as written in a header: the part-11 table, ',' escaped
// too, so that a bare URL in a list (a Via) ends where it should.
void ZelAppendEscapedURLHeader(std::string& out, const char* text, size_t length);
// A URL's user as written: the user part's table less ';', which would end the user-info
// look-ahead when the URL is read again.
void ZelAppendEscapedURLUser(std::string& out, const char* text, size_t length);
