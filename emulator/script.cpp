// SPDX-License-Identifier: MIT
#include "script.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace station {

std::string hex(const uint8_t* bytes, int length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int n = 0; n < length; ++n) {
        if (n) text += ' ';
        text += digits[bytes[n] >> 4];
        text += digits[bytes[n] & 0xF];
    }
    return text;
}

bool parseHex(std::string_view text, Bytes& out)
{
    out.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (high >= 0) return false; // a lone digit
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

Script::Script() : fallback_(Answer::withReply(Bytes(packetSize, 0)))
{
    fallback_.reply[0] = 3; // a type 3 reply with nothing in sight
}

Answer Script::at(uint64_t index) const
{
    const auto run = std::upper_bound(ends_.begin(), ends_.end(), index);
    return run == ends_.end() ? fallback_ : runs_[static_cast<size_t>(run - ends_.begin())];
}

void Script::append(Answer answer, uint64_t count)
{
    // parseScript keeps the total far below 2^64: at most maxRepeat per line and maxScriptBytes of lines.
    if (count == 0) return;
    runs_.push_back(std::move(answer));
    ends_.push_back(size() + count);
}

namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view plainAnswers = "reply, short, timeout, stall, unplug, replug, delay, late";

// A whole number from `low` to `high`, digits only (no sign, no exponent).
bool parseCount(std::string_view word, uint64_t low, uint64_t high, uint64_t& value)
{
    return parseWhole(word, value) && value >= low && value <= high;
}

// A refused line, without its number: parseScript adds it.
[[noreturn]] void refuse(const std::string& what)
{
    throw ScriptError(what);
}

std::string tooLarge()
{
    return "the script is larger than " + std::to_string(maxScriptBytes) + " bytes (1 MiB)";
}

Answer parseAnswer(Words words, bool inner);

// An answer that takes nothing after its word.
Answer alone(std::string_view verb, Words rest, Answer answer)
{
    if (!rest.empty()) refuse(safeQuote(verb) + " takes nothing after it, not " + safeQuote(rest[0]));
    return answer;
}

// What `reply` and `short` want, naming the first word that is not hex bytes.
std::string bytesWanted(std::string_view verb, Words rest)
{
    std::string what = safeQuote(verb) + " wants bytes in hex, for instance: " + std::string(verb) + " 03 2c 01";
    Bytes word;
    for (std::string_view w : rest)
        if (!parseHex(w, word) || word.empty()) {
            what += " (not " + safeQuote(w) + ")";
            break;
        }
    return what;
}

// reply HEX... (padded with zeros to 64 bytes), short HEX... (exactly the bytes given).
Answer parseReply(std::string_view verb, Words rest, bool)
{
    Bytes bytes, word;
    bool good = !rest.empty();
    for (std::string_view w : rest) {
        good = good && parseHex(w, word);
        if (!good) break;
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    if (!good || bytes.empty()) refuse(bytesWanted(verb, rest));
    if (bytes.size() > static_cast<size_t>(packetSize))
        refuse("a reply holds at most 64 bytes, not " + std::to_string(bytes.size()));
    if (verb == "reply") bytes.resize(packetSize, 0);
    return Answer::withReply(std::move(bytes));
}

Answer parseTimeout(std::string_view verb, Words rest, bool)
{
    return alone(verb, rest, Answer::timeout());
}

Answer parseStall(std::string_view verb, Words rest, bool)
{
    return alone(verb, rest, Answer::stall());
}

Answer parseUnplug(std::string_view verb, Words rest, bool)
{
    return alone(verb, rest, Answer::unplug());
}

// replug MS
Answer parseReplug(std::string_view, Words rest, bool)
{
    uint64_t after = 0;
    const bool number = !rest.empty() && parseCount(rest[0], 0, maxReplugMilliseconds, after);
    if (number && rest.size() == 1) return Answer::replug(std::chrono::milliseconds(after));
    if (number) refuse("'replug' takes one number, not " + safeQuote(rest[1]) + " after it");
    refuse("'replug' wants the milliseconds until the base station comes back, from 0 to " +
           std::to_string(maxReplugMilliseconds) + (rest.empty() ? std::string() : ", not " + safeQuote(rest[0])));
}

// delay MS ANSWER, late ANSWER: what may come late is a reply or a stall (an unplug or a time-out has no time of its
// own).
Answer parseLate(std::string_view verb, Words rest, bool)
{
    const bool delay = verb == "delay";
    uint64_t ms = 0;
    if (delay && (rest.empty() || !parseCount(rest[0], 1, maxDelayMilliseconds, ms)))
        refuse("'delay' wants the milliseconds the reply is late, from 1 to " + std::to_string(maxDelayMilliseconds) +
               (rest.empty() ? std::string() : ", not " + safeQuote(rest[0])) + ", then the answer: delay 20 reply 03");
    const Words inner = rest.subspan(delay ? 1 : 0);
    if (inner.empty())
        refuse(safeQuote(verb) + " wants the answer that comes late, for instance: " + std::string(verb) +
               (delay ? " 20" : "") + " reply 03");
    if (inner[0] != "reply" && inner[0] != "short" && inner[0] != "stall")
        refuse(safeQuote(verb) + " takes reply, short or stall, not " + safeQuote(inner[0]));
    const Answer answer = parseAnswer(inner, true);
    return delay ? Answer::delayed(std::chrono::milliseconds(ms), answer) : Answer::late(answer);
}

// timeout-out: an answer of its own, never inside a stall-out.
Answer parseTimeoutOut(std::string_view verb, Words rest, bool inner)
{
    if (inner) refuse("'timeout-out' is an answer of its own: the command transfer never ends");
    return alone(verb, rest, Answer::commandNeverTaken());
}

// stall-out ANSWER, ANSWER a plain one.
Answer parseStallOut(std::string_view, Words rest, bool inner)
{
    if (inner) refuse("'stall-out' takes a plain answer (" + std::string(plainAnswers) + "), not another 'stall-out'");
    if (rest.empty())
        refuse("'stall-out' wants the answer of the reply transfer after it, for instance: stall-out reply 03");
    return Answer::stalledCommand(parseAnswer(rest, true));
}

// Each answer's word and its reader, which gets the word, what follows it, and whether it is the answer inside
// another (a stall-out's, a late one's).
struct AnswerWord {
    std::string_view verb;
    Answer (*read)(std::string_view verb, Words rest, bool inner);
};
constexpr AnswerWord answerWords[] = {
    {"reply", parseReply},        {"short", parseReply},   {"timeout", parseTimeout},
    {"stall", parseStall},        {"unplug", parseUnplug}, {"replug", parseReplug},
    {"delay", parseLate},         {"late", parseLate},     {"timeout-out", parseTimeoutOut},
    {"stall-out", parseStallOut},
};

// One answer from `words`; `inner` when it is the answer of a stall-out or a late one.
Answer parseAnswer(Words words, bool inner)
{
    if (words.empty()) refuse("an answer is missing");
    const std::string_view verb = words[0];
    for (const AnswerWord& word : answerWords)
        if (word.verb == verb) return word.read(verb, words.subspan(1), inner);
    if (verb == "repeat" || verb == "default") refuse(safeQuote(verb) + " starts a line; it is not an answer");
    refuse("unknown answer " + safeQuote(verb) + " (" + std::string(plainAnswers) +
           ", stall-out, timeout-out; a line may start with repeat N or default)");
}

// Splits a line at spaces and tabs; every other byte belongs to a word.
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    size_t n = 0;
    while (n < line.size()) {
        while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
        const size_t begin = n;
        while (n < line.size() && line[n] != ' ' && line[n] != '\t') ++n;
        if (n > begin) words.push_back(line.substr(begin, n - begin));
    }
    return words;
}

void parseLine(std::string_view line, Script& script)
{
    const std::vector<std::string_view> all = splitWords(line);
    const Words words(all);
    if (words.empty()) return;
    if (words[0] == "default") {
        script.setDefault(parseAnswer(words.subspan(1), false));
        return;
    }
    if (words[0] == "repeat") {
        uint64_t count = 0;
        if (words.size() < 2 || !parseCount(words[1], 1, maxRepeat, count))
            refuse("'repeat' wants a count from 1 to " + std::to_string(maxRepeat) +
                   (words.size() < 2 ? std::string() : ", not " + safeQuote(words[1])));
        script.append(parseAnswer(words.subspan(2), false), count);
        return;
    }
    script.append(parseAnswer(words, false), 1);
}

} // namespace

void parseScript(std::string_view text, Script& script)
{
    if (text.size() > maxScriptBytes) refuse(tooLarge());
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3); // UTF-8 byte-order mark
    size_t begin = 0;
    for (uint64_t number = 1; begin < text.size(); ++number) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        if (line.ends_with('\r')) line.remove_suffix(1); // CRLF line endings
        try {
            parseLine(line, script);
        } catch (const ScriptError& e) {
            refuse("line " + std::to_string(number) + ": " + e.what());
        }
    }
}

void readScriptFile(const std::string& path, std::string& text)
{
    text.clear();
    auto fault = [](const std::string& why) { return ScriptError(why); };
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not a regular file.
    const UniqueFd owner(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int fd = owner.get();
    if (fd < 0) throw fault("cannot open the script: " + std::string(std::strerror(errno)));
    struct stat st {};
    if (fstat(fd, &st) != 0) throw fault("cannot read the script: " + std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        throw fault(S_ISDIR(st.st_mode) ? "the script is a directory" : "the script is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > maxScriptBytes) throw fault(tooLarge());
    // Read at most one byte past the bound: a file that grows (or a /proc file that claims size 0) stays bounded.
    // `text` gets the whole file or nothing.
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw fault("cannot read the script: " + std::string(std::strerror(errno)));
        if (got == 0) break;
        content.append(chunk, static_cast<size_t>(got));
        if (content.size() > maxScriptBytes) throw fault(tooLarge());
    }
    text = std::move(content);
}

std::string describeAnswer(const Answer& answer)
{
    if (answer.command == Answer::Command::NeverTaken) return "timeout-out";
    std::string text = answer.command == Answer::Command::Stalled ? "stall-out " : "";
    if (answer.timing == Answer::Timing::Delayed) text += "delay " + std::to_string(answer.delay.count()) + " ";
    if (answer.timing == Answer::Timing::Late) text += "late ";
    switch (answer.kind) {
    case Answer::Kind::Reply: {
        size_t shown = answer.reply.size();
        if (shown == static_cast<size_t>(packetSize))
            while (shown > 1 && answer.reply[shown - 1] == 0) --shown; // trailing zeros of a full reply
        text += (answer.reply.size() == static_cast<size_t>(packetSize) ? "reply " : "short ") +
                hex(answer.reply.data(), static_cast<int>(shown));
        break;
    }
    case Answer::Kind::Timeout: text += "timeout"; break;
    case Answer::Kind::Stall: text += "stall"; break;
    case Answer::Kind::Unplug: text += "unplug"; break;
    case Answer::Kind::Replug: text += "replug " + std::to_string(answer.replugAfter.count()); break;
    }
    return text;
}

} // namespace station
