/*
 * Exercises intrusive reference counting with two lock kinds: one count shared between threads and
 * one kept to a single thread. The counted object deletes itself on its last release, and a
 * destructor that bumps a global counter makes that visible. Typed tests run the same steps for
 * both kinds, then the thread tests put the shared kind under contention. Tests that look at the
 * counter set it to zero first, because it outlives them.
 */
#include "dorn/reference_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dorn/trace.h"

namespace {

// Atomic because the destructor runs on whichever thread drops the last reference.
std::atomic<int> g_deleted{0};

template <class Mutex>
class Counted : public CCmReferenceControlT<Mutex> {
public:
    int value = 0;
    ~Counted() override { g_deleted.fetch_add(1); }
};

using Shared = Counted<CCmMutexThread>;
using Local = Counted<CCmMutexNullSingleThread>;

template <class T>
class ReferenceControlTest : public testing::Test {
};
using Kinds = testing::Types<Shared, Local>;
TYPED_TEST_SUITE(ReferenceControlTest, Kinds);

TYPED_TEST(ReferenceControlTest, CountStartsAtZeroAndLastReleaseDeletes)
{
    g_deleted = 0;
    auto* object = new TypeParam;
    EXPECT_EQ(object->GetReference(), 0u);
    EXPECT_EQ(object->AddReference(), 1u);
    EXPECT_EQ(object->AddReference(), 2u);
    EXPECT_EQ(object->ReleaseReference(), 1u);
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(object->ReleaseReference(), 0u);
    EXPECT_EQ(g_deleted, 1);
}

TYPED_TEST(ReferenceControlTest, CopyStartsItsOwnCountAndAssignmentKeepsTheTargetCount)
{
    // Objects on the stack must not be released down to zero, since the last release would delete
    // them. That is why nothing here is released.
    TypeParam a;
    a.AddReference();
    a.AddReference();
    a.value = 7;
    TypeParam copy(a);
    EXPECT_EQ(copy.GetReference(), 0u);
    EXPECT_EQ(copy.value, 7);

    TypeParam b;
    b.AddReference();
    // Only the value moves: b keeps its count of 1 although a has 2, because the count belongs to
    // the holders of b.
    b = a;
    EXPECT_EQ(b.GetReference(), 1u);
    EXPECT_EQ(b.value, 7);
    EXPECT_EQ(a.GetReference(), 2u);
    b = b;  // self-assignment changes nothing
    EXPECT_EQ(b.GetReference(), 1u);
}

TYPED_TEST(ReferenceControlTest, ReleaseAtZeroIsRefused)
{
    g_deleted = 0;
    dorn::ScopedTraceCapture trace;
    auto* object = new TypeParam;
    // The result 0 is also what a last release returns, so the deletion counter and the trace are
    // what tell a refusal apart.
    EXPECT_EQ(object->ReleaseReference(), 0u);
    EXPECT_EQ(object->GetReference(), 0u);
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(trace.Count("Assert failed"), 1u);
    // The refused call must not have left the count below zero: one add gives 1, and the next
    // release deletes.
    object->AddReference();
    EXPECT_EQ(object->ReleaseReference(), 0u);
    EXPECT_EQ(g_deleted, 1);
}

TEST(ReferenceControlThreadsTest, EightThreadsAddAndReleaseWithOneDeletion)
{
    g_deleted = 0;
    auto* object = new Shared;
    object->AddReference();  // the creator's
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<int> sawZero{0};
    std::vector<std::thread> threads;
    // Taken before any thread starts, so the count is 9 and the inner pairs can never bring it to
    // zero.
    for (int t = 0; t < kThreads; ++t) object->AddReference();  // one per thread, released at its end
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                object->AddReference();
                object->ReleaseReference();
            }
            if (object->ReleaseReference() == 0) sawZero.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    // The count is back from 9 to 1 after eight final releases, which leaves the creator's
    // reference.
    EXPECT_EQ(object->GetReference(), 1u);
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(object->ReleaseReference(), 0u);
    EXPECT_EQ(sawZero, 0);
    EXPECT_EQ(g_deleted, 1);
}

TEST(ReferenceControlThreadsTest, ConcurrentLastReleasesDeleteOnce)
{
    for (int round = 0; round < 200; ++round) {
        g_deleted = 0;
        auto* object = new Shared;
        object->AddReference();
        object->AddReference();
        std::atomic<int> zeros{0};
        std::atomic<bool> go{false};
        auto release = [&] {
            // Both threads spin until the flag is set, so that their releases come as close
            // together as possible.
            while (!go.load()) {
            }
            if (object->ReleaseReference() == 0) zeros.fetch_add(1);
        };
        std::thread a(release), b(release);
        go = true;
        a.join();
        b.join();
        // From a count of 2, one release returns 1 and the other 0. The object is gone by now and
        // must not be touched.
        EXPECT_EQ(zeros, 1);
        EXPECT_EQ(g_deleted, 1);
    }
}

TEST(ReferenceControlThreadsTest, SingleThreadCountTracesACallFromAnotherThread)
{
    Local object;
    object.AddReference();
    dorn::ScopedTraceCapture trace;
    // The foreign thread still gets the right count; the trace line is the only effect.
    std::thread([&] { EXPECT_EQ(object.GetReference(), 1u); }).join();
    EXPECT_EQ(trace.Count("Assert failed"), 1u);
    EXPECT_EQ(object.GetReference(), 1u);
    EXPECT_EQ(trace.Count("Assert failed"), 1u);
}

}  // namespace
