#include "support/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
    m_pid = pid;
    if (aReadLine) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            m_line += c;
        }
    }
    ::close(out[0]);
}

PeerProcess::~PeerProcess()
{
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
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
    conf.close();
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
        port = ntohs(at.sin_port);
    ::close(fd);
    return port;
}

}  // namespace testsupport
