// SPDX-License-Identifier: MIT
// libFuzzer target over the reply path: a reply of any length from 0 to 64 and any bytes, landing in a buffer
// that holds an earlier reply, decoded into the sensor state as the exchange does it.
//
// Input: up to 64 bytes are the reply. A longer input gives the buffer's earlier content first (64 bytes), then
// the reply (the next 0 to 64 bytes).
//
// Checked on every input against the reply table written out below: types 3 to 6 with 16 bytes or more change
// exactly the fields of their group, to the values in the reply; anything else changes nothing.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reply.h"

namespace {

// Every sensor field, in one flat list.
enum Slot {
    prox0 = 0,
    ambient0 = 8,
    ground0 = 16,
    groundAmbient0 = 20,
    ax = 24,
    ay,
    az,
    battery,
    sel,
    remote,
    flag,
    slots
};
const char* const slotNames[slots] = {"proxValue[0]",
                                      "proxValue[1]",
                                      "proxValue[2]",
                                      "proxValue[3]",
                                      "proxValue[4]",
                                      "proxValue[5]",
                                      "proxValue[6]",
                                      "proxValue[7]",
                                      "proxValueAmbient[0]",
                                      "proxValueAmbient[1]",
                                      "proxValueAmbient[2]",
                                      "proxValueAmbient[3]",
                                      "proxValueAmbient[4]",
                                      "proxValueAmbient[5]",
                                      "proxValueAmbient[6]",
                                      "proxValueAmbient[7]",
                                      "groundValue[0]",
                                      "groundValue[1]",
                                      "groundValue[2]",
                                      "groundValue[3]",
                                      "groundValueAmbient[0]",
                                      "groundValueAmbient[1]",
                                      "groundValueAmbient[2]",
                                      "groundValueAmbient[3]",
                                      "accX",
                                      "accY",
                                      "accZ",
                                      "batteryLevel",
                                      "selector",
                                      "tvRemote",
                                      "flags"};
using State = std::array<int64_t, slots>;

State capture()
{
    State s {};
    for (int k = 0; k < 8; ++k) s[prox0 + k] = proxValue[k], s[ambient0 + k] = proxValueAmbient[k];
    for (int k = 0; k < 4; ++k) s[ground0 + k] = groundValue[k], s[groundAmbient0 + k] = groundValueAmbient[k];
    s[ax] = accX, s[ay] = accY, s[az] = accZ, s[battery] = batteryLevel;
    s[sel] = selector, s[remote] = tvRemote, s[flag] = flags;
    return s;
}

// The reply groups: which field each offset fills and how it is read.
enum Kind { u16, s16, u8 };
struct Field {
    int offset;
    Slot slot;
    Kind kind;
};
struct Group {
    int fields;
    Field field[8];
};
const Group groups[4] = {
    {8,
     {{1, Slot(prox0 + 0), u16},
      {3, Slot(prox0 + 1), u16},
      {5, Slot(prox0 + 2), u16},
      {7, Slot(prox0 + 3), u16},
      {9, Slot(prox0 + 5), u16},
      {11, Slot(prox0 + 6), u16},
      {13, Slot(prox0 + 7), u16},
      {15, flag, u8}}},
    {8,
     {{1, Slot(prox0 + 4), u16},
      {3, Slot(ground0 + 0), u16},
      {5, Slot(ground0 + 1), u16},
      {7, Slot(ground0 + 2), u16},
      {9, Slot(ground0 + 3), u16},
      {11, ax, s16},
      {13, ay, s16},
      {15, remote, u8}}},
    {8,
     {{1, Slot(ambient0 + 0), u16},
      {3, Slot(ambient0 + 1), u16},
      {5, Slot(ambient0 + 2), u16},
      {7, Slot(ambient0 + 3), u16},
      {9, Slot(ambient0 + 5), u16},
      {11, Slot(ambient0 + 6), u16},
      {13, Slot(ambient0 + 7), u16},
      {15, sel, u8}}},
    {7,
     {{1, Slot(ambient0 + 4), u16},
      {3, Slot(groundAmbient0 + 0), u16},
      {5, Slot(groundAmbient0 + 1), u16},
      {7, Slot(groundAmbient0 + 2), u16},
      {9, Slot(groundAmbient0 + 3), u16},
      {11, az, s16},
      {13, battery, u16}}},
};

[[noreturn]] void fail(const char* what, int slot, int64_t want, int64_t got)
{
    std::fprintf(stderr, "reply decoding: %s%s%s: want %lld, got %lld\n", what, slot >= 0 ? " " : "",
                 slot >= 0 ? slotNames[slot] : "", static_cast<long long>(want), static_cast<long long>(got));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t earlier[packetLength] = {};
    if (size > static_cast<size_t>(packetLength)) {
        std::memcpy(earlier, data, packetLength);
        data += packetLength;
        size -= packetLength;
    }
    const auto length = static_cast<int32_t>(size < static_cast<size_t>(packetLength) ? size : packetLength);

    // As the exchange does: the first four bytes are cleared before the receive, the rest is left over.
    std::memcpy(RX_buffer, earlier, packetLength);
    std::memset(RX_buffer, 0, replyClearedLength);
    std::memcpy(RX_buffer, data, static_cast<size_t>(length));
    uint8_t reply[packetLength];
    std::memcpy(reply, RX_buffer, packetLength);

    const State before = capture();
    const int32_t result = decodeReply(length);
    const State after = capture();

    State want = before;
    const uint8_t type = reply[0];
    const bool decoded = length >= 16 && type >= 3 && type <= 6;
    if (decoded) {
        const Group& g = groups[type - 3];
        for (int n = 0; n < g.fields; ++n) {
            const Field& f = g.field[n];
            const uint8_t lo = reply[f.offset];
            want[f.slot] = f.kind == u8    ? lo
                           : f.kind == u16 ? lo + 256 * reply[f.offset + 1]
                                           : lo + 256 * static_cast<int8_t>(reply[f.offset + 1]);
        }
    }
    const int32_t wantResult = (length < 16 || type <= 2) ? 1 : 0;
    if (result != wantResult) fail("result", -1, wantResult, result);
    for (int k = 0; k < slots; ++k)
        if (after[k] != want[k]) fail(decoded ? "field" : "a reply that carries nothing changed", k, want[k], after[k]);
    return 0;
}
