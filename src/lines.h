// SPDX-License-Identifier: MIT
// The program's lines on standard output and standard error ("claimed interface", "bulk read error -7", the
// stop's outcome): the output that takes every line no other output took.
#pragma once

#include "exchange_record.h"
#include "outputs.h"

extern const Output linesOutput;

// A line (a record of kind line) on its stream in one write, so that the two streams keep the order the lines
// were said in; under systemd's journal the error stream's lines carry its error priority. Also for the lines said
// before the writers start and after they end.
void writeLine(const ExchangeRecord& record);
