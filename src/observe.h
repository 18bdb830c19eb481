// SPDX-License-Identifier: MIT
// The observers, off the control path: the loop fills one record per exchange (and one per line it has to say,
// exchange_record.h) and hands it over; two writer threads give the records to the outputs (outputs.h), each
// writer with its own queue (record_ring.h): the terminal's (the lines on standard output and error, --watch's
// view) and the disk's (--record's rows), so that neither waits behind the other. Handing over never waits: when a
// writer falls behind (a pipe nobody reads, a terminal stopped with Ctrl-S, a stalled disk) its records are
// dropped and counted, and once it catches up a line says how many (and the recording gets its gap rows, and the
// run ends with recordIncomplete).
//
// One producer: the records the producer fills are static, so one thread alone may hand records over, say lines
// and end the observers: the loop's thread, or the watchdog once it took the link from the loop (takeProducer). A
// second thread doing so is a fault of the program: it ends with one line on stderr (abort).
#pragma once

#include <cstdint>

#include "exchange_record.h"

constexpr int32_t observersDrainWait = 1000; // ms the program waits at its end for the terminal's writer to catch up
constexpr int32_t recordDrainWait = 2000;    // ms it waits for the disk's writer to catch up

// Starts the writers (after the outputs' open, before the first line they are to write; a writer only when one of
// its outputs is on): 0, or -1.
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
// The outputs' start in their writers, once the base station is open (--record truncates its file): the first
// failure, else 0; 0 too when a writer did not get to it within observersDrainWait (it will, once its reader takes
// data again).
int32_t startOutputs();
// --watch before the program stops itself (Ctrl-Z) and after SIGCONT: the view gives the terminal back and takes
// it again, in the terminal's writer after every line handed over before; waits at most observersDrainWait for it.
void suspendObservers();
void resumeObservers();
// Waits until the terminal's writer has written every line handed over so far, at most observersDrainWait.
void awaitLinesWritten();
// Lets the writers write out what is queued (the disk's first, at most recordDrainWait; then the terminal's, at
// most observersDrainWait), close their outputs, and end. Rows dropped, or never written, leave --record
// incomplete. False when a writer is stuck on a blocked reader or disk: then the program must end with _exit, as the
// C library's exit would wait on the same stream. Safe to call more than once.
bool endObservers();
// Ends a writer left running (as endObservers), resets every output and forgets the rings, the counts and the
// producer, as a fresh process has them; for a test that runs several runs in one process. False when a writer is
// stuck on a blocked reader (nothing reset).
bool resetObservers();
// The calling thread is the one producer (the first to hand a record over is): else the program ends at once.
void assertSingleProducer();
// The calling thread becomes the producer: the watchdog, once it took the link from the loop's thread.
void takeProducer();
