// Posted-event and zero-delay-timer throughput of the thread objects, each against the
// plain Boost.Asio post they are built on, run side by side:
//   BM_PostedEvents/N  vs BM_AsioPost/N       (N producer threads -> one consumer)
//   BM_ZeroDelayTimers vs BM_AsioPostChain    (one thread re-arming itself)
// Each of ours carries the counter "x_peer", its time per item over the peer's, and the
// program ends with one summary line per pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorn/asio.h"
#include "dorn/event.h"
#include "dorn/thread.h"
#include "dorn/timer_wrapper.h"

namespace {

constexpr int kPerProducer = 1000;  // items each producer posts per iteration
constexpr int kChain = 1000;        // items per iteration of a single-thread chain

// The best nanoseconds per item of the runs so far (repetitions included), by pair name.
struct Pair {
    double peer = 0;
    double ours = 0;
};
std::map<std::string, Pair>& Pairs()
{
    static std::map<std::string, Pair> pairs;
    return pairs;
}

// The loop's own time per pair, taken from a clock of our own.
class Stopwatch {
public:
    void Start() { m_start = std::chrono::steady_clock::now(); }
    void Stop() { m_total += std::chrono::steady_clock::now() - m_start; }
    double Nanos() const { return double(std::chrono::duration_cast<std::chrono::nanoseconds>(m_total).count()); }

private:
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::duration m_total{};
};

void Report(benchmark::State& aState, const std::string& aPair, bool aOurs, double aNanos, int64_t aItems)
{
    aState.SetItemsProcessed(aItems);
    if (aItems == 0) return;
    Pair& pair = Pairs()[aPair];
    const double perItem = aNanos / double(aItems);
    double& best = aOurs ? pair.ours : pair.peer;
    if (best == 0 || perItem < best) best = perItem;
    if (aOurs && pair.peer > 0) aState.counters["x_peer"] = perItem / pair.peer;
}

void WaitFor(const std::atomic<int64_t>& aCounter, int64_t aTarget)
{
    while (aCounter.load(std::memory_order_acquire) < aTarget) std::this_thread::yield();
}

// Producer threads that post kPerProducer items each whenever the benchmark starts a
// round, so that thread start-up stays out of the measured time.
class Producers {
public:
    Producers(int aCount, std::function<void()> aPostOne) : m_postOne(std::move(aPostOne))
    {
        for (int i = 0; i < aCount; ++i) {
            m_threads.emplace_back([this] {
                int64_t seen = 0;
                for (;;) {
                    int64_t round;
                    while ((round = m_round.load(std::memory_order_acquire)) == seen) std::this_thread::yield();
                    if (round < 0) return;
                    seen = round;
                    for (int k = 0; k < kPerProducer; ++k) m_postOne();
                }
            });
        }
    }
    ~Producers()
    {
        m_round.store(-1, std::memory_order_release);
        for (auto& t : m_threads) t.join();
    }
    void Round() { m_round.fetch_add(1, std::memory_order_acq_rel); }
    int64_t Count() const { return int64_t(m_threads.size()); }

private:
    std::function<void()> m_postOne;
    std::atomic<int64_t> m_round{0};
    std::vector<std::thread> m_threads;
};

class CountEvent : public ICmEvent {
public:
    explicit CountEvent(std::atomic<int64_t>& aCounter) : m_counter(aCounter) {}
    CmResult OnEventFire() override
    {
        m_counter.fetch_add(1, std::memory_order_release);
        return CM_OK;
    }

private:
    std::atomic<int64_t>& m_counter;
};

std::string ProducerPair(const benchmark::State& aState)
{
    return "posted events, " + std::to_string(aState.range(0)) + " producer(s)";
}

// The same round for both sides: start the producers, wait until the consumer has run
// everything they posted.
void RunRounds(benchmark::State& aState, Producers& aProducers, const std::atomic<int64_t>& aFired, bool aOurs)
{
    Stopwatch watch;
    int64_t target = 0;
    for (auto _ : aState) {
        watch.Start();
        target += aProducers.Count() * kPerProducer;
        aProducers.Round();
        WaitFor(aFired, target);
        watch.Stop();
    }
    Report(aState, ProducerPair(aState), aOurs, watch.Nanos(), target);
}

void BM_AsioPost(benchmark::State& state)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread consumer([&] { io.run(); });
    std::atomic<int64_t> fired{0};
    {
        Producers producers(int(state.range(0)), [&] {
            boost::asio::post(io, [&fired] { fired.fetch_add(1, std::memory_order_release); });
        });
        RunRounds(state, producers, fired, false);
    }
    work.reset();
    io.stop();
    consumer.join();
}

void BM_PostedEvents(benchmark::State& state)
{
    std::unique_ptr<ACmThread> consumer(ACmThread::CreateTaskThread("bench_events", 1));
    ICmEventQueue* queue = consumer->GetEventQueue();
    std::atomic<int64_t> fired{0};
    {
        Producers producers(int(state.range(0)), [&] { queue->PostEvent(new CountEvent(fired)); });
        RunRounds(state, producers, fired, true);
    }
    consumer->Stop();
}

// Peer first, so that ours can show the ratio.
BENCHMARK(BM_AsioPost)->ArgName("producers")->Arg(1)->UseRealTime();
BENCHMARK(BM_PostedEvents)->ArgName("producers")->Arg(1)->UseRealTime();
BENCHMARK(BM_AsioPost)->ArgName("producers")->Arg(2)->UseRealTime();
BENCHMARK(BM_PostedEvents)->ArgName("producers")->Arg(2)->UseRealTime();
BENCHMARK(BM_AsioPost)->ArgName("producers")->Arg(8)->UseRealTime();
BENCHMARK(BM_PostedEvents)->ArgName("producers")->Arg(8)->UseRealTime();

const char kChainPair[] = "zero-delay timers vs a post chain";

// A plain chain: each handler posts the next one, on a context with nothing else armed.
void BM_AsioPostChain(benchmark::State& state)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<int64_t> fired{0};
    struct Chain {
        boost::asio::io_context& io;
        std::atomic<int64_t>& fired;
        int64_t target;
        void operator()() const
        {
            int64_t n = fired.fetch_add(1, std::memory_order_release) + 1;
            if (n < target) boost::asio::post(io, *this);
        }
    };
    Stopwatch watch;
    int64_t target = 0;
    for (auto _ : state) {
        watch.Start();
        target += kChain;
        boost::asio::post(io, Chain{io, fired, target});
        WaitFor(fired, target);
        watch.Stop();
    }
    work.reset();
    runner.join();
    Report(state, kChainPair, false, watch.Nanos(), target);
}
BENCHMARK(BM_AsioPostChain)->UseRealTime();

// A timer that schedules itself again with zero delay until it has fired enough.
class Rearming : public CCmTimerWrapperIDSink {
public:
    explicit Rearming(std::atomic<int64_t>& aFired) : m_fired(aFired) {}
    void Start(int64_t aTarget)
    {
        m_target = aTarget;
        m_timer.Schedule(this, CCmTimeValue(), 1);
    }
    void OnTimer(CCmTimerWrapperID*) override
    {
        int64_t n = m_fired.fetch_add(1, std::memory_order_release) + 1;
        if (n < m_target) m_timer.Schedule(this, CCmTimeValue(), 1);
    }
    CCmTimerWrapperID m_timer;

private:
    std::atomic<int64_t>& m_fired;
    int64_t m_target = 0;
};

class StartEvent : public ICmEvent {
public:
    StartEvent(Rearming& aTimer, int64_t aTarget) : m_timer(aTimer), m_target(aTarget) {}
    CmResult OnEventFire() override
    {
        m_timer.Start(m_target);
        return CM_OK;
    }

private:
    Rearming& m_timer;
    int64_t m_target;
};

void BM_ZeroDelayTimers(benchmark::State& state)
{
    std::unique_ptr<ACmThread> thread(ACmThread::CreateTaskThread("bench_timers", 2));
    std::atomic<int64_t> fired{0};
    Rearming timer(fired);
    Stopwatch watch;
    int64_t target = 0;
    for (auto _ : state) {
        watch.Start();
        target += kChain;
        thread->GetEventQueue()->PostEvent(new StartEvent(timer, target));
        WaitFor(fired, target);
        watch.Stop();
    }
    thread->Stop();
    Report(state, kChainPair, true, watch.Nanos(), target);
}
BENCHMARK(BM_ZeroDelayTimers)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, pair] : Pairs()) {
        if (pair.peer > 0 && pair.ours > 0)
            std::printf("%s: %.1f ns vs %.1f ns per item, %.2fx the peer's time\n", name.c_str(), pair.ours,
                        pair.peer, pair.ours / pair.peer);
    }
    return 0;
}
