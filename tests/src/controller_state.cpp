#include "controller_state.h"

#include <cstring>

#include "command.h"
#include "link.h"
#include "loop.h"
#include "reply.h"

void resetControllerState()
{
    std::memset(TX_buffer, 0, sizeof TX_buffer);
    std::memset(RX_buffer, 0, sizeof RX_buffer);
    red = green = blue = 0;
    rspeed = lspeed = 0;
    i = 0;
    std::memset(proxValue, 0, sizeof proxValue);
    std::memset(proxValueAmbient, 0, sizeof proxValueAmbient);
    std::memset(groundValue, 0, sizeof groundValue);
    std::memset(groundValueAmbient, 0, sizeof groundValueAmbient);
    accX = accY = accZ = 0;
    batteryLevel = 0;
    selector = tvRemote = flags = 0;
    rightProxSum = leftProxSum = 0;
    r = 0;
    received = 0;
    linkLost = false;
    stopRequested = 0;
}
