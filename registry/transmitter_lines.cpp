// Parsing of MngTransmitter.txt: line pieces, field splitting and the numbers
// of a line, free of any file or register work.
#include "registry/registry.h"

#include <cctype>
#include <cstring>

namespace {

// The controller's file is read line by line into a 256-byte buffer.
inline constexpr size_t kLinePiece = 255;

bool is_separator(char c)
{
    return c == ',' || c == '\r' || c == '\n';
}

// Leading decimal number as atoi reads it (blanks, a sign, digits; 0 when
// none), held far from overflow.
long long leading_number(const std::string& field)
{
    size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i])))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    long long value = 0;
    for (; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])); ++i)
        if (value < 1000000000000LL)
            value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

// Fields of one piece; a run of separators counts as one, so an empty field
// does not exist and the next one moves up.
std::vector<std::string> split_fields(const std::string& piece)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < piece.size()) {
        while (i < piece.size() && is_separator(piece[i]))
            ++i;
        size_t start = i;
        while (i < piece.size() && !is_separator(piece[i]))
            ++i;
        if (i > start)
            fields.push_back(piece.substr(start, i - start));
    }
    return fields;
}

}  // namespace

std::vector<TransmitterLine> parse_transmitter_table(const std::string& text)
{
    std::vector<TransmitterLine> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        // One read: up to and including a line feed, at most 255 characters.
        size_t end = pos;
        while (end < text.size() && end - pos < kLinePiece) {
            if (text[end++] == '\n')
                break;
        }
        std::string piece = text.substr(pos, end - pos);
        pos = end;
        // A zero byte ends the text of a read line.
        piece.resize(std::strlen(piece.c_str()));

        std::vector<std::string> fields = split_fields(piece);
        if (fields.empty())
            continue;
        long long slot = leading_number(fields[0]);
        if (slot < 0 || slot >= kSlotCount)
            continue;
        TransmitterLine line;
        line.slot = static_cast<int>(slot);
        if (fields.size() > 1)
            line.originatorIndex = static_cast<uint16_t>(static_cast<unsigned long long>(leading_number(fields[1])));
        if (fields.size() > 2)
            line.name = fields[2];
        lines.push_back(std::move(line));
    }
    return lines;
}
