// SPDX-License-Identifier: MIT
#include "observe.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Windows (compiled, not run here; its C library's threads may be missing): no writer thread, the outputs run on
// the loop's thread as they did before the writers.
#ifndef _WIN32
#include <condition_variable>
#include <mutex>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "clock.h"
#include "lines.h"
#include "outputs.h"
#include "record_ring.h"

using Clock = std::chrono::steady_clock;

static const Clock::time_point programStart = Clock::now();

// A writer: its ring (record_ring.h), its thread, and the outputs of its Writer that are on (outputs.h). The
// producer is the loop's thread (the watchdog once it took the link from the loop, which then never produces
// again); the consumer is the writer. Static storage: no memory is taken while running.
struct Channel {
    Writer writer;
    int32_t drainWait; // ms the program waits at its end for this writer to catch up
    RecordRing ring {};
    bool started = false;   // producer only
    bool exchanges = false; // producer only, set when the writers start: some output of it takes exchange records
    std::atomic<bool> ending {false}, ended {false};
    std::atomic<uint64_t> handledControl {0}; // start, suspend and resume records the writer has handled
    uint64_t sentControl = 0;                 // producer only: such records handed over
    std::atomic<int32_t> startResult {0};     // the outputs' start in the writer: the first failure, else 0
#ifndef _WIN32
    std::mutex wakeMutex {}; // the writer's alone: the producer never locks it
    std::condition_variable wake {};
#endif
};
// The terminal's writer (the lines and the view) and the disk's (--record's rows).
static Channel terminal {.writer = Writer::terminal, .drainWait = observersDrainWait};
static Channel disk {.writer = Writer::disk, .drainWait = recordDrainWait};
constexpr auto writerNap = std::chrono::milliseconds(50); // the longest a writer sleeps without a record

// The thread that hands records over: none until the first record, then that one (takeProducer moves it).
static std::atomic<std::thread::id> producer {};
static_assert(std::atomic<std::thread::id>::is_always_lock_free, "looked at on every record");

void assertSingleProducer()
{
    const std::thread::id me = std::this_thread::get_id();
    if (producer.load(std::memory_order_relaxed) == me) [[likely]]
        return;
    std::thread::id none {};
    if (producer.compare_exchange_strong(none, me)) return;
#ifndef _WIN32
    // The records the producer fills are static: a second thread would tear them. A fault of the program itself.
    static const char line[] = "proxsteer: internal error: a second thread handed the observers a record; the "
                               "observers have one producer (observe.h)\n";
    if (write(STDERR_FILENO, line, sizeof line - 1) < 0) {
        // nothing more can be said
    }
#endif
    std::abort();
}

void takeProducer()
{
    producer.store(std::this_thread::get_id());
}

int64_t observedNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - programStart).count();
}

// Calls `f(output)` for each output of `channel`'s writer that is on, in table order.
template <typename F>
static void forEachOutput(const Channel& channel, F f)
{
    for (size_t n = 0; n < outputCount; ++n)
        if (outputs[n]->writer == channel.writer && outputOn(*outputs[n])) f(*outputs[n]);
}

// Whether some output of `channel` that is on has the part `part`.
static bool hasPart(const Channel& channel, bool (*part)(const Output&))
{
    bool found = false;
    forEachOutput(channel, [&](const Output& output) { found = found || part(output); });
    return found;
}

bool exchangesObserved()
{
    return terminal.exchanges || disk.exchanges;
}

// A line offered to `channel`'s outputs in table order, until one takes it.
static void offerLine(const Channel& channel, const ExchangeRecord& r)
{
    bool taken = false;
    forEachOutput(channel, [&](const Output& output) {
        if (!taken && output.line != nullptr) taken = output.line(r);
    });
}

// The terminal writer's line for a gap of `dropped` records: lines and the view's updates fell behind.
static void terminalGapLine(uint64_t dropped, char* text, size_t size)
{
    std::snprintf(text, size,
                  "proxsteer: the output fell behind: %llu records dropped (lines, --watch updates); the robots were "
                  "steered throughout\n",
                  static_cast<unsigned long long>(dropped));
}

// A control record (start, suspend, resume) in `channel`'s writer.
static void handleControl(Channel& channel, ExchangeRecord::Kind kind)
{
    int32_t result = 0;
    forEachOutput(channel, [&](const Output& output) {
        if (kind == ExchangeRecord::Kind::start && output.start != nullptr) {
            const int32_t status = output.start();
            if (result == 0) result = status;
        } else if (kind == ExchangeRecord::Kind::suspend && output.suspend != nullptr) {
            output.suspend();
        } else if (kind == ExchangeRecord::Kind::resume && output.resume != nullptr) {
            output.resume();
        }
    });
    if (kind == ExchangeRecord::Kind::start) channel.startResult = result;
    channel.handledControl.fetch_add(1);
}

// A record in `channel`'s writer.
static void handle(Channel& channel, const ExchangeRecord& r)
{
    switch (r.kind) {
    case ExchangeRecord::Kind::line: offerLine(channel, r); break;
    case ExchangeRecord::Kind::exchange:
        forEachOutput(channel, [&r](const Output& output) {
            if (output.exchange != nullptr) output.exchange(r);
        });
        break;
    case ExchangeRecord::Kind::gap:
        if (channel.writer == Writer::terminal) {
            static ExchangeRecord line {}; // static: some 1,100 bytes, on the terminal writer's thread alone
            line.kind = ExchangeRecord::Kind::line;
            line.sentAt = r.sentAt;
            line.stream = Stream::err;
            line.lineKind = LineKind::other;
            terminalGapLine(r.dropped, line.text, sizeof line.text);
            offerLine(channel, line);
        }
        forEachOutput(channel, [&r](const Output& output) {
            if (output.gap != nullptr) output.gap(r);
        });
        break;
    case ExchangeRecord::Kind::start:
    case ExchangeRecord::Kind::suspend:
    case ExchangeRecord::Kind::resume: handleControl(channel, r.kind); break;
    }
}

static void idle(const Channel& channel, int64_t now)
{
    forEachOutput(channel, [now](const Output& output) {
        if (output.idle != nullptr) output.idle(now);
    });
}

#ifndef _WIN32
// The writer of `channel` with its ring empty: what is due (idle), then a nap until a record comes or the end is
// asked for. False when the end was asked for and nothing came since: the writer ends.
static bool awaitRecords(Channel& channel)
{
    idle(channel, observedNow());
    const uint64_t t = channel.ring.tail.load(std::memory_order_relaxed);
    // The last records may come just before the end is asked for: only an empty ring ends the writer.
    if (channel.ending.load() && channel.ring.head.load() == t) return false;
    std::unique_lock<std::mutex> lock(channel.wakeMutex);
    channel.wake.wait_for(lock, writerNap,
                          [&channel, t] { return channel.ring.head.load() != t || channel.ending.load(); });
    return true;
}

// The writer of `channel`: each record to its outputs, their idle when due, their close at the end.
static void writerMain(Channel* channel)
{
    for (;;) {
        const ExchangeRecord* r = ringFront(channel->ring);
        if (r == nullptr) {
            if (!awaitRecords(*channel)) break;
            continue;
        }
        handle(*channel, *r);
        ringPop(channel->ring);
        idle(*channel, observedNow());
    }
    forEachOutput(*channel, [](const Output& output) {
        if (output.close != nullptr) output.close();
    });
    channel->ended = true;
}
#endif

// Whether an output of `channel` that is on runs at all: its writer is wanted.
[[maybe_unused]] static bool wanted(const Channel& channel)
{
    return hasPart(channel, [](const Output&) { return true; });
}

int32_t startObservers()
{
    for (Channel* channel : {&terminal, &disk})
        channel->exchanges = hasPart(*channel, [](const Output& output) { return output.exchange != nullptr; });
#ifdef _WIN32
    return 0;
#else
    // Signals are the loop's thread's business: the writers run with all of them blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int32_t status = 0;
    try {
        // Never joined: a writer stuck on a blocked reader must not hold the end.
        for (Channel* channel : {&terminal, &disk}) {
            if (!wanted(*channel)) continue;
            std::thread(writerMain, channel).detach();
            channel->started = true;
        }
    } catch (const std::exception&) {
        status = -1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return status;
#endif
}

static void wakeWriter(Channel& channel)
{
#ifndef _WIN32
    channel.wake.notify_one(); // no lock taken: a wake-up lost in a race costs the writer at most writerNap
#else
    (void)channel;
#endif
}

// The line of `dropped` records `channel` dropped, said when its gap record went in: the disk writer's outputs'
// own lines (the terminal writer's line is written by it, from the gap record).
static void sayFellBehind(const Channel& channel, uint64_t dropped)
{
    if (dropped == 0 || channel.writer == Writer::terminal) return;
    forEachOutput(channel, [dropped](const Output& output) {
        if (output.fellBehind == nullptr) return;
        char text[observedLineLength];
        std::snprintf(text, sizeof text, output.fellBehind, static_cast<unsigned long long>(dropped));
        say(Stream::err, LineKind::other, text);
    });
}

// Its writer dropped records, or did not end: each of `channel`'s outputs is told it is incomplete.
static void unfinished(const Channel& channel)
{
    forEachOutput(channel, [](const Output& output) {
        if (output.unfinished != nullptr) output.unfinished();
    });
}

// `record` into `channel`; never waits: dropped (and counted) when the ring is full.
[[maybe_unused]] static void hand(Channel& channel, const ExchangeRecord& record)
{
    if (!channel.started || channel.ending) return;
    uint64_t gapped = 0;
    const bool handed = ringHand(channel.ring, record, &gapped);
    sayFellBehind(channel, gapped);
    if (handed)
        wakeWriter(channel);
    else
        unfinished(channel);
}

// The lines the outputs' writers need said (a failed write of the --record file), once each, by the producer.
static void sayPendingLines()
{
    for (size_t n = 0; n < outputCount; ++n) {
        const Output& output = *outputs[n];
        char text[observedLineLength];
        if (output.pendingLine != nullptr && outputOn(output) && output.pendingLine(text, sizeof text))
            say(Stream::err, LineKind::other, text);
    }
}

void observe(const ExchangeRecord& record)
{
    assertSingleProducer();
#ifdef _WIN32
    // No writer threads (Windows): every record is taken here, by every output.
    for (Channel* channel : {&disk, &terminal}) {
        if (record.kind == ExchangeRecord::Kind::line && channel == &terminal) offerLine(*channel, record);
        if (record.kind == ExchangeRecord::Kind::exchange) handle(*channel, record);
        idle(*channel, observedNow());
    }
#else
    if (record.kind == ExchangeRecord::Kind::line) {
        // Before the writers, and after them, lines go out at once.
        if (!terminal.started || terminal.ended)
            writeLine(record);
        else
            hand(terminal, record);
        return;
    }
    sayPendingLines();
    if (disk.exchanges) hand(disk, record);
    if (terminal.exchanges) hand(terminal, record);
#endif
}

// A line record of `text` on `stream`, cut to a line that fits.
static void fillLine(ExchangeRecord& line, Stream stream, LineKind kind, const char* text)
{
    line.kind = ExchangeRecord::Kind::line;
    line.sentAt = observedNow();
    line.stream = stream;
    line.lineKind = kind;
    const int length = std::snprintf(line.text, sizeof line.text, "%s", text);
    if (length >= static_cast<int>(sizeof line.text)) line.text[sizeof line.text - 2] = '\n'; // cut, still a line
}

void say(Stream stream, LineKind kind, const char* text)
{
    assertSingleProducer();
    static ExchangeRecord line; // static: the producer's alone
    fillLine(line, stream, kind, text);
    observe(line);
}

void sayWithoutDrop(Stream stream, LineKind kind, const char* text)
{
    assertSingleProducer();
#ifndef _WIN32
    if (terminal.started && !terminal.ended && !terminal.ending) {
        static ExchangeRecord line; // static: the producer's alone
        fillLine(line, stream, kind, text);
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(observersDrainWait);
        uint64_t gapped = 0;
        while (!ringTryHand(terminal.ring, line, &gapped) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wakeWriter(terminal);
        return; // a writer stuck all that time: the line is lost, the exit status tells it
    }
#endif
    say(stream, kind, text);
}

void sayf(Stream stream, LineKind kind, const char* format, ...)
{
    char text[observedLineLength];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    say(stream, kind, text);
}

// Waits until `channel`'s writer has handled every record up to `handled` (of its handledControl, or of its ring
// with `ring`), or `wait` ms have passed: true when it has.
static bool awaitWriter(const Channel& channel, uint64_t handled, bool ring, int32_t wait)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(wait);
    auto done = [&] { return (ring ? channel.ring.tail.load() : channel.handledControl.load()) >= handled; };
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Hands a start, suspend or resume record to `channel`'s writer and waits for it (at most observersDrainWait):
// true when it was done. Without a writer it is done here.
static bool control(Channel& channel, ExchangeRecord::Kind kind)
{
    assertSingleProducer();
    static ExchangeRecord record; // static: the producer's alone
    record.kind = kind;
    record.sentAt = observedNow();
    if (!channel.started) {
        handle(channel, record);
        return true;
    }
    if (!ringPush(channel.ring, record)) return false; // a writer that far behind cannot draw either
    ++channel.sentControl;
    wakeWriter(channel);
    return awaitWriter(channel, channel.sentControl, false, observersDrainWait);
}

int32_t startOutputs()
{
    int32_t status = 0;
    for (Channel* channel : {&disk, &terminal}) {
        if (!hasPart(*channel, [](const Output& output) { return output.start != nullptr; })) continue;
        channel->startResult = 0;
        // Not done within observersDrainWait: 0, it will be once its reader takes data again.
        if (control(*channel, ExchangeRecord::Kind::start) && channel->startResult < 0 && status == 0)
            status = channel->startResult;
    }
    return status;
}

// Ctrl-Z: in the terminal's writer, after every line before it.
void suspendObservers()
{
    control(terminal, ExchangeRecord::Kind::suspend);
}

void resumeObservers()
{
    control(terminal, ExchangeRecord::Kind::resume);
}

void awaitLinesWritten()
{
    if (!terminal.started || terminal.ended || terminal.ending) return;
    awaitWriter(terminal, terminal.ring.head.load(std::memory_order_relaxed), true, observersDrainWait);
}

// Lets `channel`'s writer write out what is queued (its gap record last), close its outputs and end; waits at
// most its drainWait: true when it ended.
static bool endChannel(Channel& channel)
{
    if (!channel.started) return true;
    if (channel.ending) return channel.ended;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(channel.drainWait);
    while (channel.ring.dropped > 0 && Clock::now() < end) {
        const uint64_t gapped = ringPushGap(channel.ring, observedNow(), programNs());
        sayFellBehind(channel, gapped);
        if (gapped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    channel.ending = true;
    wakeWriter(channel);
    while (!channel.ended && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return channel.ended;
}

bool endObservers()
{
    assertSingleProducer();
    if (!terminal.started) {
        closeOutputs();
        return true;
    }
    // The disk's first, with a wait of its own: it never waits behind the terminal. Rows the file never got (a disk
    // that stopped taking them) leave it incomplete.
    const bool diskEnded = endChannel(disk);
    if (!diskEnded || disk.ring.dropped > 0) unfinished(disk);
    sayPendingLines();
    const bool terminalEnded = endChannel(terminal);
    if (!terminalEnded) unfinished(terminal); // stuck on a blocked reader: the view's terminal modes at least
    return terminalEnded && diskEnded;
}

// A channel as a fresh process has it.
static void resetChannel(Channel& channel)
{
    channel.ring.head = channel.ring.tail = 0;
    channel.ring.dropped = 0;
    channel.started = channel.exchanges = false;
    channel.ending = channel.ended = false;
    channel.handledControl = 0;
    channel.sentControl = 0;
    channel.startResult = 0;
}

bool resetObservers()
{
    // Writers left running write out what is queued, close their outputs, and end; one stuck on a blocked reader
    // cannot be reset under.
    if (!endObservers()) return false;
    for (size_t n = 0; n < outputCount; ++n)
        if (outputs[n]->reset != nullptr) outputs[n]->reset();
    resetChannel(terminal);
    resetChannel(disk);
    producer = std::thread::id {};
    return true;
}
