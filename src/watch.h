// SPDX-License-Identifier: MIT
// --watch: a live view of every robot's readings and speeds and of the link, drawn with ncurses.
#pragma once

#include <cstdint>

#include "exchange_record.h"
#include "outputs.h"

// The output (outputs.h): the terminal's writer; on with --watch. Once the view is up it takes the program's lines.
extern const Output watchOutput;

// The view is drawn by the terminal's writer, off the loop's path.
constexpr int32_t watchRefreshInterval = 250; // ms between two drawings of the view

extern bool watching; // the view is up

// Whether --watch can take the terminal: 0 (also when --watch is off); -1 with a message on stderr when standard
// output is not a terminal (or on Windows). Before anything else runs: a rule from a file is loaded only after it.
int32_t checkWatch();
// Takes over the terminal on standard output: 0, nothing when --watch is off; -1 with a message on stderr when
// standard output is not a terminal or the view cannot start. From then on the program's lines are shown in the
// view's line area, counted by kind, instead of on the terminal.
int32_t openWatch();
// In the observers' writer: an exchange's packet, groups and faults; a line said; a drawing when one is due.
void watchExchange(const ExchangeRecord& record);
void watchLine(const ExchangeRecord& record);
void watchIdle(int64_t now);
// Restores the terminal, then writes out the lines the view had not yet shown.
void closeWatch();
// Before the program stops itself (Ctrl-Z): the terminal back in its normal mode and screen.
void suspendWatch();
// After SIGCONT: the view takes the terminal again and is drawn afresh.
void resumeWatch();
// Async-signal-safe: puts the terminal back into its normal mode, for a signal that ends the program at once.
void restoreTerminalNow();
// The terminal's modes alone, written by nobody: for an end while the writer is stuck on a stopped terminal.
void restoreTerminalModes();
// Closes the view (as closeWatch) and forgets its figures and readings, as a fresh process has them; for a test (see
// resetObservers).
void resetWatchState();
