// The receive loop of the daemon's main thread: waits for the dongle, cuts the
// stream into packets and hands each on by the receive state.
//
// A port can fail in two ways that look alike from here: a read that fails,
// and a read that returns nothing although the port was reported readable
// (a hung-up device, such as an unplugged dongle, stays readable for ever).
// Both close the port, wait 3 s and reopen it, so the loop never spins; only
// when reopening fails does the loop give up and leave it to main.
#include "link/link.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sys/select.h>
#include <thread>
#include <unistd.h>

#include "daemon/daemon.h"

namespace {

ReceiveState receiveState = ReceiveState::identification;

constexpr int kWaitSeconds = 5;
constexpr int kReopenDelaySeconds = 3;
constexpr int kReopenFailDelaySeconds = 10;

void sleep_seconds(int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Headers are tested only once the dongle is identified: its version answer
// is taken without a CRC test.
bool in_radio_reception()
{
    return receiveState == ReceiveState::radioReception;
}

int dispatch_sink(const uint8_t* packet, int count, void* context)
{
    return dispatch_packet(packet, count, *static_cast<const RecvHooks*>(context)) < 0 ? -13 : 0;
}

// 1 readable, 0 nothing within the wait, -1 the wait failed.
int wait_readable(int handle)
{
    if (handle < 0 || handle >= FD_SETSIZE)
        return -1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    struct timeval timeout {
        kWaitSeconds, 0
    };
    int result = select(handle + 1, &readable, nullptr, nullptr, &timeout);
    if (result < 0)
        return -1;
    return result > 0 && FD_ISSET(handle, &readable) ? 1 : 0;
}

}  // namespace

ReceiveState receive_state()
{
    return receiveState;
}

void reset_receive_state()
{
    receiveState = ReceiveState::identification;
}

int requery_version(int handle)
{
    if (receiveState != ReceiveState::identification || handle < 0)
        return 0;
    print_log(LOG_INFO, "check EnOcean USB dongle");
    return send_esp_command(handle, kCommandReadVersion);
}

int dispatch_packet(const uint8_t* packet, int count, const RecvHooks& hooks)
{
    if (receiveState == ReceiveState::identification) {
        // unlink removes a planted symlink itself, never what it points to.
        std::string path = root_path(fixed::kRecvInfo);
        (void)unlink(path.c_str());  // usually absent; the write below refuses what is left
        if (write_recv_info(packet) == 1) {
            receiveState = ReceiveState::radioReception;
            return 0;
        }
        std::printf("EnOcean device is not used.\n");
        return -2;
    }
    if (hooks.radioPacket != nullptr)
        hooks.radioPacket(packet, count);
    return 0;
}

int recv_loop(int& handle, const char* path, const RecvHooks& hooks)
{
    PacketAssembly assembly;
    assembly.headerCrcTested = in_radio_reception;
    uint8_t readBuffer[kPacketBufferSize];
    for (;;) {
        if (hooks.beforeWait != nullptr)
            hooks.beforeWait();
        int ready = wait_readable(handle);
        if (ready < 0)
            return -11;
        if (ready == 0)
            continue;

        ssize_t n = read(handle, readBuffer, sizeof readBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close_serial(handle);
            handle = -1;
            sleep_seconds(kReopenDelaySeconds);
            int reopened = open_serial(path);
            if (reopened >= 0) {
                // A packet cut by the drop can never be completed: its
                // remains would swallow the first whole packet of the new
                // line, so the assembly starts empty. A dongle not yet
                // identified is asked again, or its answer would never come.
                assembly = PacketAssembly{};
                assembly.headerCrcTested = in_radio_reception;
                handle = reopened;
                requery_version(handle);
                continue;
            }
            sleep_seconds(kReopenFailDelaySeconds);
            print_log(LOG_ERR, "Serial Open Error");
            return -12;
        }
        if (assembly_feed(assembly, readBuffer, static_cast<int>(n), dispatch_sink, const_cast<RecvHooks*>(&hooks)) !=
            0)
            return -13;
    }
}
