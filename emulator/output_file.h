// SPDX-License-Identifier: MIT
// The tools' output files (the station's packet log, the simulator's picture, JSON and trace), written safely also by
// root in a shared folder: a temporary file made with mkstemp in the target's own folder, renamed onto the name as
// given once complete, every write checked. A symbolic link is never followed (a link planted by another user would
// otherwise point root's output at any file), and a special file is refused where a regular file is meant. A file
// replaced keeps its mode when it is the user's own; one another user owns gets the mode a new file would get.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "error.h"
#include "unique_fd.h"

namespace station {

// An output that cannot be opened, written or put in place; what() is the whole message after the tool's name. Its
// kind is Output when it is refused or cannot be made (nothing written yet), Write when a write, the close or the
// rename failed.
struct OutputError : tool::Error {
    using tool::Error::Error;
};

class OutputFile {
public:
    // What an existing non-regular file at the path means.
    enum class Special {
        Refuse,       // only a regular file (or a new name): a picture, a JSON summary
        WriteInPlace, // a character device or a FIFO someone reads is written in place (/dev/null, a pipe)
    };
    // Makes the temporary file at once (or opens the device in place). `label` names the output in messages
    // ("the picture to 'run.png'"): they read "cannot write LABEL: REASON". Throws OutputError.
    OutputFile(std::string path, std::string label, Special special = Special::Refuse);
    ~OutputFile(); // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    // Where the bytes go until commit: the temporary file, or the path itself when written in place.
    const std::string& temporaryPath() const { return temporary_.empty() ? path_ : temporary_; }
    bool inPlace() const { return temporary_.empty(); }
    // Appends `bytes`, through a buffer of bufferBytes; the first failure is kept and every later write skipped.
    // Returns false once a write has failed.
    bool write(std::string_view bytes);
    // Writes out what the buffer holds (partial writes and EINTR are carried on). Returns false once a write failed.
    bool flush();
    bool failed() const { return error_ != 0; }
    int error() const { return error_; } // errno of the first failure, 0 when none
    // Closes the file, checking the close, and renames the temporary file onto the path as given. Throws
    // OutputError (after removing the temporary file) when any write, the close or the rename failed.
    void commit();
    // Closes and removes the temporary file; the file at the path stays as it was.
    void abandon();

    // The temporary file's name for a target named `name` (no folder): "." + name cut short so that the whole name
    // (with ".XXXXXX") fits NAME_MAX, at a UTF-8 character's start. Visible to tests.
    static std::string temporaryPattern(const std::string& name);

private:
    // The constructor's steps: refuses what an existing file at the path may not be, then opens the device or pipe
    // in place, or makes the temporary file beside it. Each throws OutputError (Output).
    [[noreturn]] void fail(const std::string& why) const;
    void checkExisting(const struct stat& st, const std::string& folder, Special special) const;
    void checkLink(const struct stat& link, const std::string& folder, Special special) const;
    void openInPlace();
    void makeTemporary(const std::string& folder, const std::string& name, mode_t mode, bool replacing);
    void noteError(int error); // keeps the first

    static constexpr size_t bufferBytes = 16 * 1024;

    std::string path_, label_, temporary_;
    std::string buffer_; // written, not yet flushed
    UniqueFd fd_;
    int error_ = 0;
    bool done_ = false;
};

// One file a run reads or writes, for refusing an output over an input or over another output.
struct RunFile {
    std::string option; // "--picture", "--arena", "the program"
    std::string path;   // as given
    bool output = false;
};
// Throws OutputError ("--picture and --arena name the same file 'x': ...") when an output is the same file as another
// entry: the same device and inode when both exist, or the same name (made absolute and normalised) when not.
void refuseSharedFiles(const std::vector<RunFile>& files);
// Adds the program's arguments (after its name) that name an existing file, as inputs: a rule file it loads, a script,
// a recording it writes. "--option=FILE" counts by what follows the '='. Names that do not exist are left out, so
// that a word such as a rule's name never matches an output that is still to be made.
void addProgramArguments(std::vector<RunFile>& files, const std::vector<std::string>& program);

// Opens `path` for reading without waiting (a FIFO with no writer would block open), refusing what is not a regular
// file. On File, `fd` holds the open descriptor (close-on-exec, blocking again); on CannotOpen, `error` is errno.
enum class Opened { File, CannotOpen, Directory, NotRegular };
Opened openRegularForReading(const std::string& path, UniqueFd& fd, int& error);

} // namespace station
