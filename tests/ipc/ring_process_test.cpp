// Two (and more) real processes on one ring: the peer program is the other side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <set>
#include <sstream>

#include "ipc/ring_fixture.h"
#include "support/peers.h"

namespace {

using namespace ipctest;
using testsupport::DrivenPeer;

// Runs one side of a ring in this process and the other in peer programs driven by text commands.
// Command waits for the reply, while Send only starts something long, whose reply is fetched by
// ReadLine once this side has done its part. Where a peer is busy, the tests wait until it sleeps
// on an event before they signal it, so that it stops or dies outside a lock. The last test looks
// at the objects left in shared memory.
std::unique_ptr<DrivenPeer> StartPeer(bool asNobody = false)
{
    auto peer = std::make_unique<DrivenPeer>(std::vector<std::string>{DVO_IPC_PEER}, asNobody);
    EXPECT_TRUE(peer->Running());
    return peer;
}

// Reads until `count` packages came or one read waited `millis` for nothing.
std::vector<uint32_t> ReadSerials(Ring& ring, size_t count, uint32_t millis = 10000)
{
    std::vector<uint32_t> serials;
    while (serials.size() < count &&
           ring.read([&](dvoutil::IpcMetaPackage& package) { serials.push_back(uint32_t{package.serial}); }, millis)) {
    }
    return serials;
}

// An empty list passes, so callers check the size as well.
bool Consecutive(const std::vector<uint32_t>& serials, uint32_t first)
{
    for (size_t i = 0; i < serials.size(); ++i)
        if (serials[i] != first + i) return false;
    return true;
}

bool WriteBlocking(Ring& writer, uint32_t serial)
{
    return writer.write([serial](dvoutil::IpcMetaPackage& slot) { return PutSerial(slot, serial); }, false, 1000);
}

// This process writes a fresh ring; the peer reads it and has been told how many to read.
class PeerReaderTest : public ::testing::Test {
protected:
    // A failed ASSERT_* only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    // The ring is opened here first, hence the peer's reply "opened" and not "created".
    void Start(uint32_t count)
    {
        name = FreshRingName("proc");
        writer = Ring::openForWrite(name);
        ASSERT_TRUE(writer);
        peer = StartPeer();
        ASSERT_EQ(peer->Command("open " + name + " r"), "ok opened");
        ASSERT_TRUE(peer->Send("read " + std::to_string(count) + " 10000"));
    }

    std::string name;
    std::shared_ptr<Ring> writer;
    std::unique_ptr<DrivenPeer> peer;
};

TEST_F(PeerReaderTest, HundredThousandPackagesArriveInOrder)
{
    ASSERT_NO_FATAL_FAILURE(Start(100000));
    // 100000 packages through 100 slots use each slot 1000 times, so a slot wrongly given back
    // would upset the order.
    for (uint32_t s = 0; s < 100000; ++s) ASSERT_TRUE(WriteBlocking(*writer, s));
    EXPECT_EQ(peer->ReadLine(), "ok 100000 0 99999 1");
    EXPECT_EQ(peer->Command("exit"), "ok");
}

TEST_F(PeerReaderTest, StoppedReaderBlocksTheWriterAtAHundredAndResumes)
{
    ASSERT_NO_FATAL_FAILURE(Start(300));
    // Stopped while it sleeps on the empty ring, so it holds no lock byte.
    ASSERT_TRUE(WaitUntil([&] { return writer->filledEvent().Waiters() > 0; }));
    ASSERT_TRUE(peer->Signal(SIGSTOP));
    uint32_t serial = 0;
    while (WriteSerial(*writer, serial)) ++serial;
    // The writes go on without waiting until one is refused; the stopped peer took none, so the
    // count is the ring's 100 slots.
    EXPECT_EQ(serial, 100u);
    ASSERT_TRUE(peer->Signal(SIGCONT));
    for (; serial < 300; ++serial) ASSERT_TRUE(WriteBlocking(*writer, serial));
    EXPECT_EQ(peer->ReadLine(), "ok 300 0 299 1");
}

TEST(RingProcessTest, ReaderGoesOnAfterTheWriterIsKilled)
{
    std::string name = FreshRingName("proc");
    auto reader = Ring::openForRead(name);
    ASSERT_TRUE(reader);
    shm::memory_t<Pool> raw;
    Pool* pool = raw.open(name + "_shm");
    ASSERT_NE(pool, nullptr);
    auto peer = StartPeer();
    ASSERT_EQ(peer->Command("open " + name + " w"), "ok opened");
    ASSERT_TRUE(peer->Send("write 100000 0"));
    std::vector<uint32_t> first = ReadSerials(*reader, 500);
    ASSERT_EQ(first.size(), 500u);
    EXPECT_TRUE(Consecutive(first, 0));
    // Killed while it waits for a free slot.
    ASSERT_TRUE(WaitUntil([&] {
        // A freeHead of -1 means no slot is free, and a waiter on the event shows that the writer
        // is asleep, not in the middle of a list change.
        return Word(pool->freeHead).load() == -1 && reader->availableEvent().Waiters() > 0;
    }));
    ASSERT_TRUE(peer->Signal(SIGKILL));
    int status = peer->Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<uint32_t> rest = ReadSerials(*reader, 1000, 50);
    // The first 500 were taken and the dead writer left a full ring, serials 500 to 599. A read
    // that finds nothing for 50 ms ends the list.
    EXPECT_EQ(rest.size(), 100u);
    EXPECT_TRUE(Consecutive(rest, 500));
    EXPECT_FALSE(reader->isBroken());

    auto next = StartPeer();
    ASSERT_EQ(next->Command("open " + name + " w"), "ok opened");
    EXPECT_EQ(next->Command("write 3 7000"), "ok 3");
    std::vector<uint32_t> more = ReadSerials(*reader, 3);
    EXPECT_EQ(more, (std::vector<uint32_t>{7000, 7001, 7002}));
}

TEST(RingProcessTest, TwoHundredProcessesRaceTheFirstOpen)
{
    constexpr uint32_t kPeers = 200;
    std::string name = FreshRingName("race");
    std::vector<std::unique_ptr<DrivenPeer>> peers;
    for (uint32_t i = 0; i < kPeers; ++i) peers.push_back(StartPeer());
    // The peers are already running, so their opens come close together. Both commands go out at
    // once, so no peer waits between them for this process.
    for (uint32_t i = 0; i < kPeers; ++i)
        ASSERT_TRUE(peers[i]->Send("open " + name + " w\nwrite 1 " + std::to_string(i)));
    auto reader = Ring::openForRead(name);
    ASSERT_TRUE(reader);
    // Read before the replies are collected: 200 packages do not fit in 100 slots, so late writes
    // wait for this reader.
    std::vector<uint32_t> serials = ReadSerials(*reader, kPeers);
    std::set<uint32_t> distinct(serials.begin(), serials.end());
    EXPECT_EQ(serials.size(), kPeers);
    EXPECT_EQ(distinct.size(), kPeers);
    // This process takes part in the race too, so its own open is counted among the 201.
    int created = reader->created() ? 1 : 0;
    for (auto& peer : peers) {
        std::string opened = peer->ReadLine();
        if (opened == "ok created") ++created;
        else EXPECT_EQ(opened, "ok opened");
        EXPECT_EQ(peer->ReadLine(), "ok 1");
    }
    EXPECT_EQ(created, 1);
}

TEST(RingProcessTest, NoObjectIsLeftAfterCloseOrAfterACrashAndASweep)
{
    std::string name = FreshRingName("left");
    {
        auto writer = Ring::openForWrite(name);
        auto peer = StartPeer();
        ASSERT_EQ(peer->Command("open " + name + " r"), "ok opened");
        ASSERT_TRUE(WriteSerial(*writer, 1));
        EXPECT_EQ(peer->Command("read 1 1000"), "ok 1 1 1 1");
        EXPECT_EQ(peer->Command("close"), "ok");
        // The peer has closed, but `writer` still uses the ring; the objects go with the last user
        // at the end of this block.
        EXPECT_EQ(ObjectsOf(name).size(), 3u);
    }
    EXPECT_TRUE(ObjectsOf(name).empty());

    struct Case {
        const char* mode;
        const char* then;  // what the peer is doing when it dies
    };
    for (const Case& c : {Case{"w", ""}, Case{"r", "read 1 60000"}}) {
        SCOPED_TRACE(c.mode);
        std::string crashed = FreshRingName("crash");
        std::string held = FreshRingName("held");
        auto user = Ring::openForRead(held);
        auto peer = StartPeer();
        ASSERT_EQ(peer->Command(std::string("open ") + crashed + " " + c.mode), "ok created");
        if (*c.then) {
            ASSERT_TRUE(peer->Send(c.then));
            // Opened under the name of the peer's event to see its waiter. It goes out of scope
            // before the kill, since an object held here would be spared by the sweep.
            dorn::SharedEvent filled;
            filled.Create(crashed + "_evt_fld");
            ASSERT_TRUE(WaitUntil([&] { return filled.Waiters() > 0; }));
        }
        ASSERT_TRUE(peer->Signal(SIGKILL));
        ASSERT_TRUE(WIFSIGNALED(peer->Wait()));
        EXPECT_EQ(ObjectsOf(crashed).size(), 3u);
        // At least 3, as the sweep may also find objects left by others.
        EXPECT_GE(ipc_v0::sweepStaleObjects(), 3u);
        EXPECT_TRUE(ObjectsOf(crashed).empty());
        // A ring somebody holds is left alone.
        EXPECT_EQ(ObjectsOf(held).size(), 3u);
    }
}

}  // namespace
