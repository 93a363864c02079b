/*
 * Starts the peers, makes the certificates and records the callbacks that the HTTP channel tests
 * rely on. Python and openssl run as child processes, and their failures show as a port of 0 or as
 * ok being false, so a test asks for these before it goes on. NewChannel hands out a channel
 * reference that CloseChannel gives back, and the recorder notes for each connect, receive and
 * disconnect what was reported and whether it came on the owner's thread.
 */
#include "http_support.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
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

#include "dorn/message_block.h"
#include "support/hex.h"
#include "support/peers.h"
#include "support/pump.h"
#include "vq/channel_manager.h"
#include "vq/http_url.h"
#include "vq/transport_interfaces.h"

namespace httptest {

using testsupport::MakeTempDir;

namespace {

bool Run(const std::string& aCommand)
{
    return std::system((aCommand + " >/dev/null 2>&1").c_str()) == 0;
}

bool WriteFile(const std::string& aPath, const std::string& aText)
{
    std::ofstream out(aPath);
    out << aText;
    // Closing before the check flushes the buffer, so a write that fails only then, as on a full
    // disk, also gives false.
    out.close();
    return !out.fail();
}

}  // namespace

HttpPeer::HttpPeer(const std::string& aBind, const std::string& aCert, const std::string& aKey)
{
    std::vector<std::string> argv = {"/usr/bin/python3", testsupport::SourcePath("tests/http/http_peer.py"),
                                     "--bind", aBind};
    if (!aCert.empty()) argv.insert(argv.end(), {"--cert", aCert, "--key", aKey});
    m_process = std::make_unique<testsupport::PeerProcess>(argv, true);
    const std::string& line = m_process->FirstLine();
    // A first line "PORT 8123" gives 8123, read from offset 5. With another line m_port stays 0
    // and ok() is false.
    if (line.compare(0, 5, "PORT ") == 0) m_port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
}

Certificates::Certificates(const std::string& aExtraIp)
{
    m_dir = MakeTempDir("torvel-httpcerts");
    if (m_dir.empty()) return;
    const std::string d = m_dir;
    // Makes a key and a request, writes the names to an extension file and has the CA sign,
    // stopping at the first step that fails.
    auto leaf = [&](const std::string& aName, const std::string& aSan) {
        return Run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/" + aName +
                   ".key -subj /CN=" + aName + " -out " + d + "/" + aName + ".csr") &&
               WriteFile(d + "/" + aName + ".ext", "subjectAltName=" + aSan + "\n") &&
               Run("openssl x509 -req -in " + d + "/" + aName + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -days 30 -extfile " + d + "/" + aName + ".ext -out " + d + "/" +
                   aName + ".pem");
    };
    std::string san = "DNS:localhost,IP:127.0.0.1";
    if (!aExtraIp.empty()) san += ",IP:" + aExtraIp;
    // The CA comes first because leaf signs with ca.pem and ca.key; && keeps this order.
    ok = Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -days 30 -subj /CN=torvel-http-test-ca") &&
         leaf("good", san) && leaf("wrong", "DNS:wrong.example");
}

Certificates::~Certificates()
{
    if (!m_dir.empty()) Run("rm -rf " + m_dir);
}

ICmChannelHttpClient* NewChannel(const std::string& aUrl)
{
    CCmHttpUrl* url = nullptr;
    if (CCmChannelManager::Instance()->CreateUrl(url, aUrl) != CM_OK) return nullptr;
    ICmChannelHttpClient* channel = nullptr;
    // If creation fails and leaves channel untouched, the caller gets the null it started with.
    CCmChannelManager::Instance()->CreateChannelHttpClient(channel, url, 4);
    url->ReleaseReference();
    return channel;
}

void CloseChannel(ICmChannelHttpClient*& aChannel)
{
    if (!aChannel) return;
    aChannel->Disconnect(CM_OK);
    aChannel->ReleaseReference();
    // With the pointer cleared, a second call returns at the guard and does not release twice.
    aChannel = nullptr;
}

std::string NonLoopbackIpv4()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

bool PumpedThread::PumpUntil(const std::function<bool()>& aDone, int aMillis)
{
    return testsupport::PumpUntil(*m_thread, aDone, aMillis);
}

bool PumpedThread::Settle()
{
    return testsupport::PumpUntilSettled(*m_thread);
}

void ChannelRecorder::OnConnect(CmResult aReason, ICmChannel* aChannelId, int32_t aCertErrorId)
{
    ++connects;
    connectResult = aReason;
    certId = aCertErrorId;
    // The flag sticks once set, so later callbacks on the right thread do not hide an earlier
    // wrong one; a null owner turns the check off.
    offThread |= owner && !owner->IsCurrent();
    insideCall |= inCall;
    // The hook runs last and so finds the counters and results already updated.
    if (onConnect) onConnect(aChannelId);
}

void ChannelRecorder::OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter*)
{
    ++receives;
    body = aData.FlattenChained();
    if (auto* http = dynamic_cast<ICmChannelHttpClient*>(aTrptId)) http->GetStatusCode(statusAtReceive);
    offThread |= owner && !owner->IsCurrent();
    insideCall |= inCall;
    if (onReceive) onReceive(aTrptId);
}

void ChannelRecorder::OnDisconnect(CmResult aReason, ICmTransport*)
{
    ++disconnects;
    disconnectReason = aReason;
    offThread |= owner && !owner->IsCurrent();
    insideCall |= inCall;
}

}  // namespace httptest
