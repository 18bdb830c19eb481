// SPDX-License-Identifier: MIT
// Helpers for running the real proxsteer against the emulated base station.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station.h"

namespace e2e {

using station::Answer;
using station::Bytes;
using station::Packet;

// What the command packet says, read the way the robots read it.
constexpr int counterByte = station::cycleCounterByte;
inline uint8_t rightSpeedByte(const Packet& p, int block = 0)
{
    return station::robotCommand(p.bytes.data(), block).rightByte;
}
inline uint8_t leftSpeedByte(const Packet& p, int block = 0)
{
    return station::robotCommand(p.bytes.data(), block).leftByte;
}
inline int cycleOf(const Packet& p)
{
    return p.bytes[counterByte];
}

// A 64-byte reply of `type` whose bytes 1 onwards are `group`.
Bytes reply(uint8_t type, const Bytes& group = {});
// A proximity reply with the three front readings set (proximity 0, 1 and 7).
Bytes proximity(uint16_t ahead, uint16_t frontRight, uint16_t frontLeft);

// Answers the packets in order, then `rest` for every later one.
station::Behaviour scripted(std::vector<Answer> answers, Answer rest = Answer::withReply(reply(0)));

struct Launch {
    station::DeviceSetup setup {};
    station::RunOptions options = defaults();
    static station::RunOptions defaults(); // proxsteer, merged output, 20 s limit
};
station::RunResult run(const Launch& how, station::Behaviour behaviour);
station::RunResult run(station::Behaviour behaviour, uint64_t stopAfterPackets);

// EXPECT_PRED_FORMAT2(ExitedWith, result, 0): the program ended by itself with that exit status. A failure shows
// how it ended instead and everything it wrote.
testing::AssertionResult ExitedWith(const char* resultText, const char* statusText, const station::RunResult& result,
                                    int status);

} // namespace e2e
