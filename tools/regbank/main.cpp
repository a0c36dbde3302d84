// Entry of the regbank command: "serve" runs the register table server,
// everything else is a client request.
#include "tools/regbank/regbank.h"

#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"

// Picks the mode from the first argument and returns that mode's status as the exit status. The
// options after "serve" are parsed here and passed to run_server; any other command line, even an
// empty one, goes unparsed to run_client.
int main(int argc, char** argv)
{
    line_buffer_stdout();
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        const char* journal = nullptr;
        const char* closeUnanswered = nullptr;
        bool times = false;
        bool ok = true;
        for (int i = 2; i < argc && ok; ++i) {
            // A second --journal fails the nullptr test and falls through to the usage error. The
            // word after the option is taken as the file name whatever it looks like.
            if (std::strcmp(argv[i], "--journal") == 0 && i + 1 < argc && journal == nullptr)
                journal = argv[++i];
            else if (std::strcmp(argv[i], "--journal-times") == 0)
                times = true;
            else if (std::strcmp(argv[i], "--close-unanswered") == 0 && i + 1 < argc && closeUnanswered == nullptr)
                closeUnanswered = argv[++i];
            else
                ok = false;
        }
        // Checked after the loop, so --journal-times may come before or after --journal.
        if (ok && (journal != nullptr || !times))
            return run_server(journal, times, closeUnanswered);
        std::fprintf(stderr, "Usage: regbank serve [--journal FILE [--journal-times]] [--close-unanswered REQUEST]\n");
        return 1;
    }
    return run_client(argc, argv);
}
