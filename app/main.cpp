// Entry of the daemon Tidewarden: options, start-up, the dongle's version query
// and the receive loop, which runs for ever and is restarted whenever it gives up.
#include "daemon/daemon.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <thread>

#include "link/link.h"
#include "registry/registry.h"
#include "slots/slots.h"
#include "telegram/telegram.h"

namespace {

constexpr int kRestartDelaySeconds = 5;

void print_usage()
{
    std::printf("Usage: Tidewarden [options]\n");
    std::printf("Options:\n");
    std::printf("  -h                help displays (this command) \n");
    std::printf("  -x <file path>    set regbank command file path\n");
    std::printf("                    <default: %s\n", kDefaultRegbank);
    std::printf("  -i <device>       set EnOcean Serial port device file path\n");
    std::printf("                    <default: %s\n", kDefaultDevice);
}

enum class Options { run, usage, bad };

// Reads the arguments in order, each once; -h ends the reading.
Options read_options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0)
            return Options::usage;
        bool isPath = std::strcmp(arg, "-x") == 0;
        bool isDevice = std::strcmp(arg, "-i") == 0;
        bool isRestart = std::strcmp(arg, "-s") == 0;
        if (!isPath && !isDevice && !isRestart)
            continue;
        if (i + 1 >= argc) {
            std::printf("option %s needs a value\n", arg);
            return Options::bad;
        }
        const char* value = argv[++i];
        if (isRestart) {
            restartMode = decimal_low8(value);
            continue;
        }
        // A cut path would name another file or device: refuse it instead.
        char* buffer = isPath ? regbankPath : devicePath;
        std::size_t size = isPath ? sizeof regbankPath : sizeof devicePath;
        if (!copy_text(buffer, size, value)) {
            std::printf("value of option %s is too long (at most %d characters)\n", arg, static_cast<int>(size - 1));
            return Options::bad;
        }
        if (isPath)
            std::printf("regbank file path:  %s\n", regbankPath);
        else
            std::printf("serial device: %s\n", devicePath);
    }
    return Options::run;
}

void reload_transmitters()
{
    load_transmitter_table();
}

}  // namespace

int main(int argc, char** argv)
{
    // glibc gives every thread that allocates an arena of its own (up to
    // eight per core), each holding pages of its own: the 16 slot workers,
    // the monitor, the CSV manager and the publishing allocate little and
    // seldom, so they share one. No other thread runs yet.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    mallopt(M_ARENA_MAX, 1);
    line_buffer_stdout();
    std::memset(devicePath, 0, sizeof devicePath);
    copy_text(devicePath, sizeof devicePath, kDefaultDevice);
    open_log("Tidewarden");
    std::memset(regbankPath, 0, sizeof regbankPath);
    copy_text(regbankPath, sizeof regbankPath, kDefaultRegbank);

    switch (read_options(argc, argv)) {
    case Options::usage: print_usage(); return 0;
    case Options::bad: print_usage(); return 1;
    case Options::run: break;
    }

    if (restartMode == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "start Tidewarden (Version %s)", kVersionText);
        print_log(LOG_INFO, text);
    }
    // A stop (TERM, INT) runs the teardown list, which writes the records back.
    watch_stop_signals(term_proc);
    init_proc();

    int status = 0;
    int handle = open_serial(devicePath);
    if (handle < 0) {
        print_log(LOG_ERR, "Serial Open Error");
        status = -2;
    } else {
        print_log(LOG_INFO, "check EnOcean USB dongle");
        if (send_esp_command(handle, kCommandReadVersion) != 1) {
            status = -3;
        } else {
            read_originatorID_List();
            RecvHooks hooks;
            hooks.beforeWait = reload_transmitters;
            hooks.radioPacket = proc_radio_telegram;
            for (;;) {
                recv_loop(handle, devicePath, hooks);
                if (handle >= 0)
                    close_serial(handle);
                std::this_thread::sleep_for(std::chrono::seconds(kRestartDelaySeconds));
                // A failed opening leaves a negative handle: the next loop
                // reloads the table once and returns at once.
                handle = open_serial(devicePath);
                // Until the dongle has answered, every new port is asked again.
                requery_version(handle);
            }
        }
    }

    // Only a failed start-up comes here.
    if (handle >= 0)
        close_serial(handle);
    term_proc();
    for (int slot = 0; slot < kSlotCount; ++slot)
        set_facility_name(slot, "");
    clear_originator_list();
    close_log();
    return status;
}
