// SPDX-License-Identifier: MIT
#include "record.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "observe.h"
#include "options.h"
#include "outputs.h"
#include "quoted.h"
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
static char recordBuffer[1 << 21]; // 2 MiB: some 2 s of rows at 1,700 exchanges/s with --each (520 bytes each)
static int64_t lastFlush = 0;      // ns, the records' clock

// One header for every row, one kind of value per column: a group fills its type and its own readings, a command
// packet's block its wheel bytes (as 0x9e: a string to a reader, never a number that looks decimal) and the speeds
// they stand for. Every row names a robot, so that a reader's robot column is whole numbers throughout.
static const char recordHeader[] =
    "time_s,robot,kind,group,"
    "prox0_counts,prox1_counts,prox2_counts,prox3_counts,prox4_counts,prox5_counts,prox6_counts,prox7_counts,"
    "ambient0_counts,ambient1_counts,ambient2_counts,ambient3_counts,"
    "ambient4_counts,ambient5_counts,ambient6_counts,ambient7_counts,"
    "ground0_counts,ground1_counts,ground2_counts,ground3_counts,"
    "ground_ambient0_counts,ground_ambient1_counts,ground_ambient2_counts,ground_ambient3_counts,"
    "acc_x_counts,acc_y_counts,acc_z_counts,battery_counts,selector,tv_remote,flags,"
    "right_byte,left_byte,right_speed_units,left_speed_units\n";
// Value columns after time, robot and kind, in header order.
constexpr int groupColumn = 0, proxColumn = 1, ambientColumn = 9, groundColumn = 17, groundAmbientColumn = 21,
              accXColumn = 25, accYColumn = 26, accZColumn = 27, batteryColumn = 28, selectorColumn = 29,
              tvRemoteColumn = 30, flagsColumn = 31, rightByteColumn = 32, leftByteColumn = 33, rightSpeedColumn = 34,
              leftSpeedColumn = 35;
constexpr int valueColumns = leftSpeedColumn + 1;
constexpr int rowLength = 512; // bytes: 36 values of at most 11 characters and their commas, time, robot, kind

// The row kinds, as the kind column says them.
constexpr const char* commandRow = "command"; // a block of a command packet
constexpr const char* stopRow = "stop";       // a block of the stop packet
constexpr const char* groupRow = "group";     // a sensor group decoded
constexpr const char* gapRow = "gap";         // records dropped before this point: the robot's rows are missing

enum class Cell : uint8_t { empty, number, hexByte };
static int32_t rowValue[valueColumns];
static Cell rowCell[valueColumns];

static void setCell(int column, int32_t value, Cell cell = Cell::number)
{
    rowValue[column] = value;
    rowCell[column] = cell;
}

static std::atomic<int> writeError {0}; // errno of the first failed write, 0 while none failed
static bool failureSaid = false;        // the producer's: the line of the failed write was said

// Notes the first failed write (said by the producer, recordFailureLine); the rows after it are dropped and the
// robots drive on.
static void recordFailed()
{
    if (!recording) return;
    recording = false;
    recordLost = true;
    writeError = errno != 0 ? errno : EIO;
}

bool recordWriteFailed()
{
    return writeError.load() != 0;
}

void recordFailureLine(char* text, size_t size)
{
    char shown[shownPathSize];
    showPath(shown, sizeof shown, settings.recordPath);
    std::snprintf(text, size, "proxsteer: writing %s failed (%s): recording stopped, the robots go on\n", shown,
                  std::strerror(writeError.load()));
}

static double seconds(int64_t ns)
{
    constexpr double nanosecondsPerSecond = 1e9;
    return static_cast<double>(ns) / nanosecondsPerSecond;
}

// Refuses the --record file with one line; a file made by openRecord is removed again.
static int32_t refuseRecord(const char* why)
{
    char shown[shownPathSize];
    showPath(shown, sizeof shown, settings.recordPath);
    std::fprintf(stderr, "proxsteer: cannot open --record file %s: %s\n", shown, why);
    if (recordFd >= 0) close(recordFd);
    recordFd = -1;
    if (recordCreated) unlink(settings.recordPath);
    recordCreated = false;
    return -1;
}

#ifdef _WIN32
static int32_t plantedRefusal(const struct stat&)
{
    return 0;
}
#else
// An existing file that another user owns in a sticky folder that group or others may write (/tmp): planted there,
// it would keep its owner and mode with the recording in it. Refused as the kernel's protected_regular rule refuses
// such a file to an open that may create it: unless it is the program's user's or the folder owner's.
static int32_t plantedRefusal(const struct stat& file)
{
    static char folderPath[PATH_MAX];
    const char* slash = std::strrchr(settings.recordPath, '/');
    const size_t length = slash == nullptr               ? 0
                          : slash == settings.recordPath ? 1
                                                         : static_cast<size_t>(slash - settings.recordPath);
    if (length >= sizeof folderPath) return refuseRecord("the path is too long");
    std::memcpy(folderPath, length == 0 ? "." : settings.recordPath, length == 0 ? 1 : length);
    folderPath[length == 0 ? 1 : length] = '\0';
    struct stat folder {};
    if (stat(folderPath, &folder) != 0) return refuseRecord(std::strerror(errno));
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!shared || file.st_uid == geteuid() || file.st_uid == folder.st_uid) return 0;
    return refuseRecord("it belongs to another user, in a folder others may write (the kernel's protected_regular "
                        "rule); give a file of your own, or remove it first");
}
#endif

int32_t openRecord()
{
    if (settings.recordPath == nullptr) return 0;
    // Written in place, not under a temporary name: a run cut short must leave its rows where the user looks. Opened
    // without truncating (startRecord does that once the run can start) and without following a symbolic link (one
    // planted by another user in a shared folder would aim root's recording at a file of its choice); non-blocking,
    // so that a FIFO without a reader is refused at once rather than waited on.
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    constexpr mode_t newFileMode = 0666; // less the umask
    recordFd = open(settings.recordPath, flags | O_CREAT | O_EXCL, newFileMode);
    recordCreated = recordFd >= 0;
    if (recordFd < 0 && errno == EEXIST) recordFd = open(settings.recordPath, flags);
    if (recordFd < 0) {
        const int error = errno;
#ifndef _WIN32
        struct stat link {};
        if (lstat(settings.recordPath, &link) == 0 && S_ISLNK(link.st_mode))
            return refuseRecord("it is a symbolic link; give the file it points to");
#endif
        if (error == ENXIO) return refuseRecord("it is a FIFO; give a regular file");
        return refuseRecord(std::strerror(error));
    }
    struct stat st {};
    if (fstat(recordFd, &st) != 0) return refuseRecord(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuseRecord("it is not a regular file (a FIFO, a device or a socket); give a regular file");
    if (recordCreated) return 0;
    if (st.st_nlink > 1)
        return refuseRecord("it has more than one link (a hard link elsewhere would get the recording); give a file "
                            "of its own, or remove it first");
    return plantedRefusal(st);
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
        std::fclose(recordFile); // NOLINT(cppcoreguidelines-owning-memory): see closeRecord
        recordFile = nullptr;
        return refuseRecord("its buffer cannot be set up");
    }
    recording = true;
    if (std::fputs(recordHeader, recordFile) < 0) recordFailed();
    return 0;
}

// Writes the row set up in rowValue and rowCell, then clears them.
static void writeRow(double time, int robot, const char* kind)
{
    // to_chars, not printf: rows are some 40 fields, written after every packet.
    static const char hexDigits[] = "0123456789abcdef";
    char row[rowLength];
    char* at = row;
    char* const end = row + sizeof row - 1; // room for the newline
    at = std::to_chars(at, end, time, std::chars_format::fixed, 6).ptr;
    *at++ = ',';
    at = std::to_chars(at, end, robot).ptr;
    *at++ = ',';
    for (const char* k = kind; *k != '\0'; ++k) *at++ = *k;
    for (int column = 0; column < valueColumns; ++column) {
        *at++ = ',';
        const int32_t v = rowValue[column];
        if (rowCell[column] == Cell::hexByte) {
            *at++ = '0';
            *at++ = 'x';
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

// The column of a group's field (groupLayout); -1: not recorded.
constexpr int columnOf(GroupField field)
{
    switch (field.reading) {
    case Reading::proximity: return proxColumn + field.index;
    case Reading::proximityAmbient: return ambientColumn + field.index;
    case Reading::ground: return groundColumn + field.index;
    case Reading::groundAmbient: return groundAmbientColumn + field.index;
    case Reading::accX: return accXColumn;
    case Reading::accY: return accYColumn;
    case Reading::accZ: return accZColumn;
    case Reading::battery: return batteryColumn;
    case Reading::selector: return selectorColumn;
    case Reading::tvRemote: return tvRemoteColumn;
    case Reading::flags: return flagsColumn;
    case Reading::none: break;
    }
    return -1;
}

// The column of each field of each group type, worked out when this compiles.
struct GroupColumns {
    int column[groupTypes][groupFields];
};
constexpr GroupColumns groupColumnsOf()
{
    GroupColumns columns {};
    for (int type = 0; type < groupTypes; ++type)
        for (int n = 0; n < groupFields; ++n) columns.column[type][n] = columnOf(groupLayout[type][n]);
    return columns;
}
constexpr GroupColumns groupColumns = groupColumnsOf();

static void recordGroup(double time, int robot, const GroupRecord& group)
{
    const int type = group.type - proximityGroup;
    const int* columns = groupColumns.column[type];
    for (int n = 0; n < groupFields; ++n)
        if (columns[n] >= 0) setCell(columns[n], readingOf(group.readings, groupLayout[type][n]));
    setCell(groupColumn, group.type);
    writeRow(time, robot, groupRow);
}

// A row per block, in block order: block k carries robot k's address and speeds.
static void recordPacket(double time, const int8_t* packet, bool stop)
{
    for (int block = 0; block < robotCount && recording; ++block) {
        const int8_t* b = packet + firstBlockOffset + block * blockLength;
        const auto right = static_cast<uint8_t>(b[blockRightSpeed]), left = static_cast<uint8_t>(b[blockLeftSpeed]);
        setCell(rightByteColumn, right, Cell::hexByte);
        setCell(leftByteColumn, left, Cell::hexByte);
        setCell(rightSpeedColumn, wheelSpeed(right));
        setCell(leftSpeedColumn, wheelSpeed(left));
        writeRow(time, block, stop ? stopRow : commandRow);
    }
}

void recordExchange(const ExchangeRecord& r)
{
    if (!recording) return;
    // The program clock's times (clock.h): the simulated time under the simulator.
    if (r.sent) recordPacket(seconds(r.sentClock), r.packet, r.stop);
    if (!r.replied) return;
    for (int robot = 0; robot < robotCount && recording; ++robot)
        if (isGroupType(r.group[robot].type)) recordGroup(seconds(r.repliedClock), robot, r.group[robot]);
}

void recordGap(const ExchangeRecord& r)
{
    // One per robot: a reader that keeps one robot's rows still sees where they are missing.
    for (int robot = 0; robot < robotCount && recording; ++robot) writeRow(seconds(r.sentClock), robot, gapRow);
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
        if (recordCreated) unlink(settings.recordPath);
        recordCreated = false;
    }
    if (recordFile == nullptr) return;
    if (std::fflush(recordFile) != 0) recordFailed();
    // Closed here, not by a destructor at exit: the close's result is checked, and a writer stuck on the stream (the
    // program then ends with _exit) must not be closed under.
    if (std::fclose(recordFile) != 0) recordFailed(); // NOLINT(cppcoreguidelines-owning-memory): as said above
    recordFile = nullptr;
    recording = false;
}

void resetRecordState()
{
    closeRecord();
    recordLost = false;
    writeError = 0;
    failureSaid = false;
    lastFlush = 0;
    for (Cell& cell : rowCell) cell = Cell::empty;
}

static bool recordOn()
{
    return settings.recordPath != nullptr;
}

// A failed write, noted by the writer, said once by the producer.
static bool recordPendingLine(char* text, size_t size)
{
    if (failureSaid || !recordWriteFailed()) return false;
    failureSaid = true;
    recordFailureLine(text, size);
    return true;
}

static void recordUnfinished()
{
    recordLost = true;
}

static bool recordIncompleteNow()
{
    return recordLost;
}

const Output recordOutput = {
    .name = "--record",
    .writer = Writer::disk,
    .on = recordOn,
    .check = openRecord,
    .start = startRecord,
    .exchange = recordExchange,
    .gap = recordGap,
    .idle = recordIdle,
    .close = closeRecord,
    .pendingLine = recordPendingLine,
    .unfinished = recordUnfinished,
    .incomplete = recordIncompleteNow,
    .fellBehind = "proxsteer: the --record file fell behind: %llu exchanges' rows dropped, marked by gap rows; the "
                  "robots were steered throughout\n",
    .reset = resetRecordState,
};
