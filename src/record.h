// SPDX-License-Identifier: MIT
// --record FILE: a CSV row per sensor group decoded and per command packet sent, written as the run goes.
#pragma once

#include <cstdint>

// A flush waits for a cycle's speed packet to have gone out, so that its write never holds up the reply that
// follows a packet with sensor data still to come; without speed packets it comes at the latest interval.
constexpr int32_t recordFlushInterval = 500; // ms: flush after the next speed packet from then on
constexpr int32_t recordFlushLatest = 1000;  // ms: the longest rows wait in the buffer before they reach the file

extern bool recording;  // the file is open and no write has failed
extern bool recordLost; // a write failed: the file lacks rows (the run ends with recordIncomplete)

// Opens recordPath early, before anything else can refuse the run, without truncating it: 0, nothing when --record
// is off; -1 with a message on stderr when it cannot be opened, is a symbolic link, or is not a regular file.
int32_t openRecord();
// Once the run can start (the base station is open): truncates the file and writes the header row. 0, or -1 with a
// message on stderr.
int32_t startRecord();
// After a command packet went out (sent: its transfer succeeded; speedPacket: the second of its cycle, see
// notePacket): the rows of the reply before it, the packet's row, a flush when one is due. Called between a packet
// and the next reply (none when replyFollows is false, after the stop packet), so it never delays new speeds.
void recordCommand(bool sent, bool speedPacket, bool replyFollows);
// The rows of the last reply, then flushes and closes the file; a failed write is reported once. Before
// startRecord it leaves the file as it was (removing it when openRecord made it). Safe to call more than once.
void closeRecord();
