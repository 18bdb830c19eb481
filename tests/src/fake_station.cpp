// SPDX-License-Identifier: MIT
#include "fake_station.h"

#include <cstring>
#include <utility>

#include "link.h"
#include "stop.h"

namespace fakestation {
namespace {

// Answers the link's transfers from one script and one packet log: each send appends to the log,
// and the log's length picks the reply for the next receive. A reset assigns a fresh LinkState, so
// use() has to come after it, or the transport it installs is lost.
Script script;
std::vector<Packet> packets;

int32_t send(void* data, int32_t length, unsigned int, bool, int32_t* moved)
{
    Packet p {};
    std::memcpy(p.data(), data, static_cast<size_t>(length < packetLength ? length : packetLength));
    // Logged whatever status is returned, so failed attempts count towards stopAfter too.
    packets.push_back(p);
    if (script.stopAfter != 0 && packets.size() >= script.stopAfter) stopState.requested = 1;
    *moved = script.sendStatus == 0 ? length : 0;
    return script.sendStatus;
}

int32_t receive(void* data, int32_t length, unsigned int, bool, int32_t* moved)
{
    Packet reply {};
    // With two replies and five packets sent, min(5, 2) - 1 picks index 1, the last reply.
    if (!script.replies.empty())
        reply = script.replies[packets.empty() ? 0 : std::min(packets.size(), script.replies.size()) - 1];
    const int32_t moving = script.replyLength < length ? script.replyLength : length;
    std::memcpy(data, reply.data(), static_cast<size_t>(moving));
    *moved = moving;
    return 0;
}

const Transport transport = {send, receive, nullptr};

} // namespace

void use(Script s)
{
    script = std::move(s);
    packets.clear();
    stationLink.transport = &transport;
}

const std::vector<Packet>& sent()
{
    return packets;
}

Packet reply(std::array<uint8_t, robotCount> types)
{
    Packet p {};
    for (int robot = 0; robot < robotCount; ++robot) p[replyGroupLength * robot] = types[robot];
    return p;
}

} // namespace fakestation
