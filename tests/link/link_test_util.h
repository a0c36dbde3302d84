// Helpers shared by the link tests: packets built with their CRCs, hex text,
// and a pseudo-terminal pair standing in for the dongle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "link/link.h"

namespace link_test {

// An ESP3 packet with computed lengths and CRCs.
inline std::vector<uint8_t> make_packet(uint8_t type, const std::vector<uint8_t>& data,
                                        const std::vector<uint8_t>& optional = {})
{
    std::vector<uint8_t> p = {0x55, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() & 0xFF),
                              static_cast<uint8_t>(optional.size()), type};
    p.push_back(esp3_crc8_block(p.data() + 1, 4));
    p.insert(p.end(), data.begin(), data.end());
    p.insert(p.end(), optional.begin(), optional.end());
    p.push_back(esp3_crc8_block(p.data() + 6, static_cast<int>(data.size() + optional.size())));
    return p;
}

// A version answer: return code, APP 2.11.1.0, API 2.6.3.0, chip ID 019A0BC4,
// chip version 45020000 and the description in 16 zero-padded bytes.
inline std::vector<uint8_t> version_answer(uint8_t returnCode = 0, const std::string& description = "TESTAPP")
{
    std::vector<uint8_t> data = {returnCode, 2, 11, 1, 0, 2, 6, 3, 0, 0x01, 0x9A, 0x0B, 0xC4, 0x45, 0x02, 0x00, 0x00};
    for (size_t i = 0; i < 16; ++i)
        data.push_back(i < description.size() ? static_cast<uint8_t>(description[i]) : 0);
    return make_packet(kPacketResponse, data);
}

// An ERP1 radio telegram (RORG F6, one payload byte) as a dongle forwards it.
inline std::vector<uint8_t> radio_telegram(uint8_t payload = 0x30)
{
    return make_packet(kPacketRadioErp1, {0xF6, payload, 0x01, 0x9A, 0x0B, 0xC4, 0x30},
                       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x4A, 0x00});
}

inline std::string hex(const uint8_t* bytes, int count)
{
    std::string text;
    char two[3];
    for (int i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

inline std::string hex(const std::vector<uint8_t>& bytes)
{
    return hex(bytes.data(), static_cast<int>(bytes.size()));
}

// A pseudo-terminal: the test holds the master, the code under test opens the slave.
struct Pty {
    int master = -1;
    std::string slave;

    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = ptsname(master);
        struct termios t;
        if (tcgetattr(master, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(master, TCSANOW, &t);
        }
    }
    ~Pty() { close_master(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void close_master()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
    void write_bytes(const std::vector<uint8_t>& bytes) const
    {
        if (write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            std::perror("pty write");
    }
    // What arrives within timeoutMs; stops early once want bytes arrived.
    std::vector<uint8_t> read_bytes(size_t want, int timeoutMs) const
    {
        std::vector<uint8_t> got;
        uint8_t buf[512];
        while (got.size() < want) {
            struct pollfd p {
                master, POLLIN, 0
            };
            if (poll(&p, 1, timeoutMs) <= 0 || (p.revents & POLLIN) == 0)
                break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};

}  // namespace link_test
