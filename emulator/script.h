// A scripted base station: one answer per command packet, read from a text file.
//
//   reply HEX...        a 64-byte reply: the bytes given, zeros after them
//   short HEX...        a reply of exactly the bytes given (fewer than 64: a short read)
//   timeout             no reply: the program's own time-out fires
//   stall               the reply transfer stalls; the reply endpoint stays halted until the program clears it
//   unplug              the base station vanishes for good
//   replug MS           the base station vanishes and comes back MS milliseconds later
//   stall-out ANSWER    the command transfer stalls (the command endpoint stays halted until cleared); the reply
//                       transfer gets ANSWER, one of the answers above
//   repeat N ANSWER     N answers alike (kept as one entry, whatever N)
//   default ANSWER      the answer once the script has run out (at first: reply 03, nothing in sight)
// Blank lines and text after '#' are ignored; lines may end in CRLF, and a UTF-8 byte-order mark may open the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "station.h"

namespace station {

constexpr size_t maxScriptBytes = 1 << 20;            // a script file holds at most 1 MiB
constexpr uint64_t maxRepeat = 1'000'000'000'000;     // the largest N of `repeat N` (15 years at 2,000 packets/s)
constexpr uint64_t maxReplugMilliseconds = 3'600'000; // the longest absence of `replug MS`: an hour

class Script {
public:
    Script();
    // The answer to command packet `index` (0 for the first).
    Answer at(uint64_t index) const;
    // Answers given before the default takes over.
    uint64_t size() const { return ends_.empty() ? 0 : ends_.back(); }
    // Entries kept: one per answer line, whatever its count.
    size_t entries() const { return runs_.size(); }

    void append(Answer answer, uint64_t count);
    void setDefault(Answer answer) { fallback_ = std::move(answer); }

private:
    std::vector<Answer> runs_;
    std::vector<uint64_t> ends_; // ends_[n]: index of the first packet after run n
    Answer fallback_;
};

// Parses a script; on a fault returns false with "line N: what is wrong" in error (offending text quoted, escaped
// and cut short, so that the message is one printable line).
bool parseScript(std::string_view text, Script& script, std::string& error);
// Reads a script file: a regular file of at most maxScriptBytes. On a fault returns false with the reason in error.
bool readScriptFile(const std::string& path, std::string& text, std::string& error);
// One word for an answer in a packet log: "reply 03 2c 01 ...", "timeout", "stall", ...
std::string describeAnswer(const Answer& answer);
// `text` in single quotes, safe to print: bytes outside printable ASCII as \xNN, cut after `limit` bytes with "...".
std::string safeQuote(std::string_view text, size_t limit = 40);

// Formats bytes as hex pairs separated by spaces.
std::string hex(const uint8_t* bytes, int length);
// Reads hex pairs (spaces, tabs or commas optional between them); false on anything else.
bool parseHex(std::string_view text, Bytes& out);

} // namespace station
