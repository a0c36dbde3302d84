// The per-telegram analysis thread: evaluates a slot's payload copy, writes the
// registers of exactly the values that changed and appends a state log record.
#include "telegram/telegram.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "csvlog/statelog/statelog.h"
#include "daemon/daemon.h"
#include "lighting/lighting.h"
#include "registers/registers.h"
#include "slots/slots.h"

void analyze_thread(int slot)
{
    if (slot < 0 || slot >= kSlotCount)
        return;
    TransmitterSlot& ts = transmitterSlots[static_cast<size_t>(slot)];
    // The configuration as the telegram found it, checked for changes once.
    const ConfigMoment moment;
    // The copy always holds at least kPayloadRoom bytes (see copy_payload); an
    // empty one would mean no telegram was stored, so read nothing then.
    const uint8_t header = ts.dataPayload.empty() ? 0 : ts.dataPayload[0];
    const int logSize = ts.dataPayload.empty() ? 0 : get_log_data_size(header);

    uint32_t orgID = 0;
    originator_at(ts.originatorIndex, orgID);
    char text[64];
    std::snprintf(text, sizeof text, "start analyze thread - orgID:%08" PRIX32, orgID);
    print_log(LOG_INFO, text);

    // A write that fails here (the table tool away or stalled) leaves the
    // registers behind the evaluation memory; the slot's next analysis
    // writes all its values again.
    const unsigned failedBefore = regbank_thread_failures();
    EvalValues values{};
    const int flags = eval_light_state(slot, values);
    if (flags > 0) {
        // Condition first, battery last: bit 7 - b of the flags marks value b,
        // which belongs in column 2 + b.
        for (int b = 0; b < 8; ++b) {
            if ((flags & (0x80 >> b)) == 0)
                continue;
            const int32_t value = values[static_cast<size_t>(b)];
            regbank_write_numbers(
                &value,
                &RegisterMap[static_cast<size_t>(slot)][static_cast<size_t>(kColCondition) + static_cast<size_t>(b)],
                1);
        }
    }

    if (regbank_thread_failures() != failedBefore)
        mark_results_unpublished(slot);
    notify_slot_changed(slot, ts.dbm);

    if (logSize != 0) {
        uint8_t status = 0;
        uint8_t lamps[5] = {};
        get_log_state(slot, &status, lamps);
        write_state_log(static_cast<uint8_t>(slot), orgID, ts.dataPayload.data(), static_cast<uint8_t>(logSize),
                        static_cast<uint8_t>(ts.dbm), static_cast<uint8_t>((header >> 3) & 0x03), status, lamps);
    }

    // Emptied, its memory kept for the slot's next payload: no allocation per telegram.
    ts.dataPayload.clear();
    ts.payloadLength = 0;
}
