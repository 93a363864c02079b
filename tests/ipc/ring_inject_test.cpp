// A peer that misbehaves, played by writing into the raw mapping: stuck lock bytes and
// list indices out of range give a broken ring, never a hang.
#include <gtest/gtest.h>

#include <future>

#include "dorn/clock.h"
#include "ipc/ring_fixture.h"

namespace {

using namespace ipctest;

using RingInjectTest = RingPairTest;

// Plays a faulty peer by storing values straight into the shared mapping and checks how the
// channel objects react. A lock byte that stays set for more than a second of manual-clock time,
// or a list index outside -1 to 99, must make the call fail and leave that object broken from then
// on. The listener tests then show that its thread can still be stopped and that its owner is
// told.
TEST_F(RingInjectTest, LockHeldPastASecondBreaksTheRing)
{
    struct Case {
        const char* what;
        bool reading;
    };
    for (const Case& c : {Case{"filled", true}, Case{"free", false}}) {
        SCOPED_TRACE(c.what);
        // Called again by hand because a broken ring stays broken; each case needs fresh objects.
        SetUp();
        dorn::ScopedManualClock clock;
        std::atomic_ref<uint8_t>(c.reading ? pool->filledLock : pool->freeLock).store(1);
        Ring& side = c.reading ? *reader : *writer;
        auto done = std::async(std::launch::async, [&] {
            return c.reading ? ReadSerial(side, 0) >= 0 : WriteSerial(side, 1);
        });
        // The clock moves 100 ms per check until the call returns, so the second passes no matter
        // when the other thread starts its spin.
        ASSERT_TRUE(WaitUntil([&] {
            clock->AdvanceMillis(100);
            return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        EXPECT_FALSE(done.get());
        EXPECT_TRUE(side.isBroken());
        // Broken for good, even once the byte is free again.
        std::atomic_ref<uint8_t>(c.reading ? pool->filledLock : pool->freeLock).store(0);
        EXPECT_FALSE(c.reading ? ReadSerial(side, 0) >= 0 : WriteSerial(side, 2));
    }
}

TEST_F(RingInjectTest, ListenerOnAStuckLockStillStops)
{
    // The clock stands still, so only the closed flag can end the spin.
    dorn::ScopedManualClock clock;
    // Written before the lock byte is set, since the write has to append to the same filled list.
    ASSERT_TRUE(WriteSerial(*writer, 1));
    std::atomic_ref<uint8_t>(pool->filledLock).store(1);
    Ring::listener listener;
    listener.start(reader, [](dvoutil::IpcMetaPackage&) {});
    auto stopped = std::async(std::launch::async, [&] { listener.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stopped.get();
    EXPECT_FALSE(reader->isBroken());
}

TEST_F(RingInjectTest, IndexOutOfRangeBreaksTheRing)
{
    struct Case {
        const char* what;
        bool reading;  // which side meets the bad index
        std::function<void(Pool&)> inject;
    };
    // Links are numbered 0 to 99 and -1 means none, so 100 and -2 are the nearest bad values. The
    // one package sits in slot 0, which is why links[0] is the link the reader follows.
    const Case cases[] = {
        {"filled head past the end", true, [](Pool& p) { Word(p.filledHead).store(100); }},
        {"filled head below -1", true, [](Pool& p) { Word(p.filledHead).store(-2); }},
        {"next of the oldest", true, [](Pool& p) { Word(p.links[0].next).store(500); }},
        {"free tail on giving back", true, [](Pool& p) { Word(p.freeTail).store(100); }},
        {"free head", false, [](Pool& p) { Word(p.freeHead).store(-7); }},
        {"filled tail on appending", false, [](Pool& p) { Word(p.filledTail).store(1000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ASSERT_TRUE(WriteSerial(*writer, 1));
        c.inject(*pool);
        Ring& side = c.reading ? *reader : *writer;
        // ReadSerial gives -1 when its callback was not run, so even a bad free tail, met only
        // when the slot goes back, must keep the package from being delivered.
        EXPECT_FALSE(c.reading ? ReadSerial(side, 0) >= 0 : WriteSerial(side, 2));
        EXPECT_TRUE(side.isBroken());
        EXPECT_FALSE(c.reading ? ReadSerial(side, 0) >= 0 : WriteSerial(side, 3));
    }
}

TEST_F(RingInjectTest, ListenerEndsOnABrokenRingAndTellsItsOwner)
{
    Ring::listener listener;
    std::atomic<bool> told{false};
    listener.start(reader, [](dvoutil::IpcMetaPackage&) {}, [&] { told = true; });
    Word(pool->filledHead).store(1000);
    ASSERT_TRUE(WriteSerial(*writer, 1));
    EXPECT_TRUE(WaitUntil([&] { return told.load(); }));
    EXPECT_TRUE(reader->isBroken());
    listener.stop();
}

TEST_F(RingInjectTest, StoppingFromTheBrokenCallbackDoesNotJoinItself)
{
    Ring::listener listener;
    std::atomic<bool> told{false};
    listener.start(reader, [](dvoutil::IpcMetaPackage&) {}, [&] {
        // Runs on the listener's own thread, where a join would wait for itself; `told` is set
        // only after this stop has returned.
        listener.stop();
        told = true;
    });
    Word(pool->filledHead).store(-3);
    ASSERT_TRUE(WriteSerial(*writer, 1));
    EXPECT_TRUE(WaitUntil([&] { return told.load(); }));
    auto joined = std::async(std::launch::async, [&] { listener.stop(); });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    joined.get();
    EXPECT_FALSE(listener.running());
}

}  // namespace
