// SPDX-License-Identifier: MIT
// A batch (--seeds): one child proxsteer-sim per seed, --jobs of them at a time, each on a CPU of its own and
// reporting its progress and its summary on its standard output; then the batch's table, its failed runs' own lines
// and its JSON lines. The batch keeps each run's row of the table alone; its JSON line and its failed run's lines wait
// in a temporary file, so that its memory is flat in the number of seeds.
#pragma once

#include "cli.h"

namespace sim {

// Runs every seed of c.seedList and returns the batch's exit status. Throws OutputError (kind Output) for an output
// that cannot be made, before any run.
int runBatch(const Config& c);

// The CPUs this process may run on (its affinity mask), at least 1: --jobs' default.
unsigned allowedCpus();

} // namespace sim
