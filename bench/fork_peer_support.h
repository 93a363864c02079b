#pragma once

// What the benchmarks with a forked peer share: reaping the child, latency percentiles.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <algorithm>
#include <vector>

namespace benchsupport {

inline void Reap(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// p50 and p99 of the round trips, in microseconds.
inline void Percentiles(benchmark::State& state, std::vector<double>& micros)
{
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

}  // namespace benchsupport
