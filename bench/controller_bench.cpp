// The controller's own work per cycle, without a device: filling the command packet, decoding a reply, the
// steering rule.
#include <benchmark/benchmark.h>

#include <cstring>

#include "command.h"
#include "loop.h"
#include "reply.h"

namespace {

void fillCommand(benchmark::State& state)
{
    red = 12, green = 34, blue = 56, rspeed = static_cast<int8_t>(speed(-15)), lspeed = static_cast<int8_t>(speed(21));
    for (auto _ : state) {
        i = (i + 1) % counterModulus;
        fillCommandPacket();
        benchmark::DoNotOptimize(TX_buffer);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(fillCommand);

void decode(benchmark::State& state)
{
    const auto type = static_cast<uint8_t>(state.range(0));
    for (int n = 0; n < packetLength; ++n) RX_buffer[n] = static_cast<uint8_t>(17 * n + 5);
    RX_buffer[0] = type;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeReply(packetLength));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(decode)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Arg(0)->ArgName("type");

void steering(benchmark::State& state)
{
    uint32_t n = 0;
    for (auto _ : state) {
        proxValue[0] = n % 1200, proxValue[1] = (n * 7) % 700, proxValue[7] = (n * 13) % 700;
        ++n;
        steer();
        benchmark::DoNotOptimize(rspeed);
        benchmark::DoNotOptimize(lspeed);
    }
}
BENCHMARK(steering);

} // namespace

BENCHMARK_MAIN();
