// Fuzz target: the text of mqtt.conf as the publishing parses it, and the
// payloads made from texts of any bytes.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_support.h"
#include "publish/publish.h"

namespace {

bool topic_level(const std::string& level)
{
    if (level.empty())
        return false;
    for (unsigned char c : level)
        if (c == '/' || c == '+' || c == '#' || c <= ' ' || c == 0x7f)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const MqttConfig c = parse_mqtt_config(text);
    for (const std::string& complaint : c.complaints)
        if (complaint.rfind("line ", 0) != 0)
            __builtin_trap();  // every complaint names its line
    const MqttSettings& s = c.settings;
    if (s.port < 0 || s.port > 65535 || s.keepalive < 5 || s.queueMaxMb < 1)
        __builtin_trap();
    if (!s.controller.empty() && !topic_level(s.controller))
        __builtin_trap();  // a controller is one topic level without wildcards
    if (s.host.find_first_of(" \t\n/") != std::string::npos)
        __builtin_trap();
    if (!mqtt_utf8(s.controller) || !mqtt_utf8(s.topicPrefix) || s.topicPrefix.empty() || s.topicPrefix[0] == '$')
        __builtin_trap();  // what a broker would refuse never reaches it
    if ((s.cafile.empty() && (!s.certfile.empty() || !s.keyfile.empty())) ||
        (s.username.empty() && !s.passwordFile.empty()))
        __builtin_trap();  // a key without the one it needs is refused
    if (!s.host.empty() && mqtt_servers(s).empty())
        __builtin_trap();  // a host list taken is one that connects can read

    // Any bytes as texts of a state: the payload is still valid JSON.
    SlotState state;
    state.facility = text;
    state.name = s.host;
    const std::string payload = format_event(state, 1, {"facility"});
    if (!nlohmann::json::accept(payload))
        __builtin_trap();
    return 0;
}
