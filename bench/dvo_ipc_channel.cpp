// A whole channel to a forked peer against a Unix stream socket pair carrying the same
// messages: one-way commands (1 KiB, 64 KiB, 1 MiB; plain and Sensitive), in batches that
// end with an acknowledged marker, and request/response round trips (16 B, 1 KiB; p50,
// p99) against a socket ping-pong whose responder hands each message to a pumped thread
// and answers from there, as the channel's handler runs on the dispatcher's thread.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <torvel/dvoutil/async.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fork_peer_support.h"
#include "hostutil/ipc.h"

namespace {

using benchsupport::Percentiles;
using benchsupport::Reap;

using namespace dvoutil;

constexpr uint32_t kFlags = Read | Write | SupportLargePayload;
// These serve both transports: as command ids on the channel and as the kind byte of a socket
// frame. In either peer kOneWay gets no echo of its payload, while the other two send it back.
constexpr uint16_t kOneWay = 1;
constexpr uint16_t kMarker = 2;
constexpr uint16_t kEcho = 3;

// The library may call a benchmark function several times while it settles the iteration count, so
// the counter gives each run a fresh name: bench-chan-4242-0, then bench-chan-4242-1.
std::string ChannelId()
{
    static int next = 0;
    return "bench-chan-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// Fewer messages as they grow, to keep a batch's volume within bounds: 256 of 1 KiB make 256 KiB,
// 16 of 64 KiB make 1 MiB, and 2 of 1 MiB make 2 MiB.
int BatchFor(size_t size) { return size <= 1024 ? 256 : size <= 65536 ? 16 : 2; }

// ---- the channel ---------------------------------------------------------------------------

// Child: the other end, made from the description; answers markers and echoes, ends when
// the parent closes. Forked before the parent has a dispatcher, so it makes its own.
pid_t ForkChannelPeer(const std::string& description)
{
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    Async::acquire();
    std::atomic<bool> gone{false};
    auto channel = Ipc::createFromDescription("1.0", description);
    // Returns a fresh command instead of a copy of the request, so the payload does not go into
    // the return value.
    channel->registerHandler(kOneWay, [](const IpcCommand&) {
        IpcCommand none;
        none.commandId = 5;
        return none;
    });
    // Starts from the whole request and replaces just commandId, so the payload and the other
    // fields go back as they came.
    auto answer = [](const IpcCommand& request) {
        IpcCommand response = request;
        response.commandId = 0;
        return response;
    };
    channel->registerHandler(kMarker, answer);
    channel->registerHandler(kEcho, answer);
    // Handlers are registered before this open, so they are in place when the first command
    // arrives. Any code but IpcReady counts as the end of the channel and stops the loop below.
    channel->open([&gone](std::shared_ptr<IIpc>, IpcErrors code) {
        if (code != IpcReady) gone = true;
    });
    // A limit on the peer's life: should the end of the channel never be reported, the process
    // still leaves after ten minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!gone && std::chrono::steady_clock::now() < deadline) Async::getInstance()->pumpFor(5);
    channel->close();
    // _exit runs no destructors, so the channel has to be dropped by hand first. It also skips the
    // exit handlers and stdio buffers copied from the parent.
    channel.reset();
    ::_exit(0);
}

// One channel with its forked peer. Call start, then invoke and pumpUntil from the same thread,
// then stop. A start that returned false still needs stop, because by then the peer is forked and
// the dispatcher acquired.
struct ChannelRun {
    std::shared_ptr<IIpc> channel;
    pid_t peer = -1;

    bool start()
    {
        // The order matters: the description must exist before the fork that hands it to the
        // child, and the dispatcher is acquired after it, since a fork carries over just the
        // calling thread.
        channel = Ipc::createInitiator("1.0", ChannelId(), kFlags);
        const std::string description = channel->toDescription();
        peer = ForkChannelPeer(description);
        Async::acquire();
        std::atomic<bool> ready{false};
        channel->open([&ready](std::shared_ptr<IIpc>, IpcErrors code) { ready = ready || code == IpcReady; });
        return pumpUntil([&] { return ready.load(); });
    }
    // Waits the way a host loop does, asleep on the dispatcher's descriptor until work comes
    // (as the socket's side sleeps in recv), instead of spinning a core.
    bool pumpUntil(const std::function<bool()>& done)
    {
        auto async = Async::getInstance();
        pollfd watched{async->pollFd(), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The condition is tested before sleeping, so work already finished costs no wait. The 10
        // ms limit on poll makes the loop look at the condition and the deadline again even when
        // the descriptor stays quiet.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ::poll(&watched, 1, 10);
            // Completion callbacks are expected to run in here, on the waiting thread, which is
            // why the callers can wait on a plain bool.
            async->dispatchReady();
        }
        return true;
    }
    void stop()
    {
        // Closing comes before Reap because the peer leaves its loop on seeing the channel end;
        // the other way round, this side would wait for the peer's ten-minute limit. The
        // dispatcher is released last, after the channel that uses it.
        channel->close();
        channel.reset();
        Reap(peer);
        Async::release();
    }
};

void ChannelOneWay(benchmark::State& state, size_t size, uint32_t options)
{
    ChannelRun run;
    if (!run.start()) {
        state.SkipWithError("channel not ready");
        run.stop();
        return;
    }
    const std::string payload(size, 'p');
    const int batch = BatchFor(size);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) run.channel->invoke(kOneWay, payload, {}, options);
        bool acknowledged = false;
        // Sent behind the batch, so on a channel that keeps order its answer shows that the peer
        // has got through the commands before it. The time thus covers delivery, not just the
        // queueing of the commands. The marker itself goes out with options 0 in the Sensitive
        // runs too.
        run.channel->invoke(kMarker, std::string("m"), [&](const IpcCommand&) { acknowledged = true; }, 0);
        if (!run.pumpUntil([&] { return acknowledged; })) {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
    run.stop();
    // The marker is left out of both rates: an iteration at 1 KiB counts 256 items and 262144
    // bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * static_cast<int64_t>(size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

void ChannelRoundTrip(benchmark::State& state, size_t size)
{
    ChannelRun run;
    if (!run.start()) {
        state.SkipWithError("channel not ready");
        run.stop();
        return;
    }
    const std::string payload(size, 'e');
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool answered = false;
        run.channel->invoke(kEcho, payload, [&](const IpcCommand&) { answered = true; }, 0);
        if (!run.pumpUntil([&] { return answered; })) {
            state.SkipWithError("no response");
            break;
        }
        // The clock is read before push_back stores the sample, so growth of the vector stays out
        // of the latencies. A round that timed out leaves no sample.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    run.stop();
    Percentiles(state, micros);
}

// ---- the socket ------------------------------------------------------------------------------

bool SendAll(int fd, const void* data, size_t size)
{
    const auto* at = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // A stream socket may take less than asked, hence the loop. MSG_NOSIGNAL turns a vanished
        // reader into an error return; without it SIGPIPE would end the whole bench.
        const ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, void* data, size_t size)
{
    auto* at = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, at, size, 0);
        // Zero is the other end's orderly close. It gives false even when part of the data had
        // arrived, so a cut-off frame is never passed on.
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A frame is one kind byte, four length bytes and the body, so 1024 bytes travel as 1029. The
// length stays in host byte order, as both ends run on one machine, and memcpy is used because
// head + 1 is not aligned for a uint32_t.
bool SendFrame(int fd, uint8_t kind, const std::string& body)
{
    uint8_t head[5];
    const uint32_t length = static_cast<uint32_t>(body.size());
    head[0] = kind;
    std::memcpy(head + 1, &length, 4);
    return SendAll(fd, head, sizeof head) && SendAll(fd, body.data(), body.size());
}

bool RecvFrame(int fd, uint8_t& kind, std::string& body)
{
    uint8_t head[5];
    if (!RecvAll(fd, head, sizeof head)) return false;
    uint32_t length = 0;
    std::memcpy(&length, head + 1, 4);
    kind = head[0];
    // Reusing the caller's string lets later frames of the same size do without a new allocation.
    // An empty body succeeds without touching the socket again.
    body.resize(length);
    return RecvAll(fd, body.data(), length);
}

// Child: a reader thread takes frames off the socket and queues them for the main thread,
// which answers markers and echoes.
pid_t ForkSocketPeer(int fd, int other)
{
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(other);
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<uint8_t, std::string>> queue;
    bool ended = false;
    std::thread reader([&] {
        uint8_t kind = 0;
        std::string body;
        while (RecvFrame(fd, kind, body)) {
            std::lock_guard lock(mutex);
            queue.emplace_back(kind, std::move(body));
            wake.notify_one();
        }
        // Set under the mutex, so the main thread cannot test the condition, miss this change and
        // then sleep for good.
        std::lock_guard lock(mutex);
        ended = true;
        wake.notify_one();
    });
    for (;;) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return ended || !queue.empty(); });
        // An empty queue here means that the reader has ended. Frames queued before the end are
        // still handled, because ended alone does not leave the loop.
        if (queue.empty()) break;
        auto [kind, body] = std::move(queue.front());
        queue.pop_front();
        // Unlocked before answering, so the reader can go on queueing while SendFrame blocks on a
        // full socket.
        lock.unlock();
        if (kind != kOneWay) SendFrame(fd, kind, body);
    }
    reader.join();
    ::_exit(0);
}

struct SocketRun {
    int fd = -1;
    pid_t peer = -1;
    bool start()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
        // Each process closes the end it does not use. If the parent kept pair[1] open, its recv
        // would go on waiting after the peer had died instead of returning zero.
        peer = ForkSocketPeer(pair[1], pair[0]);
        ::close(pair[1]);
        fd = pair[0];
        return true;
    }
    // The shutdown ends the peer's recv, its reader thread then sets ended, and the process exits.
    // Reap has to come after that.
    void stop()
    {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        Reap(peer);
    }
};

void SocketOneWay(benchmark::State& state, size_t size)
{
    SocketRun run;
    // Unlike the channel's case, no stop is needed here: when socketpair fails, nothing has been
    // forked or opened.
    if (!run.start()) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::string payload(size, 'p');
    const int batch = BatchFor(size);
    uint8_t kind = 0;
    std::string answer;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) SendFrame(run.fd, kOneWay, payload);
        // Reading waits until the batch is out. One-way frames get no answer, so the peer never
        // blocks on sending while this side is still writing.
        if (!SendFrame(run.fd, kMarker, "m") || !RecvFrame(run.fd, kind, answer)) {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
    run.stop();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * batch * static_cast<int64_t>(size));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

void SocketRoundTrip(benchmark::State& state, size_t size)
{
    SocketRun run;
    if (!run.start()) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::string payload(size, 'e');
    std::vector<double> micros;
    uint8_t kind = 0;
    std::string answer;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!SendFrame(run.fd, kEcho, payload) || !RecvFrame(run.fd, kind, answer)) {
            state.SkipWithError("no answer");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    run.stop();
    Percentiles(state, micros);
}

void BM_ChannelOneWay(benchmark::State& state)
{
    // The second argument is a switch, not a flag value: nonzero selects InvokeSensitive, zero no
    // options.
    ChannelOneWay(state, static_cast<size_t>(state.range(0)), state.range(1) ? uint32_t(InvokeSensitive) : 0u);
}
void BM_SocketOneWay(benchmark::State& state) { SocketOneWay(state, static_cast<size_t>(state.range(0))); }
void BM_ChannelRoundTrip(benchmark::State& state) { ChannelRoundTrip(state, static_cast<size_t>(state.range(0))); }
void BM_SocketRoundTrip(benchmark::State& state) { SocketRoundTrip(state, static_cast<size_t>(state.range(0))); }

}  // namespace

// Wall time is what counts here and in the cases below: this thread sleeps while the peer works,
// and its own CPU time would miss that.
BENCHMARK(BM_ChannelOneWay)
    ->ArgNames({"bytes", "sensitive"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({65536, 0})
    ->Args({65536, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->UseRealTime();
BENCHMARK(BM_SocketOneWay)->ArgName("bytes")->Arg(1024)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_ChannelRoundTrip)->ArgName("bytes")->Arg(16)->Arg(1024)->UseRealTime();
BENCHMARK(BM_SocketRoundTrip)->ArgName("bytes")->Arg(16)->Arg(1024)->UseRealTime();

BENCHMARK_MAIN();
