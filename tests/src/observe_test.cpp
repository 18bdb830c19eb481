// SPDX-License-Identifier: MIT
// The observers' ring and writers: what the ring holds, what is dropped and how it is counted, and the one producer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "controller_state.h"
#include "observe.h"
#include "record_ring.h"

namespace {

RecordRing ring; // some 4.5 MB: static, as the program's

ExchangeRecord numbered(uint64_t n)
{
    ExchangeRecord r {};
    r.kind = ExchangeRecord::Kind::exchange;
    r.sentAt = static_cast<int64_t>(n);
    return r;
}

void emptyRing()
{
    ring.head = ring.tail = 0;
    ring.dropped = 0;
}

TEST(RecordRing, HoldsRecordRingSizeRecordsAndNeverOverwritesOneInFlight)
{
    emptyRing();
    for (uint64_t n = 0; n < recordRingSize; ++n) ASSERT_TRUE(ringPush(ring, numbered(n))) << "record " << n;
    // The writer may be reading the oldest slot right now: the next record must not go there.
    EXPECT_FALSE(ringPush(ring, numbered(recordRingSize)));
    uint64_t gapped = 0;
    EXPECT_FALSE(ringHand(ring, numbered(recordRingSize), &gapped));
    EXPECT_EQ(ring.dropped, 1u);
    ASSERT_NE(ringFront(ring), nullptr);
    EXPECT_EQ(ringFront(ring)->sentAt, 0) << "the oldest record is still the first";
    // The writer takes them in order.
    for (uint64_t n = 0; n < recordRingSize; ++n) {
        const ExchangeRecord* r = ringFront(ring);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->sentAt, static_cast<int64_t>(n));
        ringPop(ring);
    }
    EXPECT_EQ(ringFront(ring), nullptr);
}

TEST(RecordRing, TheGapRecordCountsExactlyTheRecordsDroppedBeforeIt)
{
    emptyRing();
    for (uint64_t n = 0; n < recordRingSize; ++n) ASSERT_TRUE(ringPush(ring, numbered(n)));
    uint64_t gapped = 0;
    for (uint64_t n = 0; n < 5; ++n) EXPECT_FALSE(ringHand(ring, numbered(100000 + n), &gapped));
    // One slot free is not room for the gap and a record: the record is dropped too.
    ringPop(ring);
    EXPECT_FALSE(ringHand(ring, numbered(100005), &gapped));
    EXPECT_EQ(gapped, 0u);
    EXPECT_EQ(ring.dropped, 6u);
    ringPop(ring);
    ASSERT_TRUE(ringHand(ring, numbered(100006), &gapped));
    EXPECT_EQ(gapped, 6u);
    EXPECT_EQ(ring.dropped, 0u);
    const uint64_t head = ring.head.load();
    EXPECT_EQ(ring.slot[(head - 2) % recordRingSize].kind, ExchangeRecord::Kind::gap);
    EXPECT_EQ(ring.slot[(head - 2) % recordRingSize].dropped, 6u);
    EXPECT_EQ(ring.slot[(head - 1) % recordRingSize].sentAt, 100006);
    // A ring that dropped nothing hands no gap record.
    emptyRing();
    ASSERT_TRUE(ringHand(ring, numbered(1), &gapped));
    EXPECT_EQ(gapped, 0u);
    EXPECT_EQ(ring.head.load(), 1u);
}

// Standard output and error in a pipe (of one page where the kernel allows) that nobody reads until the lines are
// said: the terminal's writer blocks, its ring fills, lines are dropped.
TEST(Observers, EveryLineSaidIsWrittenOrCountedInTheLineThatSaysHowManyWereDropped)
{
    resetControllerState();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    std::fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO), savedErr = dup(STDERR_FILENO);
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[1]);
    constexpr int said = 3 * recordRingSize;
    const bool started = startObservers() == 0;
    for (int n = 0; started && n < said; ++n) say(Stream::out, LineKind::other, "a line said\n");
    // Read from now on, until every writer of the pipe is gone.
    std::string text;
    std::thread reader([&text, fd = pipeFds[0]] {
        char chunk[4096];
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
    });
    const bool ended = endObservers();
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    reader.join();
    close(pipeFds[0]);
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended);

    size_t written = 0, dropped = 0, gapLines = 0;
    const std::string gap = "proxsteer: the output fell behind: ";
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every line whole";
        const std::string line = text.substr(at, end - at);
        if (line == "a line said") {
            ++written;
        } else {
            ASSERT_EQ(line.rfind(gap, 0), 0u) << line;
            dropped += std::stoull(line.substr(gap.size()));
            ++gapLines;
        }
    }
    // Drops come in runs: each ends when the writer catches up enough for a gap record and a line.
    EXPECT_GT(dropped, 0u) << "the pipe held the writer up";
    EXPECT_GE(gapLines, 1u);
    EXPECT_EQ(written + dropped, static_cast<size_t>(said)) << written << " written, " << dropped << " dropped";
    resetControllerState();
}

TEST(ObserversDeathTest, ASecondThreadHandingRecordsOverEndsTheProgramWithALine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    resetControllerState();
    EXPECT_DEATH(
        {
            say(Stream::err, LineKind::other, "the loop's line\n");
            std::thread([] { say(Stream::err, LineKind::other, "another thread's line\n"); }).join();
        },
        "a second thread handed the observers a record");
    // The watchdog takes the records over with the link: then it alone may hand them over.
    say(Stream::err, LineKind::other, "the loop's line\n");
    std::thread([] {
        takeProducer();
        say(Stream::err, LineKind::other, "the watchdog's line\n");
    }).join();
    takeProducer(); // back to this thread, for the reset
    resetControllerState();
}

} // namespace
