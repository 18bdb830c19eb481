// SPDX-License-Identifier: MIT
// proxsteer-station's packet log: one line per command packet, and one per thing the device saw besides them (a
// cleared halt, an unplug, a replug), each written whole as it comes.
//
// A regular file (or a new name) is written to a temporary file beside it (.LOG.XXXXXX) and renamed to LOG when the
// run ends; a character device or a FIFO that someone reads (/dev/null, a pipe) is written in place, since it cannot
// be replaced. Never through a symbolic link to a file, nor through a link another user owns in a shared folder
// (OutputFile). "-" is standard error.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output_file.h"
#include "station.h"

namespace station {

class PacketLog {
public:
    // `serials`: with more than one base station each line starts with its station's serial.
    PacketLog(std::string path, std::vector<std::string> serials);

    const std::string& path() const { return path_; }
    bool toStderr() const { return path_ == "-"; }

    // Opens the file the lines go to. Throws OutputError (Output).
    void open();
    // Once per packet, on the emulator's worker thread; false once a line could not be written (no line is written
    // after that).
    bool write(const Packet& p, const Answer& answer);
    // What the device saw besides packets, in order with them; "--" tells such a line from a packet's.
    bool write(const Event& e);
    // errno of the first failed write, 0 when none failed.
    int writeError() const { return writeError_; }
    // Closes the log and puts it in place. Throws tool::Error (Write) when any write, the close or the rename failed,
    // after removing the unfinished log.
    void finish();
    // Removes the unfinished log: nothing half-written stays behind (the file it would replace stays as it was).
    void discard();

private:
    std::string stationMark(int station) const;
    template <typename... Args>
    bool line(const char* format, Args... args);

    std::string path_; // as given
    std::vector<std::string> serials_;
    std::optional<OutputFile> file_; // none for standard error
    std::atomic<int> writeError_ {0};
    std::mutex lines_; // packets come on the worker thread, a replug on the run's
};

} // namespace station
