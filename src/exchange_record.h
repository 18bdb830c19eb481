// SPDX-License-Identifier: MIT
// The records the controller hands to its outputs (outputs.h): one per exchange, one per line it has to say, and
// the few that mark the writers' own events. The outputs know the controller only through them.
#pragma once

#include <cstdint>

#include "packet.h"
#include "proxsteer/rule.h"

constexpr int observedLineLength = 512; // bytes kept of a line, its newline included (a path shown whole fits)

enum class Stream : uint8_t { out, err };
// How --watch counts a line: a fault line is counted from its exchange's record instead; an echo of one is not
// counted; any other line counts as "other".
enum class LineKind : uint8_t { fault, echo, other };

// What a transfer met, as the link reports it.
enum class Fault : uint8_t { none, timeout, stall, deviceGone, shortTransfer, cancelled, other };

// One robot's group in a reply: its type (3 to 6; 0 when the robot's group was not decoded or carried nothing) and
// the robot's readings as the decode left them (robots.h), of which the group's own fields (reply.h's groupLayout)
// are the ones it brought.
struct GroupRecord {
    uint8_t type;
    proxsteer_readings readings;
};

struct ExchangeRecord {
    // exchange: a packet and its reply; line: a line said; gap: records its writer dropped before this one; start,
    // suspend, resume: the writers' outputs told to start (the base station is open), to give the terminal back
    // (Ctrl-Z) and to take it again.
    enum class Kind : uint8_t { exchange, line, gap, start, suspend, resume };
    Kind kind;
    int64_t sentAt;    // ns since the program started: the packet went out (a line: when it was said)
    int64_t repliedAt; // ns: the reply's transfer ended
    // The same two moments on the program clock (clock.h: the simulated time under the simulator), ns: what
    // --record writes. A gap: when it was noted.
    int64_t sentClock, repliedClock;
    // kind exchange
    int8_t packet[commandLength]; // the command packet's bytes as sent
    bool sent;                    // its transfer succeeded
    Fault sendFault;
    int32_t sendCode; // libusb's code, or the bytes moved of a short write
    bool speedPacket; // the second packet of its cycle, carrying the speeds the first reply gave
    bool replied;     // a reply transfer followed (not after the stop packet)
    Fault receiveFault;
    int32_t receiveCode; // libusb's code, or the bytes of a short reply
    int32_t replyLength; // bytes received
    GroupRecord group[robotCount];
    bool stop; // the stop packet
    // kind line
    Stream stream;
    LineKind lineKind;
    char text[observedLineLength];
    // kind gap
    uint64_t dropped; // records dropped before this one
};
