// SPDX-License-Identifier: MIT
// One run of proxsteer-sim: its outputs opened before it, the simulation, the summary, the outputs put in place.
#pragma once

#include "cli.h"

namespace sim {

// Runs the Config's program once (its arena and program already found) and returns the run's exit status. Throws
// OutputError (kind Output) for an output that cannot be made, before anything runs.
int runOne(Config& c);

} // namespace sim
