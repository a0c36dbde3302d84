// The receive thread's handling of one radio packet: CRC test, classification,
// learning of the sender, and hand-over to the analysis thread of its slot.
#include "telegram/telegram.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "link/link.h"
#include "registry/registry.h"
#include "slots/slots.h"

namespace {

// Telegrams are taken until the stop: takingLock is held while one is handed
// on, so that the stop finds none half handed over.
std::mutex takingLock;
bool taking = true;
bool refusalSaid = false;

// The first monitored slot naming this sender; -1 when none does.
int find_slot(uint32_t id)
{
    const int count = originator_count();
    for (int i = 0; i < kSlotCount; ++i) {
        const TransmitterSlot& slot = transmitterSlots[static_cast<size_t>(i)];
        uint32_t known = 0;
        if (slot.monitored.load() != 0 && slot.originatorIndex < count && originator_at(slot.originatorIndex, known) &&
            known == id)
            return i;
    }
    return -1;
}

}  // namespace

void stop_taking_telegrams()
{
    std::scoped_lock gate(takingLock);
    taking = false;
    // The receive thread hands nothing on any more; the analyses under way
    // end, so that their records exist before the stop's write-back.
    for (TransmitterSlot& slot : transmitterSlots)
        slot.analysisThread.wait_ended();
}

int proc_radio_telegram(const uint8_t* packet, int count)
{
    std::scoped_lock gate(takingLock);
    if (!taking) {
        if (!refusalSaid) {
            refusalSaid = true;
            std::printf("stopping: telegram not taken\n");
        }
        return -1;
    }
    if (packet == nullptr || count <= 0) {
        std::printf("N/A(1)\n");
        return -1;
    }
    // Work on a zeroed copy of what was assembled: whatever the length fields
    // claim, nothing below reads outside these 256 bytes, and bytes that did
    // not arrive read as 0.
    uint8_t buffer[kPacketBufferSize] = {};
    const int available = std::min(count, kPacketBufferSize);
    std::memcpy(buffer, packet, static_cast<size_t>(available));
    // A packet that was not received whole is no packet.
    const int length = esp3_packet_length(buffer, available);
    if (length == 0 || length > available) {
        std::printf("N/A(1)\n");
        return -1;
    }
    if (check_esp_crc(buffer) == 0)
        return -1;

    const RadioTelegram t = classify_radio_telegram(buffer, available);
    int result = -1;
    if (t.kind == TelegramKind::TeachIn) {
        if (t.erp2)
            print_gp_teach_in(t.id, buffer + 12);
        result = 1;
        add_originatorID(t.id);
    } else if (t.kind == TelegramKind::Data) {
        result = 0;
    }
    if (result != 0 || t.id == 0 || t.payloadStart == 0 || t.dataLength == 0) {
        std::printf("N/A(2)\n");
        return result;
    }

    add_originatorID(t.id);
    const int s = find_slot(t.id);
    if (s < 0)
        return 0;
    TransmitterSlot& slot = transmitterSlots[static_cast<size_t>(s)];
    notifyCommMonitor(s);
    slot.analysisRunning = false;
    if (slot.analysisThread.joinable() && !slot.analysisThread.join()) {
        std::printf("fail: pthread_join error\n");
        return -5;
    }
    slot.dbm = t.dbm;
    try {
        slot.payloadLength =
            static_cast<uint16_t>(copy_payload(buffer, available, t.payloadStart, t.dataLength, slot.dataPayload));
    } catch (const std::bad_alloc&) {
        slot.dataPayload = {};
        slot.payloadLength = 0;
        std::printf("fail: malloc dataPayload(%dbyte)\n", t.dataLength);
        return -4;
    }
    if (!slot.analysisThread.start(analyze_thread, s)) {
        slot.dataPayload = {};
        slot.payloadLength = 0;
        std::printf("pthread_create error\n");
        return -6;
    }
    slot.analysisRunning = true;
    return 0;
}
