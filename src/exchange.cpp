// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <cstring>

#include "command.h"
#include "link.h"
#include "observe.h"
#include "options.h"
#include "reply.h"

// Sends the command packet, waits for the reply even if the send failed, decodes it and then
// builds one record for the observers. The record draws on TX_buffer, stationLink and the decoded
// robots state, so it must be filled after the decode and before the next transfer overwrites
// them.
void noteExchange(bool sent, int64_t sentAt, bool replied, bool stop, int64_t sentClock)
{
    if (!exchangesObserved()) return; // the lines alone need no record
    assertSingleProducer();
    static ExchangeRecord record; // static: some 1,100 bytes, filled on the loop's thread (the one producer)
    record.kind = ExchangeRecord::Kind::exchange;
    record.sentAt = sentAt;
    record.repliedAt = replied ? observedNow() : sentAt;
    record.sentClock = sentClock;
    record.repliedClock = replied ? programNs() : sentClock;
    std::memcpy(record.packet, TX_buffer, sizeof record.packet);
    record.sent = sent;
    record.sendFault = stationLink.sendFault;
    record.sendCode = stationLink.sendFaultCode;
    // If i is 7 for two packets running and 6 before, the first compares 7 with 6 and gives false,
    // the second gives true.
    record.speedPacket = sent && i == packets.cycleOfLastPacket;
    packets.cycleOfLastPacket = i;
    record.replied = replied;
    record.receiveFault = replied ? stationLink.receiveFault : Fault::none;
    record.receiveCode = replied ? stationLink.receiveFaultCode : 0;
    record.replyLength = replied ? stationLink.received : 0;
    record.stop = stop;
    for (int robot = 0; robot < robotCount; ++robot) {
        // The decode's type: 0 for a robot whose group was not decoded.
        const uint8_t type = replied ? robots.replyType[robot] : 0;
        GroupRecord& g = record.group[robot];
        g.type = isGroupType(type) ? type : 0;
        // At type 0 the static record still holds an earlier exchange's readings, so check type
        // before using them.
        if (g.type != 0) g.readings = robots.step[robot].readings;
    }
    observe(record);
}

int32_t transferData()
{
    fillCommandPacket();
    r = usb_send(TX_buffer, commandLength);
    // Kept now because the receive below overwrites r.
    const bool sent = r == 0;
    const int64_t sentAt = observedNow(), sentClock = programNs();
    if (r < 0 && r != transferCancelled) say(Stream::out, LineKind::echo, "send error!\n");

    // Clears the previous reply, so a failed or short read leaves none of its bytes in the cleared
    // part.
    std::memset(RX_buffer, 0, replyClearedLength);
    r = usb_receive(RX_buffer, packetLength);
    if (r < 0 && r != transferCancelled) say(Stream::out, LineKind::echo, "receive error!\n");

    const int32_t received = stationLink.received;
    const int32_t status = settings.steerEach ? decodeGroups(received, settings.addressCount) : decodeReply(received);
    noteExchange(sent, sentAt, true, false, sentClock);
    return status;
}
