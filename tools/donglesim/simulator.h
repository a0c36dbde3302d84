// The simulator's run: a pseudo-terminal that plays the dongle for the daemon.
#pragma once

#include "tools/donglesim/donglesim.h"

#include <vector>

namespace donglesim {

// Runs until killed (or until everything was played, with exitAfterScript).
// The replay and flood actions start after the first answered query, or at
// once when the answer mode given is none. Exit status: 0, or 1 when the
// pseudo-terminal or the link cannot be made.
int run_simulator(const Options& options, const std::vector<Action>& script, const std::vector<Action>& replay,
                  const std::vector<Action>& flood);

}  // namespace donglesim
