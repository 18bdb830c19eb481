// SPDX-License-Identifier: MIT
// Soak: proxsteer against the emulated base station for many exchanges with mixed reply types and periodic
// faults (reply stalls, short replies). Reports the program's resident memory along the way, checks that it
// printed no line but those the faults call for, and runs a shorter stretch under valgrind memcheck.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "station.h"

namespace {

using station::Answer;
using station::Bytes;
using station::Packet;

// The two fault periods are prime, so they meet only every 997 * 1499 = 1494503 packets; answer()
// tests the stall first, and such a packet gets the stall alone.
constexpr uint64_t stallEvery = 997;  // packets between reply stalls
constexpr uint64_t shortEvery = 1499; // packets between short replies

// Reads the VmRSS line of /proc/PID/status: "VmRSS:" is six characters, and stol skips the blanks
// after it and stops before " kB". Returns -1 when the file or the line is absent, as for a
// process that has ended.
long residentKilobytes(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Mixed replies: the four sensor groups, the types without data and a few unknown ones, with changing content.
struct Faults {
    // Line text to the number of times it should be printed, the same form as linesOf() gives, so
    // that the two compare directly.
    std::map<std::string, long> expectedLines;
    // Call it exactly once per packet: a fault is tallied in expectedLines as its answer is made.
    Answer answer(uint64_t sequence)
    {
        // The content depends on the sequence number alone, so a run can be repeated. The product
        // wraps modulo 2^64; the + 1 keeps packet 0 from giving all zeros.
        const uint64_t h = (sequence + 1) * 0x9E3779B97F4A7C15ull;
        // Sequences count from 0, so the first stall falls on packet 996, the next on 1993.
        if (sequence % stallEvery == stallEvery - 1) {
            ++expectedLines["bulk read error -9"];
            ++expectedLines["receive error!"];
            return Answer::stall();
        }
        if (sequence % shortEvery == shortEvery - 1) {
            const int length = 1 + static_cast<int>(h >> 58); // 1 to 64 would be; keep it under 64
            // Top bits of 63 give length 64, cut here to 63. The length is never 0, so reply[0]
            // exists.
            Bytes reply(static_cast<size_t>(std::min(length, 63)));
            for (size_t k = 0; k < reply.size(); ++k) reply[k] = static_cast<uint8_t>(h >> (k % 8 * 8));
            reply[0] = station::proximityGroup;
            // The length is part of the text, so each length has its own count.
            ++expectedLines["short read (" + std::to_string(reply.size()) + ")"];
            ++expectedLines["receive error!"];
            return Answer::withReply(reply);
        }
        static const uint8_t types[] = {3, 4, 5, 6, 3, 4, 5, 6, 0, 1, 2, 7, 0x80, 0xFF};
        Bytes reply(station::packetSize);
        // The shift runs 0, 8 to 56 and starts again, always below 64. The XOR with k makes the
        // repeats differ: bytes 0 and 8 both start from the low byte of h, but byte 8 has bit 3
        // flipped.
        for (size_t k = 0; k < reply.size(); ++k) reply[k] = static_cast<uint8_t>((h >> (k % 8 * 8)) ^ k);
        reply[0] = types[sequence % std::size(types)];
        return Answer::withReply(reply);
    }
};

// Counts equal lines, empty ones included; their order is lost, so only the counts can be checked.
std::map<std::string, long> linesOf(const std::string& text)
{
    std::map<std::string, long> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) ++lines[line];
    return lines;
}

int soak(int argc, char** argv)
{
    CLI::App app {"Soak of proxsteer against the emulated base station"};
    std::string program;
    uint64_t exchanges = 100000, early = 10000, valgrindExchanges = 5000;
    app.add_option("--program", program, "proxsteer")->required();
    app.add_option("-n,--exchanges", exchanges, "Exchanges in the soak")->capture_default_str();
    app.add_option("--early", early, "When the first memory reading is taken")->capture_default_str();
    app.add_option("--valgrind", valgrindExchanges, "Exchanges under valgrind memcheck (0: none)")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        app.exit(e); // the message, or the help
        // Help ends with 0; every parse error becomes 2, since 1 means a failed check.
        return e.get_exit_code() == 0 ? 0 : 2;
    }
    // The first reading must come before the last: 5000 exchanges with the default 10000 moves it
    // to 500.
    if (early >= exchanges) early = exchanges / 10;

    bool ok = true;
    {
        station::Station device;
        Faults faults;
        long rssEarly = -1, rssLate = -1;
        station::RunOptions options;
        options.argv = {program};
        options.stopAfterPackets = exchanges;
        options.recordPackets = false;
        // The error lines are then found in result.out, whichever stream they were printed on.
        options.mergeOutput = true;
        options.timeLimit = std::chrono::seconds(3600);
        const station::RunResult result = device.run(options, [&](const Packet& p) {
            // The program is still waiting for this packet's submission to be answered, so it is
            // alive while its memory is read. Sequence 9999 is the 10000th exchange.
            if (p.sequence + 1 == early) rssEarly = residentKilobytes(station::Station::programPid());
            if (p.sequence + 1 == exchanges) rssLate = residentKilobytes(station::Station::programPid());
            return faults.answer(p.sequence);
        });
        auto lines = linesOf(result.out);
        lines.erase("claimed interface");
        // Compare before the listing below: its lookups with [] add zero entries to expectedLines.
        const bool linesAsExpected = lines == faults.expectedLines;
        long injected = 0;
        // Each fault calls for two lines: 100000 packets hold 100 stalls and 66 short replies, so
        // 332 lines.
        for (const auto& [line, count] : faults.expectedLines) injected += count;
        std::printf("command packets (the last: the stop packet)\t%llu\n",
                    static_cast<unsigned long long>(result.packetCount));
        std::printf("exchanges per second\t%.0f\n", result.packetCount / result.seconds);
        std::printf("resident memory at %llu exchanges\t%ld kB\n", static_cast<unsigned long long>(early), rssEarly);
        std::printf("resident memory at %llu exchanges\t%ld kB\n", static_cast<unsigned long long>(exchanges), rssLate);
        std::printf("growth\t%ld kB\n", rssLate - rssEarly);
        std::printf("error lines expected from the injected faults\t%ld\n", injected);
        std::printf("lines printed other than those\t%s\n", linesAsExpected ? "none" : "SOME (below)");
        std::printf("program ended with\t%s\n", result.describeEnd().c_str());
        if (!linesAsExpected) {
            for (const auto& [line, count] : lines)
                if (faults.expectedLines[line] != count)
                    std::printf("  %ld x \"%s\" (expected %ld)\n", count, line.c_str(), faults.expectedLines[line]);
        }
        // Flat: no more than a page or two of growth after the first reading (allocator noise).
        ok = linesAsExpected && rssEarly > 0 && rssLate - rssEarly <= 64 && result.exited && result.status == 0;
    }
    if (valgrindExchanges > 0) {
        station::Station device;
        Faults faults;
        station::RunOptions options;
        // Definite leaks count as errors, and any error turns the exit status into 99, so the
        // status check below sees both.
        options.argv = {"valgrind",
                        "--error-exitcode=99",
                        "--leak-check=full",
                        "--show-leak-kinds=definite",
                        "--errors-for-leak-kinds=definite",
                        program};
        options.stopAfterPackets = valgrindExchanges;
        options.recordPackets = false;
        options.timeLimit = std::chrono::seconds(600);
        // Valgrind writes its summary as the program ends, so it needs time to finish after the
        // stop.
        options.killGrace = std::chrono::seconds(30);
        const station::RunResult result =
            device.run(options, [&](const Packet& p) { return faults.answer(p.sequence); });
        std::smatch m;
        const bool summary = std::regex_search(result.err, m, std::regex("ERROR SUMMARY: ([0-9,]+) errors"));
        // Copied out now, because the next search overwrites m.
        const std::string errors = summary ? m[1].str() : "?";
        // Valgrind prints no "definitely lost" line when every block was freed; a missing report
        // is caught by summary instead.
        std::string definite = "0 bytes";
        if (std::regex_search(result.err, m, std::regex("definitely lost: ([0-9,]+ bytes)"))) definite = m[1].str();
        std::printf("valgrind memcheck, %llu exchanges: errors\t%s\n",
                    static_cast<unsigned long long>(result.packetCount), errors.c_str());
        std::printf("valgrind memcheck: definitely lost\t%s\n", definite.c_str());
        std::printf("valgrind run ended with\t%s\n", result.describeEnd().c_str());
        const bool clean = summary && errors == "0" && definite == "0 bytes" && result.exited && result.status == 0;
        if (!clean) std::fputs(result.err.c_str(), stdout);
        ok = ok && clean;
    }
    std::printf("verdict\t%s\n", ok ? "pass" : "FAIL");
    return ok ? 0 : 1;
}

} // namespace

// Exit status: 0 when the soak held, 1 when a check failed, 2 when it could not run (bad arguments, no station).
int main(int argc, char** argv)
{
    try {
        return soak(argc, argv);
    } catch (const station::Error& e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 2;
    }
}
