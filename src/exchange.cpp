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

int32_t transferData()
{
    fillCommandPacket();
    r = usb_send(TX_buffer, commandLength);
    if (r < 0 && r != transferCancelled) std::puts("send error!");
    // Between a packet and the next reply: no new speeds wait for them.
    if (recording) recordCommand(r == 0);
    if (watching) watchCommand(r == 0);

    std::memset(RX_buffer, 0, replyClearedLength);
    r = usb_receive(RX_buffer, packetLength);
    if (r < 0 && r != transferCancelled) std::puts("receive error!");

    return steerEach ? decodeGroups(received, addressCount) : decodeReply(received);
}
