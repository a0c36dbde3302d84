// Our register table tool: the request parser and table logic shared by its
// server and client modes, free of I/O so that tests and fuzzing drive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The largest request the server takes; the daemon's longest is ~4.1 KB.
inline constexpr std::size_t kMaxRequest = 65536;

enum class RequestKind { kInvalid, kWriteNumber, kWriteString, kReadNumber, kReadString };

struct Request {
    RequestKind kind = RequestKind::kInvalid;
    uint16_t reg = 0;
    int32_t number = 0;      // value of a number write
    std::string text;        // text of a string write
    const char* error = "";  // why the request is invalid
};

// "-w V -t N", "-w TEXT -s N", "-r -t N", "-r -s N". The text of a string
// write is everything between "-w " and the final " -s N", so a text holding
// " -s 5" cannot redirect the write. Line ends after N are ignored.
Request parse_request(std::string_view request);

struct RegisterTable {
    std::map<uint16_t, int32_t> numbers;      // unset registers read as 0
    std::map<uint16_t, std::string> strings;  // unset registers read as ""
};

// Applies a request; the answer is "[value]" for a read, "[OK]" for a write
// and "?reason" for an invalid request. changed tells whether the table changed.
std::string apply_request(RegisterTable& table, const Request& request, bool* changed);

// A line break inside a text as the two characters \n (journal, dump).
std::string escape_line_breaks(std::string_view text);
// One journal line: the request with its line breaks escaped, and a line feed.
std::string journal_line(std::string_view request);
// The same after the CLOCK_MONOTONIC time of the write, "SECONDS.NANOSECONDS "
// (the benchmark matches it with the times the simulator wrote telegrams).
std::string timed_journal_line(int64_t monotonicNs, std::string_view request);

// The table file: "t N VALUE" and "s N TEXT" lines, backslash and line breaks
// of texts escaped (\\, \n, \r). Malformed lines are skipped when reading.
std::string format_table(const RegisterTable& table);
RegisterTable parse_table(std::string_view content);

// A register number (decimal, 0..65535) or an int32 value, the whole text.
bool parse_register(std::string_view text, uint16_t* reg);
bool parse_int32(std::string_view text, int32_t* value);

// Server and client modes (server.cpp, client.cpp): exit statuses. With
// closeUnanswered, the first request of exactly that text is closed without
// an answer and not applied (a fault for tests).
int run_server(const char* journalPath, bool journalTimes = false, const char* closeUnanswered = nullptr);
int run_client(int argc, char** argv);
