// Entry of donglesim, the simulated ESP3 dongle on a pseudo-terminal.
#include "tools/donglesim/donglesim.h"
#include "tools/donglesim/simulator.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Turns the command line into options, loads up to three text files into action lists and hands
// them to run_simulator, whose result becomes the exit code. load reads a file whole before its
// parser sees it. The lists live in main for the entire run, because the simulator's players keep
// pointers to them instead of copies.
bool read_lines(const std::string& path, std::vector<std::string>& lines)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return true;
}

// Reads and parses one input file; false after printing why not.
bool load(const std::string& what, const std::string& path, donglesim::Parsed (*parse)(const std::vector<std::string>&),
          std::vector<donglesim::Action>& out)
{
    // An option that was not given has an empty path: it counts as success and leaves the list
    // empty, so main can chain the three loads.
    if (path.empty())
        return true;
    std::vector<std::string> lines;
    if (!read_lines(path, lines)) {
        std::fprintf(stderr, "donglesim: cannot read %s %s\n", what.c_str(), path.c_str());
        return false;
    }
    donglesim::Parsed parsed = parse(lines);
    if (!parsed.ok()) {
        std::fprintf(stderr, "donglesim: %s %s: %s\n", what.c_str(), path.c_str(), parsed.error.c_str());
        return false;
    }
    out = std::move(parsed.actions);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& a : args) {
        // Looked for before parsing, so help appears even beside a bad option.
        if (a == "-h" || a == "--help") {
            std::fputs(donglesim::kUsage, stdout);
            return 0;
        }
    }
    donglesim::Options options;
    std::string error;
    if (!donglesim::parse_options(args, options, error)) {
        std::fprintf(stderr, "donglesim: %s\n%s", error.c_str(), donglesim::kUsage);
        return 2;
    }
    std::vector<donglesim::Action> script, replay, block;
    if (!load("script", options.script, donglesim::parse_script, script) ||
        !load("replay", options.replay, donglesim::parse_replay, replay) ||
        !load("flood template", options.floodFile, donglesim::parse_script, block))
        return 2;
    std::vector<donglesim::Action> flood;
    // The file name decides, not the count: a count of 0 still makes a flood, whose block is then
    // skipped.
    if (!options.floodFile.empty())
        flood = donglesim::make_flood(options.floodCount, block);
    return donglesim::run_simulator(options, script, replay, flood);
}
