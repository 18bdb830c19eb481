// SPDX-License-Identifier: MIT
// The floor of the emulated path on this machine: one unix-socket round trip between two processes on one CPU (as
// the station and its program run), and what it allows. An emulated exchange (a 64-byte command out, a 64-byte reply
// in, through libusb and umockdev's preload) costs the program 9 round trips with the station: submitting the
// command (the request, reading the URB, reading its packet), reaping it and reaping once more (libusb reaps until
// nothing is left), submitting the reply transfer (the request, reading the URB), reaping it and once more. The
// simulator makes one exchange per 10 ms of simulated time. Prints one "figure<TAB>value<TAB>unit" line per figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int roundTripsPerExchange = 9;
constexpr double simulatedSecondsPerExchange = 0.010;
constexpr int trips = 20000; // per round
constexpr int rounds = 5;
constexpr size_t messageSize = 24; // bytes: the preload's three words

void pinToCurrentCpu()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Microseconds per round trip over `trips` of them; the child echoes every message.
double roundTrip()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::exit(1);
    char message[messageSize] = {};
    const pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        while (recv(pair[1], message, sizeof message, MSG_WAITALL) == static_cast<ssize_t>(sizeof message))
            if (send(pair[1], message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) break;
        _exit(0);
    }
    close(pair[1]);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < trips; ++n)
        if (send(pair[0], message, sizeof message, 0) != static_cast<ssize_t>(sizeof message) ||
            recv(pair[0], message, sizeof message, MSG_WAITALL) != static_cast<ssize_t>(sizeof message))
            std::exit(1);
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    close(pair[0]);
    waitpid(child, nullptr, 0);
    return took.count() / trips;
}

} // namespace

int main()
{
    pinToCurrentCpu(); // the child inherits it
    std::vector<double> each;
    for (int r = 0; r < rounds; ++r) each.push_back(roundTrip());
    std::sort(each.begin(), each.end());
    const double median = each[each.size() / 2];
    const double floor = simulatedSecondsPerExchange / (roundTripsPerExchange * median * 1e-6);
    std::printf("unix-socket round trip, two processes on one CPU\t%.2f\tus\tmedian of %d rounds of %d (%.2f to "
                "%.2f)\n",
                median, rounds, trips, each.front(), each.back());
    std::printf("the emulated path's floor: %d round trips per 10 ms exchange\t%.1f\tratio\ttimes real time, one "
                "run\n",
                roundTripsPerExchange, floor);
    return 0;
}
