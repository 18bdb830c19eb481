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
#include "record.h"
#include "watch.h"

using Clock = std::chrono::steady_clock;

static const Clock::time_point programStart = Clock::now();

// One producer (the loop's thread) and one consumer (the writer): the producer fills ring[head] and then moves head
// on; the writer takes ring[tail] and then moves tail on. Static storage: no memory is taken while running.
static ExchangeRecord ring[recordRingSize];
static std::atomic<uint64_t> head {0}, tail {0};
static uint64_t dropped = 0; // producer only: records dropped since the last gap record
static bool started = false; // producer only
static std::atomic<bool> ending {false}, ended {false};
static std::atomic<uint64_t> handledControl {0}; // suspend, resume and start records the writer has handled
static std::atomic<int32_t> recordStarted {0};   // startRecord's result in the writer
static uint64_t sentControl = 0;                 // producer only: such records handed over
#ifndef _WIN32
static std::mutex wakeMutex; // the writer's alone: the producer never locks it
static std::condition_variable wake;
#endif
constexpr auto writerNap = std::chrono::milliseconds(50); // the longest the writer sleeps without a record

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

static void handle(const ExchangeRecord& r)
{
    switch (r.kind) {
    case ExchangeRecord::Kind::line: takeLine(r); break;
    case ExchangeRecord::Kind::exchange:
        recordExchange(r);
        watchExchange(r);
        break;
    case ExchangeRecord::Kind::gap: {
        ExchangeRecord line {};
        line.kind = ExchangeRecord::Kind::line;
        line.sentAt = r.sentAt;
        line.stream = Stream::err;
        line.lineKind = LineKind::other;
        std::snprintf(line.text, sizeof line.text,
                      "proxsteer: the output fell behind: %llu records dropped (lines, --record rows, --watch "
                      "updates); the robots were steered throughout\n",
                      static_cast<unsigned long long>(r.dropped));
        takeLine(line);
        recordGap(r);
        break;
    }
    case ExchangeRecord::Kind::suspend:
        suspendWatch();
        handledControl.fetch_add(1);
        break;
    case ExchangeRecord::Kind::resume:
        resumeWatch();
        handledControl.fetch_add(1);
        break;
    case ExchangeRecord::Kind::startRecord:
        recordStarted = startRecord();
        handledControl.fetch_add(1);
        break;
    }
}

// The flush and the drawing that are due at `now` (ns, the records' clock).
static void idle(int64_t now)
{
    recordIdle(now);
    watchIdle(now);
}

#ifndef _WIN32
// The writer with the ring empty up to `t`: what is due, then a nap until a record comes or the end is asked for.
// False when the end was asked for and nothing came since: the writer ends.
static bool awaitRecords(uint64_t t)
{
    idle(observedNow());
    // The last records may come just before the end is asked for: only an empty ring ends the writer.
    if (ending.load() && head.load() == t) return false;
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, writerNap, [t] { return head.load() != t || ending.load(); });
    return true;
}

static void writerMain()
{
    for (;;) {
        const uint64_t t = tail.load(std::memory_order_relaxed);
        if (t == head.load(std::memory_order_acquire)) {
            if (!awaitRecords(t)) break;
            continue;
        }
        handle(ring[t % recordRingSize]);
        tail.store(t + 1, std::memory_order_release);
        idle(observedNow());
    }
    closeRecord();
    closeWatch();
    ended = true;
}
#endif

int32_t startObservers()
{
#ifdef _WIN32
    return 0;
#else
    // Signals are the loop's thread's business: the writer runs with all of them blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int32_t status = 0;
    try {
        std::thread(writerMain).detach(); // never joined: a writer stuck on a blocked reader must not hold the end
        started = true;
    } catch (const std::exception&) {
        status = -1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return status;
#endif
}

static void wakeWriter()
{
#ifndef _WIN32
    wake.notify_one(); // no lock taken: a wake-up lost in a race costs the writer at most writerNap
#endif
}

static bool push(const ExchangeRecord& record)
{
    const uint64_t h = head.load(std::memory_order_relaxed);
    if (h - tail.load(std::memory_order_acquire) >= recordRingSize) return false;
    ring[h % recordRingSize] = record;
    head.store(h + 1, std::memory_order_release);
    return true;
}

void observe(const ExchangeRecord& record)
{
    if (!started) {
        // Before the writer: lines go out at once. Without one (Windows) every record is taken here.
#ifdef _WIN32
        handle(record);
        idle(observedNow());
#else
        if (record.kind == ExchangeRecord::Kind::line) writeLine(record);
#endif
        return;
    }
    if (ended) {
        if (record.kind == ExchangeRecord::Kind::line) writeLine(record);
        return;
    }
    if (ending) return;
    if (dropped > 0) {
        // The gap goes in before the next record that fits.
        if (head.load(std::memory_order_relaxed) + 2 - tail.load(std::memory_order_acquire) > recordRingSize) {
            ++dropped;
            return;
        }
        static ExchangeRecord gap; // static: a record is some 400 bytes, and this runs on the loop's thread
        gap.kind = ExchangeRecord::Kind::gap;
        gap.sentAt = observedNow();
        gap.sentClock = programNs();
        gap.dropped = dropped;
        push(gap);
        dropped = 0;
    }
    if (!push(record)) {
        ++dropped;
        return;
    }
    wakeWriter();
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

void sayf(Stream stream, LineKind kind, const char* format, ...)
{
    char text[observedLineLength];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    say(stream, kind, text);
}

// Waits until the writer has handled every suspend and resume handed over, or observersDrainWait has passed.
static void awaitControl()
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(observersDrainWait);
    while (handledControl.load() < sentControl && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Hands a suspend, resume or start record to the writer and waits for it (see awaitControl): true when it was done.
static bool control(ExchangeRecord::Kind kind)
{
    static ExchangeRecord record;
    record.kind = kind;
    record.sentAt = observedNow();
    if (!started) {
        handle(record);
        return true;
    }
    if (!push(record)) return false; // a writer that far behind cannot draw either; the terminal stays as it is
    ++sentControl;
    wakeWriter();
    awaitControl();
    return handledControl.load() >= sentControl;
}

int32_t startRecording()
{
    recordStarted = 0;
    return control(ExchangeRecord::Kind::startRecord) ? recordStarted.load() : 0;
}

void suspendObservers()
{
    control(ExchangeRecord::Kind::suspend);
}

void resumeObservers()
{
    control(ExchangeRecord::Kind::resume);
}

bool endObservers()
{
    if (!started) {
        closeRecord();
        closeWatch();
        return true;
    }
    if (ending) return ended;
    if (dropped > 0) {
        static ExchangeRecord gap;
        gap.kind = ExchangeRecord::Kind::gap;
        gap.sentAt = observedNow();
        gap.sentClock = programNs();
        gap.dropped = dropped;
        if (push(gap)) dropped = 0;
    }
    ending = true;
    wakeWriter();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(observersDrainWait);
    while (!ended && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ended) restoreTerminalModes(); // the writer is stuck on a blocked reader: the terminal's modes at least
    return ended;
}

bool resetObservers()
{
    // A writer left running writes out what is queued, closes --record and --watch, and ends; one stuck on a
    // blocked reader cannot be reset under.
    if (!endObservers()) return false;
    resetRecordState();
    resetWatchState();
    head = tail = 0;
    dropped = 0;
    started = false;
    ending = ended = false;
    handledControl = 0;
    recordStarted = 0;
    sentControl = 0;
#ifndef _WIN32
    journalSeen = -1;
#endif
    return true;
}
