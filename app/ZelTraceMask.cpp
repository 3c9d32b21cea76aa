/*
 * Masks credentials in HTTP message text written to traces. It walks the header lines up to the
 * first empty line, each taken together with its folded continuation lines. For the four
 * authentication headers, the values of the response, nonce and cnonce parameters, quotes
 * included, are replaced with kMask. The first line, the other headers, the empty line and the
 * body after it are copied unchanged.
 */
#include "app/ZelTraceMask.h"

#include <cctype>
#include <strings.h>

namespace
{

constexpr std::string_view kMask = "\"\xE2\x80\xA6\"";

const char* const kHeaders[] = {"authorization", "proxy-authorization", "www-authenticate",
                                "proxy-authenticate"};
const char* const kSecrets[] = {"response", "nonce", "cnonce"};

// Case-insensitive whole-word match: the size check comes first, so a prefix such as "nonc" never
// matches "nonce".
bool IsOneOf(std::string_view word, const char* const* list, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const std::string_view candidate(list[i]);
        if (word.size() == candidate.size() && strncasecmp(word.data(), candidate.data(), word.size()) == 0)
            return true;
    }
    return false;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsTokenChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '!' ||
           c == '%' || c == '*' || c == '+' || c == '`' || c == '\'' || c == '~';
}

// Appends the header value with its secret parameters masked.
void MaskValue(std::string_view value, std::string& out)
{
    // Copies separators and stray characters one by one, copies each name with its trailing
    // blanks, and for a name followed by '=' copies the '=' and its blanks. It then scans the
    // value as a quoted string or up to the next comma or blank. Example: nonce="ab", realm="x"
    // becomes nonce= followed by kMask, with realm="x" kept.
    size_t p = 0;
    while (p < value.size()) {
        if (IsBlank(value[p]) || value[p] == ',') {
            out += value[p++];
            continue;
        }
        const size_t nameStart = p;
        while (p < value.size() && IsTokenChar(value[p]))
            ++p;
        if (p == nameStart) {
            out += value[p++];
            continue;
        }
        const std::string_view name = value.substr(nameStart, p - nameStart);
        size_t q = p;
        while (q < value.size() && IsBlank(value[q]))
            ++q;
        out.append(value.substr(nameStart, q - nameStart));
        p = q;
        if (p >= value.size() || value[p] != '=')
            continue; // a scheme word ("Digest")
        out += value[p++];
        while (p < value.size() && IsBlank(value[p]))
            out += value[p++];
        const size_t valueStart = p;
        if (p < value.size() && value[p] == '"') {
            ++p;
            while (p < value.size() && value[p] != '"')
                p += value[p] == '\\' && p + 1 < value.size() ? 2 : 1;
            // An unterminated quote runs the value to the end of the header, and all of it is
            // masked for a secret name.
            if (p < value.size())
                ++p;
        } else {
            while (p < value.size() && value[p] != ',' && !IsBlank(value[p]))
                ++p;
        }
        if (IsOneOf(name, kSecrets, std::size(kSecrets)))
            out.append(kMask);
        else
            out.append(value.substr(valueStart, p - valueStart));
    }
}

} // namespace

std::string ZelMaskTraceSecrets(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        // Each line keeps its '\n'; a last line without one runs to the end of the text.
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view first = text.substr(line, end - line);
        // The first empty line ends the headers; it and everything after it are copied as they
        // stand.
        if (first == "\r\n" || first == "\n") {
            out.append(text.substr(line)); // the body
            return out;
        }
        // The header with its folded lines.
        while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
            const size_t next = text.find('\n', end);
            end = next == std::string_view::npos ? text.size() : next + 1;
        }
        const std::string_view header = text.substr(line, end - line);
        const size_t colon = header.find(':');
        // Blanks before the colon are trimmed from the name; with no colon the name is empty and
        // matches no header.
        size_t nameEnd = colon == std::string_view::npos ? 0 : colon;
        while (nameEnd > 0 && (header[nameEnd - 1] == ' ' || header[nameEnd - 1] == '\t'))
            --nameEnd;
        if (colon != std::string_view::npos &&
            IsOneOf(header.substr(0, nameEnd), kHeaders, std::size(kHeaders))) {
            // The name and colon are kept exactly as written; only the value goes through
            // MaskValue.
            out.append(header.substr(0, colon + 1));
            MaskValue(header.substr(colon + 1), out);
        } else {
            out.append(header);
        }
        line = end;
    }
    return out;
}
