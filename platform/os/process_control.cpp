#include "os/process_control.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "os/process_table.h"

extern char** environ;

namespace dorn::os {

namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int sendSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// Waits for the pidfds of launched children and reaps each one that ends. Made at the
// first launch; its thread never leaves. A forked child makes its own: the inherited
// epoll instance is shared with the parent, whose thread would take the child's events.
class ChildReaper {
public:
    // Takes the pidfd on success.
    static bool Watch(int pidfd)
    {
        std::call_once(s_forkHandlers, [] { ::pthread_atfork(&lockAll, &unlockAll, &forgetInChild); });
        std::lock_guard lock(s_mutex);
        if (!s_current) s_current = new ChildReaper();
        if (!s_current->m_running) return false;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = pidfd;
        return ::epoll_ctl(s_current->m_epoll, EPOLL_CTL_ADD, pidfd, &event) == 0;
    }

private:
    ChildReaper() : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (m_epoll < 0) return;
        try {
            std::thread([this] { Run(); }).detach();
            m_running = true;
        } catch (const std::system_error&) {
            ::close(m_epoll);
            m_epoll = -1;
        }
    }

    void Run()
    {
        ::pthread_setname_np(::pthread_self(), "dorn-reaper");
        epoll_event events[16];
        for (;;) {
            const int n = ::epoll_wait(m_epoll, events, 16, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            for (int i = 0; i < n; ++i) {
                const int pidfd = events[i].data.fd;
                siginfo_t info{};
                // ECHILD: the owner of the process reaped it itself; nothing is left to do.
                while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) <
                           0 &&
                       errno == EINTR) {
                }
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, pidfd, nullptr);
                ::close(pidfd);
            }
        }
    }

    static void lockAll() { s_mutex.lock(); }
    static void unlockAll() { s_mutex.unlock(); }
    // In the child only this thread runs: the parent's reaper object is a copy without a
    // thread, kept (not freed) and replaced at the next launch.
    static void forgetInChild()
    {
        if (s_current && s_current->m_epoll >= 0) ::close(s_current->m_epoll);
        if (s_current) s_abandoned = s_current;
        s_current = nullptr;
        s_mutex.unlock();
    }

    static inline std::once_flag s_forkHandlers;
    static inline std::mutex s_mutex;
    static inline ChildReaper* s_current = nullptr;
    static inline ChildReaper* s_abandoned = nullptr;

    int m_epoll;
    bool m_running = false;
};

// Where no pidfd can be had (descriptors exhausted), a thread waits for that one pid.
void reapLater(pid_t pid)
{
    const int pidfd = openPidfd(pid);
    if (pidfd >= 0 && ChildReaper::Watch(pidfd)) return;
    if (pidfd >= 0) ::close(pidfd);
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The child stays a zombie until this process ends.
    }
}

bool holdsNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// The spawn attributes and file actions, released on every path.
class SpawnSetup {
public:
    SpawnSetup()
    {
        m_ok = ::posix_spawnattr_init(&m_attributes) == 0;
        if (!m_ok) return;
        m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
        if (!m_ok) {
            ::posix_spawnattr_destroy(&m_attributes);
            return;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        m_ok = ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_RESETIDS | POSIX_SPAWN_SETSIGMASK |
                                                             POSIX_SPAWN_SETSIGDEF) == 0 &&
               ::posix_spawnattr_setsigmask(&m_attributes, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&m_attributes, &all) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&m_actions, 3) == 0;
        m_made = true;
    }
    ~SpawnSetup()
    {
        if (!m_made) return;
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return m_ok; }
    const posix_spawnattr_t* attributes() const { return &m_attributes; }
    const posix_spawn_file_actions_t* actions() const { return &m_actions; }

private:
    posix_spawnattr_t m_attributes{};
    posix_spawn_file_actions_t m_actions{};
    bool m_ok = false;
    bool m_made = false;
};

}  // namespace

SpawnOutcome SpawnDetached(const std::string& path, const std::vector<std::string>& arguments)
{
    SpawnOutcome outcome;
    bool refused = path.empty() || holdsNul(path);
    for (const auto& argument : arguments) refused = refused || holdsNul(argument);
    if (refused) {
        outcome.error = path.empty() ? ENOENT : EINVAL;
        return outcome;
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.ok()) {
        outcome.error = ENOMEM;
        return outcome;
    }
    while (outcome.attempts < 2) {
        ++outcome.attempts;
        pid_t pid = 0;
        const int error =
            ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
        if (error == 0) {
            outcome.pid = pid;
            outcome.error = 0;
            reapLater(pid);
            break;
        }
        outcome.error = error;
    }
    return outcome;
}

KillResult KillByNameAndId(const std::string& executable, uint32_t pid)
{
    if (::access("/proc", R_OK | X_OK) != 0) return {KillOutcome::kNoProcessTable, errno};
    const auto matches = [&] {
        const auto process = ReadProcess(pid);
        return !executable.empty() && process && process->name == executable;
    };
    if (!matches()) return {};
    const int pidfd = openPidfd(static_cast<pid_t>(pid));
    if (pidfd < 0) {
        // Gone between the look and the open: nothing of that name is left to stop.
        if (errno == ESRCH) return {};
        return {KillOutcome::kFailed, errno};
    }
    KillResult result;
    if (matches()) {
        if (sendSignal(pidfd, SIGKILL) == 0)
            result = {KillOutcome::kKilled, 0};
        else if (errno != ESRCH)
            result = {KillOutcome::kFailed, errno};
    }
    ::close(pidfd);
    return result;
}

}  // namespace dorn::os
