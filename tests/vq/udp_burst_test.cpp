// Datagrams that are already queued when a UDP transport's socket turns readable: more of
// them than one read turn takes. Each reaches the sink at hand when it is read, in order,
// and nothing follows a disconnect made inside the sink.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vq/inet_addr.h"
#include "vq/socket_transport.h"
#include "vq_support.h"

namespace {

namespace asio = boost::asio;
using vqtest::TransportRecorder;

constexpr int kQueued = 75;  // more than two read turns

struct BurstCase {
    const char* name;
    int handOverAt;    // the first sink passes the transport on to the second here; 0: never
    int disconnectAt;  // the first sink disconnects here; 0: never
    size_t wantFirst;
    size_t wantSecond;
};

TEST(UdpBurst, QueuedDatagramsReachTheSinkAtHandInOrder)
{
    const BurstCase cases[] = {
        {"all to one sink", 0, 0, kQueued, 0},
        {"handed over inside the sink", 3, 0, 3, kQueued - 3},
        {"handed over after the first turn", 40, 0, 40, kQueued - 40},
        {"disconnected inside the sink", 0, 5, 5, 0},
        {"disconnected at the end of a turn", 0, 32, 32, 0},
    };
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::PumpedThread thread;
        asio::ip::udp::socket socket(thread.Get()->GetIoContext(),
                                     asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        const uint16_t port = socket.local_endpoint().port();
        ICmTransport* t = vq::CCmSocketTransport::CreateUdp(thread.Get(), 0x20002, std::move(socket),
                                                            CCmInetAddr("127.0.0.1", 0));
        ASSERT_NE(t, nullptr);
        t->AddReference();
        TransportRecorder first, second;
        int seen = 0;
        first.onReceive = [&](ICmTransport* aTransport) {
            ++seen;
            if (seen == c.handOverAt) aTransport->OpenWithSink(&second);
            if (seen == c.disconnectAt) aTransport->Disconnect(0);
        };
        ASSERT_EQ(t->OpenWithSink(&first), CM_OK);
        thread.Pump();  // the socket waits on the reactor with nothing queued

        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<std::string> sent;
        for (int i = 0; i < kQueued; ++i) {
            sent.push_back("d" + std::to_string(i));
            ASSERT_EQ(::sendto(fd, sent.back().data(), sent.back().size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof to),
                      ssize_t(sent.back().size()));
        }
        ::close(fd);

        ASSERT_TRUE(thread.PumpUntil(
            [&] { return first.blocks.size() + second.blocks.size() >= c.wantFirst + c.wantSecond; }));
        ASSERT_TRUE(thread.Settle());
        ASSERT_EQ(first.blocks.size(), c.wantFirst);
        ASSERT_EQ(second.blocks.size(), c.wantSecond);
        std::vector<std::string> got = first.blocks;
        got.insert(got.end(), second.blocks.begin(), second.blocks.end());
        EXPECT_EQ(got, std::vector<std::string>(sent.begin(), sent.begin() + ptrdiff_t(got.size())));
        EXPECT_EQ(first.disconnects + second.disconnects, 0);
        t->Disconnect(0);
        t->ReleaseReference();
        thread.Pump();
    }
}

}  // namespace
