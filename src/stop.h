// SPDX-License-Identifier: MIT
// The stop: what the signals asked for and what became of the stop packet, shared by the loop's thread, the
// signal handlers (which may run on any thread, even at the same time) and the watchdog. Lock-free atomics, not
// volatile sig_atomic_t: a signal's handler may run on libusb's event thread.
#pragma once

#include <atomic>
#include <cstdint>

// The stop packet's fate so far: not sent, taken, or not taken.
enum class StopOutcome : uint8_t { none, accepted, refused };

constexpr int64_t noStopYet = -1;

struct StopState {
    std::atomic<int> requested {0};           // set by the first stop signal (or a rule's end)
    std::atomic<int> pauseRequested {0};      // set by the pause signal, cleared after the pause
    std::atomic<int64_t> firstAt {noStopYet}; // monotonic ms of the first stop signal
    std::atomic<bool> packetOver {false};     // the stop packet's attempts are over: a later signal ends the program
    std::atomic<bool> hurried {false};        // a later signal came while the stop packet was pending
    std::atomic<bool> refused {false};        // the stop packet went out and was not taken
    std::atomic<StopOutcome> fate {StopOutcome::none};
    bool loopRan = false; // a base station was opened and the loop began (the loop's thread's, or the watchdog's once
                          // it took the link)
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free && std::atomic<StopOutcome>::is_always_lock_free,
              "the stop handler may only touch lock-free atomics");
extern StopState stopState;

// Forgets the stop signals taken so far, as a fresh process has none: StopState constructed afresh (its atomics
// cannot be assigned); for a test that runs several loops in one process.
void resetStopState();
