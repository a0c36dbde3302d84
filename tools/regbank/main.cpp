// Entry of the regbank command: "serve" runs the register table server,
// everything else is a client request.
#include "tools/regbank/regbank.h"

#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"

int main(int argc, char** argv)
{
    line_buffer_stdout();
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        if (argc == 2)
            return run_server(nullptr);
        if (argc == 4 && std::strcmp(argv[2], "--journal") == 0)
            return run_server(argv[3]);
        std::fprintf(stderr, "Usage: regbank serve [--journal FILE]\n");
        return 1;
    }
    return run_client(argc, argv);
}
