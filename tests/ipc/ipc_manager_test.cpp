// The IPC manager and the layer's entry points inside one process: both ends of a
// connection live here, so the peer watch watches this process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <torvel/dvoutil/ipc_manager.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "channel_fixture.h"
#include "dorn/clock.h"
#include "dvoutil/lifecycle.h"
#include "dvoutil/random_bytes.h"
#include "os/process_watch.h"
#include "support/log_capture.h"
#include "support/peers.h"

namespace ipctest {
namespace {

using namespace dvoutil;

// A channel that only names its peer process: enough for the watch.
class NamedPeer : public IIpc {
public:
    // Takes any number, also 0 for a peer whose process is unknown and the id of a process that
    // has already ended.
    explicit NamedPeer(uint64_t pid) : mPid(pid) {}
    bool registerHandler(uint16_t, Handler) override { return false; }
    bool unregisterHandler(uint16_t) override { return false; }
    bool invoke(uint16_t, const SharedBytes&, ResponseCallback, uint32_t) override { return false; }
    bool invoke(uint16_t, const std::string&, ResponseCallback, uint32_t) override { return false; }
    bool invoke(const IpcCommand&, ResponseCallback, uint32_t) override { return false; }
    bool open(StatusCallback) override { return false; }
    void close() override {}
    bool isReady() override { return true; }
    std::string toDescription() const override { return {}; }
    // Fills in the process id alone; the other fields keep their defaults.
    IpcPeerInfo getPeerInfo() override
    {
        IpcPeerInfo info;
        info.processId = mPid;
        return info;
    }
    uint32_t getIpcId() override { return 0; }

private:
    uint64_t mPid;
};

// A pid that no process has: a child that has ended and been reaped.
pid_t deadPid()
{
    // The child leaves through _exit, which skips exit handlers and does not flush the stdio
    // buffers it copied from this process. Once waitpid has reaped it, not even a zombie holds the
    // id.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Managers are made directly and not through the entry points, so two of them can be the two ends
// of one connection.
class ManagerTest : public ChannelTest {
protected:
    std::shared_ptr<IpcManager> make() { return std::make_shared<IpcManager>(); }

    // Time-outs run on this clock and pass when a test advances it. As a fixture member it
    // outlives the managers, which are locals of the tests.
    dorn::ScopedManualClock clock;
};

TEST_F(ManagerTest, ConnectListenDisconnectAndClose)
{
    auto listener = make();
    auto connector = make();
    StatusLog heardByListener, heardByConnector;
    // The manager takes a rendezvous name as it is. The "-listen" that ipcListen would append has
    // to be written out here.
    const std::string rendezvous = FreshRingName("svc") + "-listen";
    ASSERT_TRUE(listener->listen(rendezvous, "1.0", heardByListener.callback()));
    EXPECT_TRUE(listener->listen(rendezvous, "1.0", heardByListener.callback())) << "a second listen is a no-op";

    const IpcConnectionHandle handle = connector->connect(rendezvous, "1.0", heardByConnector.callback(), 5000);
    ASSERT_NE(handle, 0u);
    // The two ends become ready in separate steps, so one being ready does not prove that the
    // other is.
    ASSERT_TRUE(pumpUntil([&] { return heardByConnector.count(IpcReady) == 1 && heardByListener.count(IpcReady) == 1; }));
    EXPECT_EQ(connector->connectionsForTest(), 1u);
    EXPECT_EQ(listener->connectionsForTest(), 1u);
    EXPECT_EQ(connector->waitListForTest(), 1u) << "the other end (this process) is watched";
    EXPECT_TRUE(connector->waitThreadRunningForTest());

    // The disconnected side hears its own close; the other end hears byebye and drops it.
    EXPECT_FALSE(connector->disconnect(0));
    // Neither 0 nor a handle this manager did not give out may touch the live connection, which
    // the next call still finds.
    EXPECT_FALSE(connector->disconnect(handle + 1));
    ASSERT_TRUE(connector->disconnect(handle));
    // Compared without pumping: the close is reported before disconnect returns, and exactly once.
    EXPECT_EQ(heardByConnector.codes(), (std::vector<IpcErrors>{IpcReady, IpcClosed}));
    ASSERT_TRUE(pumpUntil([&] { return heardByListener.count(IpcPeerSaidByebye) == 1; }));
    // Waited for separately, as hearing the byebye does not yet prove that the connection has left
    // the list.
    ASSERT_TRUE(pumpUntil([&] { return listener->connectionsForTest() == 0; }));
    EXPECT_EQ(connector->waitListForTest(), 0u);
    EXPECT_FALSE(connector->waitThreadRunningForTest()) << "an empty list stops the watch";

    // A second connection, then close of the listening side: its connection hears IpcClosed.
    StatusLog second;
    ASSERT_NE(connector->connect(rendezvous, "1.0", second.callback(), 0), 0u);
    // One callback serves all connections of the listener, so its ready count is already 1 from
    // the first. The wait below is for one more.
    const size_t before = heardByListener.count(IpcReady);
    ASSERT_TRUE(pumpUntil([&] { return second.count(IpcReady) == 1 && heardByListener.count(IpcReady) == before + 1; }));
    listener->close();
    // As with disconnect, the side that closes hears it before the call returns.
    EXPECT_EQ(heardByListener.count(IpcClosed), 1u);
    EXPECT_EQ(listener->connectionsForTest(), 0u);
    EXPECT_FALSE(listener->listeningForTest());
    ASSERT_TRUE(pumpUntil([&] { return second.count(IpcPeerSaidByebye) == 1; }));
    EXPECT_EQ(connector->connectionsForTest(), 0u);
}

// a always starts first, so the flag gives both the order and a's role; b takes the opposite one.
// In the second round the peer is there before any initiator.
TEST_F(ManagerTest, KnownIdInBothRolesAndStartOrders)
{
    for (const bool initiatorFirst : {true, false}) {
        SCOPED_TRACE(initiatorFirst ? "initiator first" : "peer first");
        auto a = make();
        auto b = make();
        StatusLog heardA, heardB;
        const std::string id = FreshRingName("known");
        ASSERT_NE(a->connectChannel(id, "1.0", initiatorFirst, heardA.callback(), 0), 0u);
        ASSERT_NE(b->connectChannel(id, "1.0", !initiatorFirst, heardB.callback(), 0), 0u);
        ASSERT_TRUE(pumpUntil([&] { return heardA.count(IpcReady) == 1 && heardB.count(IpcReady) == 1; }));
        a->close();
        b->close();
    }
}

// Three kinds of bad argument: an empty name, a missing callback and a negative time-out. A
// time-out of 0 is not among them: it means no limit.
TEST_F(ManagerTest, ArgumentsRefusedMakeNothing)
{
    auto manager = make();
    StatusLog heard;
    testsupport::FreshLogCapture log;
    EXPECT_FALSE(manager->listen("", "1.0", heard.callback()));
    EXPECT_FALSE(manager->listen("x-listen", "1.0", nullptr));
    EXPECT_EQ(manager->connect("", "1.0", heard.callback(), 0), 0u);
    EXPECT_EQ(manager->connect("x-listen", "1.0", nullptr, 0), 0u);
    EXPECT_EQ(manager->connect("x-listen", "1.0", heard.callback(), -1), 0u);
    EXPECT_EQ(manager->connectChannel("", "1.0", true, heard.callback(), 0), 0u);
    EXPECT_EQ(manager->connectChannel("x", "1.0", true, nullptr, 0), 0u);
    EXPECT_EQ(manager->connectChannel("x", "1.0", false, heard.callback(), -1), 0u);
    EXPECT_EQ(manager->connectionsForTest(), 0u);
    // The callback is not told of a bad argument; the return value is the whole answer. The entry
    // points differ when not initialised: they report a code as well.
    EXPECT_TRUE(heard.codes().empty());
    EXPECT_EQ(log.Count("IpcManager"), 0u);
}

// Tests both sides of the limit: after 2999 of 3000 ms the connection is pending, one millisecond
// later it fails.
TEST_F(ManagerTest, ConnectWithoutListenerEndsAtItsTimeOut)
{
    auto manager = make();
    StatusLog heard;
    testsupport::FreshLogCapture log;
    ASSERT_NE(manager->connect(FreshRingName("nobody") + "-listen", "1.0", heard.callback(), 3000), 0u);
    // Runs what the connect has queued while the clock still stands at its start.
    pump();
    clock->AdvanceMillis(2999);
    // Several rounds, so that a timer firing too early would have had time to take effect before
    // the count is read.
    for (int i = 0; i < 5; ++i) pump();
    EXPECT_EQ(manager->connectionsForTest(), 1u) << "still pending before its time-out";
    clock->AdvanceMillis(1);
    ASSERT_TRUE(pumpUntil([&] { return manager->connectionsForTest() == 0; }));
    // One report in all: running out of time is not followed by a close.
    EXPECT_EQ(heard.codes(), (std::vector<IpcErrors>{IpcChannelError}));
    EXPECT_NE(log.Find("IpcManager::connect failed,, timeout=3000"), "");
}

// Puts two connections on one connector: one with a time-out that becomes ready, one with time-out
// 0 that never finds a listener. A jump of 100 times the limit must end neither.
TEST_F(ManagerTest, ReadyInTimeIgnoresItsTimerAndZeroArmsNone)
{
    auto listener = make();
    auto connector = make();
    StatusLog heardByListener, timed, untimed;
    const std::string rendezvous = FreshRingName("svc") + "-listen";
    ASSERT_TRUE(listener->listen(rendezvous, "1.0", heardByListener.callback()));
    ASSERT_NE(connector->connect(rendezvous, "1.0", timed.callback(), 1000), 0u);
    // Has to be ready before the clock moves, or its own timer would rightly end it.
    ASSERT_TRUE(pumpUntil([&] { return timed.count(IpcReady) == 1; }));
    ASSERT_NE(connector->connect(FreshRingName("none") + "-listen", "1.0", untimed.callback(), 0), 0u);
    clock->AdvanceMillis(100'000);
    for (int i = 0; i < 5; ++i) pump();
    // The ready connection and the pending one are both still held.
    ASSERT_TRUE(pumpUntil([&] { return connector->connectionsForTest() == 2; }));
    EXPECT_EQ(timed.codes(), (std::vector<IpcErrors>{IpcReady}));
    EXPECT_TRUE(untimed.codes().empty());
    connector->close();
    // Close reports by state: a connection that had been ready would hear IpcClosed, as in the
    // first test.
    EXPECT_EQ(untimed.codes(), (std::vector<IpcErrors>{IpcChannelError})) << "never ready: a channel error";
}

// Sends the listener real connect requests with one field changed each time, so that a refusal can
// be put down to that field. The connecting side is played by hand, since a manager would send a
// correct description.
TEST_F(ManagerTest, RefusedDescriptionsLeaveTheConnectorPending)
{
    const bool root = ::geteuid() == 0;
    std::unique_ptr<testsupport::DrivenPeer> stranger;
    // Starting a process as another user takes root; without it the third case is left out.
    if (root) stranger = std::make_unique<testsupport::DrivenPeer>(std::vector<std::string>{DVO_IPC_PEER}, true);
    struct Case {
        const char* what;
        std::string key;
        // Text to be put in as it is, so a string brings its own quotes and a number has none.
        std::string value;
    };
    std::vector<Case> cases = {{"wrong exe", "processPath", "\"other.exe\""},
                               {"dead pid", "processId", std::to_string(deadPid())}};
    if (stranger) cases.push_back({"another uid", "processId", std::to_string(stranger->Pid())});
    auto listener = make();
    StatusLog heardByListener;
    const std::string rendezvous = FreshRingName("svc") + "-listen";
    ASSERT_TRUE(listener->listen(rendezvous, "1.0", heardByListener.callback()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StatusLog mine;
        // A genuine channel, opened with the flags a manager would use, so the rest of its
        // description is valid.
        auto channel = initiator(IpcManager::generateChannelId(), IpcManager::kConnectFlags);
        ASSERT_TRUE(channel->open(mine.callback()));
        std::string description = channel->toDescription();
        const std::string key = "\"" + c.key + "\":";
        const size_t at = description.find(key);
        ASSERT_NE(at, std::string::npos) << description;
        const size_t start = at + key.size();
        size_t end = start;
        // Finds the end of the old value. A quoted one runs to the next quote, which is included;
        // a number runs to the first character that is no digit. In "processId":4321, the four
        // digits are replaced and the comma stays.
        if (description[end] == '"') end = description.find('"', end + 1) + 1;
        else while (std::isdigit(static_cast<unsigned char>(description[end]))) ++end;
        description.replace(start, end - start, c.value);
        // The request goes over the rendezvous, not over the channel it describes.
        auto request = peer(rendezvous, IpcManager::kRequestFlags);
        ASSERT_TRUE(request->open({}));
        IpcCommand command;
        command.commandId = IpcManager::kConnectRequest;
        command.payload = description;
        // Errors add up over the cases in one callback, so each round waits for one more than it
        // started with: 0 to 1, then 1 to 2.
        const size_t errors = heardByListener.count(IpcChannelError);
        ASSERT_TRUE(request->invoke(command, {}, 0));
        ASSERT_TRUE(pumpUntil([&] { return heardByListener.count(IpcChannelError) == errors + 1; }));
        EXPECT_EQ(listener->connectionsForTest(), 0u);
        // Nobody joined the channel, and the connector is not told why: it is neither ready nor
        // failed, and would go on waiting.
        EXPECT_FALSE(channel->isReady());
        EXPECT_TRUE(mine.codes().empty());
    }
    // Comes last, so the first two cases have been checked by now; the skip marks just the missing
    // third.
    if (!stranger) GTEST_SKIP() << "another user's process needs root";
}

// Follows the watch through a start, a stop that keeps its list, a restart, a removal and the end
// of a watched process.
TEST_F(ManagerTest, WatchRestartsAfterCloseAndSurvivesRemovals)
{
    auto manager = make();
    testsupport::DrivenPeer first({DVO_IPC_PEER}), second({DVO_IPC_PEER});
    // This process outlives the test, so its entry stays on the list and gives the watch something
    // to wait for to the end.
    auto self = std::make_shared<NamedPeer>(static_cast<uint64_t>(::getpid()));
    auto toFirst = std::make_shared<NamedPeer>(static_cast<uint64_t>(first.Pid()));
    auto toSecond = std::make_shared<NamedPeer>(static_cast<uint64_t>(second.Pid()));
    auto none = std::make_shared<NamedPeer>(0);

    // Process id 0 stands for an unknown peer.
    manager->addToWaitList(none);
    EXPECT_EQ(manager->waitListForTest(), 0u) << "an unknown peer is not watched";
    manager->addToWaitList(self);
    ASSERT_TRUE(manager->waitThreadRunningForTest());
    // close stops the watch but keeps the list: the next change must start it again.
    manager->close();
    EXPECT_FALSE(manager->waitThreadRunningForTest());
    EXPECT_EQ(manager->waitListForTest(), 1u);
    manager->addToWaitList(toFirst);
    manager->addToWaitList(toSecond);
    EXPECT_TRUE(manager->waitThreadRunningForTest());
    // Entries go by process, so adding the same one again changes nothing: this process, first and
    // second make 3.
    manager->addToWaitList(toSecond);
    EXPECT_EQ(manager->waitListForTest(), 3u) << "one entry per process";

    // Taking one off while the thread waits leaves the others watched.
    testsupport::FreshLogCapture log;
    manager->removeFromWaitList(toFirst);
    ASSERT_TRUE(second.Signal(SIGKILL));
    const std::string ended = "processId=" + std::to_string(second.Pid());
    ASSERT_TRUE(pumpUntil([&] { return log.Count("IpcManager::onIpcDisconnected, process terminated, " + ended) == 1; }));
    // Once, although the process was added twice.
    EXPECT_EQ(log.Count("IpcManager::waitProcessQuit, " + ended), 1u);
    // The entry of this process is left, so the watch goes on after reporting an end.
    EXPECT_TRUE(manager->waitThreadRunningForTest());
}

TEST_F(ManagerTest, WatchWithoutPidfdsPollsTheProcess)
{
    // The switch holds for the whole process. A destructor resets it even when an ASSERT returns
    // early, and being declared before the manager it is reset after the manager is gone.
    struct NoPidfd {
        NoPidfd() { dorn::ProcessWatch::SetPidfdUnavailable(true); }
        ~NoPidfd() { dorn::ProcessWatch::SetPidfdUnavailable(false); }
    } noPidfd;
    auto manager = make();
    testsupport::DrivenPeer child({DVO_IPC_PEER});
    testsupport::FreshLogCapture log;
    manager->addToWaitList(std::make_shared<NamedPeer>(static_cast<uint64_t>(child.Pid())));
    // The process is accepted for watching without a descriptor for it.
    ASSERT_EQ(manager->waitListForTest(), 1u);
    ASSERT_TRUE(child.Signal(SIGKILL));
    ASSERT_GE(child.Wait(), 0);  // reaped: a zombie still answers kill(pid, 0)
    const std::string ended = "processId=" + std::to_string(child.Pid());
    ASSERT_TRUE(pumpUntil([&] { return log.Count("IpcManager::waitProcessQuit, " + ended) == 1; }));
}

// Covers a peer that ends before its watch can begin. Without a report its connection would wait
// for an end that has already happened.
TEST_F(ManagerTest, AProcessThatCannotBeWatchedCountsAsEnded)
{
    auto manager = make();
    testsupport::FreshLogCapture log;
    const pid_t gone = deadPid();
    manager->addToWaitList(std::make_shared<NamedPeer>(static_cast<uint64_t>(gone)));
    EXPECT_EQ(manager->waitListForTest(), 0u);
    EXPECT_EQ(log.Count("IpcManager::addToWaitList failed, processId=" + std::to_string(gone), 3), 1u);
    // The end goes through the same handler as that of a watched process, although this one was
    // never on the list.
    ASSERT_TRUE(pumpUntil([&] { return log.Count("IpcManager::onIpcDisconnected, process terminated") == 1; }));
}

TEST(ChannelIdTest, FormatAndWordsFromTheRandomSource)
{
    // Four groups of eight lowercase hex digits (each word fits eight).
    auto wellFormed = [](const std::string& id) {
        // Four groups of 8 digits and three dashes: 32 + 3 = 35.
        if (id.size() != 35) return false;
        for (size_t i = 0; i < id.size(); ++i) {
            const char c = id[i];
            // With a dash after every eight digits, the remainder is 8 at positions 8, 17 and 26,
            // where a dash must stand. Elsewhere a digit or a letter from a to f is required, so
            // capitals fail.
            if (i % 9 == 8 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    char pid[16];
    // Padded with zeros to the width of a group: process 4660 gives "00001234".
    std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(::getpid()));
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = IpcManager::generateChannelId();
        ASSERT_TRUE(wellFormed(id)) << id;
        // The first group is not random: it is the id of the process that made the channel.
        EXPECT_EQ(id.substr(0, 8), pid);
        seen.insert(id);
    }
    // A set drops repeats, so 100 entries from 100 rounds mean that no two were equal.
    EXPECT_EQ(seen.size(), 100u) << "ids made at once never meet";

    // The three words come from the installed source, last drawn first.
    uint8_t next = 1;
    // Bytes count up across calls because next lives outside the function. The first word gets 01
    // 02 03 04, which reads as 04030201 with the low byte first, and lands in the last group. The
    // third gets 09 to 0c and comes right after the process id.
    detail::setRandomSource([&](void* out, size_t length) {
        for (size_t i = 0; i < length; ++i) static_cast<uint8_t*>(out)[i] = next++;
    });
    const std::string id = IpcManager::generateChannelId();
    // The installed function refers to the local next, so it has to be taken out before the test
    // returns.
    detail::setRandomSource({});
    EXPECT_EQ(id, std::string(pid) + "-0c0b0a09-08070605-04030201");
}

}  // namespace
}  // namespace ipctest
