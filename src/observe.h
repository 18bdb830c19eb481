// SPDX-License-Identifier: MIT
// Observers off the control path: the loop fills one record per exchange (and one per line it has to say) and
// hands it over; one writer thread turns records into the lines on standard output and error, --record's rows and
// --watch's view. Handing over never waits: when the writer falls behind (a pipe nobody reads, a stalled disk, a
// terminal stopped with Ctrl-S) records are dropped and counted, and the writer says how many once it catches up.
#pragma once

#include <cstdint>

#include "packet.h"
#include "reply.h"

constexpr int observedLineLength = 256;      // bytes kept of a line, its newline included
constexpr int recordRingSize = 4096;         // records in flight: some 2 s of exchanges at 1,700 a second
constexpr int32_t observersDrainWait = 1000; // ms the program waits at its end for the writer to catch up

enum class Stream : uint8_t { out, err };
// How --watch counts a line: a fault line is counted from its exchange's record instead; an echo of one is not
// counted; any other line counts as "other".
enum class LineKind : uint8_t { fault, echo, other };

// What a transfer met, as the link reports it.
enum class Fault : uint8_t { none, timeout, stall, deviceGone, shortTransfer, cancelled, other };

// One sensor group as decoded: its type (3 to 6; 0 when the robot's group was not decoded or carried nothing) and
// its fields in the order they travel (reply.h's groupLayout says which reading each is).
struct GroupRecord {
    uint8_t type;
    int32_t field[groupFields];
};

struct ExchangeRecord {
    enum class Kind : uint8_t { exchange, line, gap, suspend, resume, startRecord };
    Kind kind;
    int64_t sentAt;    // ns since the program started: the packet went out (a line: when it was said)
    int64_t repliedAt; // ns: the reply's transfer ended
    // The same two moments on the program clock (clock.h: the simulated time under the simulator), ns: what
    // --record writes. A gap: when it was noted.
    int64_t sentClock, repliedClock;
    // kind exchange
    int8_t packet[commandLength]; // the command packet's bytes as sent
    bool sent;                    // its transfer succeeded
    Fault sendFault;
    int32_t sendCode; // libusb's code, or the bytes moved of a short write
    bool speedPacket; // the second packet of its cycle, carrying the speeds the first reply gave
    bool replied;     // a reply transfer followed (not after the stop packet)
    Fault receiveFault;
    int32_t receiveCode; // libusb's code, or the bytes of a short reply
    int32_t replyLength; // bytes received
    GroupRecord group[robotCount];
    bool stop; // the stop packet
    // kind line
    Stream stream;
    LineKind lineKind;
    char text[observedLineLength];
    // kind gap
    uint64_t dropped; // records dropped before this one
};

// Starts the writer (after openRecord and openWatch, before the first line it is to write): 0, or -1.
int32_t startObservers();
// Hands a record to the observers; never waits. Lines said before startObservers are written at once.
void observe(const ExchangeRecord& record);
// A line on `stream` (with its newline), through the observers.
void say(Stream stream, LineKind kind, const char* text);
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
// Lets the writer write out what is queued, close --record and --watch, and end; waits at most
// observersDrainWait. False when the writer is stuck on a blocked reader: then the program must end with _exit,
// as the C library's exit would wait on the same stream. Safe to call more than once.
bool endObservers();
// Ends a writer left running (as endObservers), closes --record and --watch, and forgets the ring, the counts, the
// --record file's and the view's state and whether standard error is the journal, as a fresh process has them; for
// a test that runs several runs in one process. False when the writer is stuck on a blocked reader (nothing reset).
bool resetObservers();
