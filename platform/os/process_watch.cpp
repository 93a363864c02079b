/*
 * Lets one thread sleep until a watched process ends or another thread wakes it. Open must succeed
 * before Add or Wait; Add then registers a pidfd under its pid, and Wait turns epoll events back
 * into pids and drops those entries. Entries without a pidfd never reach epoll, so Wait shortens
 * its sleep and probes them itself.
 */
#include "os/process_watch.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dorn {
namespace {

std::atomic<bool> g_pidfdUnavailable{false};

// The eventfd's key in the epoll set; process keys are pids, which are never 0 here.
constexpr uint64_t kWakeKey = ~0ull;

}  // namespace

ProcessWatch::~ProcessWatch()
{
    Close();
}

bool ProcessWatch::Open()
{
    if (IsOpen()) return true;
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) return false;
    m_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (m_event < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_event, &event) != 0) {
        // Close makes system calls that may change errno, so the cause of the failure is kept for
        // the caller.
        const int saved = errno;
        Close();
        errno = saved;
        return false;
    }
    return true;
}

void ProcessWatch::Close()
{
    for (auto& [pid, fd] : m_watched)
        if (fd >= 0) ::close(fd);
    m_watched.clear();
    if (m_event >= 0) ::close(m_event);
    if (m_epoll >= 0) ::close(m_epoll);
    m_event = m_epoll = -1;
}

// Writes add up in the eventfd counter, and one read resets it to 0. Three wakes before a Wait
// therefore show up as a single woken result.
bool ProcessWatch::Wake()
{
    if (m_event < 0) return false;
    const uint64_t one = 1;
    return ::write(m_event, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

bool ProcessWatch::Add(uint32_t pid, int pidfd)
{
    // The old entry goes first, so when registration fails below, the pid is no longer in the set
    // at all.
    Remove(pid);
    if (pidfd >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = pid;
        // Ownership passed with the call, so the descriptor is closed on failure too and the
        // caller must not close it again.
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, pidfd, &event) != 0) {
            ::close(pidfd);
            return false;
        }
    }
    m_watched[pid] = pidfd;
    return true;
}

void ProcessWatch::Remove(uint32_t pid)
{
    auto it = m_watched.find(pid);
    if (it == m_watched.end()) return;
    // Closing the last descriptor of a file also takes it out of the epoll set.
    if (it->second >= 0) ::close(it->second);
    m_watched.erase(it);
}

ProcessWatch::Ready ProcessWatch::Wait()
{
    Ready ready;
    bool polled = false;
    // One entry without a pidfd is enough to limit the sleep for the whole set.
    for (const auto& [pid, fd] : m_watched) polled = polled || fd < 0;
    epoll_event events[64];
    const int n = ::epoll_wait(m_epoll, events, 64, polled ? kPollMillis : -1);
    if (n < 0) {
        // An interrupting signal gives an empty result, not a failure; the caller simply waits
        // again.
        ready.failed = errno != EINTR;
        return ready;
    }
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            uint64_t count = 0;
            while (::read(m_event, &count, sizeof count) < 0 && errno == EINTR) {
            }
            ready.woken = true;
            continue;
        }
        const uint32_t pid = static_cast<uint32_t>(events[i].data.u64);
        // A pidfd stays readable once its process has ended. Without this removal, every later
        // Wait would return at once and report the pid again.
        Remove(pid);
        ready.ended.push_back(pid);
    }
    if (polled) {
        // Ids are collected first because erasing inside the loop over m_watched would invalidate
        // its iterator.
        std::vector<uint32_t> gone;
        // Only ESRCH means gone; EPERM comes from a living process this user may not signal.
        for (const auto& [pid, fd] : m_watched)
            if (fd < 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) gone.push_back(pid);
        for (uint32_t pid : gone) {
            m_watched.erase(pid);
            ready.ended.push_back(pid);
        }
    }
    return ready;
}

int ProcessWatch::OpenPidfd(uint32_t pid)
{
    if (g_pidfdUnavailable.load()) {
        errno = ENOSYS;
        return -1;
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return -1;
    // pidfds are close-on-exec from the start.
    return static_cast<int>(fd);
}

bool ProcessWatch::PidfdUnavailable()
{
    return g_pidfdUnavailable.load();
}

void ProcessWatch::SetPidfdUnavailable(bool unavailable)
{
    g_pidfdUnavailable.store(unavailable);
}

}  // namespace dorn
