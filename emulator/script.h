// A scripted base station: one answer per command packet, read from a text file.
//
//   reply HEX...        a 64-byte reply: the bytes given, zeros after them
//   short HEX...        a reply of exactly the bytes given (fewer than 64: a short read)
//   timeout             no reply: the program's own time-out fires
//   stall               the reply transfer stalls
//   unplug              the base station vanishes
//   stall-out ANSWER    the command transfer stalls; the reply transfer gets ANSWER
//   repeat N ANSWER     N answers alike
//   default ANSWER      the answer once the script has run out (at first: reply 03, nothing in sight)
// Blank lines and text after '#' are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "station.h"

namespace station {

struct Script {
    std::vector<Answer> answers;
    Answer fallback = Answer::withReply(Bytes(packetSize, 0));
    Answer at(size_t index) const { return index < answers.size() ? answers[index] : fallback; }

    Script() { fallback.reply[0] = 3; }
};

// Formats bytes as hex pairs separated by spaces.
std::string hex(const uint8_t* bytes, int length);
// Reads hex pairs (spaces, tabs or commas optional between them); false on anything else.
bool parseHex(const std::string& text, Bytes& out);

// Parses a script; on a fault returns false with "line N: what is wrong" in error.
bool parseScript(const std::string& text, Script& script, std::string& error);
// One word for an answer in a packet log: "reply 03 2c 01 ...", "timeout", "stall", ...
std::string describeAnswer(const Answer& answer);

} // namespace station
