// SPDX-License-Identifier: MIT
#include "watch.h"

#include <cstdio>

bool watching = false;

#ifdef _WIN32

int32_t openWatch()
{
    std::fputs("proxsteer: --watch is not available on Windows\n", stderr);
    return -1;
}
void watchCommand(bool, bool, bool) {}
void closeWatch() {}
void suspendWatch() {}
void resumeWatch() {}
void restoreTerminalNow() {}

#else

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <curses.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include "command.h"
#include "link.h"
#include "options.h"
#include "reply.h"

using Clock = std::chrono::steady_clock;

constexpr int shownLines = 3;           // the line area's height
constexpr int lineLength = 160;         // bytes kept of each line shown
constexpr off_t captureLimit = 1 << 20; // bytes: a capture read to its end is emptied once it is this long
constexpr int barWidth = 6;             // characters of a proximity bar
constexpr uint32_t barFull = 1200;      // reading of a full bar (1000 at contact in the simulated arena)
constexpr int panelLines = 4;           // per robot
constexpr int panelTop = 3;             // the title and the two link lines come first

// While the view is up the program's two streams write, in the order written, into one memory file that each
// refresh reads on from where it stopped.
static int captureFd = -1;
static off_t captureRead = 0;          // bytes of the capture taken into the view
static int savedStreams[2] = {-1, -1}; // standard output and standard error as they were

static SCREEN* screen = nullptr;
static std::FILE* terminalOut = nullptr; // the terminal, on a descriptor of its own
static int terminalFd = -1;
static termios savedModes;
static bool modesSaved = false;
static char leaveSequence[128]; // what ends the view's screen mode, said by the terminal's own description
static size_t leaveLength = 0;

// Link figures, from the lines the link and the exchange write and from the packets.
static uint64_t packets = 0, packetsAtLastDraw = 0;
static uint64_t timeouts = 0, stalls = 0, shortReplies = 0, sendFailures = 0, deviceGone = 0, otherLines = 0;
static char lastLines[shownLines][lineLength];
static int nextLine = 0;
static uint64_t linesSeen = 0;

static Clock::time_point watchStart, lastDraw, lastGroup[robotCount];
static bool groupSeen[robotCount];
static uint8_t lastType[robotCount];
static bool replyPending = false;
static double exchangeRate = 0;

static bool startsWith(const char* line, const char* prefix)
{
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// Counts one line of the program's output by its kind and keeps it for the line area.
static void takeLine(const char* line)
{
    int code = 0;
    if (std::sscanf(line, "bulk read error %d", &code) == 1) {
        if (code == LIBUSB_ERROR_TIMEOUT)
            ++timeouts;
        else if (code == LIBUSB_ERROR_PIPE)
            ++stalls;
        else if (code == LIBUSB_ERROR_NO_DEVICE)
            ++deviceGone;
        else
            ++otherLines;
    } else if (startsWith(line, "bulk write error") || startsWith(line, "short write")) {
        ++sendFailures;
    } else if (startsWith(line, "short read")) {
        ++shortReplies;
    } else if (startsWith(line, "send error!") || startsWith(line, "receive error!") ||
               startsWith(line, "claimed interface")) {
        // the exchange's echo of a link line, or the start-up line: shown, not counted again
    } else {
        ++otherLines;
    }
    std::snprintf(lastLines[nextLine], lineLength, "%s", line);
    nextLine = (nextLine + 1) % shownLines;
    ++linesSeen;
}

// Reads what was written since the last time, line by line.
static void drainCapture()
{
    struct stat st {};
    if (captureFd < 0 || fstat(captureFd, &st) != 0) return;
    char chunk[4096];
    char line[lineLength];
    int used = 0;
    while (captureRead < st.st_size) {
        const ssize_t got = pread(captureFd, chunk, sizeof chunk, captureRead);
        if (got <= 0) break;
        ssize_t start = 0;
        for (ssize_t n = 0; n < got; ++n) {
            if (chunk[n] != '\n') continue;
            used = static_cast<int>(n - start < lineLength - 1 ? n - start : lineLength - 1);
            std::memcpy(line, chunk + start, used);
            line[used] = '\0';
            takeLine(line);
            start = n + 1;
        }
        // A line without its end yet is read again next time.
        if (start == 0 && got == static_cast<ssize_t>(sizeof chunk)) start = got; // longer than a chunk: cut
        captureRead += start;
        if (start < got) break;
    }
    if (captureRead == st.st_size && captureRead >= captureLimit && ftruncate(captureFd, 0) == 0) captureRead = 0;
}

static int32_t startCapture()
{
#ifdef __linux__
    captureFd = memfd_create("proxsteer-lines", MFD_CLOEXEC);
#else
    // Elsewhere an unlinked temporary file does the same.
    char name[] = "/tmp/proxsteer-lines-XXXXXX";
    captureFd = mkstemp(name);
    if (captureFd >= 0) {
        unlink(name);
        fcntl(captureFd, F_SETFD, FD_CLOEXEC);
    }
#endif
    if (captureFd < 0) return -1;
    // Appending: after the file is emptied the writers go on at its new end.
    if (fcntl(captureFd, F_SETFL, O_APPEND) != 0) return -1;
    const int streams[2] = {STDOUT_FILENO, STDERR_FILENO};
    for (int n = 0; n < 2; ++n) {
        savedStreams[n] = dup(streams[n]);
        if (savedStreams[n] < 0 || dup2(captureFd, streams[n]) < 0) return -1;
    }
    return 0;
}

// Puts both streams back and writes what the view never took in to standard error.
static void endCapture()
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int streams[2] = {STDOUT_FILENO, STDERR_FILENO};
    for (int n = 0; n < 2; ++n) {
        if (savedStreams[n] < 0) continue;
        dup2(savedStreams[n], streams[n]);
        close(savedStreams[n]);
        savedStreams[n] = -1;
    }
    if (captureFd < 0) return;
    struct stat st {};
    if (fstat(captureFd, &st) == 0) {
        char chunk[4096];
        for (off_t at = captureRead; at < st.st_size;) {
            const ssize_t got = pread(captureFd, chunk, sizeof chunk, at);
            if (got <= 0) break;
            // A terminal gone away leaves nobody to tell.
            if (write(STDERR_FILENO, chunk, static_cast<size_t>(got)) != got) break;
            at += got;
        }
    }
    close(captureFd);
    captureFd = -1;
    captureRead = 0;
}

// Keeps the terminal's sequence that leaves the view's mode, for restoreTerminalNow.
static void keepLeaveSequence()
{
    leaveLength = 0;
    for (const char* capability : {"rmcup", "cnorm", "sgr0"}) {
        const char* s = tigetstr(capability);
        if (s == nullptr || s == reinterpret_cast<const char*>(-1)) continue;
        const size_t n = std::strlen(s);
        if (leaveLength + n >= sizeof leaveSequence) break;
        std::memcpy(leaveSequence + leaveLength, s, n);
        leaveLength += n;
    }
}

int32_t openWatch()
{
    if (!watch) return 0;
    if (!isatty(STDOUT_FILENO)) {
        std::fputs("proxsteer: --watch needs a terminal on standard output; run it from a terminal, or without "
                   "--watch\n",
                   stderr);
        return -1;
    }
    terminalFd = dup(STDOUT_FILENO);
    if (terminalFd >= 0) terminalOut = fdopen(terminalFd, "w");
    if (terminalOut == nullptr) {
        std::fprintf(stderr, "proxsteer: --watch cannot use the terminal: %s\n", std::strerror(errno));
        return -1;
    }
    modesSaved = tcgetattr(terminalFd, &savedModes) == 0;
    screen = newterm(nullptr, terminalOut, stdin);
    if (screen == nullptr) {
        std::fputs("proxsteer: --watch does not know this terminal (TERM); set TERM, or run without --watch\n", stderr);
        return -1;
    }
    keepLeaveSequence();
    noecho();
    curs_set(0);
    if (startCapture() != 0) {
        const int error = errno;
        closeWatch();
        std::fprintf(stderr, "proxsteer: --watch cannot take over the output: %s\n", std::strerror(error));
        return -1;
    }
    watching = true;
    watchStart = lastDraw = Clock::now();
    return 0;
}

static double secondsSince(Clock::time_point then, Clock::time_point now)
{
    return std::chrono::duration<double>(now - then).count();
}

static void drawBar(int y, int x, uint32_t reading)
{
    const uint32_t filled = (reading >= barFull ? barFull : reading) * barWidth / barFull;
    char bar[barWidth + 1];
    for (int n = 0; n < barWidth; ++n) bar[n] = static_cast<uint32_t>(n) < filled ? '#' : '.';
    bar[barWidth] = '\0';
    mvprintw(y, x, "[%s]%6u", bar, reading);
}

static void drawRobot(int robot, Clock::time_point now)
{
    const int y = panelTop + panelLines * robot;
    const int8_t* b = TX_buffer + firstBlockOffset + robot * blockLength;
    const auto right = static_cast<uint8_t>(b[blockRightSpeed]), left = static_cast<uint8_t>(b[blockLeftSpeed]);
    const uint16_t address = static_cast<uint16_t>(static_cast<uint8_t>(b[blockAddressHigh]) << 8 |
                                                   static_cast<uint8_t>(b[blockAddressLow]));
    attron(A_BOLD);
    mvprintw(y, 0, "robot %d %04X", robot, address);
    attroff(A_BOLD);
    printw("  sent right %+3d left %+3d", wheelSpeed(right), wheelSpeed(left));
    const bool ownGroup = robot == 0 || steerEach;
    if (robot >= addressCount) {
        printw("  no address: block drives nothing");
        return;
    }
    if (!ownGroup) {
        printw("  follows robot 0 (without --each)");
        return;
    }
    if (groupSeen[robot])
        printw("  group %u %.1f s ago", lastType[robot], secondsSince(lastGroup[robot], now));
    else
        printw("  no group yet");
    printw("  batt %u sel %u", robotBatteryLevel[robot], robotSelector[robot]);
    const uint32_t* prox = robotProxValue[robot];
    for (int n = 0; n < 8; ++n) {
        const int row = y + 1 + n / 4, column = 6 + (n % 4) * 18;
        mvprintw(row, column - (n % 4 == 0 ? 6 : 0), n % 4 == 0 ? "prox  %d" : "%d", n);
        drawBar(row, column + 2, prox[n]);
    }
    const uint32_t* ground = robotGroundValue[robot];
    mvprintw(y + 3, 0, "ground %u %u %u %u   acc x %d y %d z %d", ground[0], ground[1], ground[2], ground[3],
             robotAccX[robot], robotAccY[robot], robotAccZ[robot]);
}

static void draw(Clock::time_point now)
{
    const double interval = secondsSince(lastDraw, now);
    if (interval > 0) exchangeRate = static_cast<double>(packets - packetsAtLastDraw) / interval;
    packetsAtLastDraw = packets;
    lastDraw = now;
    drainCapture();

    struct winsize size {};
    if (ioctl(terminalFd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && (size.ws_row != LINES || size.ws_col != COLS))
        resizeterm(size.ws_row, size.ws_col);
    erase();
    attron(A_BOLD);
    mvprintw(0, 0, "proxsteer --watch");
    attroff(A_BOLD);
    printw("  %s%s  up %.0f s  (Ctrl-C stops the robots)",
           steerEach ? "each robot on its own sensors" : "all robots on robot 0's sensors", unstick ? ", unstick" : "",
           secondsSince(watchStart, now));
    mvprintw(1, 0, "link: %.0f exchanges/s, %llu packets", exchangeRate, static_cast<unsigned long long>(packets));
    mvprintw(2, 0, "errors: time-outs %llu  stalls %llu  short replies %llu  send %llu  device gone %llu  other %llu",
             static_cast<unsigned long long>(timeouts), static_cast<unsigned long long>(stalls),
             static_cast<unsigned long long>(shortReplies), static_cast<unsigned long long>(sendFailures),
             static_cast<unsigned long long>(deviceGone), static_cast<unsigned long long>(otherLines));
    for (int robot = 0; robot < robotCount; ++robot) drawRobot(robot, now);
    const int linesTop = panelTop + panelLines * robotCount;
    mvprintw(linesTop, 0, "lines: %llu", static_cast<unsigned long long>(linesSeen));
    const int shown = linesSeen < shownLines ? static_cast<int>(linesSeen) : shownLines;
    for (int n = 0; n < shown; ++n) {
        const int slot = (nextLine - shown + n + shownLines) % shownLines;
        mvprintw(linesTop + 1 + n, 2, "%.*s", COLS > 3 ? COLS - 3 : 0, lastLines[slot]);
    }
    refresh();
}

void watchCommand(bool sent, bool speedPacket, bool replyFollows)
{
    if (!watching) return;
    const Clock::time_point now = Clock::now();
    if (replyPending) {
        const int32_t decoded = steerEach ? addressCount : 1;
        for (int robot = 0; robot < decoded && robot < robotCount; ++robot) {
            const uint8_t type = decodedGroupType(robot, decoded, received);
            if (type == 0) continue;
            lastType[robot] = type;
            lastGroup[robot] = now;
            groupSeen[robot] = true;
        }
    }
    replyPending = replyFollows;
    if (sent) ++packets;
    const auto waited = now - lastDraw;
    if ((speedPacket && waited >= std::chrono::milliseconds(watchRefreshInterval)) ||
        waited >= std::chrono::milliseconds(watchRefreshLatest))
        draw(now);
}

void closeWatch()
{
    if (screen != nullptr) {
        endwin();
        delscreen(screen);
        screen = nullptr;
    }
    endCapture();
    if (terminalOut != nullptr) {
        std::fclose(terminalOut);
        terminalOut = nullptr;
        terminalFd = -1;
    }
    watching = false;
}

void suspendWatch()
{
    if (!watching) return;
    endwin(); // ncurses keeps the view; the next refresh puts it back
}

void resumeWatch()
{
    if (!watching) return;
    clearok(curscr, TRUE); // the terminal was the shell's meanwhile: draw every cell again
    draw(Clock::now());
}

void restoreTerminalNow()
{
    if (!watching || terminalFd < 0) return;
    if (leaveLength > 0 && write(terminalFd, leaveSequence, leaveLength) < 0) {
        // nothing can be reported from here
    }
    if (modesSaved) tcsetattr(terminalFd, TCSANOW, &savedModes);
}

#endif
