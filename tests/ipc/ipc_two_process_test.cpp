// A channel between this process and a real second one (dvo_ipc_peer), driven line by line.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixture.h"
#include "dorn/clock.h"
#include "support/peers.h"

namespace ipctest {
namespace {

using namespace dvoutil;
using testsupport::DrivenPeer;

// Runs channel tests against a second process: the fixture starts the peer program, sends it text
// commands and compares the replies with what the channel on this side reports. A typical test
// opens this side, gives the peer the description or the id, opens the peer's side and pumps until
// IpcReady before it invokes anything. Answers and status reports are gathered through callbacks,
// and pumpUntil waits on those. The clock here stands still unless a test advances it.
constexpr uint32_t kTwoWay = Read | Write | SupportFragmental;
constexpr uint32_t kBothRoles = kTwoWay | SayHello | EncryptWithProcessSID;

int64_t systemWallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The members are built in order, so the manual clock is in force before the peer is started, and
// the peer object is destroyed before the clock is given back.
class TwoProcessTest : public ChannelTest {
protected:
    TwoProcessTest() : peer(std::make_unique<DrivenPeer>(std::vector<std::string>{DVO_IPC_PEER})) {}
    ~TwoProcessTest() override
    {
        if (peer && peer->Running()) peer->Command("exit", 10000);
    }

    // The test's channel made from an id, the peer's from its description.
    std::shared_ptr<Ipc> connectToPeer()
    {
        auto channel = initiator(FreshRingName("proc"), kTwoWay);
        // EXPECT is used here because ASSERT_* needs a function that returns void, and this one
        // returns the channel.
        EXPECT_TRUE(channel->open(status.callback()));
        EXPECT_EQ(peer->Command("chan make desc " + channel->toDescription()).substr(0, 3), "ok ");
        EXPECT_EQ(peer->Command("chan open"), "ok 1");
        EXPECT_TRUE(pumpUntil([&] { return status.count(IpcReady) == 1; }));
        EXPECT_EQ(peer->Command("chan expect ready 1 10000"), "ok 1");
        return channel;
    }

    // The peer ages requests by its own clock: this one starts from the real time.
    dorn::ScopedManualClock clock{1'000'000'000, systemWallMicros()};
    std::unique_ptr<DrivenPeer> peer;
    StatusLog status;
};

TEST_F(TwoProcessTest, HandshakeWithTheDescriptionGoingEitherWay)
{
    connectToPeer();
    ASSERT_EQ(peer->Command("chan close"), "ok");
    ASSERT_TRUE(pumpUntil([&] { return status.count(IpcPeerSaidByebye) == 1; }));

    // Now the peer makes the channel and this process takes its description.
    const std::string id = FreshRingName("back");
    ASSERT_EQ(peer->Command("chan make initiator 44 " + id).substr(0, 3), "ok ");
    ASSERT_EQ(peer->Command("chan open"), "ok 1");
    const std::string described = peer->Command("chan describe");
    ASSERT_EQ(described.substr(0, 3), "ok ");
    // A log of its own: `status` already holds an IpcReady from the first channel, so counting
    // there could not tell whether the second one got ready.
    StatusLog mine;
    auto channel = fromDescription(described.substr(3));
    ASSERT_TRUE(channel->open(mine.callback()));
    ASSERT_TRUE(pumpUntil([&] { return mine.count(IpcReady) == 1; }));
    EXPECT_EQ(peer->Command("chan expect ready 1 10000"), "ok 1");
    EXPECT_EQ(channel->getPeerInfo().processId, static_cast<uint64_t>(peer->Pid()));
}

TEST_F(TwoProcessTest, OneIdInBothRolesWithSayHello)
{
    const std::string id = FreshRingName("roles");
    auto channel = initiator(id, kBothRoles);
    ASSERT_TRUE(channel->open(status.callback()));
    ASSERT_EQ(peer->Command("chan make peer " + std::to_string(kBothRoles) + " " + id).substr(0, 3), "ok ");
    ASSERT_EQ(peer->Command("chan open"), "ok 1");
    ASSERT_TRUE(pumpUntil([&] { return status.count(IpcReady) == 1; }));
    EXPECT_EQ(peer->Command("chan expect ready 1 10000"), "ok 1");
}

TEST_F(TwoProcessTest, RequestsBothWaysAndTheirFailures)
{
    auto channel = connectToPeer();
    ASSERT_EQ(peer->Command("chan handler 10 echo"), "ok 1");
    ASSERT_EQ(peer->Command("chan handler 13 silent"), "ok 1");
    // Filled in the order the callbacks run; the checks by index below need the answers to come in
    // the order of the requests.
    std::vector<IpcCommand> answers;
    auto collect = [&](const IpcCommand& c) { answers.push_back(c); };
    SharedBytes bytes;
    bytes.length = 5000;
    bytes.data.reset(new uint8_t[5000]);
    // A period of 251 does not line up with powers of two: byte 256 holds 5, not 0, so a block put
    // in the wrong place would show.
    for (int i = 0; i < 5000; ++i) bytes.data[i] = static_cast<uint8_t>(i % 251);
    ASSERT_TRUE(channel->invoke(10, std::string("hello"), collect, InvokeTimed));
    ASSERT_TRUE(channel->invoke(10, bytes, collect, InvokeSensitive));
    // Command 12 has no handler in the peer; an answer is still due, as an error payload.
    ASSERT_TRUE(channel->invoke(12, std::string("nobody"), collect, 0));
    ASSERT_TRUE(pumpUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[0].payload, "re:hello");
    ASSERT_EQ(answers[1].length, 5000);
    EXPECT_EQ(std::memcmp(answers[1].data.get(), bytes.data.get(), 5000), 0);
    EXPECT_EQ(answers[2].payload, "{\"error\":65531}");

    // The other way: the peer's requests reach a handler here and its callbacks hear back.
    int handled = 0;
    channel->registerHandler(11, [&](const IpcCommand& c) {
        ++handled;
        IpcCommand response;
        response.payload = c.payload;
        return response;
    });
    ASSERT_EQ(peer->Command("chan invoke 11 5 2000 0"), "ok 5");
    // The peer's callbacks can hear back only once the handler here has run, so this side is
    // pumped before the peer is asked for its responses.
    ASSERT_TRUE(pumpUntil([&] { return handled == 5; }));
    EXPECT_EQ(peer->Command("chan expect responses 5 10000"), "ok 5");

    // A request nobody answers times out on this side's clock.
    std::vector<uint16_t> heard;
    ASSERT_TRUE(channel->invoke(13, std::string("silence"), [&](const IpcCommand& c) { heard.push_back(c.commandId); },
                                InvokeTimed));
    // Two echoed requests and the silent one make three; the one for command 12 is not in the
    // count. Waiting here before the clock moves makes sure that the request got across and only
    // its answer is lacking.
    EXPECT_EQ(peer->Command("chan expect requests 3 10000"), "ok 3");
    clock->AdvanceMillis(30'000);
    ASSERT_TRUE(pumpUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard.front(), IpcResponseTimeout);
}

TEST_F(TwoProcessTest, SeventyThousandInvokesWrapTheIds)
{
    auto channel = connectToPeer();
    ASSERT_EQ(peer->Command("chan handler 10 echo"), "ok 1");
    // From 65000 a 16-bit id has 536 values left, so it runs over within the first batch of 10000.
    channel->setNextInvokeIdForTest(65000);
    size_t answered = 0;
    size_t sent = 0;
    for (int batch = 0; batch < 7; ++batch) {
        for (int i = 0; i < 10'000; ++i) {
            // Adds 1 only for the right payload, so a wrong echo leaves `answered` short and the
            // wait below fails.
            ASSERT_TRUE(channel->invoke(10, std::string("w"), [&](const IpcCommand& c) { answered += c.payload == "re:w"; }, 0));
            ++sent;
        }
        // Draining each batch keeps at most 10000 requests open, far fewer than the 65536 values
        // of a 16-bit id, so none comes round again while its earlier use is pending.
        ASSERT_TRUE(pumpUntil([&] { return answered == sent; })) << answered << " of " << sent;
    }
    EXPECT_EQ(channel->pendingInvokesForTest(), 0u);
}

TEST_F(TwoProcessTest, FourThreadsInvokingAtOnce)
{
    auto channel = connectToPeer();
    ASSERT_EQ(peer->Command("chan handler 10 echo"), "ok 1");
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Sizes 100, 800, 1500 and 2200: the last two cannot fit in one slot, as 100 slots
            // share a mapping of 105424 bytes, so fragments from several threads may meet in the
            // ring.
            for (int i = 0; i < 500; ++i)
                if (!channel->invoke(10, std::string(100 + t * 700, 'a' + t), [&](const IpcCommand&) { ++answered; }, 0))
                    ++refused;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(pumpUntil([&] { return answered.load() == 2000; }));
}

TEST_F(TwoProcessTest, KilledPeerLeavesNothingBehindAfterCloseAndSweep)
{
    const std::string id = FreshRingName("killed");
    auto channel = initiator(id, kTwoWay);
    ASSERT_TRUE(channel->open(status.callback()));
    ASSERT_EQ(peer->Command("chan make desc " + channel->toDescription()).substr(0, 3), "ok ");
    ASSERT_EQ(peer->Command("chan open"), "ok 1");
    ASSERT_TRUE(pumpUntil([&] { return status.count(IpcReady) == 1; }));
    ASSERT_EQ(peer->Command("chan handler 13 silent"), "ok 1");
    int called = 0;
    ASSERT_TRUE(channel->invoke(13, std::string("x"), [&](const IpcCommand&) { ++called; }, 0));
    // The request must have reached the peer, or the kill would not leave a delivered one
    // unanswered.
    EXPECT_EQ(peer->Command("chan expect requests 1 10000"), "ok 1");
    ASSERT_TRUE(peer->Signal(SIGKILL));
    // Reaped first: the sweep leaves alone what a living process still holds.
    ASSERT_NE(peer->Wait(10'000), -1);
    channel->close();
    // Closing drops the open request without calling its callback.
    EXPECT_EQ(called, 0);
    EXPECT_EQ(channel->pendingInvokesForTest(), 0u);
    ipc_v0::sweepStaleObjects();
    EXPECT_TRUE(ObjectsOf(id).empty());
}

TEST_F(TwoProcessTest, StoppedPeerGetsEverythingInOrderOnceResumed)
{
    auto channel = connectToPeer();
    ASSERT_EQ(peer->Command("chan handler 20 order"), "ok 1");
    ASSERT_TRUE(peer->Signal(SIGSTOP));
    // More than the ring holds: the writer waits for the stopped reader.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(channel->invoke(20, std::to_string(i), {}, 0));
    // The 300 invokes returned while the peer stood still and the ring has 100 slots, so an invoke
    // does not itself wait for room; the surplus is kept on this side until the reader resumes.
    ASSERT_TRUE(peer->Signal(SIGCONT));
    EXPECT_EQ(peer->Command("chan expect requests 300 20000"), "ok 300");
    EXPECT_EQ(peer->Command("chan order"), "ok 300 1");
}

}  // namespace
}  // namespace ipctest
