// SPDX-License-Identifier: MIT
// The ring of records between the loop's thread and one writer: one producer fills the slot at `head` and then
// moves head on; one consumer (the writer) takes the slot at `tail` and then moves tail on. At most recordRingSize
// records are in flight, so the producer never writes a slot the writer may still be reading. Handing over never
// waits: a record that finds the ring full is dropped and counted, and the next one that fits goes in after a gap
// record that says how many were dropped. Static storage: no memory is taken while running.
#pragma once

#include <atomic>
#include <cstdint>

#include "exchange_record.h"

constexpr int recordRingSize = 4096; // records in flight per writer: some 2 s of exchanges at 1,700 a second

struct RecordRing {
    ExchangeRecord slot[recordRingSize];
    std::atomic<uint64_t> head {0}, tail {0};
    uint64_t dropped = 0; // producer only: records dropped since the last gap record
};

// Producer. `record` into the ring: false when recordRingSize records are in flight.
bool ringPush(RecordRing& ring, const ExchangeRecord& record);
// The gap record of the records dropped (at sentAt on the records' clock, sentClock on the program clock), pushed
// when it fits: the count it carries (0: none was due, or it did not fit; `dropped` then stays).
uint64_t ringPushGap(RecordRing& ring, int64_t sentAt, int64_t sentClock);
// `record` into the ring, after the gap record (timed now) when records were dropped, only with room for both:
// true when it went in, else it is dropped and counted. `*gapped` gets the count of the gap record pushed before it
// (0: none).
bool ringHand(RecordRing& ring, const ExchangeRecord& record, uint64_t* gapped);
// As ringHand, but a record that does not fit is not counted as dropped (the caller tries again).
bool ringTryHand(RecordRing& ring, const ExchangeRecord& record, uint64_t* gapped);

// Consumer. The oldest record in flight, or nullptr; ringPop frees its slot once it is handled.
const ExchangeRecord* ringFront(RecordRing& ring);
void ringPop(RecordRing& ring);
