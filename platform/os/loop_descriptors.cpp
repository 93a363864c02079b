/*
 * Gives a single thread one epoll descriptor to sleep on, watching an eventfd for wake-ups and a
 * periodic timerfd for ticks. Open builds the set in local variables and stores m_epoll last,
 * because IsOpen and Wait test that one. Wake adds to the eventfd, and Wait reads whatever epoll
 * reported. The watch is level-triggered, so a descriptor left unread is reported again by the
 * next Wait.
 */
#include "os/loop_descriptors.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

namespace dorn {
namespace {

// The exchange leaves -1 behind, so a second Close, or the destructor after Close, cannot close a
// number the system has since given to another file.
void closeFd(std::atomic<int>& fd)
{
    int old = fd.exchange(-1, std::memory_order_acq_rel);
    if (old >= 0) ::close(old);
}

bool watch(int epoll, int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Reads the 8-byte counter of an eventfd or timerfd; false when there was nothing.
bool drain(int fd)
{
    uint64_t count = 0;
    ssize_t n;
    do {
        n = ::read(fd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof count) && count > 0;
}

}  // namespace

LoopDescriptors::~LoopDescriptors()
{
    Close();
}

bool LoopDescriptors::Open(int tickMillis)
{
    // A tick of 0 is refused because a zero it_value would leave the timer disarmed.
    if (IsOpen() || tickMillis <= 0) {
        errno = IsOpen() ? EBUSY : EINVAL;
        return false;
    }
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    itimerspec period{};
    period.it_interval.tv_sec = tickMillis / 1000;
    // A tick of 1500 ms becomes 1 s and 500,000,000 ns; timerfd_settime rejects a tv_nsec of a
    // full second or more.
    period.it_interval.tv_nsec = static_cast<long>(tickMillis % 1000) * 1'000'000;
    period.it_value = period.it_interval;
    bool ok = epoll >= 0 && event >= 0 && timer >= 0 && watch(epoll, event) && watch(epoll, timer) &&
              ::timerfd_settime(timer, 0, &period, nullptr) == 0;
    if (!ok) {
        // close can overwrite errno, so the cause of the failure is kept across the cleanup.
        int saved = errno;
        for (int fd : {epoll, event, timer})
            if (fd >= 0) ::close(fd);
        errno = saved;
        return false;
    }
    m_event.store(event, std::memory_order_release);
    m_timer.store(timer, std::memory_order_release);
    m_epoll.store(epoll, std::memory_order_release);
    return true;
}

void LoopDescriptors::Close()
{
    closeFd(m_epoll);
    closeFd(m_timer);
    closeFd(m_event);
}

bool LoopDescriptors::Wake()
{
    int fd = m_event.load(std::memory_order_acquire);
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof one);
}

LoopDescriptors::Ready LoopDescriptors::Wait(int timeoutMillis)
{
    Ready ready;
    int epoll = m_epoll.load(std::memory_order_acquire);
    if (epoll < 0) return ready;
    epoll_event events[2];
    int n = ::epoll_wait(epoll, events, 2, timeoutMillis < 0 ? -1 : timeoutMillis);
    const int event = m_event.load(std::memory_order_acquire);
    const int timer = m_timer.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        // Reading resets the counter, so several Wake calls before one Wait merge into one woken.
        if (events[i].data.fd == event) ready.woken = drain(event) || ready.woken;
        if (events[i].data.fd == timer) ready.ticked = drain(timer) || ready.ticked;
    }
    return ready;
}

bool LoopDescriptors::WaitTickPending(int timeoutMillis) const
{
    // Polling the timerfd directly keeps a pending wake-up from ending this wait.
    pollfd watched{m_timer.load(std::memory_order_acquire), POLLIN, 0};
    if (watched.fd < 0) return false;
    int n;
    do {
        n = ::poll(&watched, 1, timeoutMillis);
    } while (n < 0 && errno == EINTR);
    return n == 1 && (watched.revents & POLLIN) != 0;
}

}  // namespace dorn
