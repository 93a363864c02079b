// The split session's thread proxy against plain Boost.Asio posts doing the same work:
//   BM_ProxySendDataNew/N  vs BM_AsioPostCopy/N   (a posted send of N bytes to the send thread)
//   BM_ProxyTwoHopCallback vs BM_AsioTwoPosts     (a callback with its record, two hops to the main thread)
// and BM_ProxyDirectRtp, which must allocate nothing (counter "allocs" per call, from a
// replaced global operator new).
#include <benchmark/benchmark.h>
#include <torvel/session_api.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "api/session_managers.h"
#include "api/session_thread_proxy.h"
#include "dorn/asio.h"
#include "dorn/thread.h"
#include "counting_new.h"
#include "peer_ratio.h"
#include "vq/thread_manager.h"

namespace {

// Times calls that cross threads through the session proxy, with Asio versions that move the same
// payload or record. Split installs a manager maker that hands out its CountingSession, creates
// the proxy with CountingHost as the sink, and waits for the session to appear. The cross-thread
// benchmarks issue kBatch calls, then wait for a counter to reach a running target, so the
// measured time covers delivery as well as queuing. The RTP benchmark has no wait and checks an
// allocation count instead.
constexpr int kBatch = 1000;

// A session that only counts its sends.
class CountingSession : public IMmClientSession {
public:
    // Raised inside SendDataNew and polled by the benchmark's thread. It is never reset, so
    // waiters compare it with a total that grows by kBatch. The release increment pairs with their
    // acquire load.
    std::atomic<int64_t> sends{0};
    int JoinSession(char*, uint16_t, uint8_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t,
                    uint32_t, uint64_t) override
    {
        return 0;
    }
    int JoinBoSession(char*, uint16_t, uint8_t, uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t, uint16_t, uint8_t*,
                      uint32_t, uint32_t, uint32_t, uint64_t) override
    {
        return 0;
    }
    int SendJoinRequestToMcs() override { return 0; }
    int LeaveSession(uint32_t, uint32_t) override { return 0; }
    int JoinChannel(uint32_t, uint32_t, uint32_t) override { return 0; }
    // Overriding one SendData would otherwise hide the base class's other functions of that name.
    int LeaveChannel(uint32_t, uint32_t, uint32_t) override { return 0; }
    using IMmClientSession::SendData;
    int SendData(CMmSID, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*, uint16_t, uint16_t) override
    {
        return 0;
    }
    int SendDataNew(CMmSID, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*, uint16_t, uint16_t,
                    uint32_t) override
    {
        sends.fetch_add(1, std::memory_order_release);
        return 0;
    }
    int SendReserved() override { return 0; }
    int SendCommand(CMmSID, uint8_t, uint32_t, uint8_t*, uint16_t) override { return 0; }
    int SendPlayCommand(CMmSID, uint8_t, uint32_t, uint8_t*, uint16_t) override { return 0; }
    int ChangeRole(uint32_t, uint32_t) override { return 0; }
    int SetOpt(uint32_t, void*) override { return 0; }
    int GetOpt(uint32_t, void**) override { return 0; }
    int GetSplited() override { return 0; }
    int RebuildDataTpt(MmRebuildRequest) override { return 0; }
    void Stop() override {}
};

// Hands out one borrowed session for every add request. Removal only nulls the caller's pointer
// and must not delete, because the session is a member of Split.
class OneSessionManager : public torvel::api::ISessionManager {
public:
    explicit OneSessionManager(CountingSession* session) : m_session(session) {}
    void AddSess(uint8_t, IMmClientSessionSink*, IMmClientSession** out) override { *out = m_session; }
    void AddSession(uint8_t, IMmClientSessionSink*, IMmClientSession** out) override { *out = m_session; }
    void RemoveSess(IMmClientSession** s) override { *s = nullptr; }
    void RemoveSession(IMmClientSession** s) override { *s = nullptr; }
    uint32_t GetSessionCount() const override { return 0; }

private:
    CountingSession* m_session;
};

// The host: counts what reaches it.
class CountingHost : public IMmClientSessionSink {
public:
    // Relaxed increments are enough here: waiters need the number alone and read no other data on
    // the strength of it.
    std::atomic<int64_t> conns{0};
    std::atomic<int64_t> rtp{0};
    int GetUserInfo(char**, uint32_t*) override { return 0; }
    void OnSessionJoin(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnSessionLeave(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void OnRosterChanged(uint8_t, CMmRosterInfo*, uint32_t) override {}
    void OnChannelJoinConfirm(uint32_t, CMmSID) override {}
    void OnChannelLeaveNotify(uint32_t, uint32_t) override {}
    void OnChannelChanged(uint8_t, CMmSID, CMmChannelInfo*, uint32_t) override {}
    void OnChannelSubscribe(CMmSID, uint32_t) override {}
    void OnReceiveCommand(CMmSID, uint32_t, const char*) override {}
    void OnReceiveData(CMmSID, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*) override {}
    void OnReceiveReserved() override {}
    void OnSessionStatus(uint32_t, uint32_t) override {}
    void OnNotifyReserved() override {}
    void OnDataConnInfo(const MmStConnInfo&, uint32_t) override { conns.fetch_add(1, std::memory_order_relaxed); }
    void OnReceiveRTPData(uint16_t, uint8_t*, uint8_t) override { rtp.fetch_add(1, std::memory_order_relaxed); }
};

// One split session on the real threads, its session the counting one.
struct Split {
    // The session and host are held by value and lent out by pointer. The destructor body runs
    // before members are destroyed, so both still exist while the proxy is being torn down.
    CountingSession session;
    CountingHost host;
    IMmClientSession* proxy = nullptr;

    Split()
    {
        CCmThreadManager::Instance()->BindMainThread();
        // Has to be installed before MMCreateClientSession, so that the proxy gets the counting
        // session. The lambda captures this, which ties it to the lifetime of this Split.
        torvel::api::SetSessionManagerMaker([this] { return new OneSessionManager(&session); });
        MMCreateClientSession(16, &host, &proxy, 1);
        // Spins until the proxy's session pointer is set, so that no benchmark starts calling
        // before there is a session to receive the calls.
        auto* p = static_cast<_NEWCS_::CMmSessionThreadProxy*>(proxy);
        while (!p->m_pSess.load()) std::this_thread::yield();
    }
    ~Split()
    {
        // The proxy goes first, while the session and host are alive; then the maker is cleared,
        // since its captured pointer is about to dangle.
        MMDestroyClientSession(16, &proxy);
        torvel::api::SetSessionManagerMaker(nullptr);
    }
};

void BM_ProxySendDataNew(benchmark::State& state)
{
    Split split;
    std::vector<uint8_t> payload(size_t(state.range(0)), 0x5A);
    int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            split.proxy->SendDataNew(1, 0, 1, 0, uint16_t(i), uint32_t(payload.size()), payload.data(), 0, 0, 0);
        // The target accumulates across iterations: after the third it is 3000. Waiting here
        // limits the backlog to one batch of 1000 sends.
        target += kBatch;
        while (split.session.sends.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// Wall time is used because part of the work runs on another thread, which this thread's CPU time
// would miss. It also adds the /real_time suffix that main's pair names rely on.
BENCHMARK(BM_ProxySendDataNew)->Arg(200)->Arg(1200)->UseRealTime();

void BM_AsioPostCopy(benchmark::State& state)
{
    boost::asio::io_context io;
    // Keeps run() from returning when the queue is empty between batches. Without it the runner
    // could exit early and the wait for done would never end.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::vector<uint8_t> payload(size_t(state.range(0)), 0x5A);
    std::atomic<int64_t> done{0};
    int64_t target = 0;
    for (auto _ : state) {
        // Each handler captures its own copy of the vector, so every post pays for copying the
        // payload, 200 or 1200 bytes.
        for (int i = 0; i < kBatch; ++i)
            boost::asio::post(io, [copy = payload, &done] {
                benchmark::DoNotOptimize(copy.data());
                done.fetch_add(1, std::memory_order_release);
            });
        target += kBatch;
        while (done.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    // The guard must be released before the join; otherwise run() keeps waiting for work and
    // join() never returns.
    work.reset();
    runner.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioPostCopy)->Arg(200)->Arg(1200)->UseRealTime();

// The session's report made on this thread (the proxy is thread-agnostic on its way in);
// this thread is also the main thread and pumps the second hop.
void BM_ProxyTwoHopCallback(benchmark::State& state)
{
    Split split;
    auto* sink = static_cast<_NEWCS_::CMmSessionThreadProxy*>(split.proxy);
    MmStConnInfo info;
    info.m_wPort = 5004;
    info.m_strAddr = "203.0.113.10 via relay.example.net";
    int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) sink->OnDataConnInfo(info, 2);
        // Waiting has to pump rather than yield: the second hop is delivered on this thread by
        // MmVqHeartBeat, so conns would not reach the target without it.
        target += kBatch;
        while (split.host.conns.load(std::memory_order_relaxed) < target) MmVqHeartBeat();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ProxyTwoHopCallback)->UseRealTime();

void BM_AsioTwoPosts(benchmark::State& state)
{
    boost::asio::io_context forward;
    boost::asio::io_context main;
    auto work = boost::asio::make_work_guard(forward);
    std::thread runner([&] { forward.run(); });
    MmStConnInfo info;
    info.m_wPort = 5004;
    info.m_strAddr = "203.0.113.10 via relay.example.net";
    // A plain integer suffices, because the handlers that raise it run inside main.poll() on this
    // same thread.
    int64_t done = 0;
    int64_t target = 0;
    for (auto _ : state) {
        // The record is copied into the first handler and again into the second, one copy for each
        // hop.
        for (int i = 0; i < kBatch; ++i)
            boost::asio::post(forward, [copy = info, &main, &done] {
                boost::asio::post(main, [again = copy, &done] {
                    benchmark::DoNotOptimize(again.m_strAddr.data());
                    ++done;
                });
            });
        target += kBatch;
        // The main context has no work guard, so a poll that runs out of handlers leaves it
        // stopped. Without restart(), later polls would return at once and done would stay short
        // of the target.
        while (done < target) {
            main.restart();
            main.poll();
        }
    }
    work.reset();
    runner.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioTwoPosts)->UseRealTime();

void BM_ProxyDirectRtp(benchmark::State& state)
{
    Split split;
    auto* sink = static_cast<_NEWCS_::CMmSessionThreadProxy*>(split.proxy);
    uint8_t packet[1200] = {};
    // Declared outside the inner block so the count outlives the counter. That block also keeps
    // the setup and teardown of Split out of the counted range.
    uint64_t allocations = 0;
    {
        counting_new::AllocationCounter counter(state);
        for (auto _ : state) sink->OnReceiveRTPData(sizeof(packet), packet, 1);
        allocations = counter.Count();
    }
    // A single allocation over the whole run is enough to mark the benchmark as failed.
    if (allocations != 0) state.SkipWithError("a direct callback allocated");
}
BENCHMARK(BM_ProxyDirectRtp);

}  // namespace

// Names must match the registered ones in full, including argument and time suffix. The third
// value limits the proxy's time relative to Asio's: at 1.5, 300 ns against 200 ns is right at the
// limit. BM_ProxyDirectRtp needs no pair because it reports its own failure.
int main(int argc, char** argv)
{
    return peer_ratio::Main(argc, argv,
                            {{"BM_ProxySendDataNew/200/real_time", "BM_AsioPostCopy/200/real_time", 1.5},
                             {"BM_ProxySendDataNew/1200/real_time", "BM_AsioPostCopy/1200/real_time", 1.5},
                             {"BM_ProxyTwoHopCallback/real_time", "BM_AsioTwoPosts/real_time", 1.5}});
}
