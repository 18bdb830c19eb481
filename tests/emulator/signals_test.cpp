// SPDX-License-Identifier: MIT
// The station's signals on their own: a stop signal reaches the program once, one that comes before any program runs
// waits for the run loop, and the handlers before a Forwarding come back after it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "signals.h"
#include "unique_fd.h"

namespace {

using namespace station;

std::atomic<int> hangups {0};
void countHangup(int)
{
    ++hangups;
}

TEST(Signals, AStopSignalWithoutAProgramWaitsOnceAndTheHandlerBeforeComesBack)
{
    struct sigaction counting {
    }, original {};
    counting.sa_handler = countHangup;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &counting, &original), 0);
    UniquePipe wake;
    ASSERT_TRUE(openPipe(wake, O_CLOEXEC | O_NONBLOCK));
    {
        const signals::Forwarding forwarding(wake.write.get());
        raise(SIGHUP);
        EXPECT_EQ(signals::forwarded(), 1);
        EXPECT_EQ(signals::takeUnsent(), SIGHUP) << "kept for the run loop to send";
        EXPECT_EQ(signals::takeUnsent(), 0) << "and sent once";
        char byte = 0;
        EXPECT_EQ(read(wake.read.get(), &byte, 1), 1) << "the run loop was woken";
        EXPECT_EQ(hangups, 0) << "the handler before the Forwarding is not called while it lives";
    }
    raise(SIGHUP);
    EXPECT_EQ(hangups, 1) << "the handler before the Forwarding is back";
    sigaction(SIGHUP, &original, nullptr);
}

TEST(Signals, AStopSignalGoesToTheRunningProgramEvenWhenItIsStopped)
{
    UniquePipe wake;
    ASSERT_TRUE(openPipe(wake, O_CLOEXEC | O_NONBLOCK));
    const signals::Forwarding forwarding(wake.write.get());
    UniquePipe ready;
    ASSERT_TRUE(openPipe(ready, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signals::resetForProgram(); // the program's dispositions: SIGTERM ends it
        [[maybe_unused]] const ssize_t n = write(ready.write.get(), "r", 1);
        for (;;) pause();
    }
    ready.write.reset();
    char byte = 0;
    ASSERT_EQ(read(ready.read.get(), &byte, 1), 1) << "the child did not start";
    kill(child, SIGSTOP); // a stopped program takes the signal only with the SIGCONT that follows it
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    signals::setProgram(child);
    raise(SIGTERM);
    signals::setProgram(0);
    pid_t ended = 0;
    for (int waited = 0; waited < 500 && ended == 0; ++waited) { // up to 5 s
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) usleep(10'000);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the stopped program never took the stop signal";
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_EQ(signals::takeUnsent(), 0) << "a signal that reached the program is not sent again";
}

} // namespace
