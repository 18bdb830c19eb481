// SPDX-License-Identifier: MIT
// The program under the station, as a child process: prepared, started in a process group of its own, its output
// pumped while the clock and the stop conditions are watched, and collected with whatever it left in its group.
// Private to the station.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <termios.h>

#include "station.h"
#include "stream_relay.h"
#include "unique_fd.h"

namespace station::detail {

// Throws Error (Setup) saying why a program run as root here would keep access to the device when it is denied
// (see Station::checkDenyAccess).
void checkAccessCanBeDenied();

// The fields of a /proc/PID/stat file after the command name, field 3 (the state) first; empty when it cannot be
// read (the process is gone).
std::vector<std::string> processStat(const std::filesystem::path& statFile);

// Everything the child needs, made before fork: between fork and exec only async-signal-safe calls.
struct Prepared {
    std::string program; // the path execve gets
    std::vector<std::string> argv, env;
    bool restrictAccess = false; // as root: drop CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH before exec
    bool passTerminal = false;
    bool mergeOutput = false;
};

// One stream of the program's output as a RunResult keeps it: all of it or, with a bound, its first half and its
// last, and how many bytes between them were cut.
class KeptText {
public:
    void append(std::string_view bytes, size_t limit); // limit 0: keep everything
    // What was kept, with the line "[N bytes cut here]" where bytes were cut (whole lines after it); `cut` gets N.
    std::string take(uint64_t& cut);

private:
    std::string head_, tail_;
    uint64_t cut_ = 0; // bytes that left the tail
};

class Supervisor {
public:
    // `wakeFd` becomes readable when the run loop should look again (a signal, a stop request).
    explicit Supervisor(int wakeFd) : wakeFd_(wakeFd) {}
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    static Prepared prepare(const RunOptions& options, bool restrictAccess, const std::vector<std::string>& env);
    // Starts the program; throws Error when no process can be made. A program that cannot be executed still
    // starts a child, which ends with childCannotExecute (or another child status) and a line on its standard error.
    void spawn(const Prepared& prepared);
    pid_t pid() const { return pid_; }

    // Hooks of the run loop, called on every pass of `pump`.
    struct Watch {
        std::function<bool()> stopWanted; // true: send the stop signal (once)
        int forwardedBefore = 0;          // stop signals the station had passed on before this run (signals.h)
    };
    // Copies output and watches the clock until the program and its process group have ended.
    void pump(const RunOptions& options, const Watch& watch, RunResult& result);
    // Reaps the program and fills in how it ended.
    void collect(RunResult& result);

private:
    using Clock = std::chrono::steady_clock;
    // One pass of the run loop: waits a moment for output or a wake-up, and copies what came.
    void copyOutput(const RunOptions& options);
    void copyChunk(int stream, bool echo, size_t keep); // stream 0: standard output, 1: standard error
    // The pipe of `stream` to poll, or -1 while its echo waits for our own stream (the program then waits too).
    int readable(int stream, const RunOptions& options);
    static StreamRelay& echoOf(int stream); // our own standard output or error
    // While the program runs: a forwarded signal, its end, the stop conditions, the kill after the grace.
    void watchProgram(const RunOptions& options, const Watch& watch, Clock::time_point now, RunResult& result);
    void noteForwarded(const Watch& watch, Clock::time_point now, RunResult& result);
    // Once it has ended: true when its group is gone and its pipes closed (or held by a process that left it).
    bool groupDone(const RunOptions& options, Clock::time_point now, RunResult& result);
    void endGroup(const RunOptions& options, Clock::time_point now, RunResult& result);
    void takeTerminalBack(const RunResult& result);
    // A program that stopped while it had the terminal (Ctrl-Z): the station stops with it as the shell's job.
    void stopWithProgram();

    int wakeFd_;
    pid_t pid_ = 0;
    KeptText out_, err_;     // what RunResult gets of each stream
    UniqueFd outFd_, errFd_; // the program's output pipes, closed as each ends
    bool terminalHandedOver_ = false;
    std::optional<termios> savedTerminal_; // the terminal's modes before the program got it
    Clock::time_point start_;
    bool ended_ = false;          // the program itself has ended (not reaped until collect: its id stays ours)
    bool groupSignalled_ = false; // SIGTERM went to what is left of its group
    Clock::time_point endedAt_, stopAt_;
    std::optional<Clock::time_point> quietSince_; // the group is gone but its pipes are still open
};

} // namespace station::detail
