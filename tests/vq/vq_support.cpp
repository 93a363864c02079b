/*
 * Runs the peer side of the transport tests and makes their certificates. The server's constructor
 * binds a loopback socket and queues the first accept or receive, then starts a thread that runs
 * the handlers. Each handler records what arrived, echoes it if asked and starts the next
 * operation, so the loops keep themselves going until an error or the destructor ends them.
 * Received text crosses threads under a mutex and the flags are atomic, while the session list is
 * touched on the server's thread alone.
 */
#include "vq_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vqtest {

using asio::ip::tcp;
using asio::ip::udp;

// One accepted TCP or TLS connection. Pending handlers hold a shared pointer to it, so it outlives
// its removal from the server's list until they have run.
struct EchoServer::Session : std::enable_shared_from_this<Session> {
    Session(EchoServer* aServer, tcp::socket aSocket) : server(aServer), socket(std::move(aSocket)) {}
    void Start()
    {
        if (server->m_tls) {
            // The TLS stream only refers to the socket, so the socket is declared before it and
            // destroyed after it.
            tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *server->m_tls);
            tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](auto ec) {
                if (!ec) self->Read();
            });
        } else {
            Read();
        }
    }
    void Read()
    {
        // The flag is checked only before a new read starts: a read already pending when reading
        // is switched off still completes and is recorded.
        if (!server->m_reading) return;
        auto handler = [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (ec) return;
            std::string data(self->buf.data(), n);
            {
                std::lock_guard<std::mutex> lock(self->server->m_mutex);
                self->server->m_received += data;
            }
            if (self->server->m_echo) {
                // The bytes must stay valid until the asynchronous write ends, so the completion
                // handler shares ownership of them.
                auto out = std::make_shared<std::string>(std::move(data));
                auto done = [self, out](boost::system::error_code, size_t) {};
                if (self->tls) {
                    asio::async_write(*self->tls, asio::buffer(*out), done);
                } else {
                    asio::async_write(self->socket, asio::buffer(*out), done);
                }
            }
            self->Read();
        };
        if (tls) {
            tls->async_read_some(asio::buffer(buf), handler);
        } else {
            socket.async_read_some(asio::buffer(buf), handler);
        }
    }
    EchoServer* server;
    tcp::socket socket;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    std::array<char, 65536> buf{};
};

EchoServer::EchoServer(Kind aKind, const std::string& aCertFile, const std::string& aKeyFile) : m_kind(aKind)
{
    const auto loopback = asio::ip::address_v4::loopback();
    if (aKind == Kind::Udp) {
        m_udp = std::make_unique<udp::socket>(m_io, udp::endpoint(loopback, 0));
        m_port = m_udp->local_endpoint().port();
        ReadUdp();
    } else {
        if (aKind == Kind::Tls) {
            m_tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            m_tls->use_certificate_chain_file(aCertFile);
            m_tls->use_private_key_file(aKeyFile, asio::ssl::context::pem);
        }
        // Port 0 lets the system pick a free port, which is then read back for the tests to
        // connect to.
        m_acceptor = std::make_unique<tcp::acceptor>(m_io, tcp::endpoint(loopback, 0));
        m_port = m_acceptor->local_endpoint().port();
        Accept();
    }
    m_thread = std::thread([this] {
        // Without the work guard, run() would return as soon as no operation was pending, and
        // later posts would never be executed.
        auto work = asio::make_work_guard(m_io);
        m_io.run();
    });
}

EchoServer::~EchoServer()
{
    m_io.stop();
    m_thread.join();
}

void EchoServer::Accept()
{
    m_acceptor->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        ++m_accepted;
        auto session = std::make_shared<Session>(this, std::move(socket));
        m_sessions.push_back(session);
        session->Start();
        Accept();
    });
}

void EchoServer::ReadUdp()
{
    // Buffer and sender address are members reused for each datagram; the next receive starts only
    // after the reply has used them.
    m_udp->async_receive_from(asio::buffer(m_udpBuf), m_udpFrom, [this](boost::system::error_code ec, size_t n) {
        if (ec) return;
        std::string data(m_udpBuf.data(), n);
        m_lastPeerPort = m_udpFrom.port();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received += data;
        }
        if (m_echo) {
            boost::system::error_code ignored;
            m_udp->send_to(asio::buffer(data), m_udpFrom, 0, ignored);
        }
        ReadUdp();
    });
}

std::string EchoServer::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

void EchoServer::CloseClients()
{
    // The caller blocks until the posted handler has run, which keeps the captured promise alive.
    // Calling this on the server's own thread would deadlock.
    std::promise<void> done;
    asio::post(m_io, [this, &done] {
        for (auto& s : m_sessions) {
            boost::system::error_code ignored;
            s->socket.shutdown(tcp::socket::shutdown_both, ignored);
            s->socket.close(ignored);
        }
        m_sessions.clear();
        done.set_value();
    });
    done.get_future().wait();
}

void EchoServer::SetReading(bool aReading)
{
    m_reading = aReading;
    if (!aReading) return;
    asio::post(m_io, [this] {
        // Sessions that stopped have no read pending to revive them, so each is started again
        // here, on the server's thread.
        for (auto& s : m_sessions) s->Read();
    });
}

// ---------------------------------------------------------------------------------------

TestCertificates::TestCertificates()
{
    // mkdtemp writes the chosen name into this array. If it fails, ok stays false and the empty
    // m_dir makes the destructor skip the removal.
    char tmpl[] = "/tmp/vqcertsXXXXXX";
    if (!::mkdtemp(tmpl)) return;
    m_dir = tmpl;
    const std::string d = m_dir;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // copy_extensions carries the subjectAltName from the request into the signed certificate.
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // openssl reads them.
    std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca=tca\n[tca]\ndir=" << d
                                 << "\ndatabase=" << d << "/index.txt\nserial=" << d
                                 << "/serial\nnew_certs_dir=" << d
                                 << "\ndefault_md=sha256\npolicy=any\ncopy_extensions=copy\nunique_subject=no\n"
                                    "[any]\ncommonName=supplied\n";
    std::ofstream(d + "/index.txt");
    std::ofstream(d + "/serial") << "1000\n";
    auto leaf = [&](const std::string& name, const std::string& san, const std::string& dates, const std::string& ca) {
        return Run("openssl req" + ec + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                   ".csr -subj /CN=" + name + " -addext subjectAltName=" + san) &&
               Run("openssl ca -batch -config " + d + "/ca.cnf -cert " + d + "/" + ca + ".pem -keyfile " + d + "/" +
                   ca + ".key -in " + d + "/" + name + ".csr -out " + d + "/" + name + ".pem " + dates);
    };
    const std::string valid = "-days 30";
    // Both authorities come first because the leaves are signed with their keys; the first failing
    // command skips the rest and leaves ok false.
    ok = Run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 30 -subj /CN=vq-test-ca") &&
         Run("openssl req -x509" + ec + "-keyout " + d + "/otherca.key -out " + d +
             "/otherca.pem -days 30 -subj /CN=vq-other-ca") &&
         leaf("good", "DNS:localhost,IP:127.0.0.1", valid, "ca") &&
         leaf("good2", "DNS:localhost,IP:127.0.0.1", valid, "ca") &&
         leaf("expired", "DNS:localhost,IP:127.0.0.1", "-startdate 20200101000000Z -enddate 20200201000000Z", "ca") &&
         leaf("wronghost", "DNS:other.example", valid, "ca") &&
         leaf("unknownca", "DNS:localhost,IP:127.0.0.1", valid, "otherca");
}

TestCertificates::~TestCertificates()
{
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool TestCertificates::Run(const std::string& aCommand)
{
    return std::system((aCommand + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Frame(const std::string& aPdu)
{
    // The prefix is the payload length, most significant byte first, without its own four bytes:
    // 300 bytes give 00 00 01 2C and a 304-byte result.
    std::string out(4, '\0');
    const uint32_t n = static_cast<uint32_t>(aPdu.size());
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out + aPdu;
}

}  // namespace vqtest
