// dongleprobe: sends the ESP3 version query to a serial device and tells by its
// exit code whether a correct version answer arrives within 5 seconds.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "link/link.h"

namespace {

constexpr int kAnswerSeconds = 5;
constexpr int kWaitSeconds = 5;

// Written by the reader before it ends, read by main only after a successful join.
int threadResult = 0;

// Sink results that end the reader.
constexpr int kAccepted = 1;
constexpr int kRefused = 2;

// Tests the version answer like the daemon does, and its CRCs too, printing
// every test passed and the identity. 1 accepted, 0 refused.
int check_version_answer(const uint8_t* packet)
{
    if (packet[6] != 0) {
        std::printf("illegal Return Code:%02x\n", packet[6]);
        return 0;
    }
    std::printf("Return Code ok! (%d)\n", packet[6]);
    if (packet[2] != 33) {
        std::printf("illegal Receive Data Size:%02x%02x\n", packet[1], packet[2]);
        return 0;
    }
    std::printf("Receive Data Size ok! (%02x%02x)\n", packet[1], packet[2]);
    if (packet[4] != kPacketResponse) {
        std::printf("illegal Packet Type:%02x\n", packet[4]);
        return 0;
    }
    std::printf("Packet Type ok! (%02x)\n", packet[4]);

    const uint8_t headerCrc = esp3_crc8_block(packet + 1, 4);
    if (headerCrc != packet[5]) {
        std::printf("header crc error %02x(!=%02x)\n", packet[5], headerCrc);
        return 0;
    }
    // The assembly hands on only packets that lie whole in its 256 bytes.
    const uint16_t dataLength = static_cast<uint16_t>((packet[1] << 8) | packet[2]);
    const uint16_t end = static_cast<uint16_t>(6 + dataLength + packet[3]);
    const uint8_t dataCrc = esp3_crc8_block(packet + 6, end - 6);
    if (dataCrc != packet[end]) {
        std::printf("data crc error %02x(!=%02x)\n", packet[end], dataCrc);
        return 0;
    }
    std::printf("Header CRC ok!\n");
    std::printf("Data CRC ok!\n");
    std::printf("\n(detect EnOcean USB dongle)\n");
    std::printf("APP Version  : %d.%d.%d.%d\n", packet[7], packet[8], packet[9], packet[10]);
    std::printf("API Version  : %d.%d.%d.%d\n", packet[11], packet[12], packet[13], packet[14]);
    std::printf("Chip ID      : %02X%02X%02X%02X\n", packet[15], packet[16], packet[17], packet[18]);
    std::printf("Chip Version : %02X%02X%02X%02X\n", packet[19], packet[20], packet[21], packet[22]);
    std::printf("App desc.    : ");
    (void)std::fwrite(packet + 23, 1, 16, stdout);  // as they are, zero bytes included
    std::printf("\n\n");
    return 1;
}

// The first complete packet decides; bytes behind it are not looked at.
int first_packet(const uint8_t* packet, int, void*)
{
    if (check_version_answer(packet) == 1)
        return kAccepted;
    std::printf("EnOcean device is not used.\n");
    return kRefused;
}

// Reads the port until the first complete packet. It waits and reads with
// cancellation enabled (main cancels it after the time limit) and tests the
// packet with cancellation held off, so no output is cut in half.
void* reader_thread(void* arg)
{
    const int handle = *static_cast<const int*>(arg);
    PacketAssembly assembly;
    uint8_t readBuffer[kPacketBufferSize];
    for (;;) {
        if (handle < 0 || handle >= FD_SETSIZE) {
            threadResult = 11;
            return nullptr;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(handle, &readable);
        struct timeval timeout {
            kWaitSeconds, 0
        };
        int ready = select(handle + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            threadResult = 11;
            return nullptr;
        }
        if (ready == 0 || !FD_ISSET(handle, &readable))
            continue;
        ssize_t n = read(handle, readBuffer, sizeof readBuffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing from a readable port is a hung-up device: as good as a failed read.
        if (n <= 0) {
            threadResult = 12;
            return nullptr;
        }
        int previous = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
        int verdict = assembly_feed(assembly, readBuffer, static_cast<int>(n), first_packet, nullptr);
        pthread_setcancelstate(previous, nullptr);
        if (verdict == kAccepted) {
            threadResult = 0;
            return nullptr;
        }
        if (verdict == kRefused) {
            threadResult = 13;
            return nullptr;
        }
    }
}

// Query, reader and time limit on an open port; the exit code.
int probe(int& handle)
{
    if (send_esp_command(handle, kCommandReadVersion) != 1) {
        std::puts("send esp command Error\r");
        return 3;
    }
    pthread_t reader;
    if (pthread_create(&reader, nullptr, reader_thread, &handle) != 0) {
        std::puts("pthread_create Error\r");
        return 4;
    }
    struct timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kAnswerSeconds;
    int joined = pthread_timedjoin_np(reader, nullptr, &deadline);
    if (joined == 0) {
        if (threadResult == 0)
            return 0;
        std::printf("Comm Error:%d\r\n", threadResult);
        return threadResult;
    }
    int code = 0;
    if (joined == ETIMEDOUT) {
        std::puts("CommTimeout\r");
        code = 5;
    } else {
        std::printf("pthread_timedjoin_np Error:%d\r\n", joined);
        code = 6;
    }
    // The port is closed only after the reader is gone.
    pthread_cancel(reader);
    pthread_join(reader, nullptr);
    return code;
}

}  // namespace

int main(int argc, char** argv)
{
    line_buffer_stdout();
    if (argc < 2) {
        std::puts("arguments Error\r");
        return 1;
    }
    std::printf("open_serial dev = %s\n", argv[1]);
    int handle = open_serial(argv[1]);
    if (handle < 0) {
        std::puts("open_serial Error\r");
        return 2;
    }
    int code = probe(handle);
    close_serial(handle);
    return code;
}
