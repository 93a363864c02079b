/*
 * Checks the event queue and the thread objects that own it: firing order, who destroys an event,
 * stopping, nested pumping and threads deleted by their own events. A task thread runs its own
 * loop, and an empty RunOn serves as a barrier behind earlier posts. A pumped thread fires events
 * when the test calls HeartBeat on the thread that created it. The counter handed to FnEvent goes
 * up on destruction, which shows that the queue disposed of an event whether it fired, was dropped
 * or was refused. Where a test needs a fixed interleaving, a Gate holds a thread at a known point.
 */
#include "dorn/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorn/asio.h"
#include "dorn/thread.h"
#include "dorn/timer_queue.h"
#include "dorn/trace.h"
#include "threads_support.h"

namespace {

using threadstest::FnEvent;
using threadstest::Gate;
using threadstest::RunOn;

// Tests declare this first, so it is destroyed after the locals their events capture by reference.
// A test must therefore drain or stop the queue before it returns.
struct TaskThread {
    std::unique_ptr<ACmThread> thread{ACmThread::CreateTaskThread("evq_test", 9100)};
    ICmEventQueue* Queue() { return thread->GetEventQueue(); }
};

TEST(EventQueueTest, EventsFromSeveralProducersFireInEachProducersOrderOnTheQueueThread)
{
    TaskThread t;
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    std::vector<std::pair<int, int>> fired;  // touched on the queue's thread only
    std::atomic<int> wrongThread{0};
    const uint32_t queueThread = t.thread->GetThreadId();

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_EQ(t.Queue()->PostEvent(new FnEvent([&, p, i] {
                    if (GetThreadSelfId() != queueThread) ++wrongThread;
                    fired.emplace_back(p, i);
                })),
                          CM_OK);
            }
        });
    }
    for (auto& p : producers) p.join();
    // Queued after every producer has been joined, so its return means all 8000 events have fired
    // and the plain vector can be read here.
    ASSERT_EQ(RunOn(t.thread.get(), [] {}), CM_OK);

    ASSERT_EQ(fired.size(), size_t(kProducers * kEach));
    EXPECT_EQ(wrongThread, 0);
    // next[p] is the number expected from producer p. The sequence (0,0), (1,0), (0,1) passes,
    // while (0,1) ahead of (0,0) fails because next[0] is still 0. How producers interleave is
    // left open.
    std::vector<int> next(kProducers, 0);
    for (auto [p, i] : fired) {
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
}

TEST(EventQueueTest, SendEventReturnsAfterEarlierPostsAndItsOwnEventHaveFired)
{
    TaskThread t;
    Gate gate;
    std::vector<int> order;
    // Holds the queue's thread so that the 50 posts pile up behind this event.
    t.Queue()->PostEvent(new FnEvent([&] { gate.Wait(); }));
    for (int i = 0; i < 50; ++i) t.Queue()->PostEvent(new FnEvent([&, i] { order.push_back(i); }));
    std::atomic<int> destroyed{0};
    // Opened from another thread, because this one is about to block in SendEvent and could not
    // open the gate itself.
    std::thread opener([&] { gate.Open(); });
    EXPECT_EQ(t.Queue()->SendEvent(new FnEvent([&] { order.push_back(-1); }, &destroyed)), CM_OK);
    opener.join();
    // 50 posted numbers plus the -1 of the sent event. The vector needs no lock, since SendEvent
    // returns only after the last write to it.
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(order.back(), -1);
    EXPECT_EQ(destroyed, 1);  // destroyed by the queue before SendEvent returned
}

TEST(EventQueueTest, SendEventOnTheQueuesOwnThreadFailsAtOnceAndDestroysTheEvent)
{
    TaskThread t;
    std::atomic<int> destroyed{0};
    std::atomic<int> fired{0};
    CmResult inner = CM_OK;
    // Waiting here would block the very thread that has to fire the event, so SendEvent must
    // refuse instead.
    ASSERT_EQ(RunOn(t.thread.get(),
                    [&] { inner = t.Queue()->SendEvent(new FnEvent([&] { ++fired; }, &destroyed)); }),
              CM_OK);
    EXPECT_NE(inner, CM_OK);
    EXPECT_EQ(destroyed, 1);
    // A barrier: had the refused event been queued after all, it would fire before this returns
    // and show up in the count below.
    RunOn(t.thread.get(), [] {});
    EXPECT_EQ(fired, 0);  // neither inline nor later
}

TEST(EventQueueTest, AStoppedQueueRefusesPostsAndSendsAndDestroysTheirEvents)
{
    TaskThread t;
    t.thread->Stop();
    EXPECT_TRUE(t.Queue()->IsStopped());
    std::atomic<int> destroyed{0};
    std::atomic<int> fired{0};
    // The queue takes ownership even when it refuses, so a caller must not delete the event after
    // an error.
    EXPECT_NE(t.Queue()->PostEvent(new FnEvent([&] { ++fired; }, &destroyed)), CM_OK);
    EXPECT_NE(t.Queue()->SendEvent(new FnEvent([&] { ++fired; }, &destroyed)), CM_OK);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(t.Queue()->PostEvent(nullptr), CM_ERROR_NULL_POINTER);
}

TEST(EventQueueTest, StoppingWithQueuedEventsDestroysThemUnfiredAndReleasesWaiters)
{
    TaskThread t;
    Gate running;
    Gate release;
    // Occupies the queue's thread, so that nothing posted below can fire until release opens.
    t.Queue()->PostEvent(new FnEvent([&] {
        running.Open();
        release.Wait();
    }));
    running.Wait();

    // Each of the ten queued events holds a copy, which makes 11 owners with this one; the count
    // falls back to 1 only if all their closures are destroyed.
    auto token = std::make_shared<int>(7);
    std::atomic<int> destroyed{0};
    std::atomic<int> fired{0};
    for (int i = 0; i < 10; ++i) {
        t.Queue()->PostEvent(new FnEvent([token, &fired] { ++fired; }, &destroyed));
    }
    // The event that is firing no longer counts as pending.
    EXPECT_EQ(t.Queue()->GetPendingEventsCount(), 10u);

    std::atomic<CmResult> sendResult{CM_OK};
    // Sent from its own thread, as SendEvent blocks until the stop releases it.
    std::thread sender([&] { sendResult = t.Queue()->SendEvent(new FnEvent([&] { ++fired; }, &destroyed)); });
    while (t.Queue()->GetPendingEventsCount() < 11) std::this_thread::yield();

    // Runs on its own thread so that this one stays free to open the gate that still holds the
    // queue's thread.
    std::thread stopper([&] { t.thread->Stop(); });
    while (!t.Queue()->IsStopped()) std::this_thread::yield();
    // Opened only once the queue reports itself stopped; any earlier and the queued events could
    // fire before the stop.
    release.Open();
    stopper.join();
    sender.join();

    EXPECT_EQ(fired, 0);
    // The ten posted events and the sent one.
    EXPECT_EQ(destroyed, 11);
    EXPECT_EQ(token.use_count(), 1);  // what the events held is released
    EXPECT_NE(sendResult.load(), CM_OK);
}

TEST(EventQueueTest, AnEventThatPostsWhileDestroyedAtStopDoesNotDeadlock)
{
    TaskThread t;
    ICmEventQueue* queue = t.Queue();
    std::atomic<int> destroyed{0};
    // Its destructor calls back into the queue, so a queue that destroyed events while holding a
    // non-recursive lock would deadlock here.
    struct Reposting : ICmEvent {
        ICmEventQueue* q;
        std::atomic<int>* d;
        Reposting(ICmEventQueue* aQ, std::atomic<int>* aD) : q(aQ), d(aD) {}
        CmResult OnEventFire() override { return CM_OK; }
        ~Reposting() override { q->PostEvent(new FnEvent(nullptr, d)); }
    };
    t.thread->Stop();
    queue->PostEvent(new Reposting(queue, &destroyed));  // refused; its destructor posts again
    // Counts the inner event alone; Reposting has no counter of its own.
    EXPECT_EQ(destroyed, 1);
}

TEST(EventQueueTest, PumpedThreadFiresPostedEventsOnlyInsideHeartBeatOnItsThread)
{
    std::unique_ptr<ACmThread> pumped(ACmThread::CreatePumpedThread("pumped_evq", 9101));
    std::atomic<int> fired{0};
    std::thread other([&] { pumped->GetEventQueue()->PostEvent(new FnEvent([&] { ++fired; })); });
    other.join();
    // The post has completed, as its thread was joined, yet nothing fires without a beat.
    EXPECT_EQ(fired, 0);

    // A beat from a thread other than the creating one must return an error and leave the event
    // queued.
    CmResult foreignBeat = CM_OK;
    std::thread foreign([&] { foreignBeat = pumped->HeartBeat(); });
    foreign.join();
    EXPECT_NE(foreignBeat, CM_OK);
    EXPECT_EQ(fired, 0);

    EXPECT_EQ(pumped->HeartBeat(), CM_OK);
    EXPECT_EQ(fired, 1);
}

TEST(EventQueueTest, SendEventToAPumpedThreadWaitsForItsHeartBeat)
{
    std::unique_ptr<ACmThread> pumped(ACmThread::CreatePumpedThread("pumped_send", 9102));
    std::atomic<bool> done{false};
    std::atomic<uint32_t> firedOn{0};
    // SendEvent blocks this sender until the main thread pumps; done is set after it returns, so
    // the loop below beats exactly as long as needed.
    std::thread sender([&] {
        EXPECT_EQ(pumped->GetEventQueue()->SendEvent(new FnEvent([&] { firedOn = GetThreadSelfId(); })),
                  CM_OK);
        done = true;
    });
    while (!done) pumped->HeartBeat();
    sender.join();
    EXPECT_EQ(firedOn.load(), GetThreadSelfId());
}

TEST(EventQueueTest, AThrowingEventDoesNotEndTheThread)
{
    TaskThread t;
    t.Queue()->PostEvent(new FnEvent([] { throw std::runtime_error("boom"); }));
    std::atomic<int> fired{0};
    // Succeeds only if the loop survived the exception and went on to the next event.
    EXPECT_EQ(RunOn(t.thread.get(), [&] { ++fired; }), CM_OK);
    EXPECT_EQ(fired, 1);
}

TEST(EventQueueTest, EventKeepsItsTypeAndDefaultsToZero)
{
    // These live on the stack and are never posted, because the queue destroys the events it is
    // given.
    FnEvent typed(nullptr, nullptr, 42);
    FnEvent untyped(nullptr);
    EXPECT_EQ(typed.GetEventType(), 42u);
    EXPECT_EQ(untyped.GetEventType(), 0u);
}

TEST(ThreadTest, TaskThreadKnowsItsIdNameAndIsFoundById)
{
    TaskThread t;
    uint32_t idInside = 0;
    ACmThread* foundInside = nullptr;
    // Linux limits a thread name to 16 bytes, including the terminating null.
    char name[16] = {};
    RunOn(t.thread.get(), [&] {
        idInside = GetThreadSelfId();
        foundInside = dorn::CurrentThread();
        pthread_getname_np(pthread_self(), name, sizeof(name));
    });
    EXPECT_EQ(idInside, t.thread->GetThreadId());
    EXPECT_EQ(foundInside, t.thread.get());
    EXPECT_EQ(GetThreadById(idInside), t.thread.get());
    EXPECT_STREQ(name, "evq_test");
    EXPECT_EQ(t.thread->GetName(), "evq_test");
    EXPECT_FALSE(t.thread->IsCurrent());
    t.thread->Stop();
    // The id stops resolving at Stop, while the thread object itself still exists.
    EXPECT_EQ(GetThreadById(idInside), nullptr);
}

TEST(ThreadTest, LongNamesAreCutForTheSystemThreadOnly)
{
    std::unique_ptr<ACmThread> t(ACmThread::CreateTaskThread("a_rather_long_thread_name", 9103));
    char name[16] = {};
    RunOn(t.get(), [&] { pthread_getname_np(pthread_self(), name, sizeof(name)); });
    // 15 characters and the null fill the 16 bytes; GetName keeps the full name.
    EXPECT_STREQ(name, "a_rather_long_t");
    EXPECT_EQ(t->GetName(), "a_rather_long_thread_name");
}

TEST(ThreadTest, ASecondPumpedThreadOnTheSameSystemThreadHidesTheFirstWhileItLives)
{
    std::unique_ptr<ACmThread> first(ACmThread::CreatePumpedThread("first", 9104));
    {
        // The inner scope ends the second object first, after which the lookup must fall back to
        // the one it hid.
        std::unique_ptr<ACmThread> second(ACmThread::CreatePumpedThread("second", 9105));
        EXPECT_EQ(dorn::CurrentThread(), second.get());
    }
    EXPECT_EQ(dorn::CurrentThread(), first.get());
}

}  // namespace

namespace {

TEST(EventQueueTest, PostFunctionRunsOnTheThreadAndRefusesNoQueue)
{
    std::unique_ptr<ACmThread> t(ACmThread::CreateTaskThread("evq_fn", 9106));
    std::atomic<uint32_t> ranOn{0};
    EXPECT_EQ(dorn::PostFunction(t->GetEventQueue(), [&] { ranOn = GetThreadSelfId(); }), CM_OK);
    // A barrier, so that the posted function has run before ranOn is read.
    RunOn(t.get(), [] {});
    EXPECT_EQ(ranOn.load(), t->GetThreadId());
    EXPECT_EQ(dorn::PostFunction(nullptr, [] {}), CM_ERROR_NULL_POINTER);
}

TEST(EventQueueTest, AHeartBeatInsideAnEventOfTheSameBeatGoesOn)
{
    std::unique_ptr<ACmThread> pumped(ACmThread::CreatePumpedThread("pumped_nest", 9107));
    std::vector<int> order;
    // The outer event is still on the stack when the nested beat fires the inner one, hence 1, 2,
    // 3. A nested beat that did nothing would put 3 ahead of 2.
    dorn::PostFunction(pumped->GetEventQueue(), [&] {
        order.push_back(1);
        dorn::PostFunction(pumped->GetEventQueue(), [&] { order.push_back(2); });
        EXPECT_EQ(pumped->HeartBeat(), CM_OK);  // runs the inner event here
        order.push_back(3);
    });
    pumped->HeartBeat();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace

namespace {

// A host pumping inside a callback: the queue stays one ordered stream. Events are
// letters; a script per event says what it does when it fires: "+X" posts X, "~X" has
// another thread post X (and waits for that), "^" pumps. A lower-case letter marks the
// moment an event's pump has returned.
struct Nesting {
    const char* name;
    // Posted letter by letter before the first beat.
    const char* initial;
    // An event without an entry only records its letter.
    std::vector<std::pair<char, std::string>> scripts;
    const char* expected;
};

// Found by GoogleTest, which prints the case's name instead of its raw bytes.
void PrintTo(const Nesting& aCase, std::ostream* aOut)
{
    *aOut << aCase.name;
}

class NestedDrainTest : public ::testing::TestWithParam<Nesting> {};

TEST_P(NestedDrainTest, APumpInsideAnEventFiresTheOlderEventsFirst)
{
    const Nesting& c = GetParam();
    std::unique_ptr<ACmThread> pumped(ACmThread::CreatePumpedThread("pumped_order", 9108));
    ICmEventQueue* queue = pumped->GetEventQueue();
    std::string order;
    // A std::function, so that the lambda can call itself through the reference. Events capture
    // post and order by reference too, so both have to outlive the beats.
    std::function<void(char)> post = [&](char aName) {
        queue->PostEvent(new FnEvent([&, aName] {
            order += aName;
            for (const auto& [name, script] : c.scripts) {
                if (name != aName) continue;
                for (size_t i = 0; i < script.size(); ++i) {
                    // ++i steps onto the letter to post, so the tests below see that letter and
                    // match nothing.
                    if (script[i] == '+') post(script[++i]);
                    if (script[i] == '~') {
                        char other = script[++i];
                        // Joined at once, so the other thread's post is queued before the script
                        // goes on and the expected order stays fixed.
                        std::thread([&, other] { post(other); }).join();
                    }
                    if (script[i] == '^') {
                        EXPECT_EQ(pumped->HeartBeat(), CM_OK);
                        // Turns the event's letter into lower case: 'B' - 'A' + 'a' is 'b'.
                        order += char(aName - 'A' + 'a');
                    }
                }
            }
        }));
    };
    for (const char* p = c.initial; *p; ++p) post(*p);
    pumped->HeartBeat();
    // Picks up whatever the first beat may have left, so the test pins the order and not the
    // number of beats.
    pumped->HeartBeat();
    EXPECT_EQ(order, c.expected);
    EXPECT_EQ(queue->GetPendingEventsCount(), 0u);
}

// TwoLevelsDeep as an example: A posts D and pumps, which fires B; B posts E and pumps, which
// fires C, D and E. B's pump returns first and A's after it, giving ABCDEba.
INSTANTIATE_TEST_SUITE_P(
    Nestings, NestedDrainTest,
    ::testing::Values(Nesting{"InTheFirst", "AB", {{'A', "+C^"}}, "ABCa"},
                      Nesting{"InTheMiddle", "ABC", {{'B', "+D^"}}, "ABCDb"},
                      Nesting{"InTheLast", "AB", {{'B', "+C^"}}, "ABCb"},
                      Nesting{"WithNothingNew", "ABC", {{'A', "^"}}, "AaBC"},
                      Nesting{"TwoLevelsDeep", "ABC", {{'A', "+D^"}, {'B', "+E^"}}, "ABCDEba"},
                      Nesting{"TwoLevelsInOneEvent", "AB", {{'A', "+C^"}, {'C', "+D^"}}, "ABCDca"},
                      Nesting{"PostedFromAnotherThreadMeanwhile", "AB", {{'A', "+C~X^"}}, "ABCXa"},
                      Nesting{"OnlyFromAnotherThread", "AB", {{'A', "~X^"}, {'X', "+Y"}}, "ABXYa"}),
    [](const ::testing::TestParamInfo<Nesting>& aInfo) { return std::string(aInfo.param.name); });

// Many producers, and a consumer that pumps inside some of its events: each producer's
// events still fire in the order it posted them, each exactly once.
class ProducerCountTest : public ::testing::TestWithParam<int> {};

TEST_P(ProducerCountTest, ManyProducersAndAReentrantDrainKeepEachProducersOrder)
{
    const int producers = GetParam();
    constexpr int kEach = 3000;
    std::unique_ptr<ACmThread> pumped(ACmThread::CreatePumpedThread("pumped_many", 9109));
    ICmEventQueue* queue = pumped->GetEventQueue();
    // next and depth are plain values because events fire only on the pumping thread, which is
    // this one.
    std::vector<int> next(producers, 0);
    std::atomic<int> outOfOrder{0};
    std::atomic<int> fired{0};
    std::atomic<int> destroyed{0};
    int depth = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                queue->PostEvent(new FnEvent(
                    [&, p, i] {
                        if (next[p] != i) ++outOfOrder;
                        // Has to be set before the nested beat. Event 5 stores 6 and then pumps,
                        // so event 6 of the same producer may fire inside it and find the number
                        // it expects; storing afterwards would also overwrite its progress.
                        next[p] = i + 1;
                        ++fired;
                        // Pumps a few levels deep at most, so that the stack stays small.
                        if (i % 5 == 0 && depth < 3) {
                            // Restored after the beat, so depth counts the nested beats now on the
                            // stack: at most three inside the outer one.
                            ++depth;
                            pumped->HeartBeat();
                            --depth;
                        }
                    },
                    &destroyed));
            }
        });
    }
    // Beats while the producers are still posting, so posts and drains overlap. With 8 producers
    // the total is 24000.
    const int total = producers * kEach;
    while (fired.load() < total) pumped->HeartBeat();
    for (auto& t : threads) t.join();
    pumped->HeartBeat();
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(fired.load(), total);
    EXPECT_EQ(destroyed.load(), total);
    for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], kEach) << "producer " << p;
    EXPECT_EQ(queue->GetPendingEventsCount(), 0u);
}

// One producer gives the case without competition between posters.
INSTANTIATE_TEST_SUITE_P(Producers, ProducerCountTest, ::testing::Values(1, 2, 4, 8));

// Producers racing a stop: every event is fired or destroyed unfired, exactly once, and
// none is left in the queue.
TEST(EventQueueTest, PostsRacingAStopAreEachFiredOrDestroyedOnce)
{
    // Repeated because the stop lands at a different point among the posts each time.
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<ACmThread> t(ACmThread::CreateTaskThread("evq_race", 9110));
        std::atomic<int> fired{0};
        std::atomic<int> destroyed{0};
        std::atomic<int> sent{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < 200; ++i) {
                    auto* event = new FnEvent([&] { ++fired; }, &destroyed);
                    // Producer 0 sends at i = 0, 50, 100 and 150, hence the four sends expected
                    // below. A send that the stop failed to release would hang the join.
                    if (p == 0 && i % 50 == 0) {
                        t->GetEventQueue()->SendEvent(event);  // returns: fired or dropped
                        ++sent;
                    } else {
                        t->GetEventQueue()->PostEvent(event);
                    }
                }
            });
        }
        t->Stop();
        for (auto& p : producers) p.join();
        // 4 producers times 200 events, each destroyed once whether fired, dropped at the stop or
        // refused after it. How many fired depends on timing, so that count has only an upper
        // limit.
        EXPECT_EQ(destroyed.load(), 800);
        EXPECT_LE(fired.load(), 800);
        EXPECT_EQ(sent.load(), 4);
        EXPECT_EQ(t->GetEventQueue()->GetPendingEventsCount(), 0u);
    }
}

// Signals once the thing holding it is destroyed.
struct DestroyedSignal {
    explicit DestroyedSignal(Gate& aGate) : gate(aGate) {}
    ~DestroyedSignal() { gate.Open(); }
    // A reference, so the gate must outlive whatever holds the signal.
    Gate& gate;
};

TEST(ThreadTest, AnEventThatDeletesItsOwnTaskThreadLetsTheLoopFinishFirst)
{
    // A raw pointer, because the event below deletes the object; an owner here would delete it a
    // second time.
    ACmThread* thread = ACmThread::CreateTaskThread("self_delete", 9111);
    const uint32_t id = thread->GetThreadId();
    std::atomic<int> fired{0};
    std::atomic<int> destroyed{0};
    Gate gone;
    // Starts non-null, so that the null found at the end must come from the assignment after the
    // delete.
    std::atomic<ACmThread*> currentAfter{thread};
    // Shares the fired counter with the queued events, so a timer that still ran after the delete
    // would break the zero check too.
    struct Due : ICmTimerHandler {
        std::atomic<int>* fired;
        void OnTimeout(const CCmTimeValue&, void*) override { ++*fired; }
    } due;
    due.fired = &fired;
    thread->GetEventQueue()->PostEvent(new FnEvent([&] {
        ICmEventQueue* queue = thread->GetEventQueue();
        for (int i = 0; i < 5; ++i) queue->PostEvent(new FnEvent([&] { ++fired; }, &destroyed));
        thread->GetTimerQueue()->ScheduleTimer(&due, nullptr, CCmTimeValue(), 1);
        // Destroyed with the context, the last of what the thread object leaves.
        auto signal = std::make_shared<DestroyedSignal>(gone);
        boost::asio::post(thread->GetIoContext(), [signal] {});
        // Drops the local reference, leaving the posted handler as the last owner. Otherwise the
        // gate could not open before this event's own function ended, whatever became of the
        // context.
        signal.reset();
        dorn::ScopedTraceCapture capture;
        delete thread;
        // Still runs inside the event after its thread object is gone. It touches only locals of
        // the test, which wait on the gate below.
        currentAfter = dorn::CurrentThread();
        EXPECT_EQ(capture.Count("ACmThread::~ACmThread, destroyed on its own thread"), 1u);
    }));
    // Keeps the captured locals alive until the context's handler is destroyed, and only then
    // reads the results.
    gone.Wait();
    EXPECT_EQ(currentAfter.load(), nullptr);
    EXPECT_EQ(GetThreadById(id), nullptr);
    EXPECT_EQ(fired.load(), 0);  // nothing queued behind it ran
    EXPECT_EQ(destroyed.load(), 5);
}

TEST(ThreadTest, AnEventThatDeletesItsOwnPumpedThreadEndsTheBeatSafely)
{
    ACmThread* pumped = ACmThread::CreatePumpedThread("self_delete_pumped", 9112);
    std::atomic<int> fired{0};
    std::atomic<int> destroyed{0};
    // The delete happens while HeartBeat is still on the stack, so the beat has to return CM_OK
    // without using the object again.
    pumped->GetEventQueue()->PostEvent(new FnEvent([&] { delete pumped; }));
    pumped->GetEventQueue()->PostEvent(new FnEvent([&] { ++fired; }, &destroyed));
    EXPECT_EQ(pumped->HeartBeat(), CM_OK);
    EXPECT_EQ(fired.load(), 0);
    // The event behind the delete is destroyed unfired, as in a normal stop.
    EXPECT_EQ(destroyed.load(), 1);
    ACmThread* now = dorn::CurrentThread();
    // Either no thread is current or a different one is; the deleted object must not remain bound
    // to this system thread.
    EXPECT_TRUE(!now || now->GetName() != "self_delete_pumped");
}

}  // namespace
