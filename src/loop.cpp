#include "loop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "exchange.h"
#include "link.h"
#include "reply.h"

int32_t rightProxSum, leftProxSum;
volatile std::sig_atomic_t stopRequested = 0;

void steer()
{
    // Straight ahead counts half on each side, halved as an unsigned reading.
    rightProxSum = static_cast<int32_t>(proxValue[0] / 2 + proxValue[1]);
    leftProxSum = static_cast<int32_t>(proxValue[0] / 2 + proxValue[7]);
    rightProxSum /= sumDivisor;
    leftProxSum /= sumDivisor;
    if (rightProxSum > sumClamp) rightProxSum = sumClamp;
    if (leftProxSum > sumClamp) leftProxSum = sumClamp;
    // Crossed: an obstacle on the left slows the right wheel, one on the right the left wheel.
    rspeed = static_cast<int8_t>(speed(static_cast<int8_t>(cruiseSpeed - leftProxSum)));
    lspeed = static_cast<int8_t>(speed(static_cast<int8_t>(cruiseSpeed - rightProxSum)));
}

void drawColour()
{
    red = static_cast<uint32_t>(std::rand()) % colourRange;
    green = static_cast<uint32_t>(std::rand()) % colourRange;
    blue = static_cast<uint32_t>(std::rand()) % colourRange;
}

// Signals may be handled on libusb's threads too, even at the same time: the count tells the first apart.
static std::atomic<int> stopSignals{0};

static void onStopSignal(int sig)
{
    if (stopSignals.fetch_add(1) > 0) {
        // A second signal ends the program at once (delivered by default when this handler returns).
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    stopRequested = 1;
    // From now on SIGINT and SIGTERM take their default action.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

int32_t installStopHandler()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // Both blocked while the handler runs, so a second signal always meets the default action.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) return -1;
    return 0;
}

// An exchange in flight always finishes; after it the loop ends if asked to or if the link is dead.
static bool loopMustEnd()
{
    return stopRequested || linkLost;
}

int32_t avoidanceLoop()
{
    TX_buffer[commandHeaderOffset] = commandHeader;
    lspeed = static_cast<int8_t>(speed(cruiseSpeed));
    rspeed = static_cast<int8_t>(speed(cruiseSpeed));
    i = 0;

    while (!loopMustEnd()) {
        i = (i + 1) % counterModulus;
        if (i == 0) drawColour();

        r = transferData();
        if (loopMustEnd() || r != 0) continue;

        steer();
        r = transferData(); // the new speeds go out in this cycle; the reply is decoded like any other
    }
    return linkLost ? -1 : 0;
}

int32_t stopRobots()
{
    rspeed = static_cast<int8_t>(speed(stopSpeed));
    lspeed = static_cast<int8_t>(speed(stopSpeed));
    fillCommandPacket();
    r = usb_send(TX_buffer, commandLength);
    if (r < 0) std::puts("send error!");
    return r;
}
