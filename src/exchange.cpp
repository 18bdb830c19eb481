// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <cstdio>
#include <cstring>

#include "command.h"
#include "link.h"
#include "options.h"
#include "record.h"
#include "reply.h"
#include "watch.h"

void notePacket(bool sent, bool replyFollows)
{
    if (!recording && !watching) return;
    // A cycle's second packet carries the speeds its first reply gave: after it, a flush or a drawing holds up
    // nothing until the next cycle's reply.
    static uint32_t cycleOfLastPacket = counterModulus; // the cycle counter i when the last packet went out
    const bool speedPacket = sent && i == cycleOfLastPacket;
    cycleOfLastPacket = i;
    if (recording) recordCommand(sent, speedPacket, replyFollows);
    if (watching) watchCommand(sent, speedPacket, replyFollows);
}

int32_t transferData()
{
    fillCommandPacket();
    r = usb_send(TX_buffer, commandLength);
    if (r < 0 && r != transferCancelled) std::puts("send error!");
    notePacket(r == 0, true);

    std::memset(RX_buffer, 0, replyClearedLength);
    r = usb_receive(RX_buffer, packetLength);
    if (r < 0 && r != transferCancelled) std::puts("receive error!");

    return steerEach ? decodeGroups(received, addressCount) : decodeReply(received);
}
