// The layer's counted start and stop and the IPC entry points, in one process.
#include <gtest/gtest.h>

#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc_manager.h>

#include <memory>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "dvoutil/lifecycle.h"
#include "hostutil/async_platform.h"
#include "support/log_capture.h"

namespace ipctest {
namespace {

using namespace dvoutil;

// Records what the entry points ask of it.
class RecordingManager : public IIpcManager {
public:
    // The recorded calls keep their order, so one comparison covers what was called, how often and
    // in what sequence. Version, callback and time-out are left out of the record.
    bool listen(const std::string& id, const std::string&, StatusCallback) override
    {
        calls.push_back("listen " + id);
        return listenResult;
    }
    void close() override { calls.push_back("close"); }
    IpcConnectionHandle connectChannel(const std::string& id, const std::string&, bool initiator, StatusCallback,
                                       int32_t) override
    {
        // The role becomes part of the entry: connectChannel("chan", ..., false, ...) is recorded
        // as "channel chan p".
        calls.push_back("channel " + id + (initiator ? " i" : " p"));
        // Not 0, which the entry points return for a refusal, and not the 9 of connect, so the
        // handle alone tells a test which of the two was reached.
        return 7;
    }
    IpcConnectionHandle connect(const std::string& id, const std::string&, StatusCallback, int32_t) override
    {
        calls.push_back("connect " + id);
        return 9;
    }
    bool disconnect(IpcConnectionHandle handle) override
    {
        calls.push_back("disconnect " + std::to_string(handle));
        return true;
    }
    std::vector<std::string> calls;
    bool listenResult = true;
};

class EntryTest : public ::testing::Test {
protected:
    // The override, the flag and the layer's count belong to the process, not to a test. The loop
    // releases until no instance is left, because an ASSERT that ends a test early can leave more
    // than one start unpaired.
    ~EntryTest() override
    {
        IpcManager::setOverride(nullptr);
        // A later start does not clear this flag, so without the reset a test that stops the layer
        // would pass it on to the next one.
        detail::setUninitialized(false);
        while (Async::getInstance()) Async::release();
    }
    std::shared_ptr<RecordingManager> recorder = std::make_shared<RecordingManager>();
};

// Walks the count through 0, 2, 1 and 0, with one shutdown too many at the front, then tries the
// entry points while the count is 0.
TEST_F(EntryTest, IpcCountsPairAndStopAtZero)
{
    testsupport::FreshLogCapture log;
    ipcShutdown();
    EXPECT_EQ(log.Count("ipcShutdown over-shutdown", 3), 1u);
    EXPECT_FALSE(Async::getInstance()) << "an over-shutdown changes nothing";

    ASSERT_TRUE(ipcInitialize());
    ASSERT_TRUE(ipcInitialize());
    // Kept for comparison: after one of the two shutdowns the same instance must still be there,
    // not a fresh one.
    auto async = Async::getInstance();
    ASSERT_TRUE(async);
    ipcShutdown();
    EXPECT_EQ(Async::getInstance(), async) << "one user is left";
    // Must come before the listen, or a real manager would take the name.
    IpcManager::setOverride(recorder);
    EXPECT_TRUE(ipcListen("svc", "1.0", [](std::shared_ptr<IIpc>, IpcErrors) {}));
    ipcShutdown();
    EXPECT_FALSE(Async::getInstance());
    // The name gets "-listen" appended on its way to the manager. The "close" comes from the last
    // shutdown, which closes the listener still open.
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"listen svc-listen", "close"}));

    // Refused while not initialised, the callback told so.
    std::vector<IpcErrors> heard;
    // Writes to a local by reference. That works because a refusal is reported before the entry
    // point returns: heard is checked below with no pumping.
    auto callback = [&](std::shared_ptr<IIpc> channel, IpcErrors code) {
        EXPECT_FALSE(channel);
        heard.push_back(code);
    };
    EXPECT_FALSE(ipcListen("svc", "1.0", callback));
    EXPECT_EQ(ipcConnect("svc", "1.0", callback, 0), 0u);
    EXPECT_EQ(ipcConnect("chan", "1.0", true, callback, 0), 0u);
    EXPECT_EQ(heard, (std::vector<IpcErrors>(3, IpcNotInitialized)));

    // The reset flag alone: the count stays, so the next shutdown still tears down.
    ASSERT_TRUE(ipcInitialize());
    // True for the call that clears the flag, false when it was clear already.
    EXPECT_TRUE(ipcResetInitialized());
    EXPECT_FALSE(ipcResetInitialized());
    EXPECT_FALSE(ipcListen("svc", "1.0", callback));
    // Takes the count from 1 to 0, although the listen just before was refused as not initialised.
    ipcShutdown();
    EXPECT_FALSE(Async::getInstance());
}

TEST_F(EntryTest, ListenConnectAndOverride)
{
    ASSERT_TRUE(ipcInitialize());
    IpcManager::setOverride(recorder);
    EXPECT_EQ(IpcManager::create(), recorder);
    auto callback = [](std::shared_ptr<IIpc>, IpcErrors) {};
    // An empty name or version is refused before any manager is asked, so neither call shows up in
    // the record.
    EXPECT_FALSE(ipcListen("", "1.0", callback));
    EXPECT_FALSE(ipcListen("svc", "", callback));
    EXPECT_TRUE(ipcListen("svc", "1.0", callback));
    EXPECT_TRUE(ipcListen("svc", "1.0", callback)) << "already listening";
    // A null callback turns a listen into a stop, which is the "close" in the record.
    EXPECT_TRUE(ipcListen("svc", "1.0", nullptr)) << "stop";
    EXPECT_TRUE(ipcListen("other", "1.0", nullptr)) << "stop of a name not listened on";
    // The same "-listen" is appended as for a listen, so both sides meet at "svc-listen". The
    // overload with a role passes its id on unchanged.
    EXPECT_EQ(ipcConnect("svc", "1.0", callback, 10), 9u);
    EXPECT_EQ(ipcConnect("", "1.0", callback, 10), 0u);
    EXPECT_EQ(ipcConnect("chan", "1.0", false, callback, 10), 7u);
    EXPECT_FALSE(ipcDisconnect(0));
    EXPECT_TRUE(ipcDisconnect(9));
    // Eleven entry point calls, five entries: refusals, the repeated listen and the stop of an
    // unknown name end before the manager.
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"listen svc-listen", "close", "connect svc-listen",
                                                         "channel chan p", "disconnect 9"}));

    // A rendezvous that did not open registers nothing: the next listen tries again.
    recorder->calls.clear();
    recorder->listenResult = false;
    EXPECT_FALSE(ipcListen("busy", "1.0", callback));
    // Had the first failure been registered, this would count as already listening: true, and no
    // second entry.
    EXPECT_FALSE(ipcListen("busy", "1.0", callback));
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"listen busy-listen", "listen busy-listen"}));

    // Clearing the override empties the listeners without closing them.
    recorder->listenResult = true;
    EXPECT_TRUE(ipcListen("kept", "1.0", callback));
    recorder->calls.clear();
    IpcManager::setOverride(nullptr);
    EXPECT_NE(IpcManager::create(), recorder);
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_TRUE(ipcListen("kept", "1.0", nullptr));
    EXPECT_TRUE(recorder->calls.empty()) << "no listener is left to stop";
    ipcShutdown();
}

TEST_F(EntryTest, LayerStartAndStop)
{
    testsupport::LogCapture log;
    IpcManager::setOverride(recorder);
    // Two starts, so that the first stop has to leave everything running and the second one takes
    // it down.
    EXPECT_TRUE(dvoutil::initialize());
    EXPECT_TRUE(dvoutil::initialize());
    EXPECT_TRUE(ipcListen("svc", "1.0", [](std::shared_ptr<IIpc>, IpcErrors) {})) << "the IPC layer runs";
    EXPECT_TRUE(dvoutil::uninitialize());
    EXPECT_TRUE(Async::getInstance());
    EXPECT_FALSE(isUninitialized());
    EXPECT_TRUE(dvoutil::uninitialize());
    EXPECT_FALSE(Async::getInstance());
    EXPECT_TRUE(isUninitialized());
    EXPECT_EQ(recorder->calls, (std::vector<std::string>{"listen svc-listen", "close"}));

    // The sink is emptied: nothing more reaches the capture.
    const size_t lines = log.Lines().size();
    // The line count was taken after the stop, so whatever the stop itself logged is already in
    // it.
    LoggerUtil::getLogger("DVOUtility").info(LogItem("after the stop"));
    EXPECT_EQ(log.Lines().size(), lines);

    // An unmatched stop tears nothing down again, and a later start works.
    EXPECT_TRUE(dvoutil::uninitialize());
    EXPECT_TRUE(dvoutil::initialize());
    EXPECT_TRUE(Async::getInstance());
    EXPECT_TRUE(isUninitialized()) << "the flag is never cleared";
    EXPECT_TRUE(ipcListen("svc", "1.0", [](std::shared_ptr<IIpc>, IpcErrors) {}));
    // One start and one stop are enough here: the unmatched stop did not push the count below
    // zero.
    EXPECT_TRUE(dvoutil::uninitialize());
    EXPECT_FALSE(Async::getInstance());
}

// A platform that cannot start.
class DeadPlatform : public IAsyncPlatform {
public:
    bool initialize(TickCallback, ItemCallback) override { return false; }
    bool destroy() override { return true; }
    bool dispatchMainThread(uint64_t) override { return false; }
    bool isMainThread() override { return true; }
};

TEST_F(EntryTest, StartWithoutPlatformIsFalseButStillPairs)
{
    // The factory is shared by the process. It is put back before the result is checked, so the
    // second start below gets the default platform.
    detail::setAsyncPlatformFactory([] { return std::make_shared<DeadPlatform>(); });
    const bool started = dvoutil::initialize();
    detail::setAsyncPlatformFactory({});
    EXPECT_FALSE(started);
    // The failed start was counted all the same, so it needs its own stop.
    EXPECT_TRUE(dvoutil::uninitialize());
    EXPECT_FALSE(Async::getInstance()) << "the stop paired with the failed start";
    EXPECT_TRUE(dvoutil::initialize());
    EXPECT_TRUE(dvoutil::uninitialize());
}

}  // namespace
}  // namespace ipctest
