// SPDX-License-Identifier: MIT
#include "supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <pthread.h>

#include <curses.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include "find_program.h"
#include "input.h"

extern char** environ;

namespace station::detail {
namespace {

constexpr const char* preloadLibrary = "libumockdev-preload.so.0";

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

void withTerminalSignalsBlocked(const std::function<void()>& work)
{
    // A process outside the terminal's foreground group that changes it gets SIGTTOU unless it blocks it.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    work();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
    // The program's environment: ours (which holds UMOCKDEV_DIR) with the preload put first.
    std::string preload = preloadLibrary;
    std::string asan = "verify_asan_link_order=0"; // AddressSanitizer would refuse the preload before its runtime
    auto take = [&](const std::string& entry) {
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            preload.append(":").append(entry, 11);
        } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = entry.substr(13) + ":" + asan;
        } else {
            // A later NAME=value replaces an earlier one.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            std::erase_if(p.env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            p.env.push_back(entry);
        }
    };
    for (char** e = environ; *e; ++e) take(*e);
    for (const std::string& e : extra) take(e);
    for (const std::string& e : options.environment) take(e);
    p.env.push_back("LD_PRELOAD=" + preload);
    p.env.push_back("ASAN_OPTIONS=" + asan);
    return p;
}

void Supervisor::spawn(const Prepared& prepared, RunResult& result)
{
    std::vector<char*> argv = pointers(prepared.argv), envp = pointers(prepared.env);
    UniquePipe outPipe, errPipe, report;
    if (!openPipe(report, O_CLOEXEC) ||
        (!prepared.passTerminal && (!openPipe(outPipe, O_CLOEXEC) || !openPipe(errPipe, O_CLOEXEC))))
        throw Error(Error::Kind::Launch, std::string("cannot make the program's pipes: ") + std::strerror(errno));
    UniqueFd devNull(prepared.passTerminal ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC));
    const bool terminal = prepared.passTerminal && isatty(STDIN_FILENO);
    if (termios modes {}; terminal && tcgetattr(STDIN_FILENO, &modes) == 0) savedTerminal_ = modes;
    const pid_t parent = getpid();
    start_ = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0)
        throw Error(Error::Kind::Launch, std::string("cannot start the program: fork: ") + std::strerror(errno));
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the emulator: without it the program would be aborted
        if (getppid() != parent) childFails(report.write.get(), childOrphaned, 0);
        setpgid(0, 0); // a group of its own: a terminal's Ctrl-C reaches it only through the station, once
        if (terminal) {
            sigset_t block, previous;
            sigemptyset(&block);
            sigaddset(&block, SIGTTOU);
            sigprocmask(SIG_BLOCK, &block, &previous);
            tcsetpgrp(STDIN_FILENO, getpid());
            sigprocmask(SIG_SETMASK, &previous, nullptr);
        }
        prctl(PR_SET_TIMERSLACK, 1); // the preload sleeps after every ioctl; default slack is 50 us
        // What a shell gives a program: default dispositions (SIGPIPE too), nothing blocked.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!prepared.passTerminal) {
            dup2(devNull.get(), STDIN_FILENO);
            dup2(outPipe.write.get(), STDOUT_FILENO);
            dup2(prepared.mergeOutput ? outPipe.write.get() : errPipe.write.get(), STDERR_FILENO);
        }
        if (prepared.restrictAccess && (!dropCapability(CAP_DAC_OVERRIDE) || !dropCapability(CAP_DAC_READ_SEARCH)))
            childFails(report.write.get(), childCannotRestrict, errno);
        execve(prepared.program.c_str(), argv.data(), envp.data());
        childFails(report.write.get(), childCannotExecute, errno);
    }
    pid_ = child;
    setpgid(child, child); // as the child does: whichever runs first, the group exists before any signal
    if (terminal) {
        withTerminalSignalsBlocked([&] { tcsetpgrp(STDIN_FILENO, child); });
        terminalHandedOver_ = true;
    }
    report.write.reset();
    devNull.reset();
    outPipe.write.reset();
    errPipe.write.reset();
    outFd_ = std::move(outPipe.read);
    errFd_ = std::move(errPipe.read);
    ChildFailure failure;
    ssize_t got;
    do got = read(report.read.get(), &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    report.read.reset();
    if (got == static_cast<ssize_t>(sizeof failure)) {
        std::string line = "emulated base station: ";
        const std::string program = safeQuote(prepared.program, longQuoteLength);
        if (failure.status == childCannotExecute)
            line += "cannot start " + program + ": " + std::strerror(failure.error);
        else if (failure.status == childCannotRestrict)
            line += "cannot deny " + program +
                    " access to the device: dropping CAP_DAC_OVERRIDE: " + std::strerror(failure.error);
        else
            line += "the station ended before " + program + " could start";
        line += "\n";
        if (prepared.passTerminal) [[maybe_unused]]
            ssize_t n = write(STDERR_FILENO, line.data(), line.size());
        else
            (prepared.mergeOutput ? result.out : result.err) += line;
    }
}

void Supervisor::pump(const RunOptions& options, const Watch& watch, RunResult& result)
{
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> quietSince; // the group is gone but its pipes are still open
    for (;;) {
        pollfd fds[3] = {{outFd_.get(), POLLIN, 0}, {errFd_.get(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        poll(fds, 3, ended_ ? 50 : 20);
        char chunk[4096];
        for (int n = 0; n < 2; ++n) {
            if (fds[n].fd < 0 || !(fds[n].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = read(fds[n].fd, chunk, sizeof chunk);
            if (got > 0) {
                (n == 0 ? result.out : result.err).append(chunk, static_cast<size_t>(got));
                if (options.echoOutput) [[maybe_unused]]
                    ssize_t w = write(n == 0 ? 1 : 2, chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (n == 0 ? outFd_ : errFd_).reset();
            }
        }
        if (fds[2].revents & POLLIN) {
            char bytes[64];
            while (read(wakeFd_, bytes, sizeof bytes) > 0) {} // only the wake-up matters
        }
        const auto now = clock::now();
        if (!ended_) {
            // Looked at before and after the program is seen to end: a forwarded signal may end it at once.
            const auto noteForwarded = [&] {
                if (watch.forwarded->load() != watch.forwardedBefore && !result.stopSent) {
                    result.interrupted = true;
                    result.stopSent = true; // the handler passed the signal on
                    stopAt_ = now;
                }
            };
            noteForwarded();
            // Seen, not reaped: while the program is a zombie its id, which is also its group's, stays taken, so
            // signalling the group below can never reach a stranger that got the number.
            siginfo_t info {};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                noteForwarded();
                ended_ = true;
                endedAt_ = now;
                continue;
            }
            if (const int sig = watch.unsent->exchange(0); sig != 0) kill(pid_, sig);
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
            continue;
        }
        // The program has ended; what it left in its group goes too.
        const bool groupGone = !groupAlive(pid_);
        if (!groupGone) endGroup(options, now, result);
        if (!outFd_ && !errFd_ && groupGone) break;
        if (groupGone) {
            // A process that left the group still holds the pipes: do not wait for it.
            if (!quietSince) quietSince = now;
            if (now - *quietSince >= std::chrono::seconds(1)) break;
        }
    }
}

void Supervisor::endGroup(const RunOptions& options, std::chrono::steady_clock::time_point now, RunResult& result)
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

void Supervisor::collect(RunResult& result)
{
    if (pid_ > 0) {
        if (!ended_) kill(-pid_, SIGKILL);
        int waitStatus = 0;
        while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {}
        ended_ = true;
        recordEnd(waitStatus, result);
        pid_ = 0;
    }
    if (terminalHandedOver_) {
        withTerminalSignalsBlocked([&] {
            tcsetpgrp(STDIN_FILENO, getpgrp());
            // A program killed by a signal had no chance to undo what it did to the terminal (raw mode, the
            // alternate screen of a full-screen view): the station puts back what it had before the run.
            if (result.signal != 0 && savedTerminal_) {
                tcsetattr(STDIN_FILENO, TCSADRAIN, &*savedTerminal_);
                leaveAlternateScreen();
            }
        });
        terminalHandedOver_ = false;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

} // namespace station::detail
