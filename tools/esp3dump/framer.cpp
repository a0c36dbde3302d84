// The framing of esp3dump: the daemon's packet assembly, with the header rule
// of radio reception, and an account of every byte of the stream.
//
// The assembly hands on complete packets and tells of each damaged header it
// drops, but does not say how much else it dropped. Fed no more than its buffer
// has room for, it holds, whenever it hands on a packet, tells of a header or
// returns, the newest bytes of the stream, so the stream offset of its first
// byte is known; every byte before that offset that lies in no packet and is no
// dropped sync byte was skipped. Its header CRC test is always on, as in the
// daemon's radio reception; a header announcing more than the buffer holds is
// left to the assembly's silent drop, as in the daemon. A packet whose data CRC
// fails uses up only its sync byte, since the bytes behind it are looked at
// again for the next packet, as behind a damaged header.
#include "tools/esp3dump/esp3dump.h"

#include <algorithm>

namespace esp3dump {

Framer::Framer()
{
    assembly_.headerCrcTested = [] { return true; };
    assembly_.headerDropped = drop_header;
}

int Framer::take_packet(const uint8_t* packet, int count, void* context)
{
    auto* self = static_cast<Framer*>(context);
    Frame f;
    f.offset = self->consumed_ - count;
    f.skipped = f.offset - self->lastEnd_;
    f.bytes = packet;
    f.available = count;
    const int length = esp3_packet_length(packet);
    // After a packet whose data CRC fails the assembly looks for the next
    // packet from the byte after its sync byte: only that byte is used up.
    const int used = esp3_crc8_block(packet + 6, length - 7) == packet[length - 1] ? length : 1;
    self->lastEnd_ = f.offset + used;
    ++self->packets_;
    self->packetBytes_ += used;
    (*self->sink_)(f);
    return 0;
}

void Framer::drop_header(const uint8_t* header, int count, void* context)
{
    auto* self = static_cast<Framer*>(context);
    Frame f;
    f.headerError = true;
    f.offset = self->consumed_ - count;
    f.skipped = f.offset - self->lastEnd_;
    f.bytes = header;
    f.available = count;
    self->lastEnd_ = f.offset + 1;  // only the sync byte is dropped
    ++self->headerErrors_;
    (*self->sink_)(f);
}

void Framer::feed_chunk(const uint8_t* bytes, int count, const FrameSink& sink)
{
    sink_ = &sink;
    fed_ += count;
    consumed_ += count;
    assembly_feed(assembly_, bytes, count, take_packet, this);
    sink_ = nullptr;
}

void Framer::feed(const uint8_t* bytes, int count, const FrameSink& sink)
{
    // No more than the buffer has room for at a time: the assembly then holds
    // every byte it has not dropped or handed on.
    int done = 0;
    while (done < count) {
        int room = std::max(1, kPacketBufferSize - assembly_.count);
        int n = std::min(room, count - done);
        feed_chunk(bytes + done, n, sink);
        done += n;
    }
}

}  // namespace esp3dump
