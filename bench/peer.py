#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The same avoidance loop as proxsteer, written the way a user might in Python with pyusb: the peer in the
benchmarks. Runs until SIGTERM or SIGINT, then sends one packet with every wheel at speed 0."""
import random
import signal
import struct

import usb.core

stop = False


def on_signal(signum, frame):
    global stop
    stop = True


def speed(value):
    return (value | 0x80) if value >= 0 else ((-value) & 0x3F)


def main():
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    dev = usb.core.find(idVendor=0x1915, idProduct=0x0101)
    if dev is None:
        raise SystemExit("Could not find/open device")
    # No set_configuration(): the device is configured, and pyusb claims interface 0 on the first transfer.
    tx = bytearray(64)
    tx[0] = 0x27
    prox = [0] * 8
    red = green = blue = 0
    lspeed = rspeed = speed(30)
    i = 0

    def exchange():
        for block in range(4):
            ramp = i % 100
            colours = [(red, blue, green), (ramp, 0, 0), (0, ramp, 0), (0, 0, ramp)][block]
            tx[1 + 8 * block:9 + 8 * block] = bytes(
                [colours[0] & 0xFF, colours[1] & 0xFF, colours[2] & 0xFF, 0x04, rspeed, lspeed, 0x0C, 0x80 + block])
        try:
            dev.write(0x01, tx, 5000)
        except usb.core.USBError:
            print("send error!")
        try:
            rx = dev.read(0x81, 64, 5000)
        except usb.core.USBError:
            print("receive error!")
            return 1
        if len(rx) < 16 or rx[0] <= 2:
            return 1
        if rx[0] == 3:
            values = struct.unpack_from("<7H", rx, 1)
            for index, value in zip((0, 1, 2, 3, 5, 6, 7), values):
                prox[index] = value
        return 0

    while not stop:
        i = (i + 1) % 100
        if i == 0:
            red, green, blue = random.randrange(100), random.randrange(100), random.randrange(100)
        if exchange() != 0 or stop:
            continue
        right = min((prox[0] // 2 + prox[1]) // 10, 60)
        left = min((prox[0] // 2 + prox[7]) // 10, 60)
        rspeed, lspeed = speed(30 - left), speed(30 - right)
        exchange()
    rspeed = lspeed = speed(0)
    for block in range(4):
        tx[5 + 8 * block] = rspeed
        tx[6 + 8 * block] = lspeed
    dev.write(0x01, tx, 5000)


if __name__ == "__main__":
    main()
