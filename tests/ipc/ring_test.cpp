// One process, two channel objects on one ring (and the events under them).
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>

#include "ipc/ring_fixture.h"

namespace {

using namespace ipctest;

using RingTest = RingPairTest;

// Fills the ring, then starts one more write and returns once it waits for a free slot.
void WriteIntoAFullRing(Ring& writer, std::future<bool>& wrote)
{
    // A new ring has 100 slots, so these writes succeed without a reader and the next one finds
    // none free.
    for (uint32_t s = 0; s < 100; ++s) ASSERT_TRUE(WriteSerial(writer, s));
    wrote = std::async(std::launch::async, [&writer] {
        return writer.write([](dvoutil::IpcMetaPackage& slot) { return PutSerial(slot, 100); }, false,
                            Ring::kInfinite);
    });
    // The waiter count shows that the write is really asleep, so what the caller does next has to
    // wake it.
    ASSERT_TRUE(WaitUntil([&] { return writer.availableEvent().Waiters() > 0; }));
}

// Checks through the raw mapping the state a new ring starts in: the free links form one chain
// from 0 to 99 with -1 at both ends, and the filled list is empty.
TEST_F(RingTest, NewRingIsAllFreeInOrder)
{
    EXPECT_TRUE(writer->created());
    EXPECT_FALSE(reader->created());
    EXPECT_EQ(pool->freeHead, 0);
    EXPECT_EQ(pool->freeTail, 99);
    EXPECT_EQ(pool->filledHead, -1);
    EXPECT_EQ(pool->filledTail, -1);
    EXPECT_EQ(pool->links[0].prev, -1);
    EXPECT_EQ(pool->links[99].next, -1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(pool->links[i].slot, i);
}

TEST_F(RingTest, SlotsGoOutInOrderAndAFreedSlotIsReusedLast)
{
    for (uint32_t s = 0; s < 3; ++s) ASSERT_TRUE(WriteSerial(*writer, s));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(uint32_t{pool->slots[k].serial}, static_cast<uint32_t>(k));
    EXPECT_EQ(ReadSerial(*reader), 0);
    // Slot 0 went to the end, so the free list now runs from 3 to 99 and then 0.
    EXPECT_EQ(pool->freeTail, 0);
    EXPECT_EQ(pool->freeHead, 3);
    // These 97 writes use up slots 3 to 99, which leaves slot 0 for serial 100.
    for (uint32_t s = 3; s < 100; ++s) ASSERT_TRUE(WriteSerial(*writer, s));
    EXPECT_EQ(uint32_t{pool->slots[99].serial}, 99u);
    ASSERT_TRUE(WriteSerial(*writer, 100));
    EXPECT_EQ(uint32_t{pool->slots[0].serial}, 100u);
    for (int64_t s = 1; s <= 100; ++s) EXPECT_EQ(ReadSerial(*reader), s);
    EXPECT_EQ(ReadSerial(*reader), -1);
}

TEST_F(RingTest, FullRing)
{
    struct Case {
        bool overwrite;
        bool written;
        int64_t firstRead;
        int64_t lastRead;
    };
    // With overwrite the oldest package, 0, makes room for 100, so 1 to 100 are left; without it
    // the write fails and 0 to 99 stay.
    const Case cases[] = {{false, false, 0, 99}, {true, true, 1, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overwrite);
        for (uint32_t s = 0; s < 100; ++s) ASSERT_TRUE(WriteSerial(*writer, s));
        EXPECT_EQ(WriteSerial(*writer, 100, c.overwrite), c.written);
        EXPECT_EQ(ReadSerial(*reader), c.firstRead);
        int64_t last = c.firstRead;
        // Reading to the end also empties the ring, which the next case needs in order to fill it
        // anew.
        for (int64_t serial; (serial = ReadSerial(*reader)) >= 0;) {
            EXPECT_EQ(serial, last + 1);
            last = serial;
        }
        EXPECT_EQ(last, c.lastRead);
    }
}

TEST_F(RingTest, CallbackFalseGivesTheSlotBackAndStillWakesTheReader)
{
    // True although no package was made: the slot taken, 0, goes to the end of the free list, so
    // the head moves on to 1 and nothing is queued.
    EXPECT_TRUE(writer->tryWrite([](dvoutil::IpcMetaPackage&) { return false; }, false));
    EXPECT_EQ(pool->freeHead, 1);
    EXPECT_EQ(pool->freeTail, 0);
    EXPECT_EQ(pool->filledHead, -1);
    // A null callback also gives true and queues nothing, as the read below shows.
    EXPECT_EQ(writer->tryWrite(nullptr, false), true);
    bool called = false;
    // Woken by the event, finds nothing and waits again until the time-out.
    EXPECT_FALSE(reader->read([&](dvoutil::IpcMetaPackage&) { called = true; }, 20));
    EXPECT_FALSE(called);
}

TEST_F(RingTest, WrongModeAndClosedChannelsRefuse)
{
    EXPECT_FALSE(writer->read([](dvoutil::IpcMetaPackage&) {}, 0));
    EXPECT_FALSE(WriteSerial(*reader, 1));
    EXPECT_FALSE(reader->write([](dvoutil::IpcMetaPackage&) { return true; }, false, 0));

    writer->close();
    writer->close();
    EXPECT_TRUE(writer->isClosed());
    bool called = false;
    EXPECT_FALSE(writer->write([&](dvoutil::IpcMetaPackage&) { return called = true; }, false, 0));
    EXPECT_FALSE(called);
    reader->close();
    EXPECT_FALSE(reader->read([&](dvoutil::IpcMetaPackage&) { called = true; }, 0));
    EXPECT_FALSE(called);
}

TEST_F(RingTest, ReopeningKeepsPackagesAndListState)
{
    for (uint32_t s = 0; s < 5; ++s) ASSERT_TRUE(WriteSerial(*writer, s));
    auto again = Ring::openForWrite(name);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created());
    // Five slots are out, so a second open that set the lists up again would have put 0 here.
    EXPECT_EQ(pool->freeHead, 5);
    for (int64_t s = 0; s < 5; ++s) EXPECT_EQ(ReadSerial(*reader), s);
}

TEST_F(RingTest, ReadHandsOverACopyThePeerCannotChange)
{
    ASSERT_TRUE(WriteSerial(*writer, 7));
    uint16_t seen = 0;
    ASSERT_TRUE(reader->read([&](dvoutil::IpcMetaPackage& package) {
        // The peer rewrites the slot between the check and the copy.
        pool->slots[0].payloadLength = 60000;
        pool->slots[0].serial = 8;
        // Taken after the slot was changed: 4 is the length PutSerial wrote, so the callback is
        // looking at a private copy and not at the mapping.
        seen = package.payloadLength;
        EXPECT_EQ(uint32_t{package.serial}, 7u);
    }, 0));
    EXPECT_EQ(seen, 4);
}

TEST_F(RingTest, ReadWaitsForAWriteOnAnotherThread)
{
    auto got = std::async(std::launch::async, [&] { return ReadSerial(*reader, Ring::kInfinite); });
    // Without this the write could come first, and the read would return without having slept.
    ASSERT_TRUE(WaitUntil([&] { return reader->filledEvent().Waiters() > 0; }));
    ASSERT_TRUE(WriteSerial(*writer, 42));
    EXPECT_EQ(got.get(), 42);
}

TEST_F(RingTest, WriteOnAFullRingWaitsForTheReader)
{
    std::future<bool> wrote;
    ASSERT_NO_FATAL_FAILURE(WriteIntoAFullRing(*writer, wrote));
    // Reading serial 0 frees a slot, and that must wake the waiting write.
    EXPECT_EQ(ReadSerial(*reader), 0);
    EXPECT_TRUE(wrote.get());
}

TEST_F(RingTest, CloseWakesAWriterWaitingOnAFullRing)
{
    std::future<bool> wrote;
    ASSERT_NO_FATAL_FAILURE(WriteIntoAFullRing(*writer, wrote));
    writer->close();
    EXPECT_FALSE(wrote.get());
}

TEST_F(RingTest, ListenerDeliversInOrderAndStopsAtOnce)
{
    Ring::listener listener;
    std::atomic<uint32_t> count{0};
    std::atomic<bool> ordered{true};
    std::string threadName;
    // Set before the listener starts, because the thread's name contains it.
    reader->setOwnerId(17);
    listener.start(reader, [&](dvoutil::IpcMetaPackage& package) {
        if (count.load() == 0) {
            char text[16] = {};
            ::pthread_getname_np(::pthread_self(), text, sizeof(text));
            // A plain string is enough: it is written before `count` is raised, and the test reads
            // it only after `count` has reached 500.
            threadName = text;
        }
        if (package.serial != count.load()) ordered = false;
        ++count;
    });
    for (uint32_t s = 0; s < 500; ++s)
        ASSERT_TRUE(writer->write([s](dvoutil::IpcMetaPackage& slot) { return PutSerial(slot, s); }, false, 1000));
    ASSERT_TRUE(WaitUntil([&] { return count.load() == 500; }));
    EXPECT_TRUE(ordered);
    // These are 15 characters, the most a Linux thread name can hold beside its closing nul.
    EXPECT_EQ(threadName, "ipc_17.channel.");
    // Waiting in a 3 s read: stop must not wait it out.
    ASSERT_TRUE(WaitUntil([&] { return reader->filledEvent().Waiters() > 0; }));
    auto stopped = std::async(std::launch::async, [&] { listener.stop(); });
    // 2 s is less than the 3 s read, so a stop that waited for the read to end would miss it.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(2000)), std::future_status::ready);
    stopped.get();
    EXPECT_TRUE(reader->isClosed());
    EXPECT_FALSE(listener.running());
}

TEST_F(RingTest, ListenerStartedAgainReplacesTheThread)
{
    Ring::listener listener;
    listener.start(reader, [](dvoutil::IpcMetaPackage&) {});
    auto second = Ring::openForRead(name);
    std::atomic<int64_t> got{-1};
    // Starting again closes the ring object of the first run, so the package written below can go
    // only to the second one.
    listener.start(second, [&](dvoutil::IpcMetaPackage& package) { got = package.serial; });
    EXPECT_TRUE(reader->isClosed());
    ASSERT_TRUE(WriteSerial(*writer, 5));
    EXPECT_TRUE(WaitUntil([&] { return got.load() == 5; }));
    listener.stop();
    listener.stop();
}

// An expectation nobody meets costs one bounded poll, then doubling runs of skipped ones
// (at most 64); a met one starts the counting again.
TEST_F(RingTest, UnmetExpectationsBackOffAndAMetOneResetsThem)
{
    // How many of `times` expectations, each followed by a read of the empty ring, were polled.
    auto polled = [&](int times) {
        // The counter runs on across calls, so each call works with the difference.
        const uint64_t skipped = reader->expectSkipped();
        for (int i = 0; i < times; ++i) {
            reader->expectSoon();
            EXPECT_EQ(ReadSerial(*reader), -1);
            EXPECT_FALSE(reader->expecting());
        }
        return static_cast<uint64_t>(times) - (reader->expectSkipped() - skipped);
    };
    // The first miss was polled and makes the next expectation be skipped; after the second miss
    // at least the next three are skipped.
    EXPECT_EQ(polled(1), 1u);
    EXPECT_EQ(polled(1), 0u);
    EXPECT_EQ(polled(1), 1u);
    EXPECT_EQ(polled(3), 0u);
    const uint64_t polls = polled(1000);
    // With at most 64 skipped after each poll, no fewer than one in 65 is polled: 1000 / 65 gives
    // 15. The upper bound of 21 leaves room for the shorter runs before the limit is reached.
    EXPECT_GE(polls, 1000u / 65);
    EXPECT_LE(polls, 1000u / 65 + 6);

    // Met: a package lands while expected.
    for (uint32_t s = 0; s < 100; ++s) {
        reader->expectSoon();
        ASSERT_TRUE(WriteSerial(*writer, s));
        EXPECT_EQ(ReadSerial(*reader), s);
        EXPECT_FALSE(reader->expecting());
    }
    // The same 1, 0, 1 as at the start: meeting an expectation cleared the long run built up
    // above.
    EXPECT_EQ(polled(1), 1u);
    EXPECT_EQ(polled(1), 0u);
    EXPECT_EQ(polled(1), 1u);

    // A writer's ring, or a closed one, has nothing to expect.
    writer->expectSoon();
    EXPECT_FALSE(writer->expecting());
    reader->close();
    reader->expectSoon();
    EXPECT_FALSE(reader->expecting());
}

// A sleeping listener told to expect a package wakes to poll for it; whether the package
// lands during the poll or after it, it arrives, and the listener sleeps again between.
TEST_F(RingTest, ExpectationWakesASleepingListenerAndLosesNoPackage)
{
    Ring::listener listener;
    std::atomic<int64_t> last{-1};
    listener.start(reader, [&](dvoutil::IpcMetaPackage& package) { last = package.serial; });
    auto asleep = [&] { return reader->filledEvent().Waiters() > 0; };
    for (uint32_t serial = 0; serial < 60; ++serial) {
        SCOPED_TRACE(serial);
        // Each round starts from a sleeping listener; otherwise a package could be taken without
        // the expectation having had anyone to wake.
        ASSERT_TRUE(WaitUntil(asleep));
        reader->expectSoon();
        // Serials 2, 5, 8 and so on are written after the poll is given up; the others are written
        // right after expectSoon and may land during the poll.
        if (serial % 3 == 2) {
            // Once the listener has given up on it and sleeps again.
            ASSERT_TRUE(WaitUntil([&] { return !reader->expecting() && asleep(); }));
        }
        ASSERT_TRUE(WriteSerial(*writer, serial));
        ASSERT_TRUE(WaitUntil([&] { return last.load() == serial; }));
    }
    listener.stop();
}

TEST(SharedEventTest, AutoResetAndSkippedWake)
{
    for (const char* name : {"", "evt"}) {
        SCOPED_TRACE(name);
        std::string full = *name ? FreshRingName(name) : std::string();
        dorn::SharedEvent event;
        ASSERT_NE(event.Create(full), dorn::SharedObject::Status::Refused);
        ASSERT_TRUE(event.IsOpen());
        EXPECT_FALSE(event.Wait(0));
        event.Set();
        // Two Sets with nobody waiting add up to one wake, not two: the first Wait(0) below uses
        // it up.
        event.Set();
        EXPECT_EQ(event.Waiters(), 0u);
        EXPECT_TRUE(event.Wait(0));
        EXPECT_FALSE(event.Wait(0));
        EXPECT_FALSE(event.Wait(5));
        auto woken = std::async(std::launch::async, [&] { return event.Wait(Ring::kInfinite); });
        // This time a thread must be asleep before Set, to cover the wake that the Sets above had
        // no one for.
        ASSERT_TRUE(WaitUntil([&] { return event.Waiters() == 1; }));
        event.Set();
        EXPECT_TRUE(woken.get());
        EXPECT_EQ(event.Waiters(), 0u);
    }
}

TEST(SharedEventTest, OneNameIsOneEventAcrossObjects)
{
    std::string name = FreshRingName("evt");
    dorn::SharedEvent a, b;
    ASSERT_EQ(a.Create(name), dorn::SharedObject::Status::Created);
    ASSERT_EQ(b.Create(name), dorn::SharedObject::Status::Opened);
    // Set through one object and taken through the other, which leaves nothing for `a`: the state
    // is in the shared object, and one wait uses it up.
    a.Set();
    EXPECT_TRUE(b.Wait(0));
    EXPECT_FALSE(a.Wait(0));
}

}  // namespace
