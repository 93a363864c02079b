// Connections by name between this process and real second ones (dvo_ipc_peer).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <torvel/dvoutil/ipc_manager.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "dorn/clock.h"
#include "os/shared_object.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace ipctest {
namespace {

using namespace dvoutil;
using testsupport::DrivenPeer;

// Real time since the epoch, used to seed the manual clock so that its wall time agrees with that
// of the peer process.
int64_t systemWallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Used on /proc/self/task for the threads and on /proc/self/fd for the descriptors. The descriptor
// that opendir holds is counted too, but equally before and after, so comparisons hold. A
// directory that cannot be opened gives 0.
size_t entriesOf(const char* dir)
{
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* entry = ::readdir(d)) n += entry->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Returns after the peer has answered, so its layer is up before a test sends the next command. A
// wrong answer fails the test but still hands back the peer.
std::unique_ptr<DrivenPeer> startPeer(bool asNobody = false)
{
    auto peer = std::make_unique<DrivenPeer>(std::vector<std::string>{DVO_IPC_PEER}, asNobody);
    EXPECT_EQ(peer->Command("mgr init"), "ok");
    return peer;
}

// The reports one callback heard, by channel.
class ByChannel {
public:
    IIpc::StatusCallback callback()
    {
        // Captures the shared state, not this: the fixture's shutdown runs after a test's locals
        // are gone and may still report closes to this callback.
        return [state = mState](std::shared_ptr<IIpc> channel, IpcErrors code) {
            std::lock_guard lock(state->mutex);
            state->codes.push_back(code);
            // The process id is saved while the channel is at hand, so later look-ups need no live
            // channel. A report without a channel goes into codes alone.
            if (channel) state->peers[channel.get()] = channel->getPeerInfo().processId;
            if (channel) state->byChannel[channel.get()].push_back(code);
        };
    }
    // Counts reports, not channels, and includes those that came with no channel.
    size_t count(IpcErrors code) const
    {
        std::lock_guard lock(mState->mutex);
        size_t n = 0;
        for (auto c : mState->codes) n += c == code;
        return n;
    }
    // The peer processes of the channels that heard code.
    std::set<uint64_t> peersThatHeard(IpcErrors code) const
    {
        std::lock_guard lock(mState->mutex);
        std::set<uint64_t> out;
        // The result is a set of processes: a code heard twice, or on two channels of one peer,
        // gives one entry. The look-up in peers cannot fail, since the callback fills both maps
        // under one lock.
        for (auto& [channel, codes] : mState->byChannel)
            for (auto c : codes)
                if (c == code) out.insert(mState->peers.at(channel));
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<IpcErrors> codes;
        // The pointers serve as keys and are not followed after the callback, so a channel may be
        // gone while its entry stays.
        std::map<IIpc*, uint64_t> peers;
        std::map<IIpc*, std::vector<IpcErrors>> byChannel;
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
};

class ManagerProcessTest : public ChannelTest {
protected:
    // Members are built before this body runs and destroyed after the destructor's body, so the
    // manual clock is in place for the layer's whole life, from first start to shutdown.
    ManagerProcessTest() { ipcInitialize(); }
    ~ManagerProcessTest() override { ipcShutdown(); }

    // The peer ages requests by its own clock: this one starts from the real time.
    dorn::ScopedManualClock clock{1'000'000'000, systemWallMicros()};
};

TEST_F(ManagerProcessTest, ListenHereConnectThereAndTheOtherWayRound)
{
    auto peer = startPeer();
    const std::string name = FreshRingName("svc");
    ByChannel heard;
    ASSERT_TRUE(ipcListen(name, "1.0", heard.callback()));
    ASSERT_NE(peer->Command("mgr connect " + name + " 20000"), "ok 0");
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcReady) == 1; }));
    EXPECT_EQ(peer->Command("mgr expect status:0 1 10000"), "ok 1");
    // The process id that the channel reports is the one the peer was really started with.
    EXPECT_EQ(heard.peersThatHeard(IpcReady), (std::set<uint64_t>{static_cast<uint64_t>(peer->Pid())}));

    // The peer disconnects: it hears its close, this side hears byebye.
    EXPECT_EQ(peer->Command("mgr disconnect"), "ok 1");
    // The peer names codes by number: 0 is ready, 65530 its own close and, further down, 65532 the
    // byebye of the other side.
    EXPECT_EQ(peer->Command("mgr expect status:65530 1 10000"), "ok 1");
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcPeerSaidByebye) == 1; }));

    // Now the peer listens and this process connects.
    const std::string back = FreshRingName("back");
    ASSERT_EQ(peer->Command("mgr listen " + back), "ok 1");
    ByChannel mine;
    const IpcConnectionHandle handle = ipcConnect(back, "1.0", mine.callback(), 20000);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(pumpUntil([&] { return mine.count(IpcReady) == 1; }));
    // The peer's counts run on over the whole test: one ready from the first connection, one from
    // this. Its byebye count below is still 1, because the first connection ended with its own
    // close.
    EXPECT_EQ(peer->Command("mgr expect status:0 2 10000"), "ok 2");
    ASSERT_TRUE(ipcDisconnect(handle));
    // No pumping in between: the disconnecting side hears its close before ipcDisconnect returns.
    EXPECT_EQ(mine.count(IpcClosed), 1u);
    EXPECT_EQ(peer->Command("mgr expect status:65532 1 10000"), "ok 1");
    EXPECT_FALSE(ipcDisconnect(handle)) << "gone";
}

// Four rounds: either side may start first, and either may be the initiator, as long as the other
// takes the opposite role. The time-out of 0 lets the first one wait for as long as it takes.
TEST_F(ManagerProcessTest, KnownIdInBothRolesAndStartOrders)
{
    for (const bool hereFirst : {true, false}) {
        for (const bool hereInitiator : {true, false}) {
            SCOPED_TRACE(std::string(hereFirst ? "here first, " : "there first, ") +
                         (hereInitiator ? "here initiator" : "here peer"));
            // A new process for each round, so that its count of ready reports starts from nothing
            // and "1" is right each time.
            auto peer = startPeer();
            const std::string id = FreshRingName("known");
            const std::string role = hereInitiator ? "peer" : "initiator";
            ByChannel heard;
            IpcConnectionHandle handle = 0;
            if (hereFirst) handle = ipcConnect(id, "1.0", hereInitiator, heard.callback(), 0);
            ASSERT_NE(peer->Command("mgr join " + role + " " + id + " 0"), "ok 0");
            if (!hereFirst) handle = ipcConnect(id, "1.0", hereInitiator, heard.callback(), 0);
            ASSERT_NE(handle, 0u);
            ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcReady) == 1; }));
            EXPECT_EQ(peer->Command("mgr expect status:0 1 10000"), "ok 1");
            EXPECT_TRUE(ipcDisconnect(handle));
        }
    }
}

TEST_F(ManagerProcessTest, ConnectWithNoListenerEndsAtItsTimeOut)
{
    ByChannel heard;
    ASSERT_NE(ipcConnect(FreshRingName("nobody"), "1.0", heard.callback(), 2000), 0u);
    // Lets work queued by the connect run before the clock jumps over the whole time-out.
    pump();
    clock->AdvanceMillis(2000);
    // A connection that was never ready ends with a channel error, not with IpcClosed.
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcChannelError) == 1; }));
}

TEST_F(ManagerProcessTest, KilledPeerIsReportedAndStoppedPeerIsNot)
{
    auto stopped = startPeer();
    auto killed = startPeer();
    const std::string name = FreshRingName("svc");
    ByChannel heard;
    ASSERT_TRUE(ipcListen(name, "1.0", heard.callback()));
    ASSERT_NE(stopped->Command("mgr connect " + name + " 0"), "ok 0");
    ASSERT_NE(killed->Command("mgr connect " + name + " 0"), "ok 0");
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcReady) == 2; }));
    // This side is ready before its hello leaves; the connecting side only once it has read
    // that hello. A peer stopped before then would close not ready, and say no byebye.
    EXPECT_EQ(stopped->Command("mgr expect status:0 1 10000"), "ok 1");

    // Both signals before either is looked at: a stop reported as an end would show up
    // with the kill.
    testsupport::FreshLogCapture log;
    // SIGSTOP leaves a process in existence, SIGKILL ends it: the watch must tell silence from an
    // end.
    ASSERT_TRUE(stopped->Signal(SIGSTOP));
    ASSERT_TRUE(killed->Signal(SIGKILL));
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcClosed) == 1; }));
    EXPECT_EQ(log.Count("IpcManager::waitProcessQuit, processId=" + std::to_string(killed->Pid())), 1u);
    // A count of one does not say whose channel closed; the process id does.
    EXPECT_EQ(heard.peersThatHeard(IpcClosed), (std::set<uint64_t>{static_cast<uint64_t>(killed->Pid())}));
    // A stopped process cannot answer, so it has to run again before it is sent a command.
    ASSERT_TRUE(stopped->Signal(SIGCONT));
    EXPECT_EQ(stopped->Command("mgr disconnect"), "ok 1") << "the stopped peer's connection stayed";
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcPeerSaidByebye) == 1; }));
    // Still one: the stopped peer's connection ended by its byebye, and the watch had no part in
    // it.
    EXPECT_EQ(heard.count(IpcClosed), 1u);
    EXPECT_EQ(log.Count("IpcManager::waitProcessQuit"), 1u);
}

TEST_F(ManagerProcessTest, ManyPeersOnOneListener)
{
    constexpr int kPeers = 150;
    const std::string name = FreshRingName("many");
    ByChannel heard;
    ASSERT_TRUE(ipcListen(name, "1.0", heard.callback()));
    std::vector<std::unique_ptr<DrivenPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        // Neither command waits for its answer here, so the processes start side by side.
        // startPeer would take them one after another.
        peers.push_back(std::make_unique<DrivenPeer>(std::vector<std::string>{DVO_IPC_PEER}));
        ASSERT_TRUE(peers.back()->Send("mgr init"));
        ASSERT_TRUE(peers.back()->Send("mgr connect " + name + " 0"));
    }
    for (auto& peer : peers) {
        // Answers are read in the order the commands were sent: first the one to init, then the
        // one to connect.
        ASSERT_EQ(peer->ReadLine(), "ok");
        ASSERT_NE(peer->ReadLine(), "ok 0");
    }
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcReady) == kPeers; }));
    std::set<uint64_t> killed;
    // Indexes 0, 3, ... 147: 50 peers are killed and 100 stay connected.
    for (int i = 0; i < kPeers; i += 3) {
        killed.insert(static_cast<uint64_t>(peers[i]->Pid()));
        ASSERT_TRUE(peers[i]->Signal(SIGKILL));
    }
    ASSERT_TRUE(pumpUntil([&] { return heard.count(IpcClosed) == killed.size(); }));
    // Equal sets mean that every killed peer was reported and no survivor was.
    EXPECT_EQ(heard.peersThatHeard(IpcClosed), killed);
    // A killed process has no chance to say byebye, and the survivors have not disconnected.
    EXPECT_EQ(heard.count(IpcPeerSaidByebye), 0u);
}

TEST_F(ManagerProcessTest, ARendezvousOfAnotherUserIsRefused)
{
    // Giving a file to another user takes root, so without it the case cannot be set up.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's object needs root";
    const std::string name = FreshRingName("taken");
    // Built from the name that ipcListen will use, so the listener finds its place taken.
    const std::string object = dorn::SharedObject::FullName(name + "-listen-a_shm");
    // O_EXCL makes the test stop if an object of that name exists, rather than change one it did
    // not make.
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 105424), 0);
    // A group of -1 leaves the group alone, so the owner is all that changes. Root passes the
    // permission bits in any case, so they cannot be what refuses the listen below.
    ASSERT_EQ(::fchown(fd, 65534, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // held, so a sweep leaves it
    ByChannel heard;
    EXPECT_FALSE(ipcListen(name, "1.0", heard.callback()));
    EXPECT_TRUE(ipcListen(name, "1.0", nullptr)) << "nothing was registered to stop";
    ::shm_unlink(object.c_str());
    ::close(fd);
    EXPECT_TRUE(ipcListen(name, "1.0", heard.callback())) << "registered nothing: the name is free again";
}

// No fixture: the counts, threads and descriptors are this test's own.
TEST(ManagerLeakTest, ShutdownAndCrashLeaveNothing)
{
    dorn::ScopedManualClock clock{1'000'000'000, systemWallMicros()};
    auto peer = startPeer();
    const std::string name = FreshRingName("leak");
    // Measured with the peer already running, so that what it takes in this process is in both
    // counts, and before the first start, so that whatever the layer adds comes on top.
    const size_t threads = entriesOf("/proc/self/task");
    const size_t fds = entriesOf("/proc/self/fd");

    ASSERT_TRUE(ipcInitialize());
    ByChannel heard;
    ASSERT_TRUE(ipcListen(name, "1.0", heard.callback()));
    ASSERT_NE(peer->Command("mgr connect " + name + " 0"), "ok 0");
    // Without the fixture there is no pumpUntil member, so the instance is passed by hand.
    ASSERT_TRUE(testsupport::PumpUntil(Async::getInstance(), [&] { return heard.count(IpcReady) == 1; }));
    ipcShutdown();
    // The close has to be heard inside the shutdown, as there is no instance left to pump
    // afterwards.
    EXPECT_EQ(heard.count(IpcClosed), 1u);
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
    EXPECT_EQ(entriesOf("/proc/self/fd"), fds);
    // Checked while the peer is still alive: removal does not wait for the other side to exit.
    EXPECT_TRUE(ObjectsOf(name).empty());

    // The peer listens and dies with its objects in place; a new first start sweeps them.
    const std::string crashed = FreshRingName("crash");
    ASSERT_EQ(peer->Command("mgr listen " + crashed), "ok 1");
    // Shows that the objects existed before the crash; otherwise finding none later would prove
    // nothing.
    EXPECT_FALSE(ObjectsOf(crashed + "-listen-a").empty());
    // Send and not Command, since a process that aborts gives no answer.
    ASSERT_TRUE(peer->Send("abort"));
    // The process must have ended before the next start, or its objects would still be in use and
    // not left over.
    ASSERT_GE(peer->Wait(), 0);
    ASSERT_TRUE(ipcInitialize());
    EXPECT_TRUE(ObjectsOf(crashed + "-listen-a").empty());
    ipcShutdown();
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
}

}  // namespace
}  // namespace ipctest
