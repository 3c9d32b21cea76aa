// make_defaults_table INI OUT: reads the built-in defaults' INI text with the program's own
// INI reader and writes them as C++ source: one row per key ("section:key" to its value),
// a key given again (ignoring case) keeping its first spelling and taking the last value,
// sorted by the key with ASCII letters folded to lower case. The program looks keys up in
// that table at every start instead of reading the text again.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ZelIniText.h"

namespace
{

std::string Folded(const std::string& key)
{
    std::string folded = key;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// A C string literal of the bytes: octal escapes (never more than three digits, so the
// next character cannot be taken into one) for anything but plain printable ASCII.
std::string Literal(const std::string& bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INI OUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    struct Row {
        std::string key, value;
    };
    std::map<std::string, Row> rows; // by the folded key, which is also the table's order
    ZelReadIniFields(text.data(), text.size(),
                     [&](std::string_view section, std::string_view name, std::string_view value) {
                         std::string key(section);
                         key += ':';
                         key += name;
                         Row& row = rows[Folded(key)];
                         if (row.key.empty())
                             row.key = key;
                         row.value = value;
                     });

    // The texts as one array and the rows as offsets into it: nothing in the table needs
    // relocating when the program is loaded, so it stays in read-only pages shared with
    // the file instead of pages each start copies to write addresses into.
    std::ostringstream blob, table;
    size_t offset = 0;
    for (const auto& [folded, row] : rows) {
        table << "    {" << offset << "u, " << offset + row.key.size() + 1 << "u},\n";
        blob << "    " << Literal(row.key + '\0' + row.value) << " \"\\000\"\n";
        offset += row.key.size() + 1 + row.value.size() + 1;
    }
    if (offset > UINT32_MAX) {
        std::fprintf(stderr, "%s: %s is too large\n", argv[0], argv[1]);
        return 1;
    }
    std::ostringstream out;
    out << "// Generated from the built-in defaults' INI by tools/defaults/make_defaults_table.cpp; do not "
           "edit.\n"
        << "#include \"app/ZelBuiltInDefaults.h\"\n\n"
        << "const char g_ZelBuiltInDefaultText[] =\n"
        << blob.str() << "    \"\";\n"
        << "const ZelBuiltInDefaultRow g_ZelBuiltInDefaultRows[] = {\n"
        << table.str();
    if (rows.empty())
        out << "    {0u, 0u},\n";
    out << "};\n"
        << "const size_t g_ZelBuiltInDefaultCount = " << rows.size() << ";\n";

    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
