// SPDX-License-Identifier: MIT
// --watch: a live view of every robot's readings and speeds and of the link, drawn with ncurses.
#pragma once

#include <cstdint>

// A drawing waits for a cycle's speed packet to have gone out (see record.h), or for the latest interval.
constexpr int32_t watchRefreshInterval = 250; // ms between two drawings of the view, after a speed packet
constexpr int32_t watchRefreshLatest = 1000;  // ms: without speed packets

extern bool watching; // the view is up

// Takes over the terminal on standard output: 0, nothing when --watch is off; -1 with a message on stderr when
// standard output is not a terminal or the view cannot start. From then on the program's lines are shown in the
// view's line area, counted by kind, instead of on the terminal.
int32_t openWatch();
// After a command packet went out (as recordCommand): notes the groups of the reply before it and redraws when a
// refresh is due. Called between a packet and the next reply, so it never delays new speeds.
void watchCommand(bool sent, bool speedPacket, bool replyFollows);
// Restores the terminal and the program's streams, then writes out the lines the view had not yet shown.
void closeWatch();
// Before the program stops itself (Ctrl-Z): the terminal back in its normal mode and screen.
void suspendWatch();
// After SIGCONT: the view takes the terminal again and is drawn afresh.
void resumeWatch();
// Async-signal-safe: puts the terminal back into its normal mode, for a signal that ends the program at once.
void restoreTerminalNow();
