// SPDX-License-Identifier: MIT
#include "summarize.h"

#include "input.h"
#include "output_file.h"
#include "sim_signals.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <unordered_set>

#include <unistd.h>

namespace sim {

using nlohmann::json;

namespace {

// "'runs-2.jsonl' line 7"
std::string where(const std::string& file, size_t line)
{
    // The path is quoted and cut by safeQuote, the line number is not, so even a very long path
    // leaves the number readable.
    return station::safeQuote(file, station::longQuoteLength) + " line " + std::to_string(line);
}

// "1-4,9": the seeds, sorted, as ranges; cut after longQuoteLength characters (scattered seeds would make a line of
// megabytes).
std::string seedRanges(const std::vector<TableRun>& runs)
{
    // Needs the runs sorted by seed with no seed twice, as RunReader::finish leaves them, because
    // a range grows only while the next seed is exactly one higher. Seeds 1, 2, 3, 4, 9: the first
    // pass stops with end at index 3 and adds "1-4", the second starts at index 4 and adds ",9".
    std::string text;
    for (size_t k = 0; k < runs.size();) {
        // Checked before a range is added, so the text may pass the limit by one range and the
        // ",..." but a range is never cut in the middle.
        if (text.size() > station::longQuoteLength) return text + ",...";
        size_t end = k;
        while (end + 1 < runs.size() && runs[end + 1].seed == runs[end].seed + 1) ++end;
        if (!text.empty()) text += ',';
        text += std::to_string(runs[k].seed);
        if (end > k) {
            text += '-';
            text += std::to_string(runs[end].seed);
        }
        k = end + 1;
    }
    return text;
}

// While a line is parsed: no key twice in one object (nlohmann::json would keep the last and drop the others in
// silence), at most `most` values, nested at most maxDepth deep. Each open object or array is a frame, named as the
// messages name it.
class LineGuard {
public:
    explicit LineGuard(size_t most) : most_(most) {}

    // Called by json::parse for each event. A FieldError thrown here ends the parse at once and
    // reaches readLine, which puts the file and line before the message.
    bool operator()(int depth, json::parse_event_t event, json& parsed)
    {
        using Event = json::parse_event_t;
        // Counts events rather than values: {"a":1} takes four, for the object's start, its key,
        // the number and the object's end.
        if (++values_ > most_)
            throw FieldError("more than " + std::to_string(most_) + " JSON values: not a line of proxsteer-sim --json");
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // The parser gives the outermost object or array depth 0, so depths 0 to 15 pass and a
            // 17th level, arriving with depth 16, is refused.
            if (depth >= maxDepth)
                throw FieldError("nested more than " + std::to_string(maxDepth) +
                                 " deep: not a line of proxsteer-sim --json");
            // childName() runs before the push, while the parent is still the last frame; it also
            // counts the new element when that parent is an array.
            frames_.push_back({event == Event::object_start, childName(), {}, {}, 0});
            break;
        case Event::object_end:
        case Event::array_end: frames_.pop_back(); break;
        case Event::key: {
            // A key comes only inside an object, so there is a frame and it is that object's. The
            // key is kept because an object or array that follows takes its name from it.
            Frame& f = frames_.back();
            f.key = parsed.get<std::string>();
            if (!f.keys.insert(f.key).second)
                throw FieldError((f.where.empty() ? "" : "'" + f.where + "': ") + "key " + station::safeQuote(f.key) +
                                 " is given twice");
            break;
        }
        // Plain values in an array are counted here, objects and arrays in childName(), so that an
        // index is right in a mixed array: in [5, {}] the object is [1].
        case Event::value:
            if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
            break;
        }
        // True keeps the element in the parsed result; false would make the parser drop it.
        return true;
    }

private:
    static constexpr int maxDepth = 16; // a summary is 4 deep (per_robot[0].regions[0])
    struct Frame {
        bool object;
        std::string where; // "", "per_robot[2]", "program"
        std::unordered_set<std::string> keys;
        std::string key; // the latest key of an object
        size_t count;    // the elements of an array so far
    };
    // The path of the object or array about to open. Under the outermost object, key "per_robot"
    // gives "per_robot", its third element "per_robot[2]", and key "regions" in that
    // "per_robot[2].regions". Call it once for each one opened, since it advances the array's
    // count.
    std::string childName()
    {
        if (frames_.empty()) return "";
        Frame& f = frames_.back();
        if (!f.object) return f.where + "[" + std::to_string(f.count++) + "]";
        const std::string key = station::escaped(f.key, station::quoteLength);
        return f.where.empty() ? key : f.where + "." + key;
    }
    // Both belong to a single line: readLine makes a new guard for each one.
    size_t most_, values_ = 0;
    std::vector<Frame> frames_;
};

// Reads files into one set of runs, remembering where the reference summary and each run came from.
class RunReader {
public:
    explicit RunReader(const ReadLimits& limits) : limits_(limits) {}

    RunSet set;

    // `index` is the file's place in the list that finish() gets later; the origins keep this
    // number instead of a copy of the name for each run.
    void readFile(const std::string& file, uint32_t index)
    {
        const std::string shown = station::safeQuote(file, station::longQuoteLength);
        station::UniqueFd fd;
        int error = 0;
        // Without waiting: a FIFO with no writer, or a device such as /dev/zero, is refused before it is read.
        const station::Opened opened = station::openRegularForReading(file, fd, error);
        if (opened == station::Opened::CannotOpen)
            throw SummarizeError("cannot read " + shown + ": " + std::strerror(error));
        if (opened == station::Opened::Directory) throw SummarizeError("cannot read " + shown + ": Is a directory");
        if (opened == station::Opened::NotRegular)
            throw SummarizeError(shown + " is not a regular file (the lines are read from a file, not a FIFO or a "
                                         "device)");
        std::string line; // the line being read, up to its newline
        size_t lineNumber = 0, runsInFile = 0;
        // Ends a line. A blank one still counts in lineNumber, so that messages match what an
        // editor shows, but it is not a run.
        auto take = [&] {
            ++lineNumber;
            if (line.find_first_not_of(" \t\r") != std::string::npos) {
                readLine(line, index, lineNumber, file);
                ++runsInFile;
            }
            line.clear();
        };
        char chunk[65536];
        for (bool atEnd = false; !atEnd;) {
            // Looked at before each chunk, so a stop signal ends even a long file soon. A read cut
            // short by a signal comes back here through the `continue` below.
            checkSignal();
            const ssize_t got = read(fd.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw SummarizeError("cannot read " + shown + ": " + std::strerror(errno));
            atEnd = got == 0;
            // A chunk may hold many lines or only a piece of one. What follows its last newline
            // stays in `line`, and the next chunk is appended to it.
            for (const char *at = chunk, *end = chunk + got; at < end;) {
                const auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
                const char* stop = newline ? newline : end;
                // Tested before the append, so `line` never grows past the limit, even in a file
                // with no newline. The line is not counted yet, hence lineNumber + 1 in the
                // message.
                if (line.size() + static_cast<size_t>(stop - at) > limits_.lineBytes)
                    throw SummarizeError(where(file, lineNumber + 1) + " is longer than " +
                                         std::to_string(limits_.lineBytes) +
                                         " bytes: not a line of proxsteer-sim --json");
                line.append(at, stop);
                if (!newline) break;
                take();
                at = newline + 1;
            }
        }
        if (!line.empty()) take(); // the last line, without its newline
        if (runsInFile == 0) throw SummarizeError(shown + " holds no run");
    }

    // The runs in the order of their seeds; a seed given twice is refused.
    void finish(const std::vector<std::string>& files)
    {
        // Sorts indices and leaves the runs in place, because origins_ is matched to set.runs by
        // position and the messages below need both.
        std::vector<size_t> order(set.runs.size());
        std::iota(order.begin(), order.end(), 0);
        // Stable, so that of two equal seeds the one read later is reported as the repeat of the
        // earlier one.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return set.runs[a].seed < set.runs[b].seed; });
        // After the sort equal seeds are neighbours, so comparing each run with the one before it
        // finds every repeat.
        for (size_t k = 1; k < order.size(); ++k) {
            const size_t a = order[k - 1], b = order[k];
            if (set.runs[a].seed == set.runs[b].seed)
                throw SummarizeError(where(files[origins_[b].file], origins_[b].line) + ": seed " +
                                     std::to_string(set.runs[b].seed) + " again, after " +
                                     where(files[origins_[a].file], origins_[a].line) + ": give each seed once");
        }
        std::vector<TableRun> sorted;
        sorted.reserve(order.size());
        for (size_t k : order) sorted.push_back(std::move(set.runs[k]));
        // From here on origins_ no longer matches set.runs by position, so no file may be read
        // after this.
        set.runs = std::move(sorted);
    }

private:
    struct Origin {
        uint32_t file;
        size_t line;
    };
    ReadLimits limits_;
    // origins_[k] belongs to set.runs[k] until finish() reorders the runs; readLine adds one entry
    // for each run that takeLine added.
    std::vector<Origin> origins_; // per run, in the order read
    std::string referenceAt_;     // where the reference summary came from

    static void checkSignal()
    {
        if (const int signal = stopSignalReceived()) throw SummarizeInterrupted(signal);
    }

    void readLine(std::string_view text, uint32_t file, size_t lineNumber, const std::string& name)
    {
        const std::string at = where(name, lineNumber);
        // Checked before the line is parsed: with a limit of N runs, the line that would be run N
        // + 1 is refused unread.
        if (set.runs.size() >= limits_.runs)
            throw SummarizeError(at + ": more than " + std::to_string(limits_.runs) +
                                 " runs: merge at most that many at a time");
        json line;
        try {
            // Two kinds of failure come out of this call: text that is not JSON, as
            // json::exception, and JSON that the guard refuses, as FieldError with its own reason.
            line = json::parse(text, LineGuard(limits_.lineValues));
        } catch (const json::exception&) {
            throw SummarizeError(at + " is not a JSON object: give the files that proxsteer-sim --json wrote");
        } catch (const FieldError& e) {
            throw SummarizeError(at + ": " + e.what());
        }
        // Valid JSON such as 7 or [] gets through the parser but has no fields to read.
        if (!line.is_object())
            throw SummarizeError(at + " is not a JSON object: give the files that proxsteer-sim --json wrote");
        try {
            takeLine(line, at);
        } catch (const FieldError& e) {
            throw SummarizeError(at + ": " + e.what() + ": not a line of proxsteer-sim --json");
        }
        origins_.push_back({file, lineNumber});
    }

    // A run without a summary has no setting to compare, yet it still joins the table, the sums
    // and the check for repeated seeds.
    void takeLine(const json& line, const std::string& at)
    {
        TableRun run = tableRun(line);
        if (run.summarized) takeSetting(line, at);
        set.simulated += run.simulated;
        set.wall += run.wall;
        set.runs.push_back(std::move(run));
    }

    // A run's setting: the first is the reference, every other must be the same.
    void takeSetting(const json& line, const std::string& at)
    {
        // The reference is the first run with a summary over all the files, not the first of each
        // file, so runs in different files are held to the same setting.
        RunSetting s = runSetting(line);
        if (!set.hasSetting) {
            set.setting = std::move(s);
            set.hasSetting = true;
            referenceAt_ = at;
            return;
        }
        // Empty when the settings agree; otherwise it names a field that differs, with both
        // values.
        const std::optional<SettingDifference> d = difference(s, set.setting);
        if (!d) return;
        const bool program = d->field == "program.argv";
        // The program as its line has it (with its folder), the other as compared.
        const json mine = program ? line["program"]["argv"] : d->mine;
        const size_t limit = program ? station::longQuoteLength : station::quoteLength;
        throw SummarizeError(at + ": '" + d->field + "' is " + shownJson(mine, limit) + ", but " + referenceAt_ +
                             " has " + shownJson(d->theirs, limit) +
                             (program ? ": give files of runs of one program with the same arguments"
                                      : ": give files of runs of one arena, number of robots, seconds, radio loss "
                                        "and program"));
    }
};

} // namespace

RunSet readRuns(const std::vector<std::string>& files, const ReadLimits& limits)
{
    RunReader reader(limits);
    for (size_t k = 0; k < files.size(); ++k) {
        // Compares the names as given. One file under two different names gets past this, but its
        // seeds then come twice and finish() refuses them.
        if (std::find(files.begin(), files.begin() + static_cast<long>(k), files[k]) !=
            files.begin() + static_cast<long>(k))
            throw SummarizeError(station::safeQuote(files[k], station::longQuoteLength) + " is given twice");
        reader.readFile(files[k], static_cast<uint32_t>(k));
    }
    reader.finish(files);
    // The set is a member of a local object, so without std::move it would be copied.
    return std::move(reader.set);
}

int summarize(const std::vector<std::string>& files)
{
    const RunSet set = readRuns(files);
    // False when no run had a summary: there is then no arena, robot count or time to print, only
    // the number of runs.
    if (!set.hasSetting) {
        std::printf("%zu runs from %zu file%s, none with a summary\n", set.runs.size(), files.size(),
                    files.size() == 1 ? "" : "s");
    } else {
        const RunSetting& s = set.setting;
        // One setting can stand for all the runs with a summary, because takeSetting refused any
        // that differed. The seeds listed include those of runs without one.
        std::printf("arena %s, %d robot%s, %zu seeds (%s) from %zu file%s, %g s each, radio loss %g\n",
                    station::safeQuote(s.arena).c_str(), s.robots, s.robots == 1 ? "" : "s", set.runs.size(),
                    seedRanges(set.runs).c_str(), files.size(), files.size() == 1 ? "" : "s", s.seconds, s.loss);
        std::printf("%.1f s simulated in %.1f s of wall-clock time, summed over the runs\n\n", set.simulated, set.wall);
    }
    return printRunTable(set.runs);
}

} // namespace sim
