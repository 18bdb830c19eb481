// SPDX-License-Identifier: MIT
// The station's own standard output and standard error, each written by a thread of its own: a stream that nobody
// reads (a pipe into a stopped reader, a terminal held by Ctrl-S) never holds up the run loop, which keeps the clock
// and the stop conditions, nor the device, which answers the program. What is offered is queued and written in
// order as the stream takes it; the offer says when too much waits, and the caller decides (the program's output
// waits in its pipe, a log line that cannot be queued fails the log).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace station {

class StreamRelay {
public:
    explicit StreamRelay(int fd); // the thread starts with the first offer
    ~StreamRelay();               // writes out what waits (as long as the stream takes), then ends the thread
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    // Queues `bytes` unless `limit` bytes or more already wait to be written; false (nothing queued) then. Once a
    // write has failed (the reader went away) every offer is taken and dropped: nobody can read it.
    bool offer(std::string_view bytes, size_t limit);
    // Bytes queued or being written.
    size_t waiting() const;
    // Returns once everything offered so far is written, or a write failed.
    void drain();
    // errno of the first failed write (EPIPE: the reader went away), 0 when none failed.
    int error() const;

private:
    void run();

    const int fd_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string queue_;  // offered, not yet taken by the thread
    size_t writing_ = 0; // taken by the thread, not yet written
    int error_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// For a tool's main, first thing: standard input, output and error that were closed when it started are opened on
// /dev/null, so that no file the tool opens later (a log, a recording of its program) takes their place and gets
// lines meant for them.
void openMissingStandardStreams();

// The process's standard output and standard error as relays, made on first use and written out at its exit.
StreamRelay& relayedOutput();
StreamRelay& relayedError();
// Writes out both relays (each made or not): for a line that must come after everything relayed so far.
void drainRelays();

} // namespace station
