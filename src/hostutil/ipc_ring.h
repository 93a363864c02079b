#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <torvel/dvoutil/system_util.h>

#include "dorn/clock.h"
#include "dvoutil/logger.h"
#include "hostutil/ipc_meta_package.h"
#include "hostutil/shm_memory.h"
#include "os/shared_event.h"

namespace ipc_v0 {

namespace detail {
const dvoutil::LoggerUtil& logger();
// The IPC object policy of the system utilities, as the shared objects take it.
dorn::SharedObject::Policy ipcPolicy();
void pauseSpin();
// Polls `ready` for a short real-time bound before a caller goes to sleep on an event: a
// writer waiting for room in a ring the other side is busy reading then costs that reader
// no wake-up system call per freed slot. True when it turned ready.
bool spinBriefly(const std::function<bool()>& ready);
// The same poll up to a real-time deadline (steady clock, nanoseconds since its epoch).
bool spinUntil(int64_t deadlineNanos, const std::function<bool()>& ready);
int64_t steadyNanos();
}  // namespace detail

// Unlinks this user's ring mappings and events that no process holds any more (left by a
// crash). Objects in use are never touched, so concurrent users do not meet.
size_t sweepStaleObjects();

// One side of a one-way ring of `Count` package slots in named shared memory: a read
// channel takes the oldest filled slot, a write channel fills a free one. Two lists
// (free, filled) of link records live in the mapping, each behind a lock byte.
//
// The other side is another process and is not trusted: a lock byte held for over a
// second or a list index outside -1..Count-1 marks the ring broken, and a broken ring
// fails every later read and write. A read hands the callback a private copy of the slot.
template <class Package, int Count>
class channel {
public:
    enum Mode : int { Read = 0, Write = 1 };

    struct link {
        int32_t next;
        int32_t prev;
        int32_t slot;
    };
    struct mempool {
        int32_t freeHead;
        int32_t freeTail;
        uint8_t freeLock;
        uint8_t pad0[3];
        int32_t filledHead;
        int32_t filledTail;
        uint8_t filledLock;
        uint8_t pad1[3];
        link links[Count];
        Package slots[Count];
    };

    using ReadCallback = std::function<void(Package&)>;
    using WriteCallback = std::function<bool(Package&)>;

    class listener;

    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    static constexpr int64_t kLockLimitMicros = 1'000'000;
    // How long a reader that finds the ring empty after expectSoon polls it before sleeping.
    static constexpr int64_t kExpectSpinMicros = 100;
    // After polls that saw nothing, that many later expectSoon calls (doubling, up to this)
    // are not polled for, so a peer that answers late or never costs little processor time.
    static constexpr uint32_t kExpectSkipLimit = 64;

    explicit channel(Mode mode) : mMode(mode) {}
    virtual ~channel()
    {
        close();
        mFilled.Close();
        mAvailable.Close();
    }
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    static std::shared_ptr<channel> openForRead(const std::string& name) { return openAs(Read, name); }
    static std::shared_ptr<channel> openForWrite(const std::string& name) { return openAs(Write, name); }

    bool open(const std::string& name)
    {
        // "_shm" alone would be a valid object name; a ring needs a name of its own.
        if (name.empty()) {
            detail::logger().error(dvoutil::LogItem("ipc,open failed"), dvoutil::LogItem(name, "id"));
            close();
            return false;
        }
        if (!createEvents(name)) return false;
        std::string shmName = name + "_shm";
        const dorn::SharedObject::Policy policy = detail::ipcPolicy();
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mName = name;
        if (mMemory.open(shmName, policy)) return true;
        if (mMemory.create(shmName, [](mempool& pool) { initialise(pool); }, policy)) {
            mCreated = mMemory.status() == dorn::SharedObject::Status::Created;
            return true;
        }
        detail::logger().error(dvoutil::LogItem("ipc,open failed"), dvoutil::LogItem(name, "id"));
        close();
        return false;
    }

    bool createEvents(const std::string& name)
    {
        const std::string available = name + "_evt_avl";
        const std::string filled = name + "_evt_fld";
        const std::string* failed = nullptr;
        const dorn::SharedObject::Policy policy = detail::ipcPolicy();
        if (!mAvailable.IsOpen() || mAvailable.Name() != available) {
            mAvailable.Create(available, policy);
            if (!mAvailable.IsOpen()) failed = &available;
        }
        if (!failed && (!mFilled.IsOpen() || mFilled.Name() != filled)) {
            mFilled.Create(filled, policy);
            if (!mFilled.IsOpen()) failed = &filled;
        }
        if (!failed) return true;
        detail::logger().error(dvoutil::LogItem("ipc,createEvents failed"), dvoutil::LogItem(name, "id"),
                               dvoutil::LogItem(*failed, "buff"));
        close();
        return false;
    }

    // Works on a pool the caller owns instead of a named mapping, with unnamed events: for
    // checking the list code on memory filled by hand.
    bool attach(mempool* pool)
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (!pool || mClosed.load()) return false;
        mAvailable.Create("");
        mFilled.Create("");
        mAttached = pool;
        return true;
    }

    bool read(const ReadCallback& callback, uint32_t timeoutMillis)
    {
        if (mMode != Read) return false;
        for (;;) {
            {
                std::lock_guard<std::recursive_mutex> lock(mMutex);
                mempool* pool = usablePool();
                if (!pool) return false;
                int32_t record = takeFirst(pool, pool->filledHead, pool->filledTail, pool->filledLock);
                if (record >= 0) {
                    // The peer may still scribble on the slot: everything after this works on
                    // the copy.
                    Package copy;
                    std::memcpy(static_cast<void*>(&copy), static_cast<const void*>(&pool->slots[record]),
                                sizeof(Package));
                    if (!append(pool, record, pool->freeHead, pool->freeTail, pool->freeLock)) return false;
                    // What was expected has come without a poll.
                    if (const uint64_t raised = mExpectRaised.load(); raised != mExpectSeen.load()) {
                        mExpectSeen.store(raised);
                        mExpectMisses = 0;
                    }
                    mAvailable.Set();
                    if (callback) callback(copy);
                    return true;
                }
                if (mBroken.load() || mClosed.load()) return false;
            }
            if (spinForExpected()) continue;
            if (!mFilled.IsOpen()) return false;
            if (!mFilled.Wait(timeoutMillis)) return false;
            if (mClosed.load()) return false;
        }
    }

    // A package is due soon (the owner waits for a response): the reader, finding the ring
    // empty, polls it for a short real-time bound instead of sleeping, so the package costs
    // no wake-up when it lands. A sleeping reader is woken to poll; that wake-up runs while
    // the other side works, not after it. Safe from any thread; a write channel ignores it.
    void expectSoon()
    {
        if (mMode != Read || mClosed.load()) return;
        uint32_t skip = mExpectSkip.load();
        while (skip > 0 && !mExpectSkip.compare_exchange_weak(skip, skip - 1)) {
        }
        if (skip > 0) {
            mExpectSkipped.fetch_add(1);
            return;
        }
        mExpectRaised.fetch_add(1);
        // Also when nobody sleeps yet: a reader on its way into the wait then returns at
        // once and sees the expectation (the system call is skipped with no waiter).
        mFilled.Set();
    }

    // For a writer whose ring was full: true once a slot is free, the ring is closed or
    // broken, or the available event came within the time.
    bool waitForRoom(uint32_t timeoutMillis)
    {
        if (detail::spinBriefly([this] { return hasFreeSlot(); }))
            return true;
        return mAvailable.Wait(timeoutMillis);
    }

    bool tryWrite(const WriteCallback& callback, bool overwriteOldest)
    {
        if (mMode != Write) return false;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mempool* pool = usablePool();
            if (!pool) return false;
            int32_t record = takeFirst(pool, pool->freeHead, pool->freeTail, pool->freeLock);
            if (record < 0 && overwriteOldest && !mBroken.load())
                record = takeFirst(pool, pool->filledHead, pool->filledTail, pool->filledLock);
            if (record < 0) return false;
            bool filled = callback && callback(pool->slots[record]);
            bool appended = filled ? append(pool, record, pool->filledHead, pool->filledTail, pool->filledLock, true)
                                   : append(pool, record, pool->freeHead, pool->freeTail, pool->freeLock);
            if (!appended) return false;
        }
        mFilled.Set();
        return true;
    }

    // Several packages in one hold of the ring: `work` is called with a function that takes a
    // free slot (never overwriting), hands it to its filler and puts it on the filled list; that
    // function says whether a slot was had. No other writer of this process comes between the
    // packages, and the other side is woken once, after the last. False when the ring is not
    // usable (nothing was called).
    template <class Work>
    bool writeBatch(Work&& work)
    {
        if (mMode != Write) return false;
        bool wrote = false;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mempool* pool = usablePool();
            if (!pool) return false;
            auto fillOne = [&](auto&& filler) -> bool {
                if (mBroken.load()) return false;
                const int32_t record = takeFirst(pool, pool->freeHead, pool->freeTail, pool->freeLock);
                if (record < 0) return false;
                filler(pool->slots[record]);
                if (!append(pool, record, pool->filledHead, pool->filledTail, pool->filledLock, true)) return false;
                wrote = true;
                return true;
            };
            work(fillOne);
        }
        if (wrote) mFilled.Set();
        return true;
    }

    bool write(const WriteCallback& callback, bool overwriteOldest, uint32_t timeoutMillis)
    {
        if (mMode != Write) return false;
        while (!mClosed.load() && !mBroken.load()) {
            if (tryWrite(callback, overwriteOldest)) return true;
            if (mBroken.load() || mClosed.load()) break;
            mAvailable.Wait(timeoutMillis);
        }
        return false;
    }

    // Ends the channel and unmaps the ring. The events stay until the object goes, since
    // another thread may still be waiting in them; both are set so that it wakes.
    void close()
    {
        wake();
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mMemory.close();
        mAttached = nullptr;
    }

    bool isClosed() const { return mClosed.load(); }
    bool isBroken() const { return mBroken.load(); }
    // Whether this channel's open made (and initialised) the ring.
    bool created() const { return mCreated; }
    Mode mode() const { return mMode; }
    const std::string& name() const { return mName; }
    // Seen by tests: whether an expectation waits for the reader, and how many expectSoon
    // calls the backing off has skipped so far.
    bool expecting() const { return mExpectRaised.load() != mExpectSeen.load(); }
    uint64_t expectSkipped() const { return mExpectSkipped.load(); }
    void setOwnerId(uint32_t id) { mOwnerId.store(id); }
    uint32_t ownerId() const { return mOwnerId.load(); }
    dorn::SharedEvent& availableEvent() { return mAvailable; }
    dorn::SharedEvent& filledEvent() { return mFilled; }

    // The initial pool: every record free in the order 0..Count-1, nothing filled.
    static void initialise(mempool& pool)
    {
        for (int32_t i = 0; i < Count; ++i) {
            pool.links[i].next = i + 1 < Count ? i + 1 : -1;
            pool.links[i].prev = i - 1;
            pool.links[i].slot = i;
        }
        word(pool.freeHead).exchange(0);
        word(pool.freeTail).exchange(Count - 1);
        word(pool.filledHead).exchange(-1);
        word(pool.filledTail).exchange(-1);
    }

private:
    static std::shared_ptr<channel> openAs(Mode mode, const std::string& name)
    {
        auto made = std::make_shared<channel>(mode);
        if (made->open(name)) return made;
        detail::logger().error(dvoutil::LogItem(mode == Read ? "ipc,openForRead failed" : "ipc,openForWrite failed"),
                               dvoutil::LogItem(name, "id"));
        return nullptr;
    }

    static std::atomic_ref<int32_t> word(int32_t& value) { return std::atomic_ref<int32_t>(value); }
    static bool valid(int32_t index) { return index >= -1 && index < Count; }

    void wake()
    {
        if (mClosed.exchange(true)) return;
        mFilled.Set();
        mAvailable.Set();
    }

    // A look at a list's head without its lock byte: whether a take would find a record.
    bool hasFreeSlot() { return listHasRecord(&mempool::freeHead); }
    bool listHasRecord(int32_t mempool::*head)
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mempool* pool = usablePool();
        if (!pool) return true;  // closed or broken: the caller finds out at once
        return word(pool->*head).load(std::memory_order_acquire) != -1;
    }

    // The reader's poll after expectSoon: true when a package (or the end of the ring) came
    // within the bound, which meets every expectation raised so far. Each expectation raised
    // while polling buys one more bound. One that ends unmet makes the next expectSoon calls
    // skip polling.
    bool spinForExpected()
    {
        uint64_t raised = mExpectRaised.load();
        if (raised == mExpectSeen.load()) return false;
        int64_t until = detail::steadyNanos() + kExpectSpinMicros * 1000;
        for (;;) {
            if (detail::spinUntil(until, [this] { return listHasRecord(&mempool::filledHead); })) {
                mExpectSeen.store(raised);
                mExpectMisses = 0;
                return true;
            }
            const uint64_t later = mExpectRaised.load();
            if (later == raised) break;
            raised = later;
            until = detail::steadyNanos() + kExpectSpinMicros * 1000;
        }
        mExpectSeen.store(raised);
        if (mExpectMisses < 31) ++mExpectMisses;
        mExpectSkip.store(std::min<uint32_t>(kExpectSkipLimit, (1u << mExpectMisses) - 1));
        return false;
    }

    mempool* usablePool()
    {
        if (mClosed.load() || mBroken.load()) return nullptr;
        return mAttached ? mAttached : mMemory.get();
    }

    void markBroken(const char* why)
    {
        if (mBroken.exchange(true)) return;
        detail::logger().error(dvoutil::LogItem("ipc,ring broken"), dvoutil::LogItem(mName, "id"),
                               dvoutil::LogItem(why, "reason"));
        // Wake the other waiter of this process so that it sees the broken ring too.
        mFilled.Set();
        mAvailable.Set();
    }

    // Spins for the lock byte with pauses and yields. Gives up when the channel is closed
    // (unless `finishing`: a record already taken out must reach a list, or its slot and the
    // package in it would be lost to both sides), and marks the ring broken when the byte
    // stays held past the limit (a peer that died holding it, or garbage).
    bool lockList(uint8_t& byte, bool finishing = false)
    {
        std::atomic_ref<uint8_t> lock(byte);
        if (lock.exchange(1, std::memory_order_acquire) == 0) return true;
        const int64_t start = dorn::NowMicros();
        for (;;) {
            for (int i = 0; i < 128; ++i) {
                if (lock.load(std::memory_order_relaxed) == 0 && lock.exchange(1, std::memory_order_acquire) == 0)
                    return true;
                detail::pauseSpin();
            }
            std::this_thread::yield();
            if (mClosed.load() && !finishing) return false;
            if (dorn::NowMicros() - start > kLockLimitMicros) {
                markBroken("lock held");
                return false;
            }
        }
    }

    static void unlockList(uint8_t& byte) { std::atomic_ref<uint8_t>(byte).exchange(0, std::memory_order_release); }

    int32_t takeFirst(mempool* pool, int32_t& head, int32_t& tail, uint8_t& lockByte)
    {
        if (!lockList(lockByte)) return -1;
        int32_t taken = -1;
        int32_t first = word(head).load();
        if (!valid(first)) {
            markBroken("bad index");
        } else if (first >= 0) {
            int32_t expected = first;
            word(tail).compare_exchange_strong(expected, -1);
            int32_t next = word(pool->links[first].next).load();
            if (!valid(next)) {
                markBroken("bad index");
            } else {
                expected = first;
                if (word(head).compare_exchange_strong(expected, next)) taken = first;
            }
        }
        unlockList(lockByte);
        return taken;
    }

    bool append(mempool* pool, int32_t record, int32_t& head, int32_t& tail, uint8_t& lockByte,
                bool finishing = false)
    {
        word(pool->links[record].next).store(-1);
        word(pool->links[record].prev).store(-1);
        if (!lockList(lockByte, finishing)) return false;
        int32_t last = word(tail).load();
        bool ok = valid(last);
        if (!ok) {
            markBroken("bad index");
        } else {
            word(pool->links[record].prev).store(last);
            int32_t expected = -1;
            word(head).compare_exchange_strong(expected, record);
            expected = last;
            if (word(tail).compare_exchange_strong(expected, record) && last >= 0)
                word(pool->links[last].next).store(record);
        }
        unlockList(lockByte);
        return ok;
    }

    const Mode mMode;
    std::recursive_mutex mMutex;
    shm::memory_t<mempool> mMemory;
    mempool* mAttached = nullptr;
    dorn::SharedEvent mFilled;
    dorn::SharedEvent mAvailable;
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mBroken{false};
    std::atomic<uint32_t> mOwnerId{0};
    std::atomic<uint64_t> mExpectRaised{0};  // expectations raised by expectSoon
    std::atomic<uint64_t> mExpectSeen{0};    // of those, the ones the reader has dealt with
    std::atomic<uint32_t> mExpectSkip{0};    // expectSoon calls left that raise nothing
    uint32_t mExpectMisses = 0;              // the reader's: expectations in a row left unmet
    std::atomic<uint64_t> mExpectSkipped{0};
    bool mCreated = false;
    std::string mName;
};

// The thread that reads one ring and hands every package to a callback. When the ring
// breaks the thread ends and tells its owner through the second callback.
template <class Package, int Count>
class channel<Package, Count>::listener {
public:
    using BrokenCallback = std::function<void()>;

    listener() = default;
    // Run on the listener thread itself (its owner went away inside a callback) the thread
    // cannot be joined; it has been asked to end and is let go.
    ~listener()
    {
        stop();
        if (mThread.joinable()) mThread.detach();
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    void start(std::shared_ptr<channel> ring, ReadCallback callback, BrokenCallback onBroken = {})
    {
        stop();
        if (!ring) return;
        mStop = std::make_shared<std::atomic<bool>>(false);
        mChannel = ring;
        mThread = std::thread([this, ring, callback = std::move(callback), onBroken = std::move(onBroken),
                               stopFlag = mStop] {
            tSelf = this;
            tStop = stopFlag.get();
            tRing = ring.get();
            const uint32_t ipcId = ring->ownerId();
            const std::string threadName = "ipc_" + std::to_string(static_cast<int32_t>(ipcId)) + ".channel.listener";
            dvoutil::SystemUtil::setCurrentThreadName(threadName);
            detail::logger().info(dvoutil::LogItem("ipc_v0::channel::listener::start"),
                                  dvoutil::LogItem(std::to_string(ipcId), "ipcId"),
                                  dvoutil::LogItem(threadName, "threadName"));
            while (!stopFlag->load()) {
                ring->read(callback, 3000);
                if (ring->isBroken()) {
                    if (onBroken) onBroken();
                    break;
                }
                // A channel closed under the thread cannot be read again.
                if (ring->isClosed()) break;
            }
            detail::logger().info(dvoutil::LogItem("read thread is ended"));
        });
    }

    // From the listener's own callbacks this only asks the thread to end (it cannot join
    // itself); the owner's next stop or the destructor joins it.
    void stop()
    {
        if (tSelf == this) {
            tStop->store(true);
            tRing->wake();
            return;
        }
        if (mStop) mStop->store(true);
        if (mChannel) mChannel->wake();
        if (mThread.joinable()) mThread.join();
        mChannel.reset();
    }

    bool running() const { return mThread.joinable(); }

private:
    // What the listener thread itself runs with, for a stop called from its callbacks.
    static inline thread_local const listener* tSelf = nullptr;
    static inline thread_local std::atomic<bool>* tStop = nullptr;
    static inline thread_local channel* tRing = nullptr;

    std::shared_ptr<std::atomic<bool>> mStop;
    std::thread mThread;
    std::shared_ptr<channel> mChannel;
};

}  // namespace ipc_v0

namespace dvoutil {
using IpcChannel = ipc_v0::channel<IpcMetaPackage, 100>;
}  // namespace dvoutil
