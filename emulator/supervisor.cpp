// SPDX-License-Identifier: MIT
#include "supervisor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <curses.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include "find_program.h"
#include "input.h"
#include "signals.h"
#include "stream_relay.h"
#include "umockdev_version.h"

extern char** environ;

namespace station::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view preloadVariable = "LD_PRELOAD=";
constexpr std::string_view asanVariable = "ASAN_OPTIONS=";
constexpr int pollRunningMs = 20;              // how often the run loop looks at the clock and the stop conditions
constexpr int pollEndedMs = 50;                // ... once the program has ended and what it left in its group is going
constexpr std::chrono::seconds quietLimit {1}; // a process that left the group may hold the pipes: not waited for
constexpr size_t chunkBytes = 4096;            // of the program's output, per read
// Bytes of the program's output waiting for our own stream (echoOutput) before its pipe is left unread while it
// runs: the program then waits on its own output, as with any pipe, and the run loop goes on.
constexpr size_t echoBacklog = 64 * 1024;

// The capabilities by which root opens any file: the program loses them when access is restricted.
constexpr int accessCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// How the child failed before exec, sent through a close-on-exec pipe: nothing arrives when exec worked.
struct ChildFailure {
    int status = 0; // the child's exit status: childCannotExecute, ...
    int error = 0;  // errno
};

[[noreturn]] void childFails(int reportFd, int status, int error)
{
    const ChildFailure failure {status, error};
    [[maybe_unused]] ssize_t n = write(reportFd, &failure, sizeof failure);
    _exit(status);
}

// Removes a capability from what the program can ever have: the bounding set, the inheritable set and the
// ambient set, so that root after exec lacks it. Async-signal-safe (plain system calls).
bool dropCapability(int capability)
{
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[capability / 32].inheritable &= ~(1u << (capability % 32));
    if (syscall(SYS_capset, &header, data) != 0) return false;
    return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, capability, 0, 0) == 0 || errno == EINVAL;
}

bool dropAccessCapabilities()
{
    for (int capability : accessCapabilities)
        if (!dropCapability(capability)) return false;
    return true;
}

// Terminfo's strings for TERM that undo a full-screen view: leave the alternate screen (rmcup), show the cursor
// (cnorm), plain text (sgr0). Empty when TERM has no terminfo entry.
std::string leaveSequence(const std::string& term)
{
    std::string sequence;
    int error = 0;
    if (term.empty() || setupterm(term.c_str(), STDOUT_FILENO, &error) != OK) return sequence;
    for (const char* capability : {"rmcup", "cnorm", "sgr0"}) {
        const char* s = tigetstr(capability);
        if (s != nullptr && s != reinterpret_cast<const char*>(-1)) sequence += s;
    }
    del_curterm(cur_term);
    cur_term = nullptr;
    return sequence;
}

// Leaves the alternate screen on the terminal at standard output: terminfo's sequences for TERM when it has an
// entry, else the xterm sequence when TERM names an xterm-like terminal (which all take it), else nothing (an
// unknown terminal might print it).
void leaveAlternateScreen()
{
    if (!isatty(STDOUT_FILENO)) return;
    const char* term = std::getenv("TERM");
    const std::string name = term ? term : "";
    std::string sequence = leaveSequence(name);
    if (sequence.empty())
        for (const char* like : {"xterm", "screen", "tmux", "rxvt", "vte", "alacritty", "kitty", "foot"})
            if (name.rfind(like, 0) == 0) sequence = "\033[?1049l";
    if (!sequence.empty()) [[maybe_unused]]
        ssize_t n = write(STDOUT_FILENO, sequence.data(), sequence.size());
}

std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> list;
    for (const std::string& s : strings) list.push_back(const_cast<char*>(s.c_str()));
    list.push_back(nullptr);
    return list;
}

// Whether a process group still has a member that is not a zombie: an orphaned zombie waits for init to reap
// it, and some inits are slow to.
bool groupAlive(pid_t group)
{
    if (kill(-group, 0) != 0 && errno == ESRCH) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<std::string> stat = processStat(entry.path() / "stat");
        // Fields 3 to 5: state, parent, process group.
        if (stat.size() >= 3 && stat[0] != "Z" && stat[2] == std::to_string(group)) return true;
    }
    return false;
}

void recordEnd(int waitStatus, RunResult& result)
{
    if (WIFEXITED(waitStatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.signal = WTERMSIG(waitStatus);
    }
}

// The program's environment, entry by entry: a later NAME=value replaces an earlier one, and LD_PRELOAD and
// ASAN_OPTIONS are joined with the station's own (the preload first).
class ProgramEnvironment {
public:
    void take(const std::string& entry)
    {
        if (entry.starts_with(preloadVariable)) {
            preload_.append(":").append(entry, preloadVariable.size());
            return;
        }
        if (entry.starts_with(asanVariable)) {
            asan_ = entry.substr(asanVariable.size()) + ":" + asan_;
            return;
        }
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env_, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
        env_.push_back(entry);
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> all = env_;
        all.push_back(std::string(preloadVariable) + preload_);
        all.push_back(std::string(asanVariable) + asan_);
        return all;
    }

private:
    std::vector<std::string> env_;
    std::string preload_ = umockdevPreload;
    std::string asan_ = "verify_asan_link_order=0"; // AddressSanitizer would refuse the preload before its runtime
};

// The descriptors the child is given, made before fork.
struct ChildPipes {
    UniquePipe out, err, report; // out and err: none when the program gets our terminal
    UniqueFd devNull;            // its standard input when it does not
};

ChildPipes makePipes(bool passTerminal)
{
    ChildPipes pipes;
    if (!openPipe(pipes.report, O_CLOEXEC) ||
        (!passTerminal && (!openPipe(pipes.out, O_CLOEXEC) || !openPipe(pipes.err, O_CLOEXEC))))
        throw Error(Error::Kind::Launch, std::string("cannot make the program's pipes: ") + std::strerror(errno));
    if (!passTerminal) pipes.devNull.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return pipes;
}

// The child, from fork to exec: async-signal-safe calls only.
[[noreturn]] void becomeProgram(const Prepared& prepared, const ChildPipes& pipes, bool terminal, pid_t parent,
                                char** argv, char** envp)
{
    const int report = pipes.report.write.get();
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the emulator: without it the program would be aborted
    if (getppid() != parent) childFails(report, childOrphaned, 0);
    setpgid(0, 0); // a group of its own: a terminal's Ctrl-C reaches it only through the station, once
    if (terminal) {
        const signals::TerminalStopsHeld held;
        tcsetpgrp(STDIN_FILENO, getpid());
    }
    prctl(PR_SET_TIMERSLACK, 1); // the preload sleeps after every ioctl; default slack is 50 us
    signals::resetForProgram();
    if (!prepared.passTerminal) {
        dup2(pipes.devNull.get(), STDIN_FILENO);
        dup2(pipes.out.write.get(), STDOUT_FILENO);
        dup2(prepared.mergeOutput ? pipes.out.write.get() : pipes.err.write.get(), STDERR_FILENO);
    }
    if (prepared.restrictAccess && !dropAccessCapabilities()) childFails(report, childCannotRestrict, errno);
    execve(prepared.program.c_str(), argv, envp);
    childFails(report, childCannotExecute, errno);
}

// What the child sent before it ended without exec; none when exec worked (the pipe closed on exec).
std::optional<ChildFailure> readFailure(UniqueFd& report)
{
    ChildFailure failure;
    ssize_t got;
    do got = read(report.get(), &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    report.reset();
    if (got != static_cast<ssize_t>(sizeof failure)) return std::nullopt;
    return failure;
}

// The child's line on why the program did not start.
std::string failureLine(const ChildFailure& failure, const std::string& programPath)
{
    std::string line = "emulated base station: ";
    const std::string program = safeQuote(programPath, longQuoteLength);
    if (failure.status == childCannotExecute)
        line += "cannot start " + program + ": " + std::strerror(failure.error);
    else if (failure.status == childCannotRestrict)
        line += "cannot deny " + program +
                " access to the device: dropping CAP_DAC_OVERRIDE: " + std::strerror(failure.error);
    else
        line += "the station ended before " + program + " could start";
    return line + "\n";
}

// The access probe's child: the program's own drop, then what exec does to root once the bounding and inheritable
// sets lack the capabilities (they leave the permitted and effective sets too). 0: a file at mode 0000 stays closed;
// 2: the capabilities cannot be dropped; 3: the file opens all the same.
int probeAccessDenial(const char* path)
{
    if (!dropAccessCapabilities()) return 2;
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (syscall(SYS_capget, &header, data) != 0) return 2;
    for (int capability : accessCapabilities) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
        data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    if (syscall(SYS_capset, &header, data) != 0) return 2;
    const UniqueFd opened(open(path, O_RDONLY | O_CLOEXEC));
    return !opened && errno == EACCES ? 0 : 3;
}

} // namespace

std::vector<std::string> processStat(const std::filesystem::path& statFile)
{
    std::ifstream in(statFile);
    std::string line;
    std::getline(in, line);
    // The command name, in parentheses, may hold spaces and parentheses itself: the fields follow the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) return {};
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

void checkAccessCanBeDenied()
{
    if (geteuid() != 0) return; // a node at mode 0000 is closed to its owner
    // Tried in a child: root without CAP_DAC_OVERRIDE must fail to open a file at mode 0000.
    char path[] = "/tmp/proxsteer-deny-XXXXXX";
    if (!UniqueFd(mkstemp(path))) // made for its mode alone: closed at once
        throw Error(Error::Kind::Setup, std::string("cannot make a test file in /tmp: ") + std::strerror(errno));
    chmod(path, 0000);
    const pid_t child = fork();
    if (child == 0) _exit(probeAccessDenial(path));
    const int forkError = errno;
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    unlink(path);
    if (child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    throw Error(Error::Kind::Setup,
                child < 0 ? std::string("cannot fork: ") + std::strerror(forkError)
                : WIFEXITED(status) && WEXITSTATUS(status) == 2
                    ? "running as root without CAP_SETPCAP: CAP_DAC_OVERRIDE cannot be dropped for the program"
                    : "running as root, and a file at mode 0000 can still be opened without CAP_DAC_OVERRIDE");
}

Prepared Supervisor::prepare(const RunOptions& options, bool restrictAccess, const std::vector<std::string>& extra)
{
    if (options.argv.empty()) throw Error(Error::Kind::Launch, "no program to run");
    Prepared p;
    p.program = findProgram(options.argv[0]).path;
    if (p.program.empty()) p.program = options.argv[0]; // exec's own error says why it cannot start
    p.argv = options.argv;
    p.restrictAccess = restrictAccess;
    p.passTerminal = options.passTerminal;
    p.mergeOutput = options.mergeOutput;
    // Ours (which holds UMOCKDEV_DIR), the station's, then the run's own.
    ProgramEnvironment env;
    for (char** e = environ; *e; ++e) env.take(*e);
    for (const std::string& e : extra) env.take(e);
    for (const std::string& e : options.environment) env.take(e);
    p.env = env.entries();
    return p;
}

void Supervisor::spawn(const Prepared& prepared)
{
    std::vector<char*> argv = pointers(prepared.argv), envp = pointers(prepared.env);
    ChildPipes pipes = makePipes(prepared.passTerminal);
    const bool terminal = prepared.passTerminal && isatty(STDIN_FILENO);
    if (termios modes {}; terminal && tcgetattr(STDIN_FILENO, &modes) == 0) savedTerminal_ = modes;
    const pid_t parent = getpid();
    start_ = Clock::now();
    const pid_t child = fork();
    if (child < 0)
        throw Error(Error::Kind::Launch, std::string("cannot start the program: fork: ") + std::strerror(errno));
    if (child == 0) becomeProgram(prepared, pipes, terminal, parent, argv.data(), envp.data());
    pid_ = child;
    setpgid(child, child); // as the child does: whichever runs first, the group exists before any signal
    if (terminal) {
        const signals::TerminalStopsHeld held;
        tcsetpgrp(STDIN_FILENO, child);
        terminalHandedOver_ = true;
    }
    pipes.report.write.reset();
    pipes.devNull.reset();
    pipes.out.write.reset();
    pipes.err.write.reset();
    outFd_ = std::move(pipes.out.read);
    errFd_ = std::move(pipes.err.read);
    const std::optional<ChildFailure> failure = readFailure(pipes.report.read);
    if (!failure) return;
    const std::string line = failureLine(*failure, prepared.program);
    if (prepared.passTerminal) [[maybe_unused]]
        ssize_t n = write(STDERR_FILENO, line.data(), line.size());
    else
        (prepared.mergeOutput ? out_ : err_).append(line, 0);
}

void Supervisor::pump(const RunOptions& options, const Watch& watch, RunResult& result)
{
    for (;;) {
        copyOutput(options);
        const auto now = Clock::now();
        if (!ended_)
            watchProgram(options, watch, now, result);
        else if (groupDone(options, now, result))
            return;
    }
}

StreamRelay& Supervisor::echoOf(int stream)
{
    return stream == 0 ? relayedOutput() : relayedError();
}

int Supervisor::readable(int stream, const RunOptions& options)
{
    const int fd = (stream == 0 ? outFd_ : errFd_).get();
    // Once the program has ended what is left in its pipes is taken whatever waits.
    if (fd >= 0 && options.echoOutput && !ended_ && echoOf(stream).waiting() >= echoBacklog) return -1;
    return fd;
}

void Supervisor::copyOutput(const RunOptions& options)
{
    pollfd fds[3] = {{readable(0, options), POLLIN, 0}, {readable(1, options), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    poll(fds, 3, ended_ ? pollEndedMs : pollRunningMs);
    for (int n = 0; n < 2; ++n)
        if (fds[n].fd >= 0 && (fds[n].revents & (POLLIN | POLLHUP | POLLERR)))
            copyChunk(n, options.echoOutput, options.keepOutput);
    if (fds[2].revents & POLLIN) {
        char bytes[64];
        while (read(wakeFd_, bytes, sizeof bytes) > 0) {} // only the wake-up matters
    }
}

void Supervisor::copyChunk(int stream, bool echo, size_t keep)
{
    UniqueFd& fd = stream == 0 ? outFd_ : errFd_;
    char chunk[chunkBytes];
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got > 0) {
        (stream == 0 ? out_ : err_).append(std::string_view(chunk, static_cast<size_t>(got)), keep);
        if (echo) echoOf(stream).offer(std::string_view(chunk, static_cast<size_t>(got)), SIZE_MAX);
    } else if (got == 0 || errno != EINTR) {
        fd.reset();
    }
}

void Supervisor::noteForwarded(const Watch& watch, Clock::time_point now, RunResult& result)
{
    if (signals::forwarded() != watch.forwardedBefore && !result.stopSent) {
        result.interrupted = true;
        result.stopSent = true; // the handler passed the signal on
        stopAt_ = now;
    }
}

void Supervisor::watchProgram(const RunOptions& options, const Watch& watch, Clock::time_point now, RunResult& result)
{
    // Looked at before and after the program is seen to end: a forwarded signal may end it at once.
    noteForwarded(watch, now, result);
    // Seen, not reaped: while the program is a zombie its id, which is also its group's, stays taken, so
    // signalling the group below can never reach a stranger that got the number.
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        noteForwarded(watch, now, result);
        ended_ = true;
        endedAt_ = now;
        return;
    }
    if (terminalHandedOver_) stopWithProgram();
    if (const int sig = signals::takeUnsent(); sig != 0) { // it came before the program's id was known
        kill(pid_, sig);
        kill(pid_, SIGCONT);
        if (!result.stopSent) {
            result.interrupted = true;
            result.stopSent = true;
            stopAt_ = now;
        }
    }
    if (!result.stopSent && (watch.stopWanted() || now - start_ >= options.timeLimit)) {
        kill(pid_, options.stopSignal);
        kill(pid_, SIGCONT); // a stopped program (SIGSTOP, Ctrl-Z) must run to take it
        result.stopSent = true;
        stopAt_ = now;
    }
    if (result.stopSent && !result.killed && now - stopAt_ >= options.killGrace) {
        kill(-pid_, SIGKILL);
        result.killed = true;
    }
}

bool Supervisor::groupDone(const RunOptions& options, Clock::time_point now, RunResult& result)
{
    // The program has ended; what it left in its group goes too.
    if (groupAlive(pid_)) {
        endGroup(options, now, result);
        return false;
    }
    if (!outFd_ && !errFd_) return true;
    // A process that left the group still holds the pipes: do not wait for it.
    if (!quietSince_) quietSince_ = now;
    return now - *quietSince_ >= quietLimit;
}

void Supervisor::endGroup(const RunOptions& options, Clock::time_point now, RunResult& result)
{
    if (!groupSignalled_) {
        kill(-pid_, SIGTERM);
        groupSignalled_ = true;
        endedAt_ = now;
    } else if (!result.groupKilled && now - endedAt_ >= std::min(options.killGrace, leftoverGrace)) {
        kill(-pid_, SIGKILL);
        result.groupKilled = true;
    }
}

void KeptText::append(std::string_view bytes, size_t limit)
{
    const size_t headLimit = limit == 0 ? SIZE_MAX : limit / 2;
    const size_t toHead = std::min(bytes.size(), headLimit - std::min(headLimit, head_.size()));
    head_.append(bytes.substr(0, toHead));
    bytes.remove_prefix(toHead);
    if (bytes.empty()) return;
    tail_.append(bytes);
    if (const size_t tailLimit = limit - headLimit; tail_.size() > tailLimit) {
        cut_ += tail_.size() - tailLimit;
        tail_.erase(0, tail_.size() - tailLimit);
    }
}

std::string KeptText::take(uint64_t& cut)
{
    std::string text = std::move(head_);
    if (cut_ > 0) {
        // The kept end starts with a whole line when it holds one.
        if (const size_t lineEnd = tail_.find('\n'); lineEnd != std::string::npos && lineEnd + 1 < tail_.size()) {
            cut_ += lineEnd + 1;
            tail_.erase(0, lineEnd + 1);
        }
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += "[" + std::to_string(cut_) + " bytes cut here]\n";
    }
    text += tail_;
    cut = cut_;
    head_.clear();
    tail_.clear();
    cut_ = 0;
    return text;
}

void Supervisor::collect(RunResult& result)
{
    result.out = out_.take(result.outCut);
    result.err = err_.take(result.errCut);
    if (pid_ > 0) {
        if (!ended_) kill(-pid_, SIGKILL);
        int waitStatus = 0;
        while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {}
        ended_ = true;
        recordEnd(waitStatus, result);
        pid_ = 0;
    }
    if (terminalHandedOver_) takeTerminalBack(result);
    result.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
}

void Supervisor::stopWithProgram()
{
    // The shell that started the station waits for it, not for the program: left alone, a program stopped at the
    // terminal (Ctrl-Z) would hold the terminal's foreground while nothing reads it, and neither `fg` nor Ctrl-C
    // could be typed. So the station does what a shell does with a stopped job: takes the terminal back and stops
    // itself, and once continued (fg) gives the terminal back and continues the program's group.
    siginfo_t info {};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG) != 0 || info.si_pid != pid_) return;
    {
        const signals::TerminalStopsHeld held;
        tcsetpgrp(STDIN_FILENO, getpgrp());
    }
    kill(getpid(), SIGSTOP); // SIGSTOP, not SIGTSTP: it stops the station also when its own group is orphaned
    // Continued in the background (bg): the terminal stays the shell's, and the program goes on without it.
    if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        const signals::TerminalStopsHeld held;
        tcsetpgrp(STDIN_FILENO, pid_);
    }
    kill(-pid_, SIGCONT);
}

void Supervisor::takeTerminalBack(const RunResult& result)
{
    const signals::TerminalStopsHeld held;
    tcsetpgrp(STDIN_FILENO, getpgrp());
    // A program killed by a signal had no chance to undo what it did to the terminal (raw mode, the alternate
    // screen of a full-screen view): the station puts back what it had before the run.
    if (result.signal != 0 && savedTerminal_) {
        tcsetattr(STDIN_FILENO, TCSADRAIN, &*savedTerminal_);
        leaveAlternateScreen();
    }
    terminalHandedOver_ = false;
}

} // namespace station::detail
