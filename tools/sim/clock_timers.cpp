#include "sim/clock_timers.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <vector>

#include "dorn/asio.h"
#include "dorn/clock.h"

namespace sim {

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

}  // namespace

struct ClockTimers::Core : std::enable_shared_from_this<Core> {
    explicit Core(boost::asio::io_context& aIo) : io(aIo), timer(aIo) {}

    // Every live host's timers, for NextDeadlineMicros.
    struct Registry {
        std::mutex mutex;
        std::unordered_set<Core*> cores;
    };
    static Registry& Cores()
    {
        static Registry* r = new Registry;  // outlives static destruction order
        return *r;
    }

    int64_t Next()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return due.empty() ? kNever : due.begin()->first;
    }

    // On the io thread: runs what has fallen due, then waits for the next deadline.
    void Run()
    {
        for (;;) {
            std::function<void()> work;
            int64_t next = kNever;
            const int64_t now = dorn::NowMicros();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!due.empty() && due.begin()->first <= now) {
                    work = std::move(due.begin()->second);
                    due.erase(due.begin());
                } else if (!due.empty()) {
                    next = due.begin()->first;
                }
            }
            if (work) {
                work();
                continue;
            }
            Arm(next, now);
            return;
        }
    }

    // The real wait is what the clock source needs to reach the deadline; a manual clock
    // brings the wake-up itself through its listener, and the real wait only looks again.
    void Arm(int64_t aDeadline, int64_t aNow)
    {
        if (aDeadline == armed) return;
        armed = aDeadline;
        timer.cancel();
        if (aDeadline == kNever) return;
        timer.expires_after(std::chrono::microseconds(dorn::Clock().RealMicrosFor(aDeadline - aNow)));
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;  // re-armed or cleared
            if (auto core = weak.lock()) {
                core->armed = kNever;
                core->Run();
            }
        });
    }

    // Lets the clock's listener reach the io context while the timers live, and not after.
    struct Waker {
        std::mutex mutex;
        Core* core = nullptr;
    };

    boost::asio::io_context& io;
    boost::asio::steady_timer timer;  // io thread
    int64_t armed = kNever;           // io thread
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    uint64_t listener = 0;
    std::mutex mutex;
    std::multimap<int64_t, std::function<void()>> due;  // by deadline in clock micros
};

ClockTimers::ClockTimers(boost::asio::io_context& aIo) : m_core(std::make_shared<Core>(aIo))
{
    {
        Core::Registry& r = Core::Cores();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.cores.insert(m_core.get());
    }
    m_core->waker->core = m_core.get();
    // A moved manual clock may have made work due: look on the io thread.
    m_core->listener = dorn::AddClockListener([waker = m_core->waker, weak = std::weak_ptr<Core>(m_core)] {
        std::lock_guard<std::mutex> lock(waker->mutex);
        if (!waker->core) return;
        boost::asio::post(waker->core->io, [weak] {
            if (auto core = weak.lock()) core->Run();
        });
    });
}

ClockTimers::~ClockTimers()
{
    dorn::RemoveClockListener(m_core->listener);
    {
        // A listener already running may still post; none does after this.
        std::lock_guard<std::mutex> lock(m_core->waker->mutex);
        m_core->waker->core = nullptr;
    }
    Core::Registry& r = Core::Cores();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.cores.erase(m_core.get());
}

void ClockTimers::After(int64_t aDelayMs, std::function<void()> aWork)
{
    const int64_t now = dorn::NowMicros();
    const int64_t deadline = now + std::max<int64_t>(aDelayMs, 0) * 1000;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->due.emplace(deadline, std::move(aWork));
    }
    // Nothing runs from here: work handed over by due work waits for the next look.
    if (deadline < m_core->armed) m_core->Arm(deadline, now);
}

void ClockTimers::Clear()
{
    std::multimap<int64_t, std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        dropped.swap(m_core->due);
    }
    m_core->timer.cancel();
    m_core->armed = kNever;
}

int64_t ClockTimers::NextDeadlineMicros()
{
    Core::Registry& r = Core::Cores();
    std::lock_guard<std::mutex> lock(r.mutex);
    int64_t next = kNever;
    for (Core* core : r.cores) next = std::min(next, core->Next());
    return next;
}

}  // namespace sim
