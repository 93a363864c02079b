/*
 * Starts child processes for tests, exchanges lines with them over pipes, and finds loopback ports
 * and temp directories for them. PeerProcess gives up its pipe before the constructor returns and
 * keeps the pid and one line, while DrivenPeer holds both pipe ends and a pidfd until it is
 * destroyed. TinyProxy builds on the rest: a temp dir, a free port, a config file, a PeerProcess,
 * then connects until the port answers. A pipe, fork or spawn that fails leaves the pid at -1, so
 * callers check the object's state after construction.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

std::string MakeTempDir(const char* aStem)
{
    std::string pattern = std::string("/tmp/") + aStem + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a writable,
    // null-terminated buffer.
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

bool AcceptsOnLoopback(uint16_t aPort)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With no listener, a loopback connect is refused at once, so callers can poll with this.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    ::close(fd);
    return ok;
}

PeerProcess::PeerProcess(const std::vector<std::string>& aArgv, bool aReadLine)
{
    int out[2];
    if (::pipe(out) != 0) return;
    pid_t pid = ::fork();
    if (pid < 0) return;
    // If execv fails, the child leaves through _exit, which skips the exit handlers and stdio
    // buffers copied from the test process. The parent still has a pid then, and reads end of file
    // instead of a line.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : aArgv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed by now, so a child that exits early gives end
    // of file below instead of a ten-second wait.
    m_pid = pid;
    if (aReadLine) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is checked again even when the child
            // stays silent. Whatever arrived before a timeout or end of file stays in m_line.
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            m_line += c;
        }
    }
    ::close(out[0]);
}

PeerProcess::~PeerProcess()
{
    // The wait below has no time limit, so a peer has to end on SIGTERM.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

DrivenPeer::DrivenPeer(const std::vector<std::string>& aArgv, bool aAsNobody)
{
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children; a stray copy of the write end would
    // stop the child from seeing end of input. The dup2 copies at 0 and 1 don't carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<std::string> args;
    // setpriv replaces itself with the program, so the spawned pid is the program's own.
    if (aAsNobody)
        args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    args.insert(args.end(), aArgv.begin(), aArgv.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    // The child is not reaped yet, so its pid can't have passed to another process.
    m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

DrivenPeer::~DrivenPeer()
{
    // End of input lets the child finish on its own (and clean up after itself); one that
    // does not within a few seconds is killed.
    if (m_in >= 0) ::close(m_in);
    // Wait sets m_reaped when it collects the child; testing it again keeps the kill away from a
    // pid that is no longer ours.
    if (m_pid > 0 && !m_reaped && Wait(5000) < 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
    if (m_out >= 0) ::close(m_out);
    if (m_pidfd >= 0) ::close(m_pidfd);
}

bool DrivenPeer::Send(const std::string& aLine)
{
    if (m_in < 0) return false;
    std::string line = aLine + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // write may take only part of the line, so the loop goes on from what was accepted.
        ssize_t n = ::write(m_in, line.data() + done, line.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string DrivenPeer::ReadLine(int aTimeoutMillis)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMillis);
    for (;;) {
        // One read can bring several lines. With "ok\nnext\n" buffered, end is 2: "ok" is
        // returned, three characters are erased, and "next\n" waits for the next call.
        size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (m_out < 0 || left.count() <= 0) return "";
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[512];
        ssize_t n = ::read(m_out, chunk, sizeof(chunk));
        if (n <= 0) return "";
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string DrivenPeer::Command(const std::string& aLine, int aTimeoutMillis)
{
    // Replies match commands by order alone, so a late answer to a timed-out command would be read
    // as the answer to the next one.
    return Send(aLine) ? ReadLine(aTimeoutMillis) : std::string();
}

bool DrivenPeer::Signal(int aSignal)
{
    return m_pid > 0 && !m_reaped && ::kill(m_pid, aSignal) == 0;
}

int DrivenPeer::Wait(int aTimeoutMillis)
{
    if (m_pid <= 0) return -1;
    if (m_reaped) return m_status;
    // A pidfd turns readable when the process ends, which gives waitpid a time limit it lacks by
    // itself.
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        if (::poll(&p, 1, aTimeoutMillis) <= 0) return -1;
    }
    if (::waitpid(m_pid, &m_status, 0) != m_pid) return -1;
    m_reaped = true;
    return m_status;
}

TinyProxy::TinyProxy(const std::string& aUser, const std::string& aPassword)
{
    m_dir = MakeTempDir("torvel-tinyproxy");
    m_port = FreeTcpPort();
    std::ofstream conf(m_dir + "/tinyproxy.conf");
    conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
         << "LogFile \"" << m_dir << "/tinyproxy.log\"\nLogLevel Connect\nDisableViaHeader Yes\n"
         << "PidFile \"" << m_dir << "/tinyproxy.pid\"\n";
    if (!aUser.empty()) conf << "BasicAuth " << aUser << " " << aPassword << "\n";
    // The config must be flushed to disk before tinyproxy starts and reads it.
    conf.close();
    // With -d tinyproxy stays in the foreground, so the pid held here is the proxy itself and
    // SIGTERM reaches it.
    m_process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", m_dir + "/tinyproxy.conf"}, false);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_ok && std::chrono::steady_clock::now() < until) {
        m_ok = AcceptsOnLoopback(m_port);
        if (!m_ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TinyProxy::~TinyProxy()
{
    // Stops and reaps the proxy first, so it no longer writes its log or pid file while the
    // directory is removed.
    m_process.reset();
    if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
}

std::string TinyProxy::Log() const
{
    std::ifstream in(m_dir + "/tinyproxy.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint16_t FreeTcpPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(at);
    uint16_t port = 0;
    // The port in at is still 0, which makes the kernel pick a free one; getsockname reads it
    // back. 0 is returned when either call fails.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
        port = ntohs(at.sin_port);
    ::close(fd);
    return port;
}

}  // namespace testsupport
