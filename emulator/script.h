// SPDX-License-Identifier: MIT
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
//   delay MS ANSWER     the reply transfer ends MS milliseconds after the packet came; ANSWER: reply, short, stall
//   late ANSWER         no reply in time (the program's time-out fires); ANSWER comes after it and is what the next
//                       reply transfer gets, in place of the next packet's own answer; ANSWER: reply, short, stall
//   timeout-out         the command transfer never ends (the base station does not take the packet) until the
//                       program's time-out discards it; no reply
//   repeat N ANSWER     N answers alike (kept as one entry, whatever N)
//   default ANSWER      the answer once the script has run out (at first: reply 03, nothing in sight)
// Blank lines and text after '#' are ignored; lines may end in CRLF, and a UTF-8 byte-order mark may open the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "input.h"
#include "station.h"

namespace station {

constexpr size_t maxScriptBytes = 1 << 20;            // a script file holds at most 1 MiB
constexpr uint64_t maxRepeat = 1'000'000'000'000;     // the largest N of `repeat N` (15 years at 2,000 packets/s)
constexpr uint64_t maxReplugMilliseconds = 3'600'000; // the longest absence of `replug MS`: an hour
constexpr uint64_t maxDelayMilliseconds = 3'600'000;  // the longest `delay MS`: an hour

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

// A script that cannot be read (the file cannot be opened or read, is not a regular file, or is too large) or is
// refused (the text is too large, or a line is wrong: "line N: what is wrong"); its message is one printable line.
// Its kind is Input.
struct ScriptError : tool::Error {
    explicit ScriptError(const std::string& what) : tool::Error(Kind::Input, what) {}
};

// Parses a script into `script`. Throws ScriptError with "line N: what is wrong" (offending text quoted,
// escaped and cut short).
void parseScript(std::string_view text, Script& script);
// Reads a script file: a regular file of at most maxScriptBytes. Throws ScriptError with the reason, leaving
// `text` empty.
void readScriptFile(const std::string& path, std::string& text);
// One word for an answer in a packet log: "reply 03 2c 01 ...", "timeout", "stall", ...
std::string describeAnswer(const Answer& answer);

// Formats bytes as hex pairs separated by spaces.
std::string hex(const uint8_t* bytes, int length);
// Reads hex pairs (spaces, tabs or commas optional between them); false on anything else.
bool parseHex(std::string_view text, Bytes& out);

} // namespace station
