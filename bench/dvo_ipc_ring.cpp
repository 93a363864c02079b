// The shared-memory ring against a Unix SOCK_SEQPACKET pair, each with a forked peer:
// one-way throughput of 1 KiB packages and ping-pong round trips (p50, p99). The
// *_AlwaysWake variants make every event set call the kernel, to show what skipping the
// wake with nobody waiting saves.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fork_peer_support.h"
#include "hostutil/ipc_ring.h"

namespace {

using benchsupport::Percentiles;
using benchsupport::Reap;

using Ring = dvoutil::IpcChannel;
using Package = dvoutil::IpcMetaPackage;
// Travels as an ordinary serial to end the peer. Real serials count up from 0 and would meet it
// only after 4294967295 packages.
constexpr uint32_t kStop = 0xFFFFFFFFu;

// The stem tells the two rings of a ping-pong apart by sight, and the counter keeps repeated runs
// from sharing a ring: bench-ping-4242-1, bench-pong-4242-2.
std::string RingName(const char* stem)
{
    static int next = 0;
    return std::string("bench-") + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

bool Put(Package& slot, uint32_t serial)
{
    slot.sizeOfStruct = Package::kSize;
    slot.serial = serial;
    slot.payloadLength = Package::kMaxPayload;
    // Fills the whole payload, so that every package costs a full write of memory. The fill byte
    // is the low byte of the serial: 258 gives 2.
    std::memset(slot.payload, static_cast<int>(serial & 0xFF), Package::kMaxPayload);
    return true;
}

void WriteOne(Ring& ring, uint32_t serial)
{
    ring.write([serial](Package& slot) { return Put(slot, serial); }, false, 1000);
}

uint32_t ReadOne(Ring& ring)
{
    // Starting from kStop makes a closed ring look like a stop request: if no package comes before
    // the close, the caller gets kStop and ends. A read that merely timed out is tried again.
    uint32_t serial = kStop;
    while (!ring.read([&](Package& p) { serial = p.serial; }, 1000) && !ring.isClosed()) {
    }
    return serial;
}

// Child: reads `in` and, with an `out` ring, answers every package there; ends at kStop.
pid_t ForkRingPeer(const std::string& in, const std::string& out)
{
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    auto reader = Ring::openForRead(in);
    auto writer = out.empty() ? nullptr : Ring::openForWrite(out);
    for (;;) {
        uint32_t serial = ReadOne(*reader);
        // Answers before testing for kStop, so the stop is echoed too; RingPingPong waits for that
        // last answer.
        if (writer) WriteOne(*writer, serial);
        if (serial == kStop) break;
    }
    // _exit below runs no destructors, so the rings are let go by hand.
    reader.reset();
    writer.reset();
    ::_exit(0);
}

pid_t ForkSocketPeer(int fd, int other, bool answer)
{
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(other);
    std::vector<uint8_t> buffer(Package::kSize);
    for (;;) {
        // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message and no
        // loop is needed to gather it. Zero means that the parent has closed its end.
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (answer && ::send(fd, buffer.data(), static_cast<size_t>(n), 0) != n) break;
    }
    ::_exit(0);
}

void RingThroughput(benchmark::State& state, bool alwaysWake)
{
    // Set before the fork, so the child starts with the same setting and both ends wake alike. It
    // is put back at the end, because later benchmarks run in this process.
    dorn::SharedEvent::AlwaysWake(alwaysWake);
    std::string name = RingName("tp");
    auto writer = Ring::openForWrite(name);
    pid_t peer = ForkRingPeer(name, "");
    uint32_t serial = 0;
    for (auto _ : state) WriteOne(*writer, serial++);
    // Written last, so the peer reads what is still in the ring before it meets the stop; Reap can
    // then wait for it.
    WriteOne(*writer, kStop);
    Reap(peer);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Package::kMaxPayload);
    dorn::SharedEvent::AlwaysWake(false);
}

void BM_RingThroughput(benchmark::State& state) { RingThroughput(state, false); }
void BM_RingThroughput_AlwaysWake(benchmark::State& state) { RingThroughput(state, true); }

void BM_SocketThroughput(benchmark::State& state)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // Both processes must close the end they do not use. Were the child to keep its copy of
    // pair[0], the parent's close would not end its recv, and Reap would wait forever.
    pid_t peer = ForkSocketPeer(pair[1], pair[0], false);
    ::close(pair[1]);
    std::vector<uint8_t> message(Package::kSize, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(::send(pair[0], message.data(), message.size(), 0));
    ::close(pair[0]);
    Reap(peer);
    // Credits the payload size although whole packages of kSize are sent, which is how the ring's
    // side counts as well.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * Package::kMaxPayload);
}

void RingPingPong(benchmark::State& state, bool alwaysWake)
{
    dorn::SharedEvent::AlwaysWake(alwaysWake);
    std::string there = RingName("ping");
    std::string back = RingName("pong");
    auto writer = Ring::openForWrite(there);
    auto reader = Ring::openForRead(back);
    // The peer reads the first ring and writes the second, the mirror image of the two opened
    // above. One package is under way at a time, so neither ring fills up.
    pid_t peer = ForkRingPeer(there, back);
    std::vector<double> micros;
    uint32_t serial = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        WriteOne(*writer, serial++);
        ReadOne(*reader);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    WriteOne(*writer, kStop);
    // Takes the echoed kStop, so the peer's last write has arrived before this side waits for its
    // exit.
    ReadOne(*reader);
    Reap(peer);
    Percentiles(state, micros);
    dorn::SharedEvent::AlwaysWake(false);
}

void BM_RingPingPong(benchmark::State& state) { RingPingPong(state, false); }
void BM_RingPingPong_AlwaysWake(benchmark::State& state) { RingPingPong(state, true); }

void BM_SocketPingPong(benchmark::State& state)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    pid_t peer = ForkSocketPeer(pair[1], pair[0], true);
    ::close(pair[1]);
    std::vector<uint8_t> message(Package::kSize, 0x5A);
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(::send(pair[0], message.data(), message.size(), 0));
        // The reply lands in the buffer just sent. The peer returns the bytes unchanged, so the
        // next round sends the same message.
        benchmark::DoNotOptimize(::recv(pair[0], message.data(), message.size(), 0));
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(pair[0]);
    Reap(peer);
    Percentiles(state, micros);
}

}  // namespace

// Wall time throughout, because half of the work is done in the peer and this process's CPU time
// would leave it out.
BENCHMARK(BM_RingThroughput)->UseRealTime();
BENCHMARK(BM_RingThroughput_AlwaysWake)->UseRealTime();
BENCHMARK(BM_SocketThroughput)->UseRealTime();
BENCHMARK(BM_RingPingPong)->UseRealTime();
BENCHMARK(BM_RingPingPong_AlwaysWake)->UseRealTime();
BENCHMARK(BM_SocketPingPong)->UseRealTime();

BENCHMARK_MAIN();
