// The way a channel's packages reach its ring: straight from the sender while the ring has
// room and nothing waits, through the queue and the writer thread otherwise, in the order
// of sending either way; and a write caught by closing still lands in the ring.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "ring_fixture.h"

namespace ipctest {
namespace {

using namespace dvoutil;

constexpr int kSlots = 100;

// A write-only channel (ready at open) and a plain reader on the ring it writes.
class SendPathTest : public ChannelTest {
protected:
    void SetUp() override
    {
        const std::string id = FreshRingName("send");
        sender = peer(id, Write | SupportFragmental);
        ASSERT_TRUE(sender);
        ring = Ring::openForRead(id + "-a");
        ASSERT_TRUE(ring);
        ASSERT_TRUE(sender->open(nullptr));
    }
    void TearDown() override { ring->close(); }

    // The next package, waiting for it under a watchdog; false when none came.
    bool next(IpcMetaPackage& out, uint32_t waitMillis = 10000)
    {
        bool got = false;
        ring->read(
            [&](IpcMetaPackage& package) {
                out = package;
                got = true;
            },
            waitMillis);
        return got;
    }

    std::shared_ptr<Ipc> sender;
    std::shared_ptr<Ring> ring;
};

TEST_F(SendPathTest, WithRoomEveryPackageIsInTheRingWhenInvokeReturns)
{
    struct Case {
        const char* what;
        size_t size;
        size_t packages;
    };
    const Case cases[] = {{"one small command", 16, 1}, {"three packages", 2100, 3}, {"nothing to carry", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sender->invoke(7, std::string(c.size, 'x'), {}, 0));
        // No wait: the sender's own thread wrote them.
        uint32_t serial = 0;
        for (size_t i = 0; i < c.packages; ++i) {
            IpcMetaPackage package{};
            ASSERT_TRUE(next(package, 0)) << "package " << i << " was left to the writer thread";
            if (i > 0) {
                EXPECT_EQ(package.serial, serial + 1);
            }
            serial = package.serial;
            EXPECT_EQ((package.flags & LastFragment) != 0, i + 1 == c.packages);
        }
        IpcMetaPackage extra{};
        EXPECT_FALSE(next(extra, 0));
    }
}

TEST_F(SendPathTest, PastAFullRingCommandsQueueAndNoneOvertakes)
{
    // 100 go straight in, the rest wait; a command sent after some slots were freed again
    // must still come after the waiting ones.
    constexpr int kFirst = kSlots + 40;
    for (int i = 0; i < kFirst; ++i) ASSERT_TRUE(sender->invoke(9, std::to_string(i), {}, 0));
    std::vector<int> seen;
    auto take = [&](int n) {
        for (int i = 0; i < n; ++i) {
            IpcMetaPackage package{};
            ASSERT_TRUE(next(package)) << "after " << seen.size();
            seen.push_back(std::stoi(std::string(reinterpret_cast<const char*>(package.payload), package.payloadLength)));
        }
    };
    take(10);
    ASSERT_TRUE(sender->invoke(9, std::to_string(kFirst), {}, 0));
    take(kFirst + 1 - 10);
    std::vector<int> expected(kFirst + 1);
    for (int i = 0; i <= kFirst; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected);
    IpcMetaPackage extra{};
    EXPECT_FALSE(next(extra, 0));
}

using RingCloseTest = RingPairTest;

TEST_F(RingCloseTest, WriteWaitingForTheListLockLandsThoughTheRingCloses)
{
    // The other side holds the filled list's lock byte while this side's write has taken
    // its slot; closing meanwhile must not make the write give up the slot.
    std::atomic_ref<uint8_t>(pool->filledLock).store(1);
    auto written = std::async(std::launch::async, [&] { return WriteSerial(*writer, 7); });
    ASSERT_TRUE(WaitUntil([&] { return Word(pool->freeHead).load() == 1; })) << "slot 0 taken";
    auto closed = std::async(std::launch::async, [&] { writer->close(); });
    ASSERT_TRUE(WaitUntil([&] { return writer->isClosed(); }));
    // Bounded: a write that gives up on the close does so within microseconds.
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the write gave up with its slot taken";
    std::atomic_ref<uint8_t>(pool->filledLock).store(0);
    EXPECT_TRUE(written.get());
    closed.get();
    EXPECT_EQ(Word(pool->filledHead).load(), 0);
    EXPECT_EQ(ReadSerial(*reader, 0), 7);
}

}  // namespace
}  // namespace ipctest
