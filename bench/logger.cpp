// The logger's hot paths and the default scrub.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "dvoutil/logger.h"
#include "dvoutil/scrub.h"

namespace {

// Counts per thread, so the sink adds no shared cache line of its own.
class CountingSink : public dvoutil::ILogSink {
public:
    void write(uint32_t, const std::string&, const std::string& text) override
    {
        // Each thread adds to a total of its own, and DoNotOptimize marks that total as used, so
        // the compiler cannot drop the addition.
        thread_local size_t bytes = 0;
        bytes += text.size();
        benchmark::DoNotOptimize(bytes);
    }
};

// The string is built on the first call and handed out by reference after that, so the timed loops
// do not build a line per iteration.
const std::string& Line100()
{
    static const std::string line(100, 'x');
    return line;
}

void BM_LogWithSink(benchmark::State& state)
{
    // All threads meet at a barrier when the timed loop starts and again when it ends. So thread 0
    // can install the sink before the loop and remove it after, and no thread logs while the sink
    // changes.
    if (state.thread_index() == 0) dvoutil::LoggerUtil::setLogSink(std::make_shared<CountingSink>());
    auto& logger = dvoutil::LoggerUtil::getLogger("UNKNOWN");
    for (auto _ : state) logger.log(1, Line100());
    state.SetBytesProcessed(int64_t(state.iterations()) * 100);
    if (state.thread_index() == 0) dvoutil::LoggerUtil::setLogSink(nullptr);
}
BENCHMARK(BM_LogWithSink)->Threads(1)->Threads(8)->UseRealTime();

// No sink and a full buffer: the line is dropped before any lock.
void BM_LogNoSinkBufferFull(benchmark::State& state)
{
    auto& logger = dvoutil::LoggerUtil::getLogger("UNKNOWN");
    if (state.thread_index() == 0)
        for (size_t i = 0; i < dvoutil::LoggerManager::kMaxBufferedLines; ++i) logger.log(1, Line100());
    for (auto _ : state) logger.log(1, Line100());
}
BENCHMARK(BM_LogNoSinkBufferFull)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogDisabled(benchmark::State& state)
{
    auto& logger = dvoutil::LoggerUtil::getLogger("UNKNOWN");
    // The switch sits on the shared manager, so it has to be turned back on below, or later
    // benchmarks in the same process would run with logging off.
    if (state.thread_index() == 0) dvoutil::LoggerManager::instance().setEnabled(false);
    for (auto _ : state) logger.log(1, Line100());
    if (state.thread_index() == 0) dvoutil::LoggerManager::instance().setEnabled(true);
}
BENCHMARK(BM_LogDisabled)->Threads(1)->Threads(8)->UseRealTime();

void BM_ScrubDefault4KiB(benchmark::State& state)
{
    std::string text;
    const std::string pieces[] = {"open c:\\Users\\someone\\Documents\\report.docx; ", "mail first.last@example.com, ",
                                  "GET https://host.example/join?ticket=abcdef ", "token=0123456789abcdef& ", "plain words of a log line "};
    for (size_t i = 0; text.size() < 4096; ++i) text += pieces[i % std::size(pieces)];
    // The loop above stops at or just past 4096 bytes. Cutting to exactly 4096 keeps the byte
    // count reported below true.
    text.resize(4096);
    for (auto _ : state) benchmark::DoNotOptimize(dvoutil::scrub(text, 0));
    state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_ScrubDefault4KiB);

}  // namespace

BENCHMARK_MAIN();
