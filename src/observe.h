// SPDX-License-Identifier: MIT
// Observers off the control path: the loop fills one record per exchange (and one per line it has to say) and
// hands it over; two writer threads turn records into output, each with its own queue: one the lines on standard
// output and error and --watch's view, the other --record's rows, so that neither waits behind the other. Handing
// over never waits: when a writer falls behind (a pipe nobody reads, a terminal stopped with Ctrl-S, a stalled disk)
// its records are dropped and counted, and once it catches up a line says how many (and the recording gets its gap
// rows, and the run ends with recordIncomplete).
#pragma once

#include <cstdint>

#include "exchange_record.h"

constexpr int recordRingSize = 4096;         // records in flight per writer: some 2 s of exchanges at 1,700 a second
constexpr int32_t observersDrainWait = 1000; // ms the program waits at its end for the lines' writer to catch up
constexpr int32_t recordDrainWait = 2000;    // ms it waits for the rows' writer (the disk) to catch up

// Starts the writers (after openRecord and openWatch, before the first line they are to write; the rows' only with
// --record): 0, or -1.
int32_t startObservers();
// Whether any output takes exchange records (--record, --watch): the exchange fills none otherwise.
bool exchangesObserved();
// Hands a record to the observers; never waits. Lines said before startObservers are written at once.
void observe(const ExchangeRecord& record);
// A line on `stream` (with its newline), through the observers.
void say(Stream stream, LineKind kind, const char* text);
// As say, for a line that must not be dropped (what became of the robots): when the lines' queue is full it waits
// for room, at most observersDrainWait.
void sayWithoutDrop(Stream stream, LineKind kind, const char* text);
// printf-style say.
[[gnu::format(printf, 3, 4)]] void sayf(Stream stream, LineKind kind, const char* format, ...);
// ns since the program started, the records' clock.
int64_t observedNow();
// startRecord (record.h) in the writer, once the base station is open: its result; 0 too when the writer did not
// get to it within observersDrainWait (it will, once its reader takes data again).
int32_t startRecording();
// --watch before the program stops itself (Ctrl-Z) and after SIGCONT: the view gives the terminal back and takes
// it again, in the writer; waits at most observersDrainWait for it.
void suspendObservers();
void resumeObservers();
// Waits until the lines' writer has written every line handed over so far, at most observersDrainWait.
void awaitLinesWritten();
// Lets the writers write out what is queued (the rows' first, at most recordDrainWait; then the lines', at most
// observersDrainWait), close --record and --watch, and end. Rows dropped, or never written, make recordLost true.
// False when a writer is stuck on a blocked reader or disk: then the program must end with _exit, as the C
// library's exit would wait on the same stream. Safe to call more than once.
bool endObservers();
// Ends a writer left running (as endObservers), closes --record and --watch, and forgets the ring, the counts, the
// --record file's and the view's state and whether standard error is the journal, as a fresh process has them; for
// a test that runs several runs in one process. False when the writer is stuck on a blocked reader (nothing reset).
bool resetObservers();
