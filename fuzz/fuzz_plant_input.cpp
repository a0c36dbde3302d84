// Fuzz target: what reaches tidewarden-plant from outside, by the first byte:
//   0  a message from the broker: topic and payload split at the first NUL,
//      through the topic, slot message and status parsers (a message taken
//      keeps its promises: slot 0..15, lamps and levels in range);
//   1  an HTTP query: "key=value" pairs split at '&' (already decoded, as the
//      HTTP library hands them), through the query parameters;
//   2  plant.conf and a users file (the text split at the first NUL).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tools/plant/plant.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace plant;
    if (size < 1)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t nul = text.find('\0');
    std::string_view first = text.substr(0, nul), second = nul == std::string_view::npos ? "" : text.substr(nul + 1);
    std::string why;
    switch (data[0] % 3) {
    case 0: {
        auto topic = parse_topic("tidewarden", first, why);
        if (topic &&
            (topic->controller.empty() || topic->controller.find('/') != std::string::npos || topic->slot > 15))
            std::abort();
        if (auto m = parse_slot_message(second, why)) {
            if (m->slot < 0 || m->slot > 15 || m->condition < 0 || m->condition > 255 || m->signal < 0 ||
                m->signal > 3 || m->battery < -1 || m->battery > 3 || second.size() > kPayloadMax)
                std::abort();
            for (int l : m->lamps)
                if (l < -1 || l > 3)
                    std::abort();
        }
        if (auto s = parse_status_message(second, why))
            if (s->seqStart < -1)
                std::abort();
        break;
    }
    case 1: {
        std::multimap<std::string, std::string> params;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t amp = text.find('&', start);
            std::string_view pair =
                text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            std::size_t eq = pair.find('=');
            params.emplace(std::string(pair.substr(0, eq)),
                           eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
            if (amp == std::string_view::npos)
                break;
            start = amp + 1;
        }
        Query q;
        if (parse_query(params, q, why)) {
            if ((q.slot < -1 || q.slot > 15) || q.limit < 1 || q.limit > 1000 || (q.from && q.to && *q.to < *q.from))
                std::abort();
        } else if (why.empty()) {
            std::abort();
        }
        break;
    }
    default: {
        PlantConfig c = parse_plant_config(std::string(first));
        if (c.settings.listenPort < 0 || c.settings.listenPort > 65535 || c.settings.keepDays < 1)
            std::abort();
        std::vector<std::string> complaints;
        Users u = parse_users(std::string(second), complaints);
        for (const auto& [user, hash] : u.hashes)
            if (user.empty() || hash.empty() || hash[0] != '$')
                std::abort();
        break;
    }
    }
    return 0;
}
