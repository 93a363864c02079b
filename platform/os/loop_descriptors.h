#pragma once

#include <atomic>
#include <cstdint>

#include "dorn/dorn_export.h"

namespace dorn {

// The descriptors of a main-thread loop, in place of a window's message queue and timer:
// one epoll descriptor watching an eventfd (wake-ups for posted work) and a periodic
// CLOCK_MONOTONIC timerfd. All three are CLOEXEC; the eventfd and timerfd never block.
// Wake may be called from any thread; Wait, Open and Close belong to the owner thread.
class DORN_API LoopDescriptors {
public:
    // What one wake-up found; both descriptors are consumed by the Wait that saw them.
    struct Ready {
        bool woken = false;   // the eventfd was signalled at least once
        bool ticked = false;  // the timer expired at least once (the count is not kept)
    };

    LoopDescriptors() = default;
    ~LoopDescriptors();
    LoopDescriptors(const LoopDescriptors&) = delete;
    LoopDescriptors& operator=(const LoopDescriptors&) = delete;

    // Opens the three descriptors, the timer firing every tickMillis. On failure nothing
    // stays open and errno tells why.
    bool Open(int tickMillis);
    void Close();
    bool IsOpen() const { return m_epoll.load(std::memory_order_acquire) >= 0; }

    // The epoll descriptor (readable when Wait would find something), or -1 when closed.
    int PollFd() const { return m_epoll.load(std::memory_order_acquire); }

    // Signals the eventfd; false with errno set when it is closed or cannot take more.
    bool Wake();

    // Waits up to timeoutMillis (0 never blocks, negative waits without bound) and
    // consumes what is ready. An interrupted wait returns what it has (nothing).
    Ready Wait(int timeoutMillis);

    // Blocks up to timeoutMillis until a timer expiry is pending, without consuming it.
    bool WaitTickPending(int timeoutMillis) const;

private:
    std::atomic<int> m_epoll{-1};
    std::atomic<int> m_event{-1};
    std::atomic<int> m_timer{-1};
};

}  // namespace dorn
