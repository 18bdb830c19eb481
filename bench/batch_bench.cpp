// SPDX-License-Identifier: MIT
// A batch's placement and its memory, each against its pair, measured interleaved in the same run:
// - a batch of as many seeds as there are idle CPUs (on those CPUs) against each of its seeds run alone: a run's time
//   in the batch over its time alone (the JSON's wall_s), and the batch's whole time over its slowest seed's alone;
// - eight robots on two base stations against four on one: the rate, and the processor time per simulated second;
// - the peak memory of a batch's parent (not of its runs) for many seeds against few, in a tiny arena with short
//   runs, through the preloaded peak_rss.so.
// Prints one "figure<TAB>value<TAB>unit<TAB>spread" line per figure; asserts nothing about the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Per CPU: the jiffies it spent idle (idle and iowait) and in all.
struct CpuTimes {
    unsigned long long idle = 0, all = 0;
};
std::vector<CpuTimes> cpuTimes()
{
    std::vector<CpuTimes> times;
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
        std::istringstream fields(line.substr(3));
        size_t cpu = 0;
        fields >> cpu;
        if (times.size() <= cpu) times.resize(cpu + 1);
        unsigned long long v = 0;
        for (int k = 0; fields >> v; ++k) {
            times[cpu].all += v;
            if (k == 3 || k == 4) times[cpu].idle += v;
        }
    }
    return times;
}

// The CPUs of this process's mask that were idle at least 90 % of a second.
std::vector<int> idleCpus()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    const std::vector<CpuTimes> before = cpuTimes();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<CpuTimes> after = cpuTimes();
    std::vector<int> idle;
    for (size_t cpu = 0; cpu < std::min(before.size(), after.size()); ++cpu) {
        const double all = static_cast<double>(after[cpu].all - before[cpu].all);
        const double free = static_cast<double>(after[cpu].idle - before[cpu].idle);
        if (CPU_ISSET(cpu, &mask) && all > 0 && free >= 0.9 * all) idle.push_back(static_cast<int>(cpu));
    }
    return idle;
}

// Runs argv with `extraEnvironment`, on `cpus` (empty: this process's mask), its output to /dev/null; returns the
// wall-clock seconds it took, or a negative value when it failed to start or exited otherwise than `expected`.
// `cpu`: the processor time (user and system, s) of it and the processes it waited for.
double timed(const std::vector<std::string>& args, const std::vector<int>& cpus,
             const std::vector<std::string>& extraEnvironment = {}, int expected = 0, double* cpu = nullptr)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env(extraEnvironment);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    cpu_set_t own, chosen;
    CPU_ZERO(&chosen);
    for (int cpu : cpus) CPU_SET(cpu, &chosen);
    sched_getaffinity(0, sizeof own, &own);
    if (!cpus.empty()) sched_setaffinity(0, sizeof chosen, &chosen); // inherited by the child
    const auto start = Clock::now();
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    sched_setaffinity(0, sizeof own, &own);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (cpu)
        *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == expected ? took : -1;
}

// Per seed, the wall_s of each JSON line in the file.
std::vector<std::pair<uint64_t, double>> wallTimes(const std::string& path)
{
    std::vector<std::pair<uint64_t, double>> times;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
        if (run.is_object() && run.contains("wall_s")) times.emplace_back(run["seed"], run["wall_s"]);
    }
    return times;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* what)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s %.3f to %.3f over %zu", what, *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()), v.size());
    return text;
}

struct Settings {
    std::string bin, work;
    int rounds = 3;
    std::string seconds = "60", robots = "4";
    size_t manySeeds = 100'000, fewSeeds = 1'000;
};

// A batch of one seed per idle CPU against each seed alone, in turns (batch first, then alone; then alone first).
void placement(const Settings& s)
{
    const std::vector<int> idle = idleCpus();
    const size_t n = idle.size();
    if (n < 2) {
        std::printf("batch placement: fewer than 2 idle CPUs, not measured\t0\tratio\t%zu idle\n", n);
        return;
    }
    const std::string sim = s.bin + "/proxsteer-sim", batchJson = s.work + "/batch.jsonl";
    const std::vector<std::string> common = {"--robots", s.robots, "--seconds", s.seconds, "--picture", ""};
    std::vector<double> runRatios, wholeRatios;
    for (int round = 0; round < s.rounds; ++round) {
        double batchTook = 0, slowestAlone = 0;
        std::vector<std::pair<uint64_t, double>> inBatch, alone;
        auto runBatch = [&] {
            std::vector<std::string> args = {sim,      "--seeds", "1-" + std::to_string(n), "--jobs", std::to_string(n),
                                             "--json", batchJson};
            args.insert(args.end(), common.begin(), common.end());
            batchTook = timed(args, idle);
            inBatch = wallTimes(batchJson);
        };
        auto runAlone = [&] {
            for (size_t seed = 1; seed <= n; ++seed) {
                const std::string json = s.work + "/alone.json";
                std::vector<std::string> args = {sim, "--seed", std::to_string(seed), "--json", json};
                args.insert(args.end(), common.begin(), common.end());
                slowestAlone = std::max(slowestAlone, timed(args, idle));
                for (const auto& t : wallTimes(json)) alone.emplace_back(seed, t.second);
            }
        };
        if (round % 2 == 0) {
            runBatch();
            runAlone();
        } else {
            runAlone();
            runBatch();
        }
        if (batchTook <= 0 || slowestAlone <= 0 || inBatch.size() != n || alone.size() != n) {
            std::fprintf(stderr, "batch_bench: a run failed in round %d\n", round + 1);
            continue;
        }
        std::sort(inBatch.begin(), inBatch.end());
        for (size_t k = 0; k < n; ++k) runRatios.push_back(inBatch[k].second / alone[k].second);
        wholeRatios.push_back(batchTook / slowestAlone);
    }
    if (runRatios.empty()) return;
    std::printf("batch of %zu seeds on %zu idle CPUs: a run's wall_s over the same seed's alone (median; goal at most "
                "1.10)\t%.3f\tratio\t%s\n",
                n, n, median(runRatios), spread(runRatios, "runs").c_str());
    std::printf("batch of %zu seeds on %zu idle CPUs: its whole time over its slowest seed's alone (median)\t%.3f\t"
                "ratio\t%s\n",
                n, n, median(wholeRatios), spread(wholeRatios, "rounds").c_str());
}

// The batch's parent's peak memory for many seeds against few (few, many, few), in a tiny arena with 0.1 s runs,
// several runs per CPU (they mostly wait for the emulated station's start and end).
void memory(const Settings& s)
{
    const std::string arena = s.work + "/tiny.json";
    std::ofstream(arena) << R"({"name": "tiny", "size": [0.3, 0.3], "starts": [[0.15, 0.15]]})";
    const std::string jobs = std::to_string(4 * std::max(1u, std::thread::hardware_concurrency()));
    auto peak = [&](size_t seeds, double& took) {
        const std::string file = s.work + "/peak.txt";
        std::remove(file.c_str());
        took = timed({s.bin + "/proxsteer-sim", "--arena", arena, "--seconds", "0.1", "--seeds",
                      "1-" + std::to_string(seeds), "--jobs", jobs, "--picture", "", "--json", s.work + "/m.jsonl"},
                     {}, {"LD_PRELOAD=" + s.bin + "/peak_rss.so", "PEAK_RSS_FILE=" + file});
        long kb = -1;
        std::ifstream(file) >> kb;
        return kb / 1024.0;
    };
    double tookFew = 0, tookMany = 0, tookAgain = 0;
    const double few = peak(s.fewSeeds, tookFew), many = peak(s.manySeeds, tookMany),
                 again = peak(s.fewSeeds, tookAgain);
    if (few <= 0 || many <= 0 || again <= 0 || tookMany <= 0) {
        std::fprintf(stderr, "batch_bench: a memory batch failed\n");
        return;
    }
    char detail[160];
    std::snprintf(detail, sizeof detail, "%zu seeds in %.0f s", s.manySeeds, tookMany);
    std::printf("batch parent's peak memory, %zu seeds (goal under 100 MB)\t%.1f\tMB\t%s\n", s.manySeeds, many, detail);
    std::snprintf(detail, sizeof detail, "%zu seeds: %.1f MB before, %.1f MB after", s.fewSeeds, few, again);
    std::printf("batch parent's peak memory, %zu seeds over %zu\t%.3f\tratio\t%s\n", s.manySeeds, s.fewSeeds,
                many / std::max(few, again), detail);
}

// Eight robots on two base stations (two programs) against four on one, in turns: the rate in simulated seconds per
// second, and the processor time per simulated second of the run, its station and its programs.
void stations(const Settings& s)
{
    const std::string sim = s.bin + "/proxsteer-sim";
    std::vector<double> rates[2], cpus[2];
    for (int round = 0; round < s.rounds; ++round)
        for (int k = 0; k < 2; ++k) {
            const int which = round % 2 ? 1 - k : k; // one station first, then two first
            std::vector<std::string> args = {sim, "--robots", "4", "--seconds", s.seconds, "--picture", ""};
            if (which == 1) args.insert(args.end(), {"--stations", "2"});
            double cpu = 0;
            const double took = timed(args, {}, {}, 0, &cpu);
            if (took <= 0) {
                std::fprintf(stderr, "batch_bench: a run of %d station(s) failed\n", which + 1);
                continue;
            }
            const double simulated = std::stod(s.seconds);
            rates[which].push_back(simulated / took);
            cpus[which].push_back(cpu / simulated);
        }
    if (rates[0].empty() || rates[1].empty()) return;
    std::printf("two stations of 4 robots (two programs) against one of 4: simulated seconds per second (median)\t%.3f"
                "\tratio\t%.1f against %.1f\n",
                median(rates[1]) / median(rates[0]), median(rates[1]), median(rates[0]));
    std::printf("two stations of 4 robots against one of 4: processor time per simulated second (median)\t%.3f\tratio"
                "\t%.1f against %.1f ms\n",
                median(cpus[1]) / median(cpus[0]), 1000 * median(cpus[1]), 1000 * median(cpus[0]));
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app {"A batch's placement on idle CPUs and its parent's memory, each against its pair"};
    Settings s;
    app.add_option("--bin", s.bin, "Folder with proxsteer-sim, proxsteer and peak_rss.so")->required();
    app.add_option("--rounds", s.rounds, "Rounds of the placement pair")->capture_default_str();
    app.add_option("--seconds", s.seconds, "Simulated seconds of a placement run")->capture_default_str();
    app.add_option("--many", s.manySeeds, "Seeds of the large memory batch")->capture_default_str();
    app.add_option("--few", s.fewSeeds, "Seeds of its pair")->capture_default_str();
    std::string only;
    app.add_option("--only", only, "One pair alone: placement, stations or memory")
        ->check(CLI::IsMember({"placement", "stations", "memory"}));
    CLI11_PARSE(app, argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/batch_bench.XXXXXX";
    if (!mkdtemp(work.data())) return 1;
    s.work = work;
    if (only.empty() || only == "placement") placement(s);
    if (only.empty() || only == "stations") stations(s);
    if (only.empty() || only == "memory") memory(s);
    std::filesystem::remove_all(s.work);
    return 0;
}
