// SPDX-License-Identifier: MIT
// A file descriptor owned by one object: closed when the owner goes, so that no path (a throw, an early return)
// leaves one open. The tools' only close() of a descriptor they own is here.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace station {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it (to a caller that closes it, or to exec).
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd`.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and says whether the close succeeded (a written file's last errors show here); errno as close sets it.
    bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_ = -1;
};

// Both ends of a pipe: [0] reads, [1] writes.
struct UniquePipe {
    UniqueFd read, write;
};
// pipe2(2) into `pipe`'s owners (`flags` as pipe2 takes them); false with errno set when it fails.
inline bool openPipe(UniquePipe& pipe, int flags)
{
    int fds[2];
    if (pipe2(fds, flags) != 0) return false;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

} // namespace station
