// SPDX-License-Identifier: MIT
#include "record.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "observe.h"
#include "options.h"
#include "reply.h"

bool recording = false;
std::atomic<bool> recordLost {false};

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0 // Windows has no symbolic links to follow here
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

static int recordFd = -1;          // opened by openRecord, written through recordFile from startRecord on
static bool recordCreated = false; // openRecord made the file: removed again if the run never starts
static std::FILE* recordFile = nullptr;
static char recordBuffer[1 << 21]; // 2 MiB: rows of about 2 s at 1,700 exchanges/s, so only flushes write
static int64_t lastFlush = 0;      // ns, the records' clock

// One header for every row: a group fills its own fields, a command packet the speed columns of its four blocks.
static const char recordHeader[] =
    "time_s,robot,what,"
    "prox0,prox1,prox2,prox3,prox4,prox5,prox6,prox7,"
    "ambient0,ambient1,ambient2,ambient3,ambient4,ambient5,ambient6,ambient7,"
    "ground0,ground1,ground2,ground3,groundAmbient0,groundAmbient1,groundAmbient2,groundAmbient3,"
    "accX,accY,accZ,battery,selector,tvRemote,flags,"
    "rightByte0,leftByte0,right0,left0,rightByte1,leftByte1,right1,left1,"
    "rightByte2,leftByte2,right2,left2,rightByte3,leftByte3,right3,left3\n";
// Value columns after time, robot and what, in header order.
constexpr int proxColumn = 0, ambientColumn = 8, groundColumn = 16, groundAmbientColumn = 20, accXColumn = 24,
              accYColumn = 25, accZColumn = 26, batteryColumn = 27, selectorColumn = 28, tvRemoteColumn = 29,
              flagsColumn = 30, speedColumn = 31, speedColumnsPerBlock = 4;
constexpr int valueColumns = speedColumn + speedColumnsPerBlock * robotCount;
constexpr int rowLength = 1024; // bytes: 47 values of at most 11 characters and their commas, time, robot, what

enum class Cell : uint8_t { empty, number, hexByte };
static int32_t rowValue[valueColumns];
static Cell rowCell[valueColumns];

static void setCell(int column, int32_t value, Cell cell = Cell::number)
{
    rowValue[column] = value;
    rowCell[column] = cell;
}

// Reports the first failed write; the rows after it are dropped and the robots drive on.
static void recordFailed()
{
    if (!recording) return;
    recording = false;
    recordLost = true;
    std::fprintf(stderr, "proxsteer: writing %s failed (%s): recording stopped, the robots go on\n", recordPath,
                 std::strerror(errno));
}

static double seconds(int64_t ns)
{
    constexpr double nanosecondsPerSecond = 1e9;
    return static_cast<double>(ns) / nanosecondsPerSecond;
}

// Refuses the --record file with one line; a file made by openRecord is removed again.
static int32_t refuseRecord(const char* why)
{
    std::fprintf(stderr, "proxsteer: cannot open --record file %s: %s\n", recordPath, why);
    if (recordFd >= 0) close(recordFd);
    recordFd = -1;
    if (recordCreated) unlink(recordPath);
    recordCreated = false;
    return -1;
}

int32_t openRecord()
{
    if (recordPath == nullptr) return 0;
    // Written in place, not under a temporary name: a run cut short must leave its rows where the user looks. Opened
    // without truncating (startRecord does that once the run can start) and without following a symbolic link (one
    // planted by another user in a shared folder would aim root's recording at a file of its choice); non-blocking,
    // so that a FIFO without a reader is refused at once rather than waited on.
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    constexpr mode_t newFileMode = 0666; // less the umask
    recordFd = open(recordPath, flags | O_CREAT | O_EXCL, newFileMode);
    recordCreated = recordFd >= 0;
    if (recordFd < 0 && errno == EEXIST) recordFd = open(recordPath, flags);
    if (recordFd < 0) {
        const int error = errno;
#ifndef _WIN32
        struct stat link {};
        if (lstat(recordPath, &link) == 0 && S_ISLNK(link.st_mode))
            return refuseRecord("it is a symbolic link; give the file it points to");
#endif
        if (error == ENXIO) return refuseRecord("it is a FIFO; give a regular file");
        return refuseRecord(std::strerror(error));
    }
    struct stat st {};
    if (fstat(recordFd, &st) != 0) return refuseRecord(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuseRecord("it is not a regular file (a FIFO, a device or a socket); give a regular file");
    return 0;
}

int32_t startRecord()
{
    if (recordFd < 0) return 0;
    // Only a write that finds the disk full may fail from here on, reported as it happens.
    if (ftruncate(recordFd, 0) != 0) return refuseRecord(std::strerror(errno));
#ifndef _WIN32
    const int flags = fcntl(recordFd, F_GETFL);
    if (flags < 0 || fcntl(recordFd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuseRecord(std::strerror(errno));
#endif
    recordFile = fdopen(recordFd, "w");
    if (recordFile == nullptr) return refuseRecord(std::strerror(errno));
    recordFd = -1; // the stream owns it now
    recordCreated = false;
    if (std::setvbuf(recordFile, recordBuffer, _IOFBF, sizeof recordBuffer) != 0) {
        std::fclose(recordFile);
        recordFile = nullptr;
        return refuseRecord("its buffer cannot be set up");
    }
    recording = true;
    if (std::fputs(recordHeader, recordFile) < 0) recordFailed();
    return 0;
}

// Writes the row set up in rowValue and rowCell, then clears them.
static void writeRow(double time, int robot, const char* what)
{
    // to_chars, not printf: a row is some 50 fields, written after every packet.
    static const char hexDigits[] = "0123456789abcdef";
    char row[rowLength];
    char* at = row;
    char* const end = row + sizeof row - 1; // room for the newline
    at = std::to_chars(at, end, time, std::chars_format::fixed, 6).ptr;
    *at++ = ',';
    if (robot >= 0) at = std::to_chars(at, end, robot).ptr;
    *at++ = ',';
    for (const char* w = what; *w != '\0'; ++w) *at++ = *w;
    for (int column = 0; column < valueColumns; ++column) {
        *at++ = ',';
        const int32_t v = rowValue[column];
        if (rowCell[column] == Cell::hexByte) {
            *at++ = hexDigits[(v >> 4) & 0xF];
            *at++ = hexDigits[v & 0xF];
        } else if (rowCell[column] == Cell::number) {
            at = std::to_chars(at, end, v).ptr;
        }
        rowCell[column] = Cell::empty;
    }
    *at++ = '\n';
    if (std::fwrite(row, 1, static_cast<size_t>(at - row), recordFile) != static_cast<size_t>(at - row)) recordFailed();
}

// The column of each of a group's eight fields, by type (3 to 6), in the order they travel; -1: not recorded.
constexpr int groupColumns[4][8] = {
    {proxColumn + 0, proxColumn + 1, proxColumn + 2, proxColumn + 3, proxColumn + 5, proxColumn + 6, proxColumn + 7,
     flagsColumn},
    {proxColumn + 4, groundColumn + 0, groundColumn + 1, groundColumn + 2, groundColumn + 3, accXColumn, accYColumn,
     tvRemoteColumn},
    {ambientColumn + 0, ambientColumn + 1, ambientColumn + 2, ambientColumn + 3, ambientColumn + 5, ambientColumn + 6,
     ambientColumn + 7, selectorColumn},
    {ambientColumn + 4, groundAmbientColumn + 0, groundAmbientColumn + 1, groundAmbientColumn + 2,
     groundAmbientColumn + 3, accZColumn, batteryColumn, -1},
};

static void recordGroup(double time, int robot, const GroupRecord& group)
{
    const int* columns = groupColumns[group.type - proximityGroup];
    for (int n = 0; n < 8; ++n)
        if (columns[n] >= 0) setCell(columns[n], group.field[n]);
    char what[4];
    std::snprintf(what, sizeof what, "%u", group.type);
    writeRow(time, robot, what);
}

static void recordPacket(double time, const int8_t* packet)
{
    for (int block = 0; block < robotCount; ++block) {
        const int8_t* b = packet + firstBlockOffset + block * blockLength;
        const auto right = static_cast<uint8_t>(b[blockRightSpeed]), left = static_cast<uint8_t>(b[blockLeftSpeed]);
        const int column = speedColumn + speedColumnsPerBlock * block;
        setCell(column, right, Cell::hexByte);
        setCell(column + 1, left, Cell::hexByte);
        setCell(column + 2, wheelSpeed(right));
        setCell(column + 3, wheelSpeed(left));
    }
    writeRow(time, -1, "command");
}

void recordExchange(const ExchangeRecord& r)
{
    if (!recording) return;
    if (r.sent) recordPacket(seconds(r.sentAt), r.packet);
    if (!r.replied) return;
    for (int robot = 0; robot < robotCount && recording; ++robot)
        if (r.group[robot].type >= proximityGroup && r.group[robot].type <= ambientGroundGroup)
            recordGroup(seconds(r.repliedAt), robot, r.group[robot]);
}

void recordGap(const ExchangeRecord& r)
{
    if (recording) writeRow(seconds(r.sentAt), -1, "gap");
}

void recordIdle(int64_t now)
{
    constexpr int64_t nanosecondsPerMillisecond = 1000000;
    if (!recording || now - lastFlush < recordFlushInterval * nanosecondsPerMillisecond) return;
    lastFlush = now;
    if (std::fflush(recordFile) != 0) recordFailed();
}

void closeRecord()
{
    if (recordFd >= 0) {
        // The run never started: the file is left as it was, or removed when openRecord made it.
        close(recordFd);
        recordFd = -1;
        if (recordCreated) unlink(recordPath);
        recordCreated = false;
    }
    if (recordFile == nullptr) return;
    if (std::fflush(recordFile) != 0) recordFailed();
    if (std::fclose(recordFile) != 0) recordFailed();
    recordFile = nullptr;
    recording = false;
}
