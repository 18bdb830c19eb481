// SPDX-License-Identifier: MIT
#include "watch.h"

#include <cstdio>

#include "options.h"

bool watching = false;

#ifdef _WIN32

int32_t checkWatch()
{
    if (!settings.watch) return 0;
    std::fputs("proxsteer: --watch is not available on Windows\n", stderr);
    return -1;
}
int32_t openWatch()
{
    return checkWatch();
}
void watchExchange(const ExchangeRecord&) {}
void watchLine(const ExchangeRecord&) {}
void watchIdle(int64_t) {}
void closeWatch() {}
void suspendWatch() {}
void resumeWatch() {}
void restoreTerminalNow() {}
void restoreTerminalModes() {}
void resetWatchState() {}

#else

#include <cerrno>
#include <chrono>
#include <cstdarg>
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

constexpr int keptLines = 16; // lines kept: the latest are shown, those not yet drawn are written out at the end
constexpr int64_t nanosecondsPerMillisecond = 1000000;
constexpr int barWidth = 6;        // characters of a proximity bar
constexpr uint32_t barFull = 1200; // reading of a full bar (1000 at contact in the simulated arena)
constexpr int panelTop = 3;        // the title and the two link lines come first
// The full layout: panelLines rows per robot, then the line area (its count and at least three lines).
constexpr int panelLines = 4;
constexpr int fullColumns = 80, fullRows = panelTop + panelLines * robotCount + 4;
// The compact layout, for a smaller terminal: compactPanelLines rows per robot, then the line area's one row.
// Below compactColumns x compactRows the view says the terminal is too small.
constexpr int compactPanelLines = 2;
constexpr int compactColumns = 40, compactRows = panelTop + compactPanelLines * robotCount + 1;

static SCREEN* screen = nullptr;
static std::FILE* terminalOut = nullptr; // the terminal, on a descriptor of its own
static int terminalFd = -1;
static termios savedModes;
static bool modesSaved = false;
static char leaveSequence[128]; // what ends the view's screen mode, said by the terminal's own description
static size_t leaveLength = 0;

// Link figures, from the exchanges' records.
static uint64_t packetsSeen = 0, packetsAtLastDraw = 0;
static uint64_t timeouts = 0, stalls = 0, shortReplies = 0, sendFailures = 0, deviceGone = 0, otherLines = 0;
static char lastLines[keptLines][observedLineLength];
static uint64_t linesSeen = 0, linesDrawn = 0;

// What the view shows, kept from the records: the last packet sent and each robot's readings.
static int8_t lastPacket[commandLength];
static proxsteer_readings shown[robotCount];                        // each robot's readings as its last group left them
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

int32_t checkWatch()
{
    if (!settings.watch || isatty(STDOUT_FILENO)) return 0;
    std::fputs("proxsteer: --watch needs a terminal on standard output; run it from a terminal, or without --watch\n",
               stderr);
    return -1;
}

int32_t openWatch()
{
    if (!settings.watch) return 0;
    if (checkWatch() < 0) return -1;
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
        const uint16_t address = block < settings.addressCount ? settings.robotAddress[block] : unusedBlockAddress;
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

// Text at row y, column x, cut at the right edge: ncurses would carry the rest onto the next row, over what is
// drawn there. Returns the column after the text as if nothing were cut, so that pieces can follow one another.
[[gnu::format(printf, 3, 4)]] static int put(int y, int x, const char* format, ...)
{
    char text[observedLineLength];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) return x;
    if (y >= 0 && y < LINES && x < COLS) mvaddnstr(y, x, text, COLS - x);
    return x + length;
}

// As put, when the whole text fits before the right edge; else nothing (a hint that would read wrong when cut).
static int putWhole(int y, int x, const char* text)
{
    if (x + static_cast<int>(std::strlen(text)) > COLS) return x;
    return put(y, x, "%s", text);
}

static int putBold(int y, int x, const char* text)
{
    attron(A_BOLD);
    x = put(y, x, "%s", text);
    attroff(A_BOLD);
    return x;
}

static void drawBar(int y, int x, uint32_t reading)
{
    const uint32_t filled = (reading >= barFull ? barFull : reading) * barWidth / barFull;
    char bar[barWidth + 1];
    for (int n = 0; n < barWidth; ++n) bar[n] = static_cast<uint32_t>(n) < filled ? '#' : '.';
    bar[barWidth] = '\0';
    put(y, x, "[%s]%6u", bar, reading);
}

// The robot's block in the last packet sent.
static const int8_t* blockOf(int robot)
{
    return lastPacket + firstBlockOffset + robot * blockLength;
}

static unsigned blockAddress(const int8_t* b)
{
    return static_cast<unsigned>(static_cast<uint8_t>(b[blockAddressHigh]) << 8 |
                                 static_cast<uint8_t>(b[blockAddressLow]));
}

// What stands in for the readings of a robot without readings of its own (no address, or without --each a robot
// other than 0); nullptr when it has them.
static const char* noReadings(int robot, bool compact)
{
    if (robot >= settings.addressCount) return compact ? "no address" : "no address: block drives nothing";
    if (robot != 0 && !settings.steerEach) return compact ? "follows robot 0" : "follows robot 0 (without --each)";
    return nullptr;
}

static unsigned long long count(uint64_t n)
{
    return static_cast<unsigned long long>(n);
}

// The full layout (fullColumns x fullRows and more): panelLines rows per robot, the proximity readings as bars.
static void drawRobot(int robot, int64_t now)
{
    const int y = panelTop + panelLines * robot;
    const int8_t* b = blockOf(robot);
    const auto right = static_cast<uint8_t>(b[blockRightSpeed]), left = static_cast<uint8_t>(b[blockLeftSpeed]);
    char name[16];
    std::snprintf(name, sizeof name, "robot %d %04X", robot, blockAddress(b));
    int x = putBold(y, 0, name);
    x = put(y, x, "  sent right %+3d left %+3d", wheelSpeed(right), wheelSpeed(left));
    if (const char* none = noReadings(robot, false)) {
        put(y, x, "  %s", none);
        return;
    }
    if (groupSeen[robot])
        x = put(y, x, "  group %u %.1f s ago", lastType[robot], secondsSince(lastGroup[robot], now));
    else
        x = put(y, x, "  no group yet");
    const proxsteer_readings& d = shown[robot];
    put(y, x, "  batt %u sel %u", d.battery, d.selector);
    for (int n = 0; n < 8; ++n) {
        const int row = y + 1 + n / 4, column = 6 + (n % 4) * 18;
        if (n % 4 == 0)
            put(row, 0, "prox  %d", n);
        else
            put(row, column, "%d", n);
        drawBar(row, column + 2, d.proximity[n]);
    }
    const uint16_t* g = d.ground;
    put(y + 3, 0, "ground %u %u %u %u   acc x %d y %d z %d", g[0], g[1], g[2], g[3], d.acc_x, d.acc_y, d.acc_z);
}

// Returns the row the line area begins on.
static int drawFull(int64_t now)
{
    int x = putBold(0, 0, "proxsteer --watch");
    put(0, x, "  %s%s  up %.0f s",
        settings.steerEach ? "each robot on its own sensors" : "all robots on robot 0's sensors",
        settings.unstick ? ", unstick" : "", secondsSince(watchStart, now));
    x = put(1, 0, "link: %.0f exchanges/s, %llu packets", exchangeRate, count(packetsSeen));
    putWhole(1, x, "  (Ctrl-C stops the robots)");
    put(2, 0, "errors: time-outs %llu  stalls %llu  short replies %llu  send %llu  device gone %llu  other %llu",
        count(timeouts), count(stalls), count(shortReplies), count(sendFailures), count(deviceGone), count(otherLines));
    for (int robot = 0; robot < robotCount; ++robot) drawRobot(robot, now);
    return panelTop + panelLines * robotCount;
}

// The compact layout (compactColumns x compactRows and more): compactPanelLines rows per robot, one more (ground
// and accelerometer) where the height allows; readings as numbers, only the fault kinds seen. Returns the row the
// line area begins on.
static int drawCompact(int64_t now)
{
    int x = putBold(0, 0, "proxsteer --watch");
    x = put(0, x, "%s%s", settings.steerEach ? " each" : "", settings.unstick ? " unstick" : "");
    putWhole(0, x, "  Ctrl-C stops");
    put(1, 0, "link %.0f/s  %llu packets  up %.0f s", exchangeRate, count(packetsSeen), secondsSince(watchStart, now));
    const uint64_t faults[] = {timeouts, stalls, shortReplies, sendFailures, deviceGone, otherLines};
    const char* const kinds[] = {"time-out", "stall", "short", "send", "gone", "other"};
    uint64_t total = 0;
    for (uint64_t n : faults) total += n;
    x = put(2, 0, "errors %llu", count(total));
    const char* separator = ":";
    for (int k = 0; k < 6; ++k) {
        if (faults[k] == 0) continue;
        x = put(2, x, "%s %s %llu", separator, kinds[k], count(faults[k]));
        separator = "";
    }
    const int rows = LINES >= compactRows + robotCount ? compactPanelLines + 1 : compactPanelLines;
    for (int robot = 0; robot < robotCount; ++robot) {
        const int y = panelTop + rows * robot;
        const int8_t* b = blockOf(robot);
        const auto right = static_cast<uint8_t>(b[blockRightSpeed]), left = static_cast<uint8_t>(b[blockLeftSpeed]);
        char name[16];
        std::snprintf(name, sizeof name, "%d %04X", robot, blockAddress(b));
        x = putBold(y, 0, name);
        x = put(y, x, " R%+3d L%+3d", wheelSpeed(right), wheelSpeed(left));
        if (const char* none = noReadings(robot, true)) {
            put(y, x, " %s", none);
            continue;
        }
        if (groupSeen[robot]) {
            const double age = secondsSince(lastGroup[robot], now);
            x = put(y, x, age < 10 ? " g%u %.1fs" : " g%u %.0fs", lastType[robot], age);
        } else {
            x = put(y, x, " no group");
        }
        const proxsteer_readings& d = shown[robot];
        put(y, x, " bat %u sel %u", d.battery, d.selector);
        const uint16_t* p = d.proximity;
        put(y + 1, 0, "%4u %4u %4u %4u %4u %4u %4u %4u", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
        const uint16_t* g = d.ground;
        if (rows > compactPanelLines)
            put(y + 2, 0, "gnd %u %u %u %u  acc %d %d %d", g[0], g[1], g[2], g[3], d.acc_x, d.acc_y, d.acc_z);
    }
    return panelTop + rows * robotCount;
}

// The line area from row `top` to the bottom: the count, then the latest lines, as many as fit; with room for the
// count alone, the latest line beside it.
static void drawLines(int top)
{
    const int below = LINES - top - 1;
    if (below <= 0) {
        const int x = put(top, 0, "lines: %llu", count(linesSeen));
        if (linesSeen > 0) put(top, x, "  %s", lastLines[(linesSeen - 1) % keptLines]);
        return;
    }
    put(top, 0, "lines: %llu", count(linesSeen));
    uint64_t shown = static_cast<uint64_t>(below);
    if (shown > keptLines) shown = keptLines;
    if (shown > linesSeen) shown = linesSeen;
    for (uint64_t n = 0; n < shown; ++n)
        put(top + 1 + static_cast<int>(n), 2, "%s", lastLines[(linesSeen - shown + n) % keptLines]);
}

// The size is looked at on every drawing: a resize shows within watchRefreshInterval.
static void fitTerminal()
{
    struct winsize size {};
    if (ioctl(terminalFd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return;
    if (size.ws_row == LINES && size.ws_col == COLS) return;
    resizeterm(size.ws_row, size.ws_col);
    clearok(curscr, TRUE); // what the terminal kept of the old size is not what ncurses thinks it shows
}

// No layout fits: one line, its words wrapped where even that is too wide; the lines wait for closeWatch.
static void drawTooSmall()
{
    char text[80];
    std::snprintf(text, sizeof text, "terminal too small: %d x %d, needs at least %d x %d", COLS, LINES, compactColumns,
                  compactRows);
    int y = 0, x = 0;
    for (const char* word = text; *word != '\0';) {
        const int length = static_cast<int>(std::strcspn(word + 1, " ")) + 1; // a word and the space before it
        if (x > 0 && x + length > COLS) {
            ++y;
            x = 0;
            if (*word == ' ') ++word;
            continue;
        }
        x = put(y, x, "%.*s", length, word);
        word += length;
    }
}

static void draw(int64_t now)
{
    const double interval = secondsSince(lastDraw, now);
    if (interval > 0) exchangeRate = static_cast<double>(packetsSeen - packetsAtLastDraw) / interval;
    packetsAtLastDraw = packetsSeen;
    lastDraw = now;

    fitTerminal();
    erase();
    if (COLS < compactColumns || LINES < compactRows) {
        drawTooSmall();
    } else {
        drawLines(COLS >= fullColumns && LINES >= fullRows ? drawFull(now) : drawCompact(now));
        linesDrawn = linesSeen;
    }
    refresh();
}

void watchExchange(const ExchangeRecord& r)
{
    if (!watching) return;
    if (r.sent) {
        ++packetsSeen;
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
        shown[robot] = g.readings;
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
        // Closed here, not by a destructor at exit: ncurses wrote to it until endwin, and a writer stuck on it (the
        // program then ends with _exit) must not be closed under. Nothing is left to tell of a failed close.
        std::fclose(terminalOut); // NOLINT(cppcoreguidelines-owning-memory): as said above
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

void resetWatchState()
{
    closeWatch();
    modesSaved = false;
    leaveLength = 0;
    packetsSeen = packetsAtLastDraw = 0;
    timeouts = stalls = shortReplies = sendFailures = deviceGone = otherLines = 0;
    linesSeen = linesDrawn = 0;
    std::memset(lastPacket, 0, sizeof lastPacket);
    std::memset(shown, 0, sizeof shown);
    watchStart = lastDraw = 0;
    std::memset(lastGroup, 0, sizeof lastGroup);
    std::memset(groupSeen, 0, sizeof groupSeen);
    std::memset(lastType, 0, sizeof lastType);
    exchangeRate = 0;
}

#endif

static bool watchOn()
{
    return settings.watch;
}

// The program's lines, while the view is up: kept for its line area (the streams get them at the end).
static bool watchTakesLine(const ExchangeRecord& record)
{
    if (!watching) return false;
    watchLine(record);
    return true;
}

const Output watchOutput = {
    .name = "--watch",
    .writer = Writer::terminal,
    .on = watchOn,
    .check = checkWatch,
    .open = openWatch,
    .line = watchTakesLine,
    .exchange = watchExchange,
    .suspend = suspendWatch,
    .resume = resumeWatch,
    .idle = watchIdle,
    .close = closeWatch,
    .unfinished = restoreTerminalModes,
    .reset = resetWatchState,
};
