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
void watchExchange(const ExchangeRecord&) {}
void watchLine(const ExchangeRecord&) {}
void watchIdle(int64_t) {}
void closeWatch() {}
void suspendWatch() {}
void resumeWatch() {}
void restoreTerminalNow() {}
void restoreTerminalModes() {}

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
#include "observe.h"
#include "options.h"
#include "reply.h"

constexpr int shownLines = 3; // the line area's height
constexpr int keptLines = 16; // lines kept: the latest are shown, those not yet drawn are written out at the end
constexpr int64_t nanosecondsPerMillisecond = 1000000;
constexpr int barWidth = 6;        // characters of a proximity bar
constexpr uint32_t barFull = 1200; // reading of a full bar (1000 at contact in the simulated arena)
constexpr int panelLines = 4;      // per robot
constexpr int panelTop = 3;        // the title and the two link lines come first

static SCREEN* screen = nullptr;
static std::FILE* terminalOut = nullptr; // the terminal, on a descriptor of its own
static int terminalFd = -1;
static termios savedModes;
static bool modesSaved = false;
static char leaveSequence[128]; // what ends the view's screen mode, said by the terminal's own description
static size_t leaveLength = 0;

// Link figures, from the exchanges' records.
static uint64_t packets = 0, packetsAtLastDraw = 0;
static uint64_t timeouts = 0, stalls = 0, shortReplies = 0, sendFailures = 0, deviceGone = 0, otherLines = 0;
static char lastLines[keptLines][observedLineLength];
static uint64_t linesSeen = 0, linesDrawn = 0;

// What the view shows, kept from the records: the last packet sent and each robot's readings.
static int8_t lastPacket[commandLength];
static uint32_t prox[robotCount][8], ground[robotCount][4], battery[robotCount], selectorOf[robotCount];
static int32_t acc[robotCount][3];
static int64_t watchStart = 0, lastDraw = 0, lastGroup[robotCount]; // ns, the records' clock
static bool groupSeen[robotCount];
static uint8_t lastType[robotCount];
static double exchangeRate = 0;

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
    watching = true;
    watchStart = lastDraw = observedNow();
    for (int block = 0; block < robotCount; ++block) {
        // Until the first packet: the addresses the blocks will carry, standing.
        int8_t* b = lastPacket + firstBlockOffset + block * blockLength;
        const uint16_t address = block < addressCount ? robotAddress[block] : unusedBlockAddress;
        b[blockAddressHigh] = static_cast<int8_t>(address >> 8);
        b[blockAddressLow] = static_cast<int8_t>(address & 0xFF);
        b[blockRightSpeed] = b[blockLeftSpeed] = standingSpeedByte;
    }
    return 0;
}

static double secondsSince(int64_t then, int64_t now)
{
    constexpr double nanosecondsPerSecond = 1e9;
    return static_cast<double>(now - then) / nanosecondsPerSecond;
}

static void drawBar(int y, int x, uint32_t reading)
{
    const uint32_t filled = (reading >= barFull ? barFull : reading) * barWidth / barFull;
    char bar[barWidth + 1];
    for (int n = 0; n < barWidth; ++n) bar[n] = static_cast<uint32_t>(n) < filled ? '#' : '.';
    bar[barWidth] = '\0';
    mvprintw(y, x, "[%s]%6u", bar, reading);
}

static void drawRobot(int robot, int64_t now)
{
    const int y = panelTop + panelLines * robot;
    const int8_t* b = lastPacket + firstBlockOffset + robot * blockLength;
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
    printw("  batt %u sel %u", battery[robot], selectorOf[robot]);
    for (int n = 0; n < 8; ++n) {
        const int row = y + 1 + n / 4, column = 6 + (n % 4) * 18;
        mvprintw(row, column - (n % 4 == 0 ? 6 : 0), n % 4 == 0 ? "prox  %d" : "%d", n);
        drawBar(row, column + 2, prox[robot][n]);
    }
    const uint32_t* g = ground[robot];
    mvprintw(y + 3, 0, "ground %u %u %u %u   acc x %d y %d z %d", g[0], g[1], g[2], g[3], acc[robot][0], acc[robot][1],
             acc[robot][2]);
}

static void draw(int64_t now)
{
    const double interval = secondsSince(lastDraw, now);
    if (interval > 0) exchangeRate = static_cast<double>(packets - packetsAtLastDraw) / interval;
    packetsAtLastDraw = packets;
    lastDraw = now;
    linesDrawn = linesSeen;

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
        const char* line = lastLines[(linesSeen - static_cast<uint64_t>(shown - n)) % keptLines];
        mvprintw(linesTop + 1 + n, 2, "%.*s", COLS > 3 ? COLS - 3 : 0, line);
    }
    refresh();
}

// A group's eight fields in the order they travel, into the readings the view shows (see GroupRecord).
static void takeGroup(int robot, const GroupRecord& g)
{
    const auto u = [&](int n) { return static_cast<uint32_t>(g.field[n]); };
    switch (g.type) {
    case proximityGroup:
        for (int n = 0; n < 4; ++n) prox[robot][n] = u(n);
        for (int n = 5; n < 8; ++n) prox[robot][n] = u(n - 1);
        break;
    case groundGroup:
        prox[robot][4] = u(0);
        for (int n = 0; n < 4; ++n) ground[robot][n] = u(1 + n);
        acc[robot][0] = g.field[5];
        acc[robot][1] = g.field[6];
        break;
    case ambientGroup: selectorOf[robot] = u(7); break;
    default: // ambientGroundGroup
        acc[robot][2] = g.field[5];
        battery[robot] = u(6);
        break;
    }
}

void watchExchange(const ExchangeRecord& r)
{
    if (!watching) return;
    if (r.sent) {
        ++packets;
        std::memcpy(lastPacket, r.packet, sizeof lastPacket);
    }
    if (r.sendFault != Fault::none && r.sendFault != Fault::cancelled) ++sendFailures;
    switch (r.receiveFault) {
    case Fault::timeout: ++timeouts; break;
    case Fault::stall: ++stalls; break;
    case Fault::deviceGone: ++deviceGone; break;
    case Fault::shortTransfer: ++shortReplies; break;
    case Fault::other: ++otherLines; break;
    default: break;
    }
    if (!r.replied) return;
    for (int robot = 0; robot < robotCount; ++robot) {
        const GroupRecord& g = r.group[robot];
        if (g.type < proximityGroup || g.type > ambientGroundGroup) continue;
        takeGroup(robot, g);
        lastType[robot] = g.type;
        lastGroup[robot] = r.repliedAt;
        groupSeen[robot] = true;
    }
}

void watchLine(const ExchangeRecord& r)
{
    if (!watching) return;
    if (r.lineKind == LineKind::other) ++otherLines;
    char* kept = lastLines[linesSeen % keptLines];
    std::snprintf(kept, observedLineLength, "%s", r.text);
    const size_t length = std::strlen(kept);
    if (length > 0 && kept[length - 1] == '\n') kept[length - 1] = '\0';
    ++linesSeen;
}

void watchIdle(int64_t now)
{
    if (watching && now - lastDraw >= watchRefreshInterval * nanosecondsPerMillisecond) draw(now);
}

void closeWatch()
{
    if (screen != nullptr) {
        endwin();
        delscreen(screen);
        screen = nullptr;
    }
    // The lines said since the last drawing (`base station disconnected`, for instance), now on the terminal.
    const uint64_t from = linesSeen - linesDrawn > keptLines ? linesSeen - keptLines : linesDrawn;
    for (uint64_t n = from; n < linesSeen && watching; ++n) {
        const char* line = lastLines[n % keptLines];
        // A terminal gone away leaves nobody to tell.
        if (write(STDERR_FILENO, line, std::strlen(line)) < 0 || write(STDERR_FILENO, "\n", 1) < 0) break;
    }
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
    draw(observedNow());
}

void restoreTerminalModes()
{
    if (watching && terminalFd >= 0 && modesSaved) tcsetattr(terminalFd, TCSANOW, &savedModes);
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
