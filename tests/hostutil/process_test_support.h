#pragma once

// Child processes for the process tests: a program under a name of the test's choosing,
// optionally run as another user, and code run in a forked child.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace processtest {

inline constexpr int kWatchdogMillis = 10'000;

// True once the condition holds; false when the watchdog ends the wait first.
inline bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogMillis);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::yield();
    }
    return true;
}

inline int OpenPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// Waits (under the watchdog) until the process has ended, reaped or not. True when it
// ended or was already gone.
inline bool WaitForExit(pid_t pid)
{
    const int pidfd = OpenPidfd(pid);
    if (pidfd < 0) return errno == ESRCH;
    pollfd ready{pidfd, POLLIN, 0};
    const bool ended = ::poll(&ready, 1, kWatchdogMillis) == 1;
    ::close(pidfd);
    return ended;
}

inline bool ProcessEntryExists(pid_t pid)
{
    return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

struct User {
    uid_t uid;
    gid_t gid;
};
inline std::optional<User> Nobody()
{
    const passwd* entry = ::getpwnam("nobody");
    if (!entry) return std::nullopt;
    return User{entry->pw_uid, entry->pw_gid};
}

// Drops every id to the user's (supplementary groups included); false when refused.
inline bool BecomeUser(const User& user)
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
           ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// Runs `body` in a forked child (which may change its ids); true when it returned true.
inline bool RunInChild(const std::function<bool()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A copy of /bin/sleep under another file name, in a folder every user may read.
class NamedProgram {
public:
    explicit NamedProgram(const std::string& name) : m_folder(testsupport::MakeTempDir("torvel-proc"))
    {
        m_path = m_folder + "/" + name;
        std::error_code error;
        std::filesystem::copy_file("/bin/sleep", m_path, error);
        ::chmod(m_folder.c_str(), 0755);
        ::chmod(m_path.c_str(), 0755);
    }
    ~NamedProgram()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    NamedProgram(const NamedProgram&) = delete;
    NamedProgram& operator=(const NamedProgram&) = delete;
    const std::string& path() const { return m_path; }
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
    std::string m_path;
};

// A running program (argv[0] = its path), optionally as another user; killed and
// reaped at the end.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, std::optional<User> as = std::nullopt)
    {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            if (as && !BecomeUser(*as)) ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child()
    {
        if (m_pid <= 0 || m_reaped) return;
        ::kill(m_pid, SIGKILL);
        Reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // Running (not yet ended, nor reaped).
    bool Alive() const
    {
        siginfo_t info{};
        return !m_reaped &&
               ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // Waits for the end; the raw wait status.
    int Reap()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        return status;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

// The process ids of "dwProcessId=<id>" in a launch line; 0 when absent.
inline pid_t LoggedProcessId(const std::string& line)
{
    const size_t at = line.find("dwProcessId=");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(line.substr(at + 12)));
}

}  // namespace processtest
