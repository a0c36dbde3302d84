// The register table as a text file: writing it out and reading it back.
#include "tools/regbank/regbank.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Writes the register table out as text lines and reads such text back. format_table prints
// numbers as "t" lines and strings as "s" lines, passing each string through escape so that it
// stays on one line. parse_table walks the text line by line, lets split_line take off the kind
// and the register, and reads the rest with parse_int32 or unescape. The two escaping functions
// must stay mirror images, or a written table would not read back the same.
std::string escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// On false, *out may hold the part decoded so far, so the caller has to drop it, as parse_table
// does.
bool unescape(std::string_view text, std::string* out)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\': *out += '\\'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        default: return false;
        }
    }
    return true;
}

// "K N REST": kind letter, register number, one blank, the rest of the line.
bool split_line(std::string_view line, char* kind, uint16_t* reg, std::string_view* rest)
{
    // The shortest line that passes is "s 5 ", a register with an empty string: four characters
    // and an empty rest.
    if (line.size() < 4 || line[1] != ' ')
        return false;
    *kind = line[0];
    std::size_t blank = line.find(' ', 2);
    if (blank == std::string_view::npos)
        return false;
    if (!parse_register(line.substr(2, blank - 2), reg))
        return false;
    *rest = line.substr(blank + 1);
    return true;
}

}  // namespace

std::string format_table(const RegisterTable& table)
{
    std::string out = "# regbank table\n";
    char head[48];
    for (const auto& [reg, value] : table.numbers) {
        std::snprintf(head, sizeof head, "t %u %" PRId32 "\n", static_cast<unsigned>(reg), value);
        out += head;
    }
    for (const auto& [reg, text] : table.strings) {
        std::snprintf(head, sizeof head, "s %u ", static_cast<unsigned>(reg));
        out += head;
        out += escape(text);
        out += '\n';
    }
    return out;
}

RegisterTable parse_table(std::string_view content)
{
    RegisterTable table;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        // A last line without a newline takes all that is left, so the loop ends.
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);

        char kind = 0;
        uint16_t reg = 0;
        std::string_view rest;
        // Lines that do not split are passed over without a message; a register given twice keeps
        // its later value.
        if (!split_line(line, &kind, &reg, &rest))
            continue;
        if (kind == 't') {
            int32_t value = 0;
            if (parse_int32(rest, &value))
                table.numbers[reg] = value;
        } else if (kind == 's') {
            std::string text;
            if (unescape(rest, &text))
                table.strings[reg] = std::move(text);
        }
    }
    return table;
}
