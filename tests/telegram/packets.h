// Builders of ESP3 radio packets for the telegram tests.
#pragma once

#include <cstdint>
#include <vector>

#include "link/link.h"

namespace packets {

// A whole packet from its type, data and optional data, with both CRCs.
inline std::vector<uint8_t> esp3(uint8_t type, const std::vector<uint8_t>& data, const std::vector<uint8_t>& opt)
{
    std::vector<uint8_t> p = {0x55, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() & 0xFF),
                              static_cast<uint8_t>(opt.size()), type};
    p.push_back(esp3_crc8_block(p.data() + 1, 4));
    std::vector<uint8_t> body = data;
    body.insert(body.end(), opt.begin(), opt.end());
    p.insert(p.end(), body.begin(), body.end());
    p.push_back(esp3_crc8_block(body.data(), static_cast<int>(body.size())));
    return p;
}

inline void put_id(std::vector<uint8_t>& v, uint32_t id)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        v.push_back(static_cast<uint8_t>(id >> shift));
}

// ERP1: RORG, payload, ID, status; optional data: sub-telegram number,
// destination FFFFFFFF, dBm, security level.
inline std::vector<uint8_t> erp1(uint8_t rorg, const std::vector<uint8_t>& payload, uint32_t id, uint8_t dbm)
{
    std::vector<uint8_t> data = {rorg};
    data.insert(data.end(), payload.begin(), payload.end());
    put_id(data, id);
    data.push_back(0x00);
    return esp3(kPacketRadioErp1, data, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, dbm, 0x00});
}

// ERP2: header, extended type, ID, rest; optional data: sub-telegram number, dBm.
inline std::vector<uint8_t> erp2(uint8_t header, uint8_t extType, uint32_t id, const std::vector<uint8_t>& rest,
                                 uint8_t dbm)
{
    std::vector<uint8_t> data = {header, extType};
    put_id(data, id);
    data.insert(data.end(), rest.begin(), rest.end());
    return esp3(kPacketRadioErp2, data, {0x01, dbm});
}

// n payload bytes starting with the sampling header.
inline std::vector<uint8_t> payload(uint8_t header, int n, uint8_t fill = 0x11)
{
    std::vector<uint8_t> v(static_cast<size_t>(n), fill);
    if (n > 0)
        v[0] = header;
    return v;
}

}  // namespace packets
