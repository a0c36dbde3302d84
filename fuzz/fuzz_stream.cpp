// Fuzz target: the byte stream from the dongle, through packet assembly,
// dispatch, classification and the evaluation of each accepted telegram.
//
// Input: one control byte, one read-size byte, then the stream. Control bit 0
// starts the run in identification (the first packet must be a version
// answer), bit 1 ends it with the silence reaction of slot (control >> 4),
// bit 2 lets the register table answer. The stream is handed over in reads of
// the given size (0 means 256), as the receive loop reads it. Every run starts
// from the same state: the learned list reloaded from its file, the
// evaluation memory reset, all 16 slots monitored with transmitter i in slot
// i, an empty register table (so the alert mail states read 0).
//
// Without bit 2 no socket is in place and every register exchange fails at
// once. With it, a thread of this process serves the socket with regbank's
// own request parser and table logic; that costs a round trip per register,
// and is what lets the alert mails and the colour refresh run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"
#include "fuzz_support.h"
#include "lighting/lighting.h"
#include "link/link.h"
#include "registers/registers.h"
#include "registry/registry.h"
#include "telegram/telegram.h"
#include "tools/regbank/regbank.h"

namespace {

// The register table served to the daemon while a run asks for it.
std::mutex tableLock;
RegisterTable table;
std::string socketPath;  // where the daemon looks for the socket
std::string parkedPath;  // where the socket waits while no run wants it

void serve_one(int fd)
{
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string received;
    char buf[8192];
    // The daemon sends one request and waits for the answer.
    while (parse_request(received).kind == RequestKind::kInvalid && received.size() < kMaxRequest) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        received.append(buf, static_cast<size_t>(n));
    }
    std::string answer;
    {
        std::scoped_lock lock(tableLock);
        bool changed = false;
        answer = apply_request(table, parse_request(received), &changed);
    }
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
}

void register_server()
{
    int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listenFd < 0 || !copy_text(addr.sun_path, sizeof addr.sun_path, parkedPath.c_str()) ||
        bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 16) != 0)
        __builtin_trap();  // the fixture itself is broken
    std::thread([listenFd] {
        for (;;) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve_one(fd);
        }
    }).detach();
}

// Puts the socket in its place or takes it away, for the run to come.
void serve_registers(bool on)
{
    if (on)
        rename(parkedPath.c_str(), socketPath.c_str());
    else
        rename(socketPath.c_str(), parkedPath.c_str());
    std::scoped_lock lock(tableLock);
    table = RegisterTable{};
}

// The IDs the slots name, in the list's order (index i is slot i's transmitter).
std::string learned_ids()
{
    std::string text;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%08X\n", 0x0412A001u + i);
        text += line;
    }
    return text;
}

const char* const kThresh = "6\n6\n6\n6\n6\n";
const char* const kAssign =
    "1,#FF3000,1,0,3,0,1\n2,#FFFF00,1,3,2,4,2\n3,#00E000,1,2,2,5,3\n4,#20AAFF,1,6,0,0,4\n5,#FFFFFF,1,7,0,0,5\n";

// A version answer the dongle would send (33 data bytes), in a receive buffer.
std::array<uint8_t, kPacketBufferSize> version_answer()
{
    std::array<uint8_t, kPacketBufferSize> p{};
    const uint8_t head[] = {0x55, 0x00, 0x21, 0x00, kPacketResponse};
    std::copy(std::begin(head), std::end(head), p.begin());
    p[5] = esp3_crc8_block(p.data() + 1, 4);
    p[6] = 0;  // return code OK
    const char desc[] = "FUZZAPP";
    std::copy(std::begin(desc), std::end(desc) - 1, p.begin() + 23);
    p[39] = esp3_crc8_block(p.data() + 6, 33);
    return p;
}

int radio_packet(const uint8_t* packet, int count)
{
    return proc_radio_telegram(packet, count);
}

int sink(const uint8_t* packet, int count, void* context)
{
    // The assembly hands on whole packets only, from the sync byte on; the
    // count is what was assembled, the packet and any bytes behind it.
    if (count > kPacketBufferSize || packet[0] != 0x55 || esp3_packet_length(packet) > count)
        __builtin_trap();
    return dispatch_packet(packet, count, *static_cast<const RecvHooks*>(context)) < 0 ? -13 : 0;
}

void join_analyses()
{
    for (TransmitterSlot& slot : transmitterSlots) {
        if (slot.analysisThread.joinable())
            slot.analysisThread.join();
        slot.analysisRunning = false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tw_fuzz::private_root();
    tw_fuzz::quiet_stdout();
    regbank_set_timeout(1000);
    socketPath = root_path(fixed::kRegbankSocket);
    parkedPath = root_path("/tmp/regbank.parked");
    register_server();
    tw_fuzz::write_root_file(fixed::kConditionName, "0,Alarm\n2,Running\n3,Waiting\n100,Stopped\n");
    tw_fuzz::write_root_file(fixed::kLogFileMng, "9,0,0\n");  // no weekly switch, no scripts
    for (int s = 0; s < kSlotCount; ++s) {
        const std::string dir = std::string(fixed::kFileDir) + "/" + (s < 9 ? "0" : "") + std::to_string(s + 1);
        tw_fuzz::write_root_file(dir + "/SamplingThresh.txt", kThresh);
        tw_fuzz::write_root_file(dir + "/StateAssignMng.txt", kAssign);
        tw_fuzz::write_root_file(dir + "/AlertMailMng.txt", "1,1,1\n");
        tw_fuzz::write_root_file(dir + "/AlertMailTitle1.txt", "[Alarm] @facility@\n");
        tw_fuzz::write_root_file(dir + "/AlertMail1.txt", "@facility@ reports an alarm.\n");
        tw_fuzz::write_root_file(dir + "/AlertMailTitle2-1.txt", "[Battery low] @facility@\n");
        tw_fuzz::write_root_file(dir + "/AlertMail2-1.txt", "Battery of @facility@ low.\n");
        tw_fuzz::write_root_file(dir + "/AlertMailTitle2-2.txt", "[Battery empty] @facility@\n");
        tw_fuzz::write_root_file(dir + "/AlertMail2-2.txt", "Battery of @facility@ empty.\n");
        set_facility_name(s, "Machine " + std::to_string(s + 1));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t control = data[0];
    const int readSize = data[1] == 0 ? kPacketBufferSize : data[1];
    data += 2;
    size -= 2;

    // The same start for every run: what a run learned is forgotten.
    read_originatorID_List();
    if (originator_count() != kSlotCount) {
        tw_fuzz::write_root_file(fixed::kOriginatorIds, learned_ids());
        read_originatorID_List();
    }
    unlink(root_path(fixed::kTmpStateLog).c_str());
    reset_eval_memory(kSlotCount);
    for (int s = 0; s < kSlotCount; ++s) {
        TransmitterSlot& slot = transmitterSlots[static_cast<size_t>(s)];
        slot.originatorIndex = static_cast<uint16_t>(s);
        slot.monitored.store(1);
    }
    serve_registers((control & 0x04) != 0);
    RecvHooks hooks;
    hooks.radioPacket = radio_packet;
    if ((control & 0x01) != 0) {
        reset_receive_state();
    } else if (receive_state() == ReceiveState::identification) {
        const auto answer = version_answer();
        if (dispatch_packet(answer.data(), kPacketBufferSize, hooks) != 0)
            __builtin_trap();  // the fixture's own answer must be accepted
    }

    // As in the receive loop, headers are CRC-tested once the dongle is identified.
    auto radioReception = [] { return receive_state() == ReceiveState::radioReception; };
    PacketAssembly assembly;
    assembly.headerCrcTested = radioReception;
    for (size_t done = 0; done < size;) {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(readSize), size - done));
        if (assembly_feed(assembly, data + done, n, sink, &hooks) != 0) {
            assembly = PacketAssembly{};  // a refused packet: the loop starts over
            assembly.headerCrcTested = radioReception;
        }
        done += static_cast<size_t>(n);
    }
    join_analyses();
    if ((control & 0x02) != 0)
        handle_comm_timeout(control >> 4);

    // Whatever arrived, the evaluation memory holds only values it may hold.
    for (int s = 0; s < kSlotCount; ++s) {
        for (const AtomicByte& lamp : lampStates[static_cast<size_t>(s)])
            if (lamp.load() > kLampFast && lamp.load() != kNoState)
                __builtin_trap();
        const uint8_t signal = signalLevel[static_cast<size_t>(s)].load();
        const uint8_t battery = batteryLevel[static_cast<size_t>(s)].load();
        if ((signal > 3 && signal != kNoneYet) || (battery > 3 && battery != kNoneYet))
            __builtin_trap();
        if (!transmitterSlots[static_cast<size_t>(s)].dataPayload.empty())
            __builtin_trap();  // every analysis released its payload copy
    }
    return 0;
}
