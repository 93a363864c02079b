#pragma once

// Real peers that tests start on this machine: any child process (its first stdout line
// read, stopped with SIGTERM at the end), a child driven by command lines, and tinyproxy as an HTTP CONNECT proxy with a
// configuration written to a temp dir.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class PeerProcess {
public:
    // aArgv[0] is the program's path. With aReadLine the constructor waits (up to 10 s)
    // for the child's first line on stdout.
    PeerProcess(const std::vector<std::string>& aArgv, bool aReadLine);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    bool Running() const { return m_pid > 0; }
    const std::string& FirstLine() const { return m_line; }

private:
    pid_t m_pid = -1;
    std::string m_line;
};

// A child driven through pipes: each command line on its stdin is answered by one line on
// its stdout. Spawned with posix_spawn, optionally as the user nobody (switched before the
// program is executed). The destructor closes its stdin, gives it a few seconds to end and
// kills it otherwise.
class DrivenPeer {
public:
    DrivenPeer(const std::vector<std::string>& aArgv, bool aAsNobody = false);
    ~DrivenPeer();
    DrivenPeer(const DrivenPeer&) = delete;
    DrivenPeer& operator=(const DrivenPeer&) = delete;

    bool Running() const { return m_pid > 0 && !m_reaped; }
    pid_t Pid() const { return m_pid; }
    int PidFd() const { return m_pidfd; }

    bool Send(const std::string& aLine);
    // The next reply line; empty when none came within the time or the child closed stdout.
    std::string ReadLine(int aTimeoutMillis = 60000);
    std::string Command(const std::string& aLine, int aTimeoutMillis = 60000);
    bool Signal(int aSignal);
    // Waits (on the pidfd) for the child to end and returns its waitpid status, or -1 when
    // it did not end in time.
    int Wait(int aTimeoutMillis = 60000);

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_buffer;
};

// tinyproxy on 127.0.0.1; with a user name it asks for Basic credentials (it answers
// 407 without them and 401 to wrong ones).
class TinyProxy {
public:
    explicit TinyProxy(const std::string& aUser = "", const std::string& aPassword = "");
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;
    bool ok() const { return m_ok; }
    uint16_t Port() const { return m_port; }
    // The proxy's log so far (LogLevel Connect: one line per CONNECT).
    std::string Log() const;

private:
    std::string m_dir;
    uint16_t m_port = 0;
    bool m_ok = false;
    std::unique_ptr<PeerProcess> m_process;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort();
// Whether something accepts TCP connections on 127.0.0.1 at that port.
bool AcceptsOnLoopback(uint16_t aPort);
// A fresh directory /tmp/<stem>-XXXXXX (empty on failure).
std::string MakeTempDir(const char* aStem);

}  // namespace testsupport
