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
#include "stream_relay.h"

namespace station {
namespace {

// Bytes of log lines waiting for standard error ("-") before the log counts as failed: the lines go through a
// writer of their own (a stream nobody reads holds up neither the device nor the run), and a log that cannot keep
// up stops the run as a full disk does.
constexpr size_t stderrBacklog = 4 << 20;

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
    std::lock_guard lock(lines_);
    if (writeError_) return false;
    std::string text(static_cast<size_t>(std::max(0, std::snprintf(nullptr, 0, format, args...))), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    if (file_) {
        const bool written = file_->write(text) && file_->flush();
        if (!written) writeError_ = file_->error();
        return written;
    }
    StreamRelay& err = relayedError();
    const bool written = err.error() == 0 && err.offer(text, stderrBacklog);
    if (!written) writeError_ = err.error() != 0 ? err.error() : ENOBUFS;
    return written;
}

void PacketLog::finish()
{
    if (file_) {
        file_->commit();
        return;
    }
    // Lines were still queued for standard error: written out, or a write fails, before the verdict.
    drainRelays();
    if (!writeError_ && relayedError().error() != 0) writeError_ = relayedError().error();
    if (writeError_)
        throw tool::Error(tool::Error::Kind::Write,
                          "cannot write the packet log to standard error: " +
                              (writeError_ == ENOBUFS ? "nothing read it while " + std::to_string(stderrBacklog >> 20) +
                                                            " MiB of lines waited"
                                                      : std::string(std::strerror(writeError_))));
}

void PacketLog::discard()
{
    // After a successful finish() this removes nothing, since commit() has marked the file done.
    if (file_) file_->abandon();
}

} // namespace station
