#include "script.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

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

std::string safeQuote(std::string_view text, size_t limit)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "'";
    for (size_t n = 0; n < text.size() && n < limit; ++n) {
        const auto c = static_cast<unsigned char>(text[n]);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    out += '\'';
    if (text.size() > limit) out += "...";
    return out;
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

constexpr std::string_view plainAnswers = "reply, short, timeout, stall, unplug, replug";

// A whole number from `low` to `high`, digits only (no sign, no exponent).
bool parseCount(std::string_view word, uint64_t low, uint64_t high, uint64_t& value)
{
    if (word.empty() || word.size() > 19) return false; // 19 digits stay below 2^64
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value >= low && value <= high;
}

// One answer from `words`; `inner` when it is the answer of a stall-out, which takes a plain answer only.
bool parseAnswer(Words words, bool inner, Answer& answer, std::string& error)
{
    if (words.empty()) {
        error = "an answer is missing";
        return false;
    }
    const std::string_view verb = words[0];
    const Words rest = words.subspan(1);
    auto noArguments = [&] {
        if (rest.empty()) return true;
        error = safeQuote(verb) + " takes nothing after it, not " + safeQuote(rest[0]);
        return false;
    };
    if (verb == "reply" || verb == "short") {
        Bytes bytes, word;
        bool good = !rest.empty();
        for (std::string_view w : rest) {
            if (!parseHex(w, word)) {
                good = false;
                break;
            }
            bytes.insert(bytes.end(), word.begin(), word.end());
        }
        if (!good || bytes.empty()) {
            error = safeQuote(verb) + " wants bytes in hex, for instance: " + std::string(verb) + " 03 2c 01";
            for (std::string_view w : rest)
                if (!parseHex(w, word) || word.empty()) {
                    error += " (not " + safeQuote(w) + ")";
                    break;
                }
            return false;
        }
        if (bytes.size() > static_cast<size_t>(packetSize)) {
            error = "a reply holds at most 64 bytes, not " + std::to_string(bytes.size());
            return false;
        }
        if (verb == "reply") bytes.resize(packetSize, 0);
        answer = Answer::withReply(std::move(bytes));
        return true;
    }
    if (verb == "timeout") return noArguments() && (answer = Answer::timeout(), true);
    if (verb == "stall") return noArguments() && (answer = Answer::stall(), true);
    if (verb == "unplug") return noArguments() && (answer = Answer::unplug(), true);
    if (verb == "replug") {
        uint64_t after = 0;
        if (rest.size() != 1 || !parseCount(rest[0], 0, maxReplugMilliseconds, after)) {
            error = "'replug' wants the milliseconds until the base station comes back, from 0 to " +
                    std::to_string(maxReplugMilliseconds) +
                    (rest.empty() ? std::string() : ", not " + safeQuote(rest[0]));
            if (rest.size() > 1 && parseCount(rest[0], 0, maxReplugMilliseconds, after))
                error = "'replug' takes one number, not " + safeQuote(rest[1]) + " after it";
            return false;
        }
        answer = Answer::replug(std::chrono::milliseconds(after));
        return true;
    }
    if (verb == "stall-out") {
        if (inner) {
            error = "'stall-out' takes a plain answer (" + std::string(plainAnswers) + "), not another 'stall-out'";
            return false;
        }
        if (rest.empty()) {
            error = "'stall-out' wants the answer of the reply transfer after it, for instance: stall-out reply 03";
            return false;
        }
        if (!parseAnswer(rest, true, answer, error)) return false;
        answer.stallCommand = true;
        return true;
    }
    if (verb == "repeat" || verb == "default") {
        error = safeQuote(verb) + " starts a line; it is not an answer";
        return false;
    }
    error = "unknown answer " + safeQuote(verb) + " (" + std::string(plainAnswers) +
            ", stall-out; a line may start with repeat N or default)";
    return false;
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

bool parseLine(std::string_view line, Script& script, std::string& error)
{
    const std::vector<std::string_view> all = splitWords(line);
    const Words words(all);
    if (words.empty()) return true;
    Answer answer;
    if (words[0] == "default") {
        if (!parseAnswer(words.subspan(1), false, answer, error)) return false;
        script.setDefault(std::move(answer));
        return true;
    }
    if (words[0] == "repeat") {
        uint64_t count = 0;
        if (words.size() < 2 || !parseCount(words[1], 1, maxRepeat, count)) {
            error = "'repeat' wants a count from 1 to " + std::to_string(maxRepeat) +
                    (words.size() < 2 ? std::string() : ", not " + safeQuote(words[1]));
            return false;
        }
        if (!parseAnswer(words.subspan(2), false, answer, error)) return false;
        script.append(std::move(answer), count);
        return true;
    }
    if (!parseAnswer(words, false, answer, error)) return false;
    script.append(std::move(answer), 1);
    return true;
}

} // namespace

bool parseScript(std::string_view text, Script& script, std::string& error)
{
    if (text.size() > maxScriptBytes) {
        error = "the script is larger than " + std::to_string(maxScriptBytes) + " bytes (1 MiB)";
        return false;
    }
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3); // UTF-8 byte-order mark
    size_t begin = 0;
    for (uint64_t number = 1; begin < text.size(); ++number) {
        size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(begin, end - begin);
        begin = end + 1;
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        if (line.ends_with('\r')) line.remove_suffix(1); // CRLF line endings
        std::string what;
        if (!parseLine(line, script, what)) {
            error = "line " + std::to_string(number) + ": " + what;
            return false;
        }
    }
    return true;
}

bool readScriptFile(const std::string& path, std::string& text, std::string& error)
{
    text.clear();
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open the script: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool good = true;
    if (fstat(fd, &st) != 0) {
        error = "cannot read the script: " + std::string(std::strerror(errno));
        good = false;
    } else if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "the script is a directory" : "the script is not a regular file";
        good = false;
    } else if (static_cast<uint64_t>(st.st_size) > maxScriptBytes) {
        error = "the script is larger than " + std::to_string(maxScriptBytes) + " bytes (1 MiB)";
        good = false;
    }
    // Read at most one byte past the bound: a file that grows (or a /proc file that claims size 0) stays bounded.
    char chunk[65536];
    while (good) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read the script: " + std::string(std::strerror(errno));
            good = false;
        } else if (got == 0) {
            break;
        } else {
            text.append(chunk, static_cast<size_t>(got));
            if (text.size() > maxScriptBytes) {
                error = "the script is larger than " + std::to_string(maxScriptBytes) + " bytes (1 MiB)";
                good = false;
            }
        }
    }
    close(fd);
    if (!good) text.clear();
    return good;
}

std::string describeAnswer(const Answer& answer)
{
    std::string text = answer.stallCommand ? "stall-out " : "";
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
