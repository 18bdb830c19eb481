// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input.h"

namespace station {
namespace {

constexpr const char* randomTail = ".XXXXXX"; // mkstemp's six random letters

// A path in quotes as every quoted input is shown (a file name may hold anything but '/' and NUL).
std::string quoted(const std::string& text)
{
    return safeQuote(text, longQuoteLength);
}

mode_t creationMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// A folder anyone may create names in but only their owner may remove them from (/tmp): a link there that another
// user owns may have been planted to point our output elsewhere.
bool sharedStickyFolder(const std::string& folder)
{
    struct stat st {};
    return lstat(folder.empty() ? "." : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
           (st.st_mode & S_IWOTH);
}

std::string linkTarget(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

bool writableInPlace(mode_t mode)
{
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

} // namespace

std::string OutputFile::temporaryPattern(const std::string& name)
{
    size_t keep = std::min(name.size(), static_cast<size_t>(NAME_MAX) - 1 - std::strlen(randomTail));
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string pattern = ".";
    pattern.append(name, 0, keep).append(randomTail); // appended, not added: GCC 12 warns falsely about "." + ...
    return pattern;
}

OutputFile::OutputFile(std::string path, std::string label, Special special)
    : path_(std::move(path)), label_(std::move(label))
{
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (path_.empty()) fail("the name is empty");
    if (name.empty() || name == "." || name == "..") fail(std::strerror(EISDIR));

    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) fail(std::strerror(errno));
        makeTemporary(folder, name, creationMode(), false);
        return;
    }
    checkExisting(st, folder, special);
    // An existing file of ours keeps its mode (a private file stays private); one that another user owns (planted in
    // a shared folder, say at 0666) gets the mode a new file gets, since the new one is ours. A device or a pipe is
    // written in place.
    if (S_ISREG(st.st_mode))
        makeTemporary(folder, name, st.st_uid == geteuid() ? st.st_mode & 0777 : creationMode(), true);
    else
        openInPlace();
}

void OutputFile::fail(const std::string& why) const
{
    throw OutputError(tool::Error::Kind::Output, "cannot write " + label_ + ": " + why);
}

void OutputFile::checkExisting(const struct stat& st, const std::string& folder, Special special) const
{
    if (S_ISLNK(st.st_mode)) {
        checkLink(st, folder, special);
        return;
    }
    if (S_ISDIR(st.st_mode)) fail(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode) && (special != Special::WriteInPlace || !writableInPlace(st.st_mode)))
        fail("it exists and is not a regular file");
}

void OutputFile::checkLink(const struct stat& link, const std::string& folder, Special special) const
{
    const std::string target = linkTarget(path_);
    struct stat to {};
    const bool planted = link.st_uid != geteuid() && sharedStickyFolder(folder);
    // A link to a device or a pipe (/dev/stdout) is written through when its owner is no stranger; a link to a file
    // would be replaced by a file, so the user is asked for the file itself.
    if (planted)
        fail("it is a symbolic link to " + quoted(target) + " that another user owns in a shared folder " +
             "(sticky and writable by all); remove it, or write elsewhere");
    if (special != Special::WriteInPlace || stat(path_.c_str(), &to) != 0 || !writableInPlace(to.st_mode))
        fail("it is a symbolic link to " + quoted(target) + "; give the file itself");
}

void OutputFile::openInPlace()
{
    // Non-blocking, so that a FIFO nobody reads fails at once (ENXIO) instead of hanging.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd_) fail(errno == ENXIO ? "it is a FIFO that nobody reads" : std::strerror(errno));
    struct stat opened {};
    if (fstat(fd_.get(), &opened) != 0 || !writableInPlace(opened.st_mode)) {
        fd_.reset();
        fail("it changed while it was opened (not a device or a pipe now)");
    }
    fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK); // then written as it reads
}

void OutputFile::makeTemporary(const std::string& folder, const std::string& name, mode_t mode, bool replacing)
{
    // O_EXCL inside mkstemp: whatever another user planted under the temporary name (a link, a FIFO) is never opened.
    std::string temporary = folder + temporaryPattern(name);
    fd_.reset(mkstemp(temporary.data()));
    if (!fd_ && replacing && (errno == EACCES || errno == EPERM || errno == EROFS))
        // The file may be writable, but it is never written in place: the folder must take the new one.
        fail("its folder takes no new file (" + std::string(std::strerror(errno)) +
             "), and the file is replaced by a new one made there: give a name in a folder you may write");
    if (!fd_) fail(std::strerror(errno));
    temporary_ = temporary;
    fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
    if (fchmod(fd_.get(), mode) != 0) { // mkstemp's 0600 would hide the result from the other users a umask allows
        const int error = errno;
        abandon();
        fail(std::strerror(error));
    }
}

OutputFile::~OutputFile()
{
    if (!done_) abandon();
}

void OutputFile::noteError(int error)
{
    if (!error_) error_ = error ? error : EIO;
}

bool OutputFile::write(std::string_view bytes)
{
    if (error_ || !fd_) return !error_;
    buffer_.append(bytes);
    return buffer_.size() < bufferBytes || flush();
}

bool OutputFile::flush()
{
    std::string_view rest = buffer_;
    while (!error_ && fd_ && !rest.empty()) {
        const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            noteError(n < 0 ? errno : EIO);
        else
            rest.remove_prefix(static_cast<size_t>(n));
    }
    buffer_.clear();
    return !error_;
}

void OutputFile::commit()
{
    if (done_) return;
    if (fd_) {
        flush();
        if (!fd_.close()) noteError(errno);
    }
    if (!error_ && !temporary_.empty() && std::rename(temporary_.c_str(), path_.c_str()) != 0) noteError(errno);
    if (error_) {
        abandon();
        throw OutputError(tool::Error::Kind::Write, "cannot write " + label_ + ": " + std::strerror(error_));
    }
    done_ = true;
}

void OutputFile::abandon()
{
    fd_.reset();
    if (!temporary_.empty() && !done_) unlink(temporary_.c_str());
    done_ = true;
}

namespace {

// Whether two entries name the same file: the same device and inode when both exist (only files: two outputs to
// /dev/null, or to one terminal, lose nothing), or the same name made absolute and normalised when neither does.
bool sameFile(const RunFile& x, const RunFile& y)
{
    struct stat sx {
    }, sy {};
    const bool xExists = stat(x.path.c_str(), &sx) == 0, yExists = stat(y.path.c_str(), &sy) == 0;
    if (xExists && yExists) return sx.st_dev == sy.st_dev && sx.st_ino == sy.st_ino && S_ISREG(sx.st_mode);
    auto normal = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::absolute(path, ec).lexically_normal().string();
    };
    return !xExists && !yExists && normal(x.path) == normal(y.path);
}

std::string sharedFileRefusal(const RunFile& x, const RunFile& y)
{
    const RunFile& out = x.output ? x : y;
    const RunFile& other = x.output ? y : x;
    return out.option + " and " + other.option + " name the same file (" + quoted(out.path) +
           (other.path != out.path ? " and " + quoted(other.path) : "") + "): " +
           (other.output ? "give each output a file of its own" : "an output may not replace a file the run reads");
}

} // namespace

void refuseSharedFiles(const std::vector<RunFile>& files)
{
    for (size_t a = 0; a < files.size(); ++a) {
        for (size_t b = a + 1; b < files.size(); ++b) {
            const RunFile &x = files[a], &y = files[b];
            if ((!x.output && !y.output) || x.path.empty() || y.path.empty() || !sameFile(x, y)) continue;
            throw OutputError(tool::Error::Kind::Output, sharedFileRefusal(x, y));
        }
    }
}

void addProgramArguments(std::vector<RunFile>& files, const std::vector<std::string>& program)
{
    for (size_t i = 1; i < program.size(); ++i) {
        std::string name = program[i];
        if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos)
            name = name.substr(equals + 1);
        struct stat st {};
        if (!name.empty() && stat(name.c_str(), &st) == 0) files.push_back({"an argument of the program", name, false});
    }
}

Opened openRegularForReading(const std::string& path, UniqueFd& fd, int& error)
{
    fd.reset();
    error = 0;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not a regular file.
    UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!opened) {
        error = errno;
        return Opened::CannotOpen;
    }
    struct stat st {};
    if (fstat(opened.get(), &st) != 0) {
        error = errno;
        return Opened::CannotOpen;
    }
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? Opened::Directory : Opened::NotRegular;
    fcntl(opened.get(), F_SETFL, fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
    fd = std::move(opened);
    return Opened::File;
}

} // namespace station
