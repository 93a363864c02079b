#pragma once

// A console reporter that also keeps every run's time, and after the runs prints each
// measure beside its peer: "ratio" is our time over the peer's (below 1: we are faster),
// "speed" its inverse, with the goal the pair has to meet. With repetitions the fastest
// repetition counts, the one least disturbed by other load on the machine; times are CPU
// times, which leave out the waits of a busy machine.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace peer_ratio {

struct Pair {
    std::string ours;  // full run names, as printed
    std::string peer;
    double maxRatio;  // the goal: ours / peer at most this; 0: reported without a goal
};

class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = run.run_name.str();
            const double t = run.GetAdjustedCPUTime();
            auto [it, fresh] = m_times.emplace(name, t);
            if (!fresh) it->second = std::min(it->second, t);
        }
    }

    // Prints one line per pair whose two sides ran; returns the number of goals missed.
    int PrintRatios(const std::vector<Pair>& pairs) const
    {
        int missed = 0;
        bool header = false;
        for (const Pair& pair : pairs) {
            auto ours = m_times.find(pair.ours);
            auto peer = m_times.find(pair.peer);
            if (ours == m_times.end() || peer == m_times.end() || peer->second <= 0) continue;
            if (!header) {
                std::printf("\n%-58s %-44s %7s %7s %6s %s\n", "ours", "peer", "ratio", "speed", "goal", "");
                header = true;
            }
            const double ratio = ours->second / peer->second;
            if (pair.maxRatio <= 0) {
                std::printf("%-58s %-44s %7.2f %6.2fx\n", pair.ours.c_str(), pair.peer.c_str(), ratio, 1.0 / ratio);
                continue;
            }
            const bool met = ratio <= pair.maxRatio;
            if (!met) ++missed;
            std::printf("%-58s %-44s %7.2f %6.2fx <=%.2f %s\n", pair.ours.c_str(), pair.peer.c_str(), ratio,
                        1.0 / ratio, pair.maxRatio, met ? "ok" : "MISSED");
        }
        return missed;
    }

private:
    std::map<std::string, double> m_times;
};

// Runs the registered benchmarks with the reporter and prints the pairs.
inline int Main(int argc, char** argv, const std::vector<Pair>& pairs)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace peer_ratio
