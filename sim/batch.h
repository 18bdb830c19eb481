// SPDX-License-Identifier: MIT
// A batch (--seeds): one child proxsteer-sim per seed, --jobs of them at a time, each reporting its progress and its
// summary on its standard output; then the batch's table, its failed runs' own lines and its JSON lines.
#pragma once

#include "cli.h"

namespace sim {

// Runs every seed of c.seedList and returns the batch's exit status. Throws OutputError (kind Output) for an output
// that cannot be made, before any run.
int runBatch(const Config& c);

} // namespace sim
