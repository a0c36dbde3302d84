// The framing of esp3dump: the daemon's packet assembly, with the header rule
// of radio reception, and an account of every byte of the stream.
//
// The assembly hands on complete packets and drops what cannot start one, but
// does not say how much it dropped. Fed no more than its buffer has room for,
// it holds, whenever it hands on a packet or returns, the newest bytes of the
// stream, so the stream offset of its first byte is known; every byte before
// that offset that lies in no packet was skipped. A header whose CRC fails is
// taken out as soon as its six bytes are there: its sync byte is dropped and
// the bytes behind it are fed again, so the hunt for the next 0x55 0x00
// starts at the byte after the false sync byte, as in the daemon.
#include "tools/esp3dump/esp3dump.h"

#include <algorithm>

namespace esp3dump {

namespace {

constexpr int kHeaderBytes = 6;  // sync byte, lengths, type, header CRC
constexpr int kBadHeader = 1;    // sink result that stops the assembly

bool header_damaged(const uint8_t* packet)
{
    return esp3_crc8_block(packet + 1, 4) != packet[5];
}

}  // namespace

int Framer::take_packet(const uint8_t* packet, int count, void* context)
{
    auto* self = static_cast<Framer*>(context);
    if (header_damaged(packet))
        return kBadHeader;
    Frame f;
    f.offset = self->consumed_ - count;
    f.skipped = f.offset - self->lastEnd_;
    f.bytes = packet;
    f.available = count;
    const int length = esp3_packet_length(packet);
    self->lastEnd_ = f.offset + length;
    ++self->packets_;
    self->packetBytes_ += length;
    (*self->sink_)(f);
    return 0;
}

void Framer::feed_chunk(const uint8_t* bytes, int count, const FrameSink& sink)
{
    sink_ = &sink;
    fed_ += count;
    consumed_ += count;
    int result = assembly_feed(assembly_, bytes, count, take_packet, this);
    while (result == kBadHeader || (assembly_.count >= kHeaderBytes && header_damaged(assembly_.buffer.data()))) {
        Frame f;
        f.headerError = true;
        f.offset = consumed_ - assembly_.count;
        f.skipped = f.offset - lastEnd_;
        f.bytes = assembly_.buffer.data();
        f.available = assembly_.count;
        lastEnd_ = f.offset + 1;
        ++headerErrors_;
        sink(f);
        // Everything behind the false sync byte is fed again, as one read.
        PacketAssembly rest = assembly_;
        const int restCount = assembly_.count - 1;
        assembly_ = PacketAssembly{};
        // Those bytes keep their stream offsets: consumed_ stays as it is.
        result = assembly_feed(assembly_, rest.buffer.data() + 1, restCount, take_packet, this);
    }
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
