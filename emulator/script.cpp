#include "script.h"

#include <sstream>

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

bool parseHex(const std::string& text, Bytes& out)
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

namespace {

bool parseAnswer(std::istringstream& words, Answer& answer, std::string& error)
{
    std::string verb;
    if (!(words >> verb)) {
        error = "an answer is missing";
        return false;
    }
    std::string rest;
    std::getline(words, rest);
    auto noArguments = [&] {
        if (rest.find_first_not_of(" \t") == std::string::npos) return true;
        error = "'" + verb + "' takes nothing after it";
        return false;
    };
    if (verb == "reply" || verb == "short") {
        Bytes bytes;
        if (!parseHex(rest, bytes) || bytes.empty()) {
            error = "'" + verb + "' wants bytes in hex, for instance: " + verb + " 03 2c 01";
            return false;
        }
        if (bytes.size() > static_cast<size_t>(packetSize)) {
            error = "a reply holds at most 64 bytes";
            return false;
        }
        if (verb == "reply") bytes.resize(packetSize, 0);
        answer = Answer::withReply(std::move(bytes));
        return true;
    }
    if (verb == "timeout") return noArguments() && (answer = Answer::timeout(), true);
    if (verb == "stall") return noArguments() && (answer = Answer::stall(), true);
    if (verb == "unplug") return noArguments() && (answer = Answer::unplug(), true);
    if (verb == "stall-out") {
        std::istringstream inner(rest);
        if (!parseAnswer(inner, answer, error)) return false;
        answer.stallCommand = true;
        return true;
    }
    error = "unknown answer '" + verb + "' (reply, short, timeout, stall, unplug, stall-out, repeat, default)";
    return false;
}

} // namespace

bool parseScript(const std::string& text, Script& script, std::string& error)
{
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) continue;
        auto fail = [&](const std::string& what) {
            error = "line " + std::to_string(number) + ": " + what;
            return false;
        };
        std::string what;
        Answer answer;
        if (first == "default") {
            if (!parseAnswer(words, answer, what)) return fail(what);
            script.fallback = answer;
        } else if (first == "repeat") {
            long count = 0;
            if (!(words >> count) || count < 1 || count > 10'000'000) return fail("'repeat' wants a count from 1 up");
            if (!parseAnswer(words, answer, what)) return fail(what);
            script.answers.insert(script.answers.end(), static_cast<size_t>(count), answer);
        } else {
            std::istringstream whole(line);
            if (!parseAnswer(whole, answer, what)) return fail(what);
            script.answers.push_back(answer);
        }
    }
    return true;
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
    }
    return text;
}

} // namespace station
