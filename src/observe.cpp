// SPDX-License-Identifier: MIT
#include "observe.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Windows (compiled, not run here; its C library's threads may be missing): no writer thread, the observers run on
// the loop's thread as they did before the writer.
#ifndef _WIN32
#include <condition_variable>
#include <mutex>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "clock.h"
#include "options.h"
#include "record.h"
#include "watch.h"

using Clock = std::chrono::steady_clock;

static const Clock::time_point programStart = Clock::now();

// A channel: one ring, one producer (the loop's thread; the watchdog once it took the link from the loop, which
// then never produces again) and one consumer, its writer: the producer fills ring[head] and then moves head on; the
// writer takes ring[tail] and then moves tail on. Two of them, so that neither output waits behind the other: the
// lines and the view (standard output and error, the terminal), and the recording's rows (the disk). Static
// storage: no memory is taken while running.
struct Channel {
    ExchangeRecord ring[recordRingSize];
    std::atomic<uint64_t> head {0}, tail {0};
    uint64_t dropped = 0; // producer only: records dropped since the last gap record
    bool started = false; // producer only
    std::atomic<bool> ending {false}, ended {false};
    std::atomic<uint64_t> handledControl {0}; // suspend, resume and start records the writer has handled
    uint64_t sentControl = 0;                 // producer only: such records handed over
#ifndef _WIN32
    std::mutex wakeMutex; // the writer's alone: the producer never locks it
    std::condition_variable wake;
#endif
};
static Channel lines, rows;
static std::atomic<int32_t> recordStarted {0};            // startRecord's result in the rows' writer
static bool failureSaid = false;                          // producer only: the line of a failed --record write was said
constexpr auto writerNap = std::chrono::milliseconds(50); // the longest a writer sleeps without a record

bool exchangesObserved()
{
    return settings.recordPath != nullptr || settings.watch;
}

int64_t observedNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - programStart).count();
}

#ifndef _WIN32
// Under systemd the journal reads a line that begins with "<N>" at priority N (sd-daemon.h's SD_ERR is 3). It is the
// journal only when standard error is the stream JOURNAL_STREAM names ("DEVICE:INODE", both decimal, see
// sd_journal_stream_fd(3)): a program started from such a service with its standard error elsewhere, a file or a
// terminal, keeps its lines as they are. Standard output's lines keep the stream's own priority (info) and no prefix.
constexpr char journalErrorPrefix[] = "<3>";

static bool standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(stream, &end, 10);
    if (end == stream || *end != ':' || errno != 0) return false;
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (end == inodeText || *end != '\0' || errno != 0) return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

// Looked at once, on the first line written to either stream: -1 until then, else 0 or 1.
static int8_t journalSeen = -1;

static bool errorsToJournal()
{
    if (journalSeen < 0) journalSeen = standardErrorIsJournal() ? 1 : 0;
    return journalSeen == 1;
}

// `text` (`length` bytes) into `prefixed` with the journal's error priority in front of every line of it (a text
// may hold more than one line): the bytes made.
static size_t prefixLines(const char* text, size_t length, char* prefixed)
{
    constexpr size_t prefixLength = sizeof journalErrorPrefix - 1;
    size_t made = 0;
    bool lineStart = true;
    for (size_t n = 0; n < length; ++n) {
        if (lineStart) {
            std::memcpy(prefixed + made, journalErrorPrefix, prefixLength);
            made += prefixLength;
        }
        prefixed[made++] = text[n];
        lineStart = text[n] == '\n';
    }
    return made;
}
#endif

// A line on its stream in one write, so that the two streams keep the order the lines were said in.
static void writeLine(const ExchangeRecord& r)
{
    size_t length = std::strlen(r.text);
#ifdef _WIN32
    std::FILE* stream = r.stream == Stream::out ? stdout : stderr;
    std::fwrite(r.text, 1, length, stream);
    std::fflush(stream);
#else
    const int fd = r.stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    const char* text = r.text;
    char prefixed[observedLineLength * (sizeof journalErrorPrefix)];
    if (r.stream == Stream::err && errorsToJournal()) {
        length = prefixLines(r.text, length, prefixed);
        text = prefixed;
    }
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(fd, text + done, length - done);
        if (n <= 0) break; // a reader gone away (EPIPE): the line is lost, as before
        done += static_cast<size_t>(n);
    }
#endif
}

static void takeLine(const ExchangeRecord& r)
{
    if (watching)
        watchLine(r);
    else
        writeLine(r);
}

// The line of a gap of `dropped` records in `channel`: what fell behind.
static void gapLine(const Channel& channel, uint64_t dropped, char* text, size_t size)
{
    if (&channel == &rows)
        std::snprintf(text, size,
                      "proxsteer: the --record file fell behind: %llu exchanges' rows dropped, marked by gap rows; the "
                      "robots were steered throughout\n",
                      static_cast<unsigned long long>(dropped));
    else
        std::snprintf(text, size,
                      "proxsteer: the output fell behind: %llu records dropped (lines, --watch updates); the robots "
                      "were steered throughout\n",
                      static_cast<unsigned long long>(dropped));
}

// A record of the lines' channel, in its writer.
static void handleLine(const ExchangeRecord& r)
{
    switch (r.kind) {
    case ExchangeRecord::Kind::line: takeLine(r); break;
    case ExchangeRecord::Kind::exchange: watchExchange(r); break;
    case ExchangeRecord::Kind::gap: {
        static ExchangeRecord line {}; // static: some 700 bytes, on the writer's thread alone
        line.kind = ExchangeRecord::Kind::line;
        line.sentAt = r.sentAt;
        line.stream = Stream::err;
        line.lineKind = LineKind::other;
        gapLine(lines, r.dropped, line.text, sizeof line.text);
        takeLine(line);
        break;
    }
    case ExchangeRecord::Kind::suspend:
        suspendWatch();
        lines.handledControl.fetch_add(1);
        break;
    case ExchangeRecord::Kind::resume:
        resumeWatch();
        lines.handledControl.fetch_add(1);
        break;
    case ExchangeRecord::Kind::start: break;
    }
}

// A record of the rows' channel, in its writer.
static void handleRow(const ExchangeRecord& r)
{
    switch (r.kind) {
    case ExchangeRecord::Kind::exchange: recordExchange(r); break;
    case ExchangeRecord::Kind::gap: recordGap(r); break;
    case ExchangeRecord::Kind::start:
        recordStarted = startRecord();
        rows.handledControl.fetch_add(1);
        break;
    default: break;
    }
}

#ifndef _WIN32
// The writer of `channel` with its ring empty up to `t`: what is due (`idle`), then a nap until a record comes or
// the end is asked for. False when the end was asked for and nothing came since: the writer ends.
static bool awaitRecords(Channel& channel, uint64_t t, void (*idle)(int64_t))
{
    idle(observedNow());
    // The last records may come just before the end is asked for: only an empty ring ends the writer.
    if (channel.ending.load() && channel.head.load() == t) return false;
    std::unique_lock<std::mutex> lock(channel.wakeMutex);
    channel.wake.wait_for(lock, writerNap, [&channel, t] { return channel.head.load() != t || channel.ending.load(); });
    return true;
}

// The writer of `channel`: each record to `handle`, `idle` when due, `close` at the end.
static void writerMain(Channel* channel, void (*handle)(const ExchangeRecord&), void (*idle)(int64_t), void (*close)())
{
    for (;;) {
        const uint64_t t = channel->tail.load(std::memory_order_relaxed);
        if (t == channel->head.load(std::memory_order_acquire)) {
            if (!awaitRecords(*channel, t, idle)) break;
            continue;
        }
        handle(channel->ring[t % recordRingSize]);
        channel->tail.store(t + 1, std::memory_order_release);
        idle(observedNow());
    }
    close();
    channel->ended = true;
}

static void linesWriter()
{
    writerMain(&lines, handleLine, watchIdle, closeWatch);
}

static void rowsWriter()
{
    writerMain(&rows, handleRow, recordIdle, closeRecord);
}
#endif

int32_t startObservers()
{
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
        std::thread(linesWriter).detach();
        lines.started = true;
        if (settings.recordPath != nullptr) {
            std::thread(rowsWriter).detach();
            rows.started = true;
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

static bool push(Channel& channel, const ExchangeRecord& record)
{
    const uint64_t h = channel.head.load(std::memory_order_relaxed);
    if (h - channel.tail.load(std::memory_order_acquire) >= recordRingSize) return false;
    channel.ring[h % recordRingSize] = record;
    channel.head.store(h + 1, std::memory_order_release);
    return true;
}

// The gap record of the records `channel` dropped, pushed when it fits: true when it went in (or none was due).
static bool pushGap(Channel& channel)
{
    if (channel.dropped == 0) return true;
    static ExchangeRecord gap; // static: a record is some 700 bytes, and this runs on the producer's thread
    gap.kind = ExchangeRecord::Kind::gap;
    gap.sentAt = observedNow();
    gap.sentClock = programNs();
    gap.dropped = channel.dropped;
    if (!push(channel, gap)) return false;
    if (&channel == &rows) {
        char text[observedLineLength];
        gapLine(rows, channel.dropped, text, sizeof text);
        say(Stream::err, LineKind::other, text);
    }
    channel.dropped = 0;
    return true;
}

// `record` into `channel`, the gap before it when records were dropped (with room for the record too): true when
// it went in. Never waits.
static bool tryHand(Channel& channel, const ExchangeRecord& record)
{
    if (channel.dropped > 0) {
        const uint64_t used =
            channel.head.load(std::memory_order_relaxed) - channel.tail.load(std::memory_order_acquire);
        if (used + 2 > recordRingSize || !pushGap(channel)) return false;
    }
    if (!push(channel, record)) return false;
    wakeWriter(channel);
    return true;
}

// `record` into `channel`; never waits: dropped (and counted) when the ring is full.
[[maybe_unused]] static void hand(Channel& channel, const ExchangeRecord& record)
{
    if (!channel.started || channel.ending || tryHand(channel, record)) return;
    if (&channel == &rows) recordLost = true; // the file lacks rows: the run ends with recordIncomplete
    ++channel.dropped;
}

// A failed write of the --record file (noted by the rows' writer) said once, by the producer.
static void sayRecordFailure()
{
    if (failureSaid || !recordWriteFailed()) return;
    failureSaid = true;
    char text[observedLineLength];
    recordFailureLine(text, sizeof text);
    say(Stream::err, LineKind::other, text);
}

void observe(const ExchangeRecord& record)
{
#ifdef _WIN32
    // No writer threads (Windows): every record is taken here.
    if (record.kind == ExchangeRecord::Kind::line) {
        takeLine(record);
    } else if (record.kind == ExchangeRecord::Kind::exchange) {
        recordExchange(record);
        watchExchange(record);
    }
    recordIdle(observedNow());
    watchIdle(observedNow());
    return;
#else
    if (record.kind == ExchangeRecord::Kind::line) {
        // Before the writers, and after them, lines go out at once.
        if (!lines.started || lines.ended)
            writeLine(record);
        else
            hand(lines, record);
        return;
    }
    sayRecordFailure();
    if (settings.recordPath != nullptr) hand(rows, record);
    if (watching) hand(lines, record);
#endif
}

void say(Stream stream, LineKind kind, const char* text)
{
    static ExchangeRecord line;
    line.kind = ExchangeRecord::Kind::line;
    line.sentAt = observedNow();
    line.stream = stream;
    line.lineKind = kind;
    const int length = std::snprintf(line.text, sizeof line.text, "%s", text);
    if (length >= static_cast<int>(sizeof line.text)) line.text[sizeof line.text - 2] = '\n'; // cut, still a line
    observe(line);
}

void sayWithoutDrop(Stream stream, LineKind kind, const char* text)
{
#ifndef _WIN32
    if (lines.started && !lines.ended && !lines.ending) {
        static ExchangeRecord line;
        line.kind = ExchangeRecord::Kind::line;
        line.sentAt = observedNow();
        line.stream = stream;
        line.lineKind = kind;
        const int length = std::snprintf(line.text, sizeof line.text, "%s", text);
        if (length >= static_cast<int>(sizeof line.text)) line.text[sizeof line.text - 2] = '\n';
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(observersDrainWait);
        while (!tryHand(lines, line) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    auto done = [&] { return (ring ? channel.tail.load() : channel.handledControl.load()) >= handled; };
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Hands a suspend, resume or start record to `channel`'s writer and waits for it (at most observersDrainWait):
// true when it was done.
static bool control(Channel& channel, ExchangeRecord::Kind kind)
{
    static ExchangeRecord record;
    record.kind = kind;
    record.sentAt = observedNow();
    if (!channel.started) {
        if (&channel == &rows)
            handleRow(record);
        else
            handleLine(record);
        return true;
    }
    if (!push(channel, record)) return false; // a writer that far behind cannot draw either; the terminal stays
    ++channel.sentControl;
    wakeWriter(channel);
    return awaitWriter(channel, channel.sentControl, false, observersDrainWait);
}

int32_t startRecording()
{
    recordStarted = 0;
    return control(rows, ExchangeRecord::Kind::start) ? recordStarted.load() : 0;
}

void suspendObservers()
{
    control(lines, ExchangeRecord::Kind::suspend);
}

void resumeObservers()
{
    control(lines, ExchangeRecord::Kind::resume);
}

void awaitLinesWritten()
{
    if (!lines.started || lines.ended || lines.ending) return;
    awaitWriter(lines, lines.head.load(std::memory_order_relaxed), true, observersDrainWait);
}

// Lets `channel`'s writer write out what is queued (its gap record last), close its output and end; waits at most
// `wait` ms: true when it ended.
static bool endChannel(Channel& channel, int32_t wait)
{
    if (!channel.started) return true;
    if (channel.ending) return channel.ended;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(wait);
    while (!pushGap(channel) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    channel.ending = true;
    wakeWriter(channel);
    while (!channel.ended && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return channel.ended;
}

bool endObservers()
{
    if (!lines.started) {
        closeRecord();
        closeWatch();
        return true;
    }
    // The rows first, with a wait of their own: they never wait behind the lines. Rows the file never got (a disk
    // that stopped taking them) leave it incomplete.
    const bool rowsEnded = endChannel(rows, recordDrainWait);
    if (!rowsEnded || rows.dropped > 0) recordLost = true;
    sayRecordFailure();
    const bool linesEnded = endChannel(lines, observersDrainWait);
    if (!linesEnded) restoreTerminalModes(); // the writer is stuck on a blocked reader: the terminal's modes at least
    return linesEnded && rowsEnded;
}

// A channel as a fresh process has it.
static void resetChannel(Channel& channel)
{
    channel.head = channel.tail = 0;
    channel.dropped = 0;
    channel.started = false;
    channel.ending = channel.ended = false;
    channel.handledControl = 0;
    channel.sentControl = 0;
}

bool resetObservers()
{
    // Writers left running write out what is queued, close --record and --watch, and end; one stuck on a blocked
    // reader cannot be reset under.
    if (!endObservers()) return false;
    resetRecordState();
    resetWatchState();
    resetChannel(lines);
    resetChannel(rows);
    recordStarted = 0;
    failureSaid = false;
#ifndef _WIN32
    journalSeen = -1;
#endif
    return true;
}
