// SPDX-License-Identifier: MIT
#include "packet_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "input.h"
#include "script.h"

namespace station {
namespace {

// Writes all of `text` to `fd`, carrying on after partial writes and EINTR; errno on failure.
bool writeAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes leaves errno unset, so EIO is put there for line() to record as
            // the cause.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

double seconds(std::chrono::nanoseconds time)
{
    // 12,345,678 ns becomes 0.012345678, which a log line shows as +0.012s.
    return std::chrono::duration<double>(time).count();
}

} // namespace

PacketLog::PacketLog(std::string path, std::vector<std::string> serials)
    : path_(std::move(path)), serials_(std::move(serials))
{}

void PacketLog::open()
{
    // For "-" file_ stays empty, which is how line(), finish() and discard() tell standard error
    // from a file.
    if (!toStderr()) file_.emplace(path_, "the packet log " + shownPath(path_), OutputFile::Special::WriteInPlace);
}

bool PacketLog::write(const Packet& p, const Answer& answer)
{
    return line("%s#%llu +%.3fs %s -> %s\n", stationMark(p.station).c_str(),
                static_cast<unsigned long long>(p.sequence), seconds(p.time),
                describeCommand(p.bytes.data(), p.length).c_str(), describeAnswer(answer).c_str());
}

bool PacketLog::write(const Event& e)
{
    return line("%s-- +%.3fs %s\n", stationMark(e.station).c_str(), seconds(e.time), e.describe().c_str());
}

// "EMU00002 " when there are several base stations; nothing with one, whose lines stay as they always were.
std::string PacketLog::stationMark(int station) const
{
    // The index is not checked: with several serials, `station` must be from 0 to serials_.size()
    // - 1.
    return serials_.size() > 1 ? serials_[static_cast<size_t>(station)] + " " : std::string();
}

template <typename... Args>
bool PacketLog::line(const char* format, Args... args)
{
    // Held until the text is written, so that lines from two threads neither mix nor pass the
    // error check together.
    std::lock_guard lock(lines_);
    if (writeError_) return false;
    // The first snprintf only measures; the second is given one byte more, for the NUL that lands
    // on the string's own terminator. A formatting error (negative) gives an empty text.
    std::string text(static_cast<size_t>(std::max(0, std::snprintf(nullptr, 0, format, args...))), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    // Flushed per line, as OutputFile would otherwise hold up to 16 KiB back.
    const bool written = file_ ? file_->write(text) && file_->flush() : writeAll(STDERR_FILENO, text);
    if (!written) writeError_ = file_ ? file_->error() : (errno ? errno : EIO);
    return written;
}

void PacketLog::finish()
{
    if (file_) {
        // Throws by itself on an earlier failed write too, so writeError_ is checked only for
        // standard error.
        file_->commit();
        return;
    }
    if (writeError_)
        throw tool::Error(tool::Error::Kind::Write,
                          "cannot write the packet log to standard error: " + std::string(std::strerror(writeError_)));
}

void PacketLog::discard()
{
    // After a successful finish() this removes nothing, since commit() has marked the file done.
    if (file_) file_->abandon();
}

} // namespace station
