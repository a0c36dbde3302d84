// Cuts the byte stream from the dongle into ESP3 packets, without any I/O.
//
// What can go wrong on the line: a read may hold several packets, part of one,
// or bytes that belong to no packet (the tail of a packet whose start was lost,
// noise while the dongle starts). Nothing is assembled until a read shows a sync
// byte followed by 0x00, the high byte of a data length below 256; a lone 0x55
// at the start of a read is taken on trust. The header then announces the
// packet's length and bytes are collected until it is complete. Behind a packet
// the next start is looked for again (0x55 0x00, or a single trailing 0x55).
//
// A damaged header on a live line announces a false length of up to 256
// bytes; waiting for it would swallow the packets that arrive meanwhile. In
// radio reception the header CRC is therefore tested as soon as the six header
// bytes are there: a mismatch drops that sync byte and the next 0x55 0x00 is
// hunted for from the byte after it, so the bytes inside the false header are
// looked at again. A packet that lost a byte on the line is complete one byte
// too late: it takes the next packet's sync byte as its own data CRC. So in
// radio reception a packet whose data CRC fails is handed on as it is (the
// receiver reports it) and then the hunt goes on from the byte after its sync
// byte as well, which finds the next packet inside it. The dongle's answer
// while it is identified is not tested.
// The daemon prints each damaged header; a user that keeps its own account
// (the installer's dump tool) is told of it instead.
//
// The assembly buffer holds 256 bytes. A header that announces more (after a
// lone 0x55 the length is not tested, and noise can look like a header) would
// never complete and would overrun the buffer, so such an assembly is dropped
// and the next 0x55 0x00 behind its sync byte is hunted for. Bytes of a read
// are moved into the buffer only as far as there is room; the rest waits in the
// read until the packets before them are handed on, so a packet of up to 256
// bytes always passes whole and in one piece.
#include "link/link.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kSync = 0x55;
constexpr int kHeaderSize = 6;  // sync byte, lengths, packet type, header CRC

// The bytes still to be looked at: the assembly buffer followed by the part of
// the current read not yet moved into it. Positions count from the buffer start.
struct Stream {
    PacketAssembly& a;
    const uint8_t* read;
    int readCount;
    int used;

    int size() const { return a.count + (readCount - used); }
    uint8_t at(int i) const { return i < a.count ? a.buffer[i] : read[used + (i - a.count)]; }

    // Moves read bytes into the buffer as far as there is room.
    void top_up()
    {
        int take = std::min(kPacketBufferSize - a.count, readCount - used);
        if (take > 0) {
            std::memcpy(a.buffer.data() + a.count, read + used, static_cast<size_t>(take));
            a.count += take;
            used += take;
        }
    }

    void drop_front(int k)
    {
        if (k <= a.count) {
            std::memmove(a.buffer.data(), a.buffer.data() + k, static_cast<size_t>(a.count - k));
            a.count -= k;
        } else {
            used += k - a.count;
            a.count = 0;
        }
        top_up();
    }

    void clear()
    {
        a.count = 0;
        used = readCount;
    }

    // First position from `from` on with 0x55 followed by 0x00; -1 when none.
    int find_sync(int from) const
    {
        const int n = size();
        for (int p = from; p + 1 < n; ++p)
            if (at(p) == kSync && at(p + 1) == 0x00)
                return p;
        return -1;
    }

    // Drops the sync byte of a damaged header and hunts for the next 0x55
    // 0x00 from the byte after it. A 0x55 at the very end is kept: its 0x00
    // may still be on the way.
    void drop_damaged_header()
    {
        a.expectedRest = 0;
        const int n = size();
        int p = find_sync(1);
        if (p < 0)
            p = at(n - 1) == kSync ? n - 1 : n;
        if (p < n)
            drop_front(p);
        else
            clear();
    }

    // Of the bytes from `from` on, keeps what can begin the next packet.
    void keep_next_start(int from)
    {
        a.expectedRest = 0;
        const int rest = size() - from;
        if (rest >= 2) {
            int p = find_sync(from);
            if (p < 0)
                clear();
            else
                drop_front(p);
        } else if (rest == 1 && at(from) == kSync) {
            drop_front(from);
        } else {
            clear();
        }
    }
};

// A complete header whose CRC fails, where headers are tested. One that
// announces more than the buffer holds is left to the silent drop below: that
// is what bytes after a stray lone 0x55 look like.
bool header_damaged(const PacketAssembly& a)
{
    return a.count >= kHeaderSize && a.headerCrcTested != nullptr &&
           esp3_packet_length(a.buffer.data()) <= kPacketBufferSize && a.headerCrcTested() &&
           esp3_crc8_block(a.buffer.data() + 1, 4) != a.buffer[5];
}

}  // namespace

int esp3_packet_length(const uint8_t* packet)
{
    return 7 + ((packet[1] << 8) | packet[2]) + packet[3];
}

int assembly_feed(PacketAssembly& assembly, const uint8_t* bytes, int count, PacketSink sink, void* context)
{
    if (count < 0)
        count = 0;
    Stream s{assembly, bytes, count, 0};
    if (assembly.count == 0) {
        assembly.expectedRest = 0;
        if (count <= 1) {
            // A single byte starts an assembly only when it is the sync byte.
            if (count == 1 && bytes[0] != kSync)
                s.used = count;
        } else {
            int p = s.find_sync(0);
            s.used = p < 0 ? count : p;
        }
    }
    s.top_up();

    for (;;) {
        if (assembly.expectedRest == 0 && header_damaged(assembly)) {
            if (assembly.headerDropped != nullptr)
                assembly.headerDropped(assembly.buffer.data(), assembly.count, context);
            else
                check_esp_header_crc(assembly.buffer.data());  // prints "header crc error"
            s.drop_damaged_header();
            continue;
        }
        if (assembly.expectedRest == 0 && assembly.count >= 7)
            assembly.expectedRest = ((assembly.buffer[1] << 8) | assembly.buffer[2]) + assembly.buffer[3] + 1;
        if (assembly.expectedRest == 0)
            break;
        const int length = assembly.expectedRest + 6;
        if (length > kPacketBufferSize) {
            // In radio reception a 0x55 that ends the bytes is kept: behind a
            // packet with a bad data CRC it may be the next packet's sync byte.
            if (assembly.headerCrcTested != nullptr && assembly.headerCrcTested())
                s.drop_damaged_header();
            else
                s.keep_next_start(1);
            continue;
        }
        if (s.size() < length)
            break;
        // length <= 256 and the buffer is topped up: the packet lies in it whole.
        // Asked before the hand-over, which may end the identification.
        const bool dataDamaged = assembly.headerCrcTested != nullptr && assembly.headerCrcTested() &&
                                 esp3_crc8_block(assembly.buffer.data() + kHeaderSize, length - kHeaderSize - 1) !=
                                     assembly.buffer[static_cast<size_t>(length - 1)];
        int result = sink(assembly.buffer.data(), assembly.count, context);
        if (result != 0)
            return result;
        if (dataDamaged)
            s.drop_damaged_header();
        else
            s.keep_next_start(length);
    }
    // Whatever is left is shorter than its announced length (at most 256), so
    // every byte of the read is in the buffer by now.
    return 0;
}
