// The framing of esp3dump: the daemon's packet assembly, with the header rule
// of radio reception, and an account of every byte of the stream.
//
// The assembly hands on complete packets and drops what cannot start one, but
// does not say how much it dropped. Fed no more than its buffer has room for,
// it holds, whenever it hands on a packet or returns, the newest bytes of the
// stream, so the stream offset of its first byte is known; every byte before
// that offset that lies in no packet was skipped. A header whose CRC fails is
// taken out as soon as its six bytes are there, as the daemon does in radio
// reception: its sync byte is dropped and the next 0x55 0x00 is hunted for from
// the byte after it; a 0x55 at the very end is kept, its 0x00 may be on the
// way. A header announcing more than the buffer holds is left to the
// assembly's silent drop, as in the daemon.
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

// Where the hunt after a damaged header goes on in the bytes behind its sync
// byte: at the first 0x55 0x00, else at a 0x55 that ends them; count: none.
int next_start(const uint8_t* bytes, int count)
{
    for (int p = 0; p + 1 < count; ++p)
        if (bytes[p] == 0x55 && bytes[p + 1] == 0x00)
            return p;
    return count > 0 && bytes[count - 1] == 0x55 ? count - 1 : count;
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
    while (result == kBadHeader ||
           (assembly_.count >= kHeaderBytes && esp3_packet_length(assembly_.buffer.data()) <= kPacketBufferSize &&
            header_damaged(assembly_.buffer.data()))) {
        Frame f;
        f.headerError = true;
        f.offset = consumed_ - assembly_.count;
        f.skipped = f.offset - lastEnd_;
        f.bytes = assembly_.buffer.data();
        f.available = assembly_.count;
        lastEnd_ = f.offset + 1;
        ++headerErrors_;
        sink(f);
        // The bytes from the next start on are fed again, as one read; they
        // keep their stream offsets, so consumed_ stays as it is.
        const PacketAssembly rest = assembly_;
        const uint8_t* behind = rest.buffer.data() + 1;
        const int p = next_start(behind, rest.count - 1);
        assembly_ = PacketAssembly{};
        result = assembly_feed(assembly_, behind + p, rest.count - 1 - p, take_packet, this);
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
