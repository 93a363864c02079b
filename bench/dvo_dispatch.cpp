// Items per second from another thread to a function run on the pumped main thread:
//   BM_DispatchMainThread  through dvoutil::Async::dispatchMainThread and its epoll loop
//   BM_BareEventfdDeque    the same hand-off over a bare eventfd and a mutex-guarded deque
// Both consumers wait the same way (poll on the descriptor, then handle what is ready).
// Compare items_per_second; the dispatcher should reach at least half of the bare loop.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <torvel/dvoutil/async.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

constexpr int kBatch = 1000;

// A producer thread that posts whatever the benchmark asks for, until it is stopped.
class Producer {
public:
    explicit Producer(std::function<void()> post)
        : m_thread([this, post = std::move(post)] {
              int64_t sent = 0;
              while (!m_stop.load(std::memory_order_acquire)) {
                  const int64_t wanted = m_wanted.load(std::memory_order_acquire);
                  if (sent == wanted) {
                      std::this_thread::yield();
                      continue;
                  }
                  for (; sent < wanted; ++sent) post();
              }
          })
    {
    }
    ~Producer()
    {
        m_stop.store(true, std::memory_order_release);
        m_thread.join();
    }
    void Want(int64_t total) { m_wanted.store(total, std::memory_order_release); }

private:
    std::atomic<int64_t> m_wanted{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Pumps until the counter reaches the target: poll the descriptor, then handle.
template <class Handle>
void PumpTo(int fd, const std::atomic<int64_t>& counter, int64_t target, Handle&& handle)
{
    pollfd watched{fd, POLLIN, 0};
    while (counter.load(std::memory_order_relaxed) < target) {
        ::poll(&watched, 1, 100);
        handle();
    }
}

void BM_DispatchMainThread(benchmark::State& state)
{
    dvoutil::Async::acquire();
    auto async = dvoutil::Async::getInstance();
    std::atomic<int64_t> ran{0};
    {
        Producer producer([&ran] {
            dvoutil::Async::dispatchMainThread([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        });
        int64_t target = 0;
        for (auto _ : state) {
            target += kBatch;
            producer.Want(target);
            PumpTo(async->pollFd(), ran, target, [&] { async->dispatchReady(); });
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    dvoutil::Async::release();
}
BENCHMARK(BM_DispatchMainThread)->UseRealTime();

class BareLoop {
public:
    BareLoop() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~BareLoop() { ::close(m_fd); }
    int Fd() const { return m_fd; }
    void Post(std::function<void()> function)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(function));
        }
        const uint64_t one = 1;
        benchmark::DoNotOptimize(::write(m_fd, &one, sizeof one));
    }
    void DispatchReady()
    {
        uint64_t count;
        if (::read(m_fd, &count, sizeof count) != sizeof count) return;
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(m_mutex);
            batch.swap(m_queue);
        }
        for (auto& function : batch) function();
    }

private:
    int m_fd;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
};

void BM_BareEventfdDeque(benchmark::State& state)
{
    BareLoop loop;
    std::atomic<int64_t> ran{0};
    {
        Producer producer([&] { loop.Post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }); });
        int64_t target = 0;
        for (auto _ : state) {
            target += kBatch;
            producer.Want(target);
            PumpTo(loop.Fd(), ran, target, [&] { loop.DispatchReady(); });
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareEventfdDeque)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
