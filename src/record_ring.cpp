// SPDX-License-Identifier: MIT
#include "record_ring.h"

#include "clock.h"
#include "observe.h"

// Passes records by copy from one thread to another without a lock: head and tail only grow, their
// difference is the number in flight, and a counter modulo the ring's size picks the slot.
bool ringPush(RecordRing& ring, const ExchangeRecord& record)
{
    const uint64_t h = ring.head.load(std::memory_order_relaxed);
    // Acquire pairs with ringPop's release, so the consumer is done with a slot before it is
    // overwritten.
    if (h - ring.tail.load(std::memory_order_acquire) >= recordRingSize) return false;
    ring.slot[h % recordRingSize] = record;
    ring.head.store(h + 1, std::memory_order_release);
    return true;
}

uint64_t ringPushGap(RecordRing& ring, int64_t sentAt, int64_t sentClock)
{
    if (ring.dropped == 0) return 0;
    static ExchangeRecord gap; // static: a record is some 1,100 bytes, and this runs on the producer's thread alone
    gap.kind = ExchangeRecord::Kind::gap;
    gap.sentAt = sentAt;
    gap.sentClock = sentClock;
    gap.dropped = ring.dropped;
    if (!ringPush(ring, gap)) return 0;
    // Cleared only after the push, so a full ring keeps the count for the next try.
    ring.dropped = 0;
    return gap.dropped;
}

bool ringTryHand(RecordRing& ring, const ExchangeRecord& record, uint64_t* gapped)
{
    *gapped = 0;
    if (ring.dropped > 0) {
        const uint64_t used = ring.head.load(std::memory_order_relaxed) - ring.tail.load(std::memory_order_acquire);
        // With 4095 in flight the gap record would take the last slot and leave none for `record`;
        // 4094 still passes.
        if (used + 2 > recordRingSize) return false;
        *gapped = ringPushGap(ring, observedNow(), programNs());
    }
    return ringPush(ring, record);
}

bool ringHand(RecordRing& ring, const ExchangeRecord& record, uint64_t* gapped)
{
    if (ringTryHand(ring, record, gapped)) return true;
    ++ring.dropped;
    return false;
}

const ExchangeRecord* ringFront(RecordRing& ring)
{
    const uint64_t t = ring.tail.load(std::memory_order_relaxed);
    if (t == ring.head.load(std::memory_order_acquire)) return nullptr;
    // The slot stays unchanged until ringPop moves tail past it.
    return &ring.slot[t % recordRingSize];
}

void ringPop(RecordRing& ring)
{
    ring.tail.store(ring.tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}
