// Entry of syslogsim, which runs a command with a system log receiver of its own.
#include "tools/syslogsim/syslogsim.h"


#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: syslogsim --record FILE [--] COMMAND [ARGUMENT...]\n"
    "Runs COMMAND in a mount namespace of its own whose /dev has no console and\n"
    "whose /dev/log is a datagram socket of syslogsim: each system log line of\n"
    "COMMAND and of what it starts is appended to FILE at once, as\n"
    "  HH:MM:SS.mmm user.info Tidewarden[PID]: start proc\n"
    "The machine's own /dev and system log are left as they are. Needs root.\n"
    "Exit status: COMMAND's (128 + the signal when one ended it); 125 when the\n"
    "namespace or the socket cannot be made (COMMAND is then not run); 127 when\n"
    "COMMAND cannot be started. TERM, INT, HUP and QUIT are passed on to COMMAND.\n";

// Stays -1 until the parent has stored the result of fork. It is volatile because pass_on reads it
// from a signal handler.
volatile pid_t child = -1;

// Runs as a signal handler, so it only makes the async-signal-safe call kill. The test matters
// because kill with -1 would signal every process it may reach.
void pass_on(int sig)
{
    if (child > 0)
        kill(child, sig);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string record;
    int i = 1;
    // Parsing stops at the first word that is not an option here, so COMMAND keeps its own
    // options: with "--record f ls --help", i ends at 3, on "ls".
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--record" && i + 1 < argc) {
            record = argv[++i];
        } else if (a == "--") {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (record.empty() || i >= argc) {
        std::fputs(kUsage, stderr);
        return 125;
    }

    // Never run the command where its log lines could reach the console.
    std::string error = syslogsim::enter_private_dev();
    if (!error.empty()) {
        std::fprintf(stderr, "syslogsim: no private /dev for the system log (%s); %s not run\n", error.c_str(),
                     argv[i]);
        return 125;
    }
    // The passed-on signals are blocked until the child is known; the
    // receiver's thread keeps them blocked, so they reach this thread.
    sigset_t passed, before;
    sigemptyset(&passed);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&passed, sig);
    pthread_sigmask(SIG_BLOCK, &passed, &before);
    // Created after the private /dev is in place, so that /dev/log lies inside it, and before the
    // fork, so that COMMAND's first line finds a receiver.
    syslogsim::Receiver receiver("/dev/log", record);
    if (!receiver.ok()) {
        std::fprintf(stderr, "syslogsim: %s; %s not run\n", receiver.error().c_str(), argv[i]);
        return 125;
    }

    // Zeroed flags mean no SA_RESTART: a handled signal can interrupt waitpid, which the loop
    // below allows for.
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child inherits pass_on, but its copy of child is still -1, so a signal arriving
        // between unblocking and exec would be lost. The default action lets it end the child. The
        // old mask is put back because a blocked set survives exec.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            sigaction(sig, &dfl, nullptr);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        execvp(argv[i], argv + i);
        // After the fork only async-signal-safe calls: a static text, no allocation.
        const char* why = strerrordesc_np(errno);
        if (why == nullptr)
            why = "unknown error";
        for (const char* part : {"syslogsim: cannot run ", static_cast<const char*>(argv[i]), ": ", why, "\n"}) {
            ssize_t n = write(2, part, std::strlen(part));
            (void)n;
        }
        // _exit skips the destructors and stdio buffers copied from the parent.
        _exit(127);
    }
    if (pid < 0) {
        std::perror("syslogsim: fork");
        return 125;
    }
    // Stored before unblocking, so that a signal held pending since the block is forwarded as soon
    // as the mask is restored.
    child = pid;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
