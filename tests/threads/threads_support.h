#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "dorn/clock.h"
#include "dorn/event.h"
#include "dorn/thread.h"

namespace threadstest {

// An event that runs a function and counts its own destruction.
class FnEvent : public dorn::FunctionEvent {
public:
    explicit FnEvent(std::function<void()> aFn, std::atomic<int>* aDestroyed = nullptr, uint32_t aType = 0)
        : dorn::FunctionEvent(std::move(aFn), aType), m_pDestroyed(aDestroyed)
    {
    }
    ~FnEvent() override
    {
        if (m_pDestroyed) ++*m_pDestroyed;
    }

private:
    std::atomic<int>* m_pDestroyed;
};

// Runs aFn on the thread and returns once it has run there.
inline CmResult RunOn(ACmThread* aThread, std::function<void()> aFn)
{
    return aThread->GetEventQueue()->SendEvent(new FnEvent(std::move(aFn)));
}

// A gate one thread waits at until another opens it.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

// A manual clock and a pumped thread object bound to the test's thread, so that timers
// scheduled by the test run when the test pumps.
class PumpedFixture {
public:
    PumpedFixture() : m_thread(ACmThread::CreatePumpedThread("pumped_test", 9001)) {}
    ~PumpedFixture() { m_thread->HeartBeat(); }
    ACmThread* Thread() { return m_thread.get(); }
    void Advance(int64_t aMillis)
    {
        m_clock->AdvanceMillis(aMillis);
        m_thread->HeartBeat();
    }
    void Pump() { m_thread->HeartBeat(); }

protected:
    dorn::ScopedManualClock m_clock;
    std::unique_ptr<ACmThread> m_thread;
};

}  // namespace threadstest
