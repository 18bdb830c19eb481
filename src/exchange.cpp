// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <cstring>

#include "command.h"
#include "link.h"
#include "observe.h"
#include "options.h"
#include "reply.h"

// Robot `robot`'s group of `type`, from the sensor state it was just decoded into, in the order its fields travel.
static void fillGroup(GroupRecord& g, int robot, uint8_t type)
{
    g.type = type;
    const auto put = [&g](int n, uint32_t value) { g.field[n] = static_cast<int32_t>(value); };
    const uint32_t* prox = robotProxValue[robot];
    const uint32_t* ambient = robotProxValueAmbient[robot];
    switch (type) {
    case proximityGroup:
        for (int n = 0; n < 4; ++n) put(n, prox[n]);
        for (int n = 5; n < 8; ++n) put(n - 1, prox[n]);
        put(7, robotFlags[robot]);
        break;
    case groundGroup:
        put(0, prox[4]);
        for (int n = 0; n < 4; ++n) put(1 + n, robotGroundValue[robot][n]);
        g.field[5] = robotAccX[robot];
        g.field[6] = robotAccY[robot];
        put(7, robotTvRemote[robot]);
        break;
    case ambientGroup:
        for (int n = 0; n < 4; ++n) put(n, ambient[n]);
        for (int n = 5; n < 8; ++n) put(n - 1, ambient[n]);
        put(7, robotSelector[robot]);
        break;
    default: // ambientGroundGroup
        put(0, ambient[4]);
        for (int n = 0; n < 4; ++n) put(1 + n, robotGroundValueAmbient[robot][n]);
        g.field[5] = robotAccZ[robot];
        put(6, robotBatteryLevel[robot]);
        g.field[7] = 0; // the group's last byte is not read
        break;
    }
}

void noteExchange(bool sent, int64_t sentAt, bool replied, bool stop)
{
    if (recordPath == nullptr && !watch) return; // the lines alone need no record
    static ExchangeRecord record; // static: some 400 bytes, filled on the loop's thread after every packet
    // A cycle's second packet carries the speeds its first reply gave.
    static uint32_t cycleOfLastPacket = counterModulus; // the cycle counter i when the last packet went out
    record.kind = ExchangeRecord::Kind::exchange;
    record.sentAt = sentAt;
    record.repliedAt = replied ? observedNow() : sentAt;
    std::memcpy(record.packet, TX_buffer, sizeof record.packet);
    record.sent = sent;
    record.sendFault = sendFault;
    record.sendCode = sendFaultCode;
    record.speedPacket = sent && i == cycleOfLastPacket;
    cycleOfLastPacket = i;
    record.replied = replied;
    record.receiveFault = replied ? receiveFault : Fault::none;
    record.receiveCode = replied ? receiveFaultCode : 0;
    record.replyLength = replied ? received : 0;
    record.stop = stop;
    const int32_t decoded = steerEach ? addressCount : 1;
    for (int robot = 0; robot < robotCount; ++robot) {
        const uint8_t type = replied ? decodedGroupType(robot, decoded, received) : 0;
        if (type != 0)
            fillGroup(record.group[robot], robot, type);
        else
            record.group[robot].type = 0;
    }
    observe(record);
}

int32_t transferData()
{
    fillCommandPacket();
    r = usb_send(TX_buffer, commandLength);
    const bool sent = r == 0;
    const int64_t sentAt = observedNow();
    if (r < 0 && r != transferCancelled) say(Stream::out, LineKind::echo, "send error!\n");

    std::memset(RX_buffer, 0, replyClearedLength);
    r = usb_receive(RX_buffer, packetLength);
    if (r < 0 && r != transferCancelled) say(Stream::out, LineKind::echo, "receive error!\n");

    const int32_t status = steerEach ? decodeGroups(received, addressCount) : decodeReply(received);
    noteExchange(sent, sentAt, true, false);
    return status;
}
