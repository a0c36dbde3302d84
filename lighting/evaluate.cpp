// The evaluation of one telegram of a slot, its alert mail checks and the
// reaction to a transmitter that fell silent.
#include "lighting/lighting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "alertmail/alertmail.h"
#include "daemon/daemon.h"
#include "registers/registers.h"
#include "slots/slots.h"

namespace {

constexpr int kNumberUnread = 99;  // preset of a mail state read; stays when the read fails

// The colour of each slot's last condition found, guarded by the slot's lock,
// so that a republished condition name comes with its colour.
std::array<std::array<char, 16>, 16> lastColor{};

// A cycle end decides the condition; -1 for a header that is rejected.
int cycle_end(int rcvRegion, int lampGroup, bool evalNow)
{
    bool accepted = (rcvRegion == 0) ? (lampGroup <= 2 || lampGroup == 5) : (lampGroup <= 5);
    if (!accepted)
        return -1;
    int last = (rcvRegion == 0) ? 2 : 4;
    return (evalNow || lampGroup == last || lampGroup == 5) ? 1 : 0;
}

// Rewrites column 16 when the register holds another colour than the one found.
void refresh_color(int slot, const char* color)
{
    char current[12] = "";
    uint16_t reg = RegisterMap[slot][kColColor];
    regbank_read_strings(current, &reg, 1, sizeof current);
    if (std::strcmp(current, color) != 0)
        write_slot_string(slot, kColColor, color);
}

// A republish writes every column, also those the memory does not know yet
// since the reset: those get the register's reset value, not the marker.
void publishable(EvalValues& values)
{
    if (values[0] == kNoneYet)
        values[0] = kCondNoMatch;
    for (int i = 1; i <= 5; ++i)
        if (values[static_cast<std::size_t>(i)] == kNoState)
            values[static_cast<std::size_t>(i)] = kLampOff;
    for (int i = 6; i <= 7; ++i)
        if (values[static_cast<std::size_t>(i)] == kNoneYet)
            values[static_cast<std::size_t>(i)] = 99;
}

}  // namespace

void set_condition_name(int slot, uint8_t condition, const char* color)
{
    if (static_cast<unsigned>(slot) >= 16)
        return;
    std::string path = root_path(fixed::kConditionName);
    ConfigFile file(path);
    if (!file) {
        out_printf("Cannot find condition file(%s)\n", path.c_str());
        return;
    }
    char name[256];
    int found = lookup_condition_name(file.get(), condition, name, sizeof name);
    if (found == 2) {
        write_slot_string(slot, kColCondName, name);
        write_slot_string(slot, kColColor, color);
    }
}

int eval_light_state(int slot, EvalValues& values)
{
    if (static_cast<unsigned>(slot) >= 16)
        return -1;
    std::scoped_lock lock(slot_eval_lock(slot));
    const TransmitterSlot& ts = transmitterSlots[slot];
    // Never read past the copy, whatever length the telegram claimed.
    int length = static_cast<int>(std::min<std::size_t>(ts.payloadLength, ts.dataPayload.size()));
    if (length < 1) {
        out_printf("short payload(--): 0 of 1 bytes\n");
        return -1;
    }
    const uint8_t* payload = ts.dataPayload.data();

    uint8_t prevBattery = batteryLevel[slot].load();
    uint8_t prevSignal = signalLevel[slot].load();
    uint8_t prevCond = condIndex[slot].load();

    uint8_t header = payload[0];
    bool evalNow = (header & 0x80) != 0;
    int rcvRegion = (header >> 5) & 0x03;
    int lampGroup = header & 0x07;
    batteryLevel[slot].store((header >> 3) & 0x03);

    if (rcvRegion == 3) {
        out_printf("illegal rcv region(%02x,%02x)\n", header, rcvRegion);
        return -1;
    }
    int cycle = cycle_end(rcvRegion, lampGroup, evalNow);
    if (cycle < 0)
        return -1;
    // A telegram shorter than its layout is rejected: dark samples made up for
    // the missing bytes would report lamps switching that never did.
    int needed = payload_bytes_needed(rcvRegion, lampGroup);
    if (length < needed) {
        out_printf("short payload(%02x): %d of %d bytes\n", header, length, needed);
        return -1;
    }
    // Values lost while the table tool was away are written again now, even
    // when they did not change since. Taken only by an accepted telegram: a
    // rejected one writes nothing, so the republish waits for the next.
    const bool republish = take_results_unpublished(slot);

    uint8_t prevLamps[5];
    for (int i = 0; i < 5; ++i)
        prevLamps[i] = lampStates[slot][i].load();
    char color[16] = "";
    bool colorFound = false;
    uint8_t cond = prevCond;
    {
        // The telegram's lines (samples, lamps, colours, condition) leave in
        // one write, before its first register exchange.
        const StdoutBatch lines;
        if (lampGroup == 5)
            decode_direct(payload, length, lampStates[slot].data(), slot);
        else
            decode_sampling(payload, length, lampStates[slot].data(), rcvRegion, slot, lampGroup);
        set_light_cond(slot);

        if (cycle == 1) {
            uint8_t states[5];
            for (int i = 0; i < 5; ++i)
                states[i] = lampStates[slot][i].load();
            uint8_t found = find_condition(slot, states, color);
            if (found != kCondNoMatch) {
                cond = found;
                colorFound = true;
                std::snprintf(lastColor[slot].data(), lastColor[slot].size(), "%s", color);
            }
        }
        condIndex[slot].store(cond);
        if (cond != prevCond)
            set_condition_table(slot, cond);
    }

    int flags = 0;
    values[0] = cond;
    if (cond != prevCond) {
        flags |= 0x80;
        set_condition_name(slot, cond, color);
        check_condition_mail(slot);
    } else if (republish) {
        // Name and colour again, but no mail check: a mail belongs to a
        // change, and the handshake in column 17 may have moved on since.
        flags |= 0x80;
        if (lastColor[slot][0] == '#')
            set_condition_name(slot, cond, lastColor[slot].data());
    } else if (colorFound && color[0] == '#') {
        refresh_color(slot, color);
    }

    for (int i = 0; i < 5; ++i) {
        uint8_t state = lampStates[slot][i].load();
        values[1 + i] = state;
        if (state != prevLamps[i] || republish)
            flags |= 1 << (6 - i);
    }
    uint8_t signal = static_cast<uint8_t>(get_signal_level(ts.dbm));
    signalLevel[slot].store(signal);
    values[6] = signal;
    if (signal != prevSignal || republish)
        flags |= 0x02;
    uint8_t battery = batteryLevel[slot].load();
    values[7] = battery;
    if (battery != prevBattery) {
        flags |= 0x01;
        check_battery_mail(slot);
    } else if (republish) {
        // Column 18 at 2 with the level still low would compose the mail again.
        flags |= 0x01;
    }
    if (republish)
        publishable(values);
    return flags;
}

void check_condition_mail(int slot)
{
    int32_t st = read_slot_number(slot, kColMailState1, kNumberUnread);
    uint8_t cond = condIndex[slot].load();
    if (cond == 0 && st == 0) {
        if (alert_mail_enabled(1, static_cast<uint8_t>(slot)) == 0)
            return;
        if (start_alert_mail_delay(slot) != 0)
            return;
        set_alert_mail(1, static_cast<uint8_t>(slot));
        write_slot_number(slot, kColMailState1, 1);
    } else if (cond != 0 && st == 2) {
        write_slot_number(slot, kColMailState1, 0);
    }
}

void check_battery_mail(int slot)
{
    int32_t st = read_slot_number(slot, kColMailState2, kNumberUnread);
    if (st != 0 && st != 2)
        return;
    uint8_t level = batteryLevel[slot].load();
    uint8_t kind = (level == 0) ? 3 : (level <= 2 ? 2 : 0);
    if (kind != 0) {
        if (alert_mail_enabled(kind, static_cast<uint8_t>(slot)) != 0) {
            set_alert_mail(kind, static_cast<uint8_t>(slot));
            write_slot_number(slot, kColMailState2, 1);
        }
    } else if (st == 2) {
        write_slot_number(slot, kColMailState2, 0);
    }
}

void handle_comm_timeout(int slot)
{
    if (static_cast<unsigned>(slot) >= 16)
        return;
    std::scoped_lock lock(slot_eval_lock(slot));
    reset_slot_registers(slot);
    reset_eval_memory(slot);
    write_slot_number(slot, kColSignal, 0);
    signalLevel[slot].store(0);
    set_light_cond(slot);
    set_condition_table(slot, kCondAllOff);
    notify_slot_changed(slot, 255);  // silent: no signal strength
}
void get_log_state(int slot, uint8_t* status, uint8_t lamps[5])
{
    if (static_cast<unsigned>(slot) >= 16)
        return;
    *status = condIndex[slot].load();
    for (int i = 0; i < 5; ++i)
        lamps[i] = lampStates[slot][i].load();
}
