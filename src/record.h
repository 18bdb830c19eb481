// SPDX-License-Identifier: MIT
// --record FILE: a CSV row per sensor group decoded and per block of each command packet sent, written as the run
// goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "exchange_record.h"
#include "outputs.h"

// The output (outputs.h): the disk's writer; on with --record.
extern const Output recordOutput;

// Rows are written by the disk's writer, off the loop's path; it flushes them this often.
constexpr int32_t recordFlushInterval = 500; // ms

extern bool recording;               // the file is open and no write has failed (the rows' writer's)
extern std::atomic<bool> recordLost; // the file lacks rows: a write failed, or rows were dropped (the run ends with
                                     // recordIncomplete)

// Opens recordPath early, before anything else can refuse the run, without truncating it: 0, nothing when --record
// is off; -1 with a message on stderr when it cannot be opened, is a symbolic link, is not a regular file, has more
// than one link, or belongs to another user in a sticky folder that group or others may write (the kernel's
// protected_regular rule, applied whatever the kernel's setting).
int32_t openRecord();
// A write failed (the rows' writer stopped recording): its line is the producer's to say (recordFailureLine, through
// the output's pendingLine).
bool recordWriteFailed();
// "proxsteer: writing FILE failed (REASON): recording stopped, the robots go on" with its newline, into `text`.
void recordFailureLine(char* text, size_t size);
// Once the run can start (the base station is open): truncates the file and writes the header row. 0, or -1 with a
// message on stderr.
int32_t startRecord();
// In the observers' writer: the rows of one exchange (its packet's four blocks, then its reply's groups), the rows
// that mark records dropped before this point (a `gap` row per robot, every value column empty), a flush when one
// is due.
void recordExchange(const ExchangeRecord& record);
void recordGap(const ExchangeRecord& record);
void recordIdle(int64_t now);
// Flushes and closes the file; a failed write is reported once. Before
// startRecord it leaves the file as it was (removing it when openRecord made it). Safe to call more than once.
void closeRecord();
// Closes the file (as closeRecord) and forgets a failed write and the last flush, as a fresh process has them; for
// a test (see resetObservers).
void resetRecordState();
