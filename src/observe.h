// SPDX-License-Identifier: MIT
// Observers off the control path: the loop fills one record per exchange (and one per line it has to say) and
// hands it over; two writer threads turn records into output, each with its own queue: one the lines on standard
// output and error and --watch's view, the other --record's rows, so that neither waits behind the other. Handing
// over never waits: when a writer falls behind (a pipe nobody reads, a terminal stopped with Ctrl-S, a stalled disk)
// its records are dropped and counted, and once it catches up a line says how many (and the recording gets its gap
// rows, and the run ends with recordIncomplete).
#pragma once

#include <cstdint>

#include "packet.h"
#include "reply.h"

constexpr int observedLineLength = 512;      // bytes kept of a line, its newline included (a path shown whole fits)
constexpr int recordRingSize = 4096;         // records in flight per writer: some 2 s of exchanges at 1,700 a second
constexpr int32_t observersDrainWait = 1000; // ms the program waits at its end for the lines' writer to catch up
constexpr int32_t recordDrainWait = 2000;    // ms it waits for the rows' writer (the disk) to catch up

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

// Starts the writers (after openRecord and openWatch, before the first line they are to write; the rows' only with
// --record): 0, or -1.
int32_t startObservers();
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
