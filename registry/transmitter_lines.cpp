// Parsing of MngTransmitter.txt: line pieces, field splitting and the numbers
// of a line, free of any file or register work.
#include "registry/registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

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

// Cuts bytes into the pieces that reading lines into a 256-byte buffer
// gives: up to and including a line feed, at most 255 characters. piece
// carries an unfinished piece from one call to the next.
template <class Emit>
void cut_pieces(std::string& piece, const char* data, size_t size, Emit emit)
{
    size_t i = 0;
    while (i < size) {
        size_t avail = std::min(kLinePiece - piece.size(), size - i);
        const void* lf = std::memchr(data + i, '\n', avail);
        size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - (data + i)) + 1 : avail;
        piece.append(data + i, take);
        i += take;
        if (lf != nullptr || piece.size() == kLinePiece) {
            emit(piece);
            piece.clear();
        }
    }
}

// The line a piece makes, if any: no field at all, or a slot outside
// 0..15, is skipped.
std::optional<TransmitterLine> parse_piece(std::string piece)
{
    // A zero byte ends the text of a read line.
    piece.resize(std::strlen(piece.c_str()));
    std::vector<std::string> fields = split_fields(piece);
    if (fields.empty())
        return std::nullopt;
    long long slot = leading_number(fields[0]);
    if (slot < 0 || slot >= kSlotCount)
        return std::nullopt;
    TransmitterLine line;
    line.slot = static_cast<int>(slot);
    if (fields.size() > 1)
        line.originatorIndex = static_cast<uint16_t>(static_cast<unsigned long long>(leading_number(fields[1])));
    if (fields.size() > 2)
        line.name = fields[2];
    return line;
}

void keep_last(TransmitterTableStream& stream, const std::string& piece)
{
    std::optional<TransmitterLine> line = parse_piece(piece);
    if (!line)
        return;
    const size_t s = static_cast<size_t>(line->slot);
    stream.last[s] = std::move(*line);
    stream.position[s] = ++stream.count;
}

}  // namespace

std::vector<TransmitterLine> parse_transmitter_table(const std::string& text)
{
    std::vector<TransmitterLine> lines;
    auto take = [&](const std::string& piece) {
        if (std::optional<TransmitterLine> line = parse_piece(piece))
            lines.push_back(std::move(*line));
    };
    std::string piece;
    cut_pieces(piece, text.data(), text.size(), take);
    if (!piece.empty())
        take(piece);
    return lines;
}

void feed_transmitter_table(TransmitterTableStream& stream, const char* data, size_t size)
{
    cut_pieces(stream.piece, data, size, [&](const std::string& piece) { keep_last(stream, piece); });
}

std::vector<TransmitterLine> finish_transmitter_table(TransmitterTableStream& stream)
{
    if (!stream.piece.empty()) {
        keep_last(stream, stream.piece);
        stream.piece.clear();
    }
    std::vector<size_t> slots;
    for (size_t s = 0; s < kSlotCount; ++s)
        if (stream.position[s] != 0)
            slots.push_back(s);
    std::sort(slots.begin(), slots.end(), [&](size_t a, size_t b) { return stream.position[a] < stream.position[b]; });
    std::vector<TransmitterLine> lines;
    lines.reserve(slots.size());
    for (size_t s : slots)
        lines.push_back(stream.last[s]);
    return lines;
}
