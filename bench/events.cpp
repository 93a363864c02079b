// Posted-event and zero-delay-timer throughput of the thread objects, each against the
// plain Boost.Asio post that they are built on. Compare items_per_second of a pair:
//   BM_PostedEvents / BM_AsioPost         (two threads: producer -> consumer)
//   BM_ZeroDelayTimers / BM_AsioPostChain (one thread re-arming itself)
// BM_AsioPostChain/1 runs the same chain on a context that also has a timer armed, as
// every thread object's context has (timers and sockets share it): Asio then polls its
// reactor between handlers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "dorn/asio.h"
#include "dorn/event.h"
#include "dorn/thread.h"
#include "dorn/timer_wrapper.h"

namespace {

constexpr int kBatch = 1000;

void WaitFor(const std::atomic<int64_t>& aCounter, int64_t aTarget)
{
    while (aCounter.load(std::memory_order_acquire) < aTarget) std::this_thread::yield();
}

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

void BM_PostedEvents(benchmark::State& state)
{
    std::unique_ptr<ACmThread> consumer(ACmThread::CreateTaskThread("bench_events", 1));
    ICmEventQueue* queue = consumer->GetEventQueue();
    std::atomic<int64_t> fired{0};
    int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) queue->PostEvent(new CountEvent(fired));
        target += kBatch;
        WaitFor(fired, target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostedEvents)->UseRealTime();

void BM_AsioPost(benchmark::State& state)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread consumer([&] { io.run(); });
    std::atomic<int64_t> fired{0};
    int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            boost::asio::post(io, [&fired] { fired.fetch_add(1, std::memory_order_release); });
        }
        target += kBatch;
        WaitFor(fired, target);
    }
    work.reset();
    io.stop();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioPost)->UseRealTime();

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
    int64_t target = 0;
    for (auto _ : state) {
        target += kBatch;
        thread->GetEventQueue()->PostEvent(new StartEvent(timer, target));
        WaitFor(fired, target);
    }
    thread->Stop();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ZeroDelayTimers)->UseRealTime();

void BM_AsioPostChain(benchmark::State& state)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::optional<boost::asio::steady_timer> armed;  // made only when asked: it starts the reactor
    if (state.range(0) != 0) {
        armed.emplace(io);
        armed->expires_after(std::chrono::hours(1));
        armed->async_wait([](const boost::system::error_code&) {});
    }
    std::thread runner([&] { io.run(); });
    std::atomic<int64_t> fired{0};
    int64_t target = 0;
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
    for (auto _ : state) {
        target += kBatch;
        boost::asio::post(io, Chain{io, fired, target});
        WaitFor(fired, target);
    }
    boost::asio::post(io, [&] {
        if (armed) armed->cancel();
    });
    work.reset();
    runner.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioPostChain)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
