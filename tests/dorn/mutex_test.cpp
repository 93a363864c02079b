/*
 * Checks the mutex classes, the scope guard and the small helpers for single-thread use. A mutex
 * is judged from outside: a second thread tries to take it, which tells whether it is held without
 * relying on what its holder sees. The rest covers recursion, copies, the null variants, thread
 * checks and flags set at scope end.
 */
#include "dorn/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "dorn/single_thread.h"
#include "dorn/trace.h"

namespace {

// Uses another thread because a recursive mutex would let its holder in again. The thread that
// took the lock also releases it, and the join makes the result ready before it is returned.
bool TakenElsewhere(CCmMutexThreadBase& mutex)
{
    bool taken = false;
    std::thread([&] {
        taken = mutex.TryLock() == CM_OK;
        if (taken) mutex.UnLock();
    }).join();
    return taken;
}

TEST(MutexTest, GuardLocksForItsScope)
{
    CCmMutexThread mutex;
    {
        CCmMutexGuardT<CCmMutexThread> guard(mutex);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_FALSE(TakenElsewhere(mutex));
    }
    EXPECT_TRUE(TakenElsewhere(mutex));
}

TEST(MutexTest, PlainMutexRefusesItsHolderInsteadOfHanging)
{
    dorn::ScopedTraceCapture trace;
    CCmMutexThread mutex;
    ASSERT_EQ(mutex.Lock(), CM_OK);
    {
        // The same thread already holds the mutex, so a plain blocking lock here could wait
        // forever. The refusal is traced once, and the guard remembers that it has nothing to
        // release.
        CCmMutexGuardT<CCmMutexThread> guard(mutex);
        EXPECT_FALSE(guard.IsLocked());
    }  // the guard did not lock, so it does not unlock
    EXPECT_FALSE(TakenElsewhere(mutex));
    EXPECT_EQ(mutex.UnLock(), CM_OK);
    EXPECT_EQ(trace.Count("CCmMutexThreadBase::Lock, failed."), 1u);
}

TEST(MutexTest, RecursiveMutexLetsItsHolderLockAgain)
{
    CCmMutexThreadRecursive mutex;
    ASSERT_EQ(mutex.Lock(), CM_OK);
    ASSERT_EQ(mutex.Lock(), CM_OK);
    // Two locks need two unlocks: after the first one the mutex is still held, and after the
    // second another thread can take it.
    mutex.UnLock();
    EXPECT_FALSE(TakenElsewhere(mutex));
    mutex.UnLock();
    EXPECT_TRUE(TakenElsewhere(mutex));
}

TEST(MutexTest, CopyOfAHeldMutexIsAFreshUnlockedOne)
{
    CCmMutexThread held;
    ASSERT_EQ(held.Lock(), CM_OK);
    // Copying takes the kind of mutex and not its held state; a copied lock would have no holder
    // to release it. Assignment follows the same rule and leaves the source held.
    CCmMutexThread copy(held);
    EXPECT_TRUE(TakenElsewhere(copy));
    CCmMutexThread assigned;
    assigned = held;
    EXPECT_TRUE(TakenElsewhere(assigned));
    EXPECT_FALSE(TakenElsewhere(held));
    held.UnLock();

    CCmMutexThreadRecursive recursive;
    CCmMutexThreadRecursive recursiveCopy(recursive);
    ASSERT_EQ(recursiveCopy.Lock(), CM_OK);
    EXPECT_EQ(recursiveCopy.Lock(), CM_OK);  // the copy keeps the kind
    recursiveCopy.UnLock();
    recursiveCopy.UnLock();
}

TEST(MutexTest, NullMutexesAndSingleThreadCheck)
{
    CCmMutexNull null;
    EXPECT_EQ(null.Lock(), CM_OK);
    EXPECT_EQ(null.TryLock(), CM_OK);
    EXPECT_EQ(null.UnLock(), CM_OK);

    CCmMutexNullSingleThread single;
    dorn::ScopedTraceCapture trace;
    EXPECT_EQ(single.Lock(), CM_OK);
    EXPECT_TRUE(trace.Lines().empty());
    // Called from a thread other than the one that locked. The call still returns CM_OK, and the
    // misuse shows up as an assertion in the trace.
    std::thread([&] { EXPECT_EQ(single.UnLock(), CM_OK); }).join();
    EXPECT_EQ(trace.Count("Assert failed"), 1u);
}

TEST(SingleThreadTest, EnsureSingleThreadAndStopFlag)
{
    CCmEnsureSingleThread est;
    EXPECT_EQ(est.EnsureSingleThread(), CM_OK);
    // Starts as success, so the failure seen below must have been stored by the other thread. The
    // join comes before the value is read.
    CmResult elsewhere = CM_OK;
    {
        dorn::ScopedTraceCapture trace;
        std::thread([&] { elsewhere = est.EnsureSingleThread(); }).join();
    }
    EXPECT_EQ(elsewhere, CM_ERROR_FAILURE);

    // A new flag counts as stopped until it is started, and a copy takes over the state at that
    // moment.
    CCmStopFlag flag;
    EXPECT_TRUE(flag.IsFlagStopped());
    flag.SetStartFlag();
    EXPECT_FALSE(flag.IsFlagStopped());
    CCmStopFlag copy(flag);
    EXPECT_FALSE(copy.IsFlagStopped());
    flag.SetStopFlag();
    EXPECT_TRUE(flag.IsFlagStopped());
}

TEST(SingleThreadTest, MainThreadExitProtectSetsTheFlagOnce)
{
    // Declared outside the inner scope because the flag is written through its address when the
    // protector is destroyed, so it has to outlive it. The first protector gets no address, and
    // its destruction must cope with that.
    unsigned char flag = 0;
    {
        CCmMainThreadExitProtect none;
    }
    {
        CCmMainThreadExitProtect protect;
        protect.SetFlag(&flag);
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(flag, 1);
}

}  // namespace
