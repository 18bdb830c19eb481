// SPDX-License-Identifier: MIT
#include "stream_relay.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace station {

StreamRelay::StreamRelay(int fd) : fd_(fd) {}

StreamRelay::~StreamRelay()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool StreamRelay::offer(std::string_view bytes, size_t limit)
{
    {
        const std::lock_guard lock(mutex_);
        if (error_ != 0) return true; // dropped: the stream takes nothing more
        if (queue_.size() + writing_ >= limit) return false;
        queue_.append(bytes);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
    return true;
}

size_t StreamRelay::waiting() const
{
    const std::lock_guard lock(mutex_);
    return queue_.size() + writing_;
}

int StreamRelay::error() const
{
    const std::lock_guard lock(mutex_);
    return error_;
}

void StreamRelay::drain()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return error_ != 0 || (queue_.empty() && writing_ == 0); });
}

void StreamRelay::run()
{
    // A reader that went away is a failed write here (EPIPE), not the end of the station by SIGPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return; // stopped, and everything written
        std::string chunk;
        chunk.swap(queue_);
        writing_ = chunk.size();
        lock.unlock();
        int error = 0;
        for (size_t done = 0; done < chunk.size() && error == 0;) {
            const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno != EINTR)
                error = errno;
            else if (n == 0)
                error = EIO;
        }
        lock.lock();
        writing_ = 0;
        if (error != 0) {
            error_ = error;
            queue_.clear();
        }
        changed_.notify_all();
        if (error_ != 0) return;
    }
}

void openMissingStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor, so `fd` itself: those below it are open by now. Left open for the process.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) close(opened); // cannot happen; never a stray descriptor
    }
}

StreamRelay& relayedOutput()
{
    static StreamRelay relay(STDOUT_FILENO);
    return relay;
}

StreamRelay& relayedError()
{
    static StreamRelay relay(STDERR_FILENO);
    return relay;
}

void drainRelays()
{
    relayedOutput().drain();
    relayedError().drain();
}

} // namespace station
