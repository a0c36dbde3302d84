// Learning originator IDs: the list is loaded from OriginatorID.txt at start-up
// and grown by an ID's second sighting; the slots' module holds it for all threads.
#include "telegram/telegram.h"

#include <array>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"
#include "slots/slots.h"

namespace {

// First sightings, touched only by add_originatorID on the receive thread.
std::array<uint32_t, kCandidateRing> candidateIds{};
uint16_t candidateCount = 0;
uint16_t candidateNext = 0;

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the next hexadecimal number the way "%lX" does (blanks skipped, an
// optional 0x prefix, either case); false at the end or at a token that is no
// hexadecimal number. More than eight digits keep the low 32 bits.
bool next_hex(const std::string& text, size_t& pos, uint32_t& value)
{
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    if (pos < text.size() && text[pos] == '+')
        ++pos;
    if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        hex_digit(text[pos + 2]) >= 0)
        pos += 2;
    if (pos >= text.size() || hex_digit(text[pos]) < 0)
        return false;
    value = 0;
    while (pos < text.size() && hex_digit(text[pos]) >= 0) {
        value = (value << 4) | static_cast<uint32_t>(hex_digit(text[pos]));
        ++pos;
    }
    return true;
}

bool append_to_list(uint32_t id, const char* failText)
{
    if (originator_append(id))
        return true;
    std::printf(failText, originator_count());
    return false;
}

// Appends one line of 8 upper-case hex digits. A planted symlink must not
// redirect the write, hence O_NOFOLLOW. False unless the whole line is written.
bool append_to_file(uint32_t id)
{
    // O_NONBLOCK: a FIFO in its place must not stall the receive thread.
    int fd = open(root_path(fixed::kOriginatorIds).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        return false;
    }
    char line[16];
    int n = std::snprintf(line, sizeof line, "%08" PRIX32 "\n", id);
    bool whole = write(fd, line, static_cast<size_t>(n)) == n;
    bool closed = close(fd) == 0;  // a failed close may have lost the line
    return whole && closed;
}

}  // namespace

void read_originatorID_List()
{
    clear_originator_list();
    int fd = open(root_path(fixed::kOriginatorIds).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string text;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char chunk[4096];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
    }
    (void)close(fd);

    for (uint32_t id : parse_originator_ids(text))
        append_to_list(id, "read_originatorID_List: malloc error(%d)\n");
}

std::vector<uint32_t> parse_originator_ids(const std::string& text)
{
    std::vector<uint32_t> ids;
    size_t pos = 0;
    uint32_t id = 0;
    while (next_hex(text, pos, id))
        ids.push_back(id);
    return ids;
}

void add_originatorID(uint32_t id)
{
    // Only this thread appends, so the list cannot grow between the tests and the append.
    if (originator_count() >= kOriginatorLearnLimit || originator_listed(id))
        return;
    bool seenBefore = false;
    for (int i = 0; i < candidateCount; ++i)
        if (candidateIds[static_cast<size_t>(i)] == id) {
            seenBefore = true;
            break;
        }
    if (!seenBefore) {
        candidateIds[candidateNext] = id;
        candidateNext = static_cast<uint16_t>((candidateNext + 1) % kCandidateRing);
        if (candidateCount < kCandidateRing)
            ++candidateCount;
        return;
    }
    // Second sighting. When the line cannot be written the list stays as it
    // is, so its indexes keep matching the file's line numbers.
    if (!append_to_file(id))
        return;
    append_to_list(id, "add_originatorID: malloc error(%d)\n");
}

void clear_originator_list()
{
    originator_list_clear();
    candidateIds.fill(0);
    candidateCount = 0;
    candidateNext = 0;
}
