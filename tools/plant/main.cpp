// tidewarden-plant: the plant's board and history from its MQTT broker, served
// over HTTP. Runs in the foreground, as its service unit starts it;
// --import CONTROLLER DIR reads a copy of a controller's SD card into the store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/daemon.h"
#include "tools/plant/plant.h"

namespace {

using namespace plant;

// 1 << 20 is 1048576 bytes. The message in read_small_file() spells out 1 MiB, so the two have to
// change together.
constexpr std::size_t kConfigMax = 1 << 20;

const char* const kUsageText =
    "Usage: tidewarden-plant\n"
    "       tidewarden-plant --import CONTROLLER DIR\n"
    "Serves the plant's board of every machine, its history and figures over HTTP,\n"
    "from the controllers' messages in the plant's MQTT broker, as configured in\n"
    "<root>/etc/tidewarden/plant.conf; the store is <root>/var/lib/tidewarden/plant.db.\n"
    "\n"
    "  --import CONTROLLER DIR  read the operation graph files of a copy of the\n"
    "                 controller's SD card (DIR/mnt/mmc/csv) into the store and end\n"
    "  -h, --help     this text\n"
    "\n"
    "Exit status: 0 done; 1 bad usage or configuration; 2 the store or the listen\n"
    "address cannot be used; 3 no CSV directory; 4 no operation graph file; 5 a file\n"
    "could not be read (imported without it); 7 the store could not be written.\n";

// What the stop signals' thread tears down.
Intake* gIntake = nullptr;
// Plain pointers to objects that live in main(), which sets them before it starts watching for
// stop signals.
Http* gHttp = nullptr;
Board* gBoard = nullptr;
DaySummariser* gSummariser = nullptr;

// The intake goes last, and its stop() still works off the queue, so the board's methods can be
// called after Board::stop().
int teardown()
{
    if (gSummariser != nullptr)
        gSummariser->stop();
    if (gHttp != nullptr)
        gHttp->stop();
    if (gBoard != nullptr)
        gBoard->stop();
    if (gIntake != nullptr)
        gIntake->stop();
    return 0;
}

void log_line(int priority, const std::string& text)
{
    print_log(priority, text.c_str());
}

// Appends to text, and the size limit counts what was in it already, so the caller passes it
// empty.
bool read_small_file(const std::string& path, std::string& text, std::string& why)
{
    // O_NONBLOCK keeps open() from waiting on a FIFO that has no writer. The type is checked on
    // the open descriptor, so the file checked is the file read.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "cannot read " + path + (fd.get() < 0 ? ": " + errno_text(errno) : ": not a regular file");
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk: exactly 1 MiB still passes, and text exceeds the limit by at
        // most one buffer before the refusal.
        if (text.size() > kConfigMax) {
            why = path + " is larger than 1 MiB";
            return false;
        }
    }
    return true;
}

// Makes each missing directory of path (absolute) with mode 0755.
void make_dirs(const std::string& path)
{
    // For /var/lib/x the loop tries "/", "/var" and "/var/lib", and the call after it the whole
    // path. Results are ignored because existing directories fail too; a directory that is really
    // missing shows when the store is opened.
    for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        (void)mkdir(path.substr(0, at).c_str(), 0755);
    (void)mkdir(path.c_str(), 0755);
}

// plant.url: written whole into a new file, then renamed over the old one.
void write_url(const std::string& url)
{
    std::string path = root_path(kUrlFile);
    std::string temp = path + ".tmp" + std::to_string(getpid());
    // O_EXCL and O_NOFOLLOW make this a new file of our own, never an existing one or the target
    // of a link.
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    std::string line = url + "\n";
    // A short write counts as a failure, so the rename happens only with the whole line written.
    // Until then readers find the old file.
    if (fd.get() < 0 || write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        rename(temp.c_str(), path.c_str()) != 0) {
        log_line(LOG_ERR, "cannot write " + path + ": " + errno_text(errno));
        (void)unlink(temp.c_str());
    }
}

// Each call opens a separate Store on the same file; main() does so three times.
std::unique_ptr<Store> open_store(std::string& why)
{
    std::string path = root_path(kStoreFile);
    make_dirs(path.substr(0, path.rfind('/')));
    return Store::open(path, why);
}

int import_main(const std::string& controller, const std::string& dir)
{
    std::string why;
    // The name has to fit one MQTT topic level: / separates levels, + and # are wildcards.
    // "hall/2" is refused with status 1 before the store is opened.
    if (controller.empty() || controller.find_first_of("/+# \t") != std::string::npos) {
        std::fprintf(stderr, "tidewarden-plant: '%s' is not a controller's name (a single topic level)\n",
                     controller.c_str());
        return 1;
    }
    auto store = open_store(why);
    if (!store) {
        std::fprintf(stderr, "tidewarden-plant: %s\n", why.c_str());
        return 2;
    }
    // The result of import_sd_card() becomes the exit status as it is.
    return import_sd_card(*store, controller, dir, [](const std::string& text) {
        std::fprintf(stderr, "tidewarden-plant: %s\n", text.c_str());
    });
}

}  // namespace

int main(int argc, char** argv)
{
    line_buffer_stdout();
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--import") == 0)
        return import_main(argv[2], argv[3]);
    if (argc != 1) {
        std::fputs(kUsageText, stderr);
        return 1;
    }

    // Help, import and usage errors have ended above and write to the terminal; from here on
    // messages go to the log.
    open_log(kIdent);
    std::string text, why;
    std::string confPath = root_path(kPlantConf);
    PlantSettings settings;
    // A file that cannot be read does not stop the service: settings then keeps the values it was
    // constructed with.
    if (read_small_file(confPath, text, why)) {
        PlantConfig config = parse_plant_config(text);
        for (const std::string& c : config.complaints)
            log_line(LOG_ERR, std::string(confPath).append(": ").append(c).append(" (skipped)"));
        settings = config.settings;
    } else {
        log_line(LOG_ERR, why + "; the defaults hold");
    }
    // One store each for the intake's writer, the HTTP side and the summariser. Each is opened
    // only if the one before succeeded, so why still holds the first error.
    auto store = open_store(why);
    auto readStore = store ? open_store(why) : nullptr;
    auto summaryStore = readStore ? open_store(why) : nullptr;
    if (!store || !readStore || !summaryStore) {
        log_line(LOG_ERR, why);
        close_log();
        return 2;
    }
    // Declared after the stores and before their users: destruction runs in reverse, so the
    // intake, the server and the summariser go before the board and the stores they point to.
    Board board;
    std::mutex readLock;
    Intake intake(Intake::Options{settings, store.get(), &board, log_line});
    Http http(HttpOptions{settings, readStore.get(), &readLock, &board, log_line});
    DaySummariser summariser(
        DaySummariser::Options{summaryStore.get(), &board, FigureOptions{settings.classes, settings.shiftMinutes},
                               [](int priority, const std::string& text) { log_line(priority, text); }});
    gIntake = &intake;
    gHttp = &http;
    gBoard = &board;
    gSummariser = &summariser;
    watch_stop_signals(teardown);
    std::string url;
    // Bound before the intake starts, so an address that cannot be used ends the program before it
    // connects to the broker.
    if (!http.bind(url, why)) {
        log_line(LOG_ERR, why);
        close_log();
        return 2;
    }
    if (settings.broker.host.empty())
        log_line(LOG_ERR, confPath + " names no broker host: the board stays empty, the history is served");
    else if (!intake.start(why))
        log_line(LOG_ERR, "mqtt: " + why + "; the board stays empty, the history is served");
    log_line(LOG_INFO, "listening on " + url);
    // Only now is the address bound and url filled in. A failure here is logged and the service
    // goes on.
    write_url(url);
    // Serves until the server is stopped, which teardown() does on a stop signal.
    http.run();
    teardown();
    close_log();
    return 0;
}
