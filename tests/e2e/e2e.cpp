// SPDX-License-Identifier: MIT
#include "e2e.h"

#include <algorithm>
#include <memory>

namespace e2e {

Bytes reply(uint8_t type, const Bytes& group)
{
    Bytes bytes(station::packetSize, 0);
    bytes[0] = type;
    // The group may hold at most station::packetSize - 1 bytes, because the copy starts at byte 1
    // and checks no bound; a shorter group leaves zeros behind it.
    std::copy(group.begin(), group.end(), bytes.begin() + 1);
    return bytes;
}

Bytes proximity(uint16_t ahead, uint16_t frontRight, uint16_t frontLeft)
{
    const station::Packet64 packet =
        station::replyPacket(std::array {station::frontProximity(ahead, frontRight, frontLeft)});
    return Bytes(packet.begin(), packet.end());
}

station::Behaviour scripted(std::vector<Answer> answers, Answer rest)
{
    // Shared ownership keeps the answers alive after this call returns, and copies of the
    // behaviour read one list.
    auto list = std::make_shared<std::vector<Answer>>(std::move(answers));
    // Indexed by the packet's own sequence number, not by a call count: with two answers,
    // sequences 0 and 1 get them and 2 onwards gets rest; an empty list gives rest at once.
    return [list, rest](const Packet& p) { return p.sequence < list->size() ? (*list)[p.sequence] : rest; };
}

station::RunOptions Launch::defaults()
{
    station::RunOptions options;
    options.argv = {PROXSTEER_BINARY};
    options.mergeOutput = true;
    options.timeLimit = std::chrono::seconds(20);
    return options;
}

station::RunResult run(const Launch& how, station::Behaviour behaviour)
{
    // Built anew for each run and destroyed on return, so no Station object is carried from one
    // run to the next.
    station::Station device(how.setup);
    return device.run(how.options, std::move(behaviour));
}

station::RunResult run(station::Behaviour behaviour, uint64_t stopAfterPackets)
{
    Launch how;
    how.options.stopAfterPackets = stopAfterPackets;
    return run(how, std::move(behaviour));
}

testing::AssertionResult ExitedWith(const char* resultText, const char* statusText, const station::RunResult& result,
                                    int status)
{
    // The status counts only together with exited: a run that ended otherwise fails even if its
    // status equals the expected one.
    if (result.exited && result.status == status) return testing::AssertionSuccess();
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << resultText << " should have exited with " << statusText << " (" << status << "), but it ended with "
            << result.describeEnd();
    if (result.killed) failure << " (killed after the stop signal)";
    failure << "\nits standard output:\n" << result.out;
    if (!result.err.empty()) failure << "\nits standard error:\n" << result.err;
    return failure;
}

} // namespace e2e
