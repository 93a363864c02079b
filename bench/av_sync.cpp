// The per-frame cost of the A/V play decision through the controller (lookup by node id
// and by source id), with trace level 0 as in production.

#include <benchmark/benchmark.h>

#include "mediatiming/av_sync_controller.h"

namespace {

void BM_DecidePlay(benchmark::State& state)
{
    CMmAVSyncController controller;
    const uint32_t nodes = static_cast<uint32_t>(state.range(0));
    for (uint32_t node = 1; node <= nodes; ++node) {
        controller.RegisterListen(node, node * 2, AV_SYNC_MEDIA_TYPE_AUDIO);
        controller.RegisterListen(node, node * 2 + 1, AV_SYNC_MEDIA_TYPE_VIDEO);
    }
    const uint32_t lookup = static_cast<uint32_t>(state.range(1));
    const uint32_t id = lookup == AV_SYNC_LOOKUP_BY_NODE_ID ? nodes : nodes * 2 + 1;  // the last endpoint
    uint32_t timestamp = 0;
    for (auto _ : state) {
        controller.SetListenTimestamp(AV_SYNC_MEDIA_TYPE_AUDIO, AV_SYNC_LOOKUP_BY_NODE_ID, nodes, timestamp);
        benchmark::DoNotOptimize(controller.DecidePlay(AV_SYNC_MEDIA_TYPE_VIDEO, lookup, id, timestamp + 10));
        timestamp += 33;
    }
}
BENCHMARK(BM_DecidePlay)
    ->ArgsProduct({{1, 16, 64}, {AV_SYNC_LOOKUP_BY_SOURCE_ID, AV_SYNC_LOOKUP_BY_NODE_ID}})
    ->ArgNames({"nodes", "by_node"});

}  // namespace

BENCHMARK_MAIN();
