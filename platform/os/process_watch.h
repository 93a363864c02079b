#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "dorn/dorn_export.h"

namespace dorn {

// The descriptors of one peer-process watch: an epoll set of pidfds and an eventfd that
// wakes the waiter. The set owns every pidfd handed to it and closes it when the process
// is removed, has ended or the set closes. Processes without a pidfd (kernels without
// pidfd_open) are looked at with kill(pid, 0) every kPollMillis instead.
// Wake may be called from any thread; everything else belongs to one thread at a time.
class DORN_API ProcessWatch {
public:
    static constexpr int kPollMillis = 500;

    struct Ready {
        bool woken = false;
        bool failed = false;              // the wait itself failed (errno tells why)
        std::vector<uint32_t> ended;      // processes seen ending, each reported once
    };

    ProcessWatch() = default;
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    bool Open();
    void Close();
    bool IsOpen() const { return m_epoll >= 0; }

    bool Wake();

    // Takes ownership of pidfd (-1: no pidfd, the process is polled). A process already in
    // the set has its old descriptor closed and replaced.
    bool Add(uint32_t pid, int pidfd);
    void Remove(uint32_t pid);
    size_t Size() const { return m_watched.size(); }

    // Waits without limit (or kPollMillis while polled processes are in the set).
    Ready Wait();

    // A pidfd on pid, or -1 with errno (ENOSYS where the kernel has none).
    static int OpenPidfd(uint32_t pid);
    // Test hook: while set, pidfds count as missing (OpenPidfd fails with ENOSYS).
    static void SetPidfdUnavailable(bool unavailable);
    static bool PidfdUnavailable();

private:
    int m_epoll = -1;
    int m_event = -1;
    std::map<uint32_t, int> m_watched;  // pid -> owned pidfd or -1
};

}  // namespace dorn
