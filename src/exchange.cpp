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
    const GroupField* layout = groupLayout[type - proximityGroup];
    for (int n = 0; n < groupFields; ++n) g.field[n] = stateReading(robot, layout[n]);
}

// A cycle's second packet carries the speeds its first reply gave: the cycle counter i when the last packet went out.
static uint32_t cycleOfLastPacket = counterModulus;

void resetExchangeState()
{
    cycleOfLastPacket = counterModulus;
}

void noteExchange(bool sent, int64_t sentAt, bool replied, bool stop, int64_t sentClock)
{
    if (recordPath == nullptr && !watch) return; // the lines alone need no record
    static ExchangeRecord record; // static: some 400 bytes, filled on the loop's thread after every packet
    record.kind = ExchangeRecord::Kind::exchange;
    record.sentAt = sentAt;
    record.repliedAt = replied ? observedNow() : sentAt;
    record.sentClock = sentClock;
    record.repliedClock = replied ? programNs() : sentClock;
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
    const int64_t sentAt = observedNow(), sentClock = programNs();
    if (r < 0 && r != transferCancelled) say(Stream::out, LineKind::echo, "send error!\n");

    std::memset(RX_buffer, 0, replyClearedLength);
    r = usb_receive(RX_buffer, packetLength);
    if (r < 0 && r != transferCancelled) say(Stream::out, LineKind::echo, "receive error!\n");

    const int32_t status = steerEach ? decodeGroups(received, addressCount) : decodeReply(received);
    noteExchange(sent, sentAt, true, false, sentClock);
    return status;
}
