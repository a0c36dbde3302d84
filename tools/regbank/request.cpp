// Parsing of register table requests and their effect on the table.
#include "tools/regbank/regbank.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Turns request text into a Request, applies it to a RegisterTable and formats journal lines. A
// parse failure travels as a kInvalid request with its reason, which apply_request turns into the
// "?" answer, so callers need no separate error path. Nothing here locks: the server's
// handle_request holds its table mutex around apply_request. The client uses the same number
// parsers to check its arguments before connecting.
bool all_digits(std::string_view text)
{
    // Without this, a lone "-" or a missing number would pass as 0.
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The reason is kept as a bare pointer, so it must outlive the request; the callers pass string
// literals.
Request invalid(const char* why)
{
    Request r;
    r.error = why;
    return r;
}

}  // namespace

bool parse_register(std::string_view text, uint16_t* reg)
{
    if (!all_digits(text))
        return false;
    uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps the sum far from uint32_t overflow, however long the
        // text: at most 65535 * 10 + 9 is reached. Leading zeros are accepted, and *reg stays
        // untouched on failure.
        if (value > 65535)
            return false;
    }
    *reg = static_cast<uint16_t>(value);
    return true;
}

bool parse_int32(std::string_view text, int32_t* value)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text))
        return false;
    // The negative range reaches one further, so "-2147483648" is accepted and "2147483648"
    // refused. The magnitude is built in 64 bits because that value does not fit a positive
    // int32_t.
    const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
    int64_t magnitude = 0;
    for (char c : text) {
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit)
            return false;
    }
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

Request parse_request(std::string_view request)
{
    if (request.find('\0') != std::string_view::npos)
        return invalid("zero byte in request");
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r'))
        request.remove_suffix(1);

    if (request.starts_with("-r ")) {
        std::string_view rest = request.substr(3);
        // Four characters are the option, its space and at least one digit; the check also makes
        // rest[1] below either 't' or 's'.
        if (rest.size() < 4 || !(rest.starts_with("-t ") || rest.starts_with("-s ")))
            return invalid("read needs -t N or -s N");
        Request r;
        if (!parse_register(rest.substr(3), &r.reg))
            return invalid("bad register number");
        r.kind = rest[1] == 't' ? RequestKind::kReadNumber : RequestKind::kReadString;
        return r;
    }
    if (!request.starts_with("-w "))
        return invalid("unknown request");

    // The final register option decides: " -t N" or " -s N" at the very end.
    std::size_t digits = request.find_last_not_of("0123456789");
    // For "-w 7 -t 12" the last non-digit is the space at index 7, so the number starts at 8, the
    // option at 4, and the value is the one character at index 3. A request ending in a non-digit
    // has no register number.
    if (digits == std::string_view::npos || digits + 1 == request.size())
        return invalid("write needs -t N or -s N at the end");
    std::size_t numberStart = digits + 1;
    // The prefix "-w " and the option must not share a space. In "-w -t 5" the number starts at 6;
    // going on would match " -t " at index 2, and the value length optionStart - 3 would wrap
    // around.
    if (numberStart < 3 + 4)
        return invalid("write needs -t N or -s N at the end");
    std::size_t optionStart = numberStart - 4;
    std::string_view option = request.substr(optionStart, 4);
    if (option != " -t " && option != " -s ")
        return invalid("write needs -t N or -s N at the end");

    Request r;
    if (!parse_register(request.substr(numberStart), &r.reg))
        return invalid("bad register number");
    // May be empty: "-w  -s 5", with two spaces, stores an empty text, while the same form with -t
    // fails in parse_int32.
    std::string_view value = request.substr(3, optionStart - 3);
    if (option == " -s ") {
        r.kind = RequestKind::kWriteString;
        r.text.assign(value);
        return r;
    }
    if (!parse_int32(value, &r.number))
        return invalid("bad number value");
    r.kind = RequestKind::kWriteNumber;
    return r;
}

std::string apply_request(RegisterTable& table, const Request& request, bool* changed)
{
    *changed = false;
    switch (request.kind) {
    case RequestKind::kReadNumber: {
        // Looked up with find, since operator[] would add an entry for each register that is
        // merely read.
        auto it = table.numbers.find(request.reg);
        char buf[24];
        std::snprintf(buf, sizeof buf, "[%" PRId32 "]", it == table.numbers.end() ? 0 : it->second);
        return buf;
    }
    case RequestKind::kReadString: {
        auto it = table.strings.find(request.reg);
        std::string answer = "[";
        if (it != table.strings.end())
            answer += it->second;
        answer += ']';
        return answer;
    }
    case RequestKind::kWriteNumber: {
        // try_emplace leaves an existing entry alone, so the old value can still be compared.
        // Writing 0 to an unset register counts as a change, although it read as 0 before;
        // repeating that write does not, and causes no save.
        auto [it, inserted] = table.numbers.try_emplace(request.reg, request.number);
        if (inserted || it->second != request.number) {
            it->second = request.number;
            *changed = true;
        }
        return "[OK]";
    }
    case RequestKind::kWriteString: {
        auto [it, inserted] = table.strings.try_emplace(request.reg, request.text);
        if (inserted || it->second != request.text) {
            it->second = request.text;
            *changed = true;
        }
        return "[OK]";
    }
    case RequestKind::kInvalid: break;
    }
    return std::string("?") + request.error;
}

// Only '\n' is replaced; backslashes and '\r' pass unchanged, so the original text cannot always
// be recovered from the result.
std::string escape_line_breaks(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Line ends closing the request must be cut beforehand, as handle_request does, or a final '\n'
// would appear escaped in the line.
std::string journal_line(std::string_view request)
{
    return escape_line_breaks(request) + "\n";
}

std::string timed_journal_line(int64_t monotonicNs, std::string_view request)
{
    char stamp[32];
    // The fraction is padded to nine digits so that it reads as a decimal: 5000000042 gives
    // "5.000000042 ", not "5.42 ".
    std::snprintf(stamp, sizeof stamp, "%" PRId64 ".%09" PRId64 " ", monotonicNs / 1000000000,
                  monotonicNs % 1000000000);
    return stamp + journal_line(request);
}
