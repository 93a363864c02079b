// Named connections to a forked listener: connect-to-ready time with 1 and 8 connectors at
// once, and what an idle connection costs this process (threads, descriptors, wake-ups of
// its threads per second).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc_manager.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fork_peer_support.h"

namespace {

using namespace dvoutil;

// Named after the parent, so that the forked listener takes the same name.
const std::string& Name()
{
    static const std::string name = "bench-mgr-" + std::to_string(::getpid());
    return name;
}

// Child: listens on the name until killed.
pid_t ForkListener()
{
    // Read before the fork, so the static is set with the parent's pid and the child inherits it.
    // A first call in the child would build the name from the child's own pid, and the connectors
    // would look for another one.
    const std::string name = Name();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the bench
    ipcInitialize();
    ipcListen(name, "1.0", [](std::shared_ptr<IIpc>, IpcErrors) {});
    for (;;) Async::getInstance()->pumpFor(50);
}

// Counts the names that do not start with a dot; a directory that cannot be opened gives 0.
// Listing /proc/self/fd also counts the descriptor opendir holds, which cancels out when two
// results are subtracted.
size_t Entries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* entry = ::readdir(d)) n += entry->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Context switches of every thread of this process so far.
long long Switches()
{
    long long total = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(d)) {
            if (entry->d_name[0] == '.') continue;
            // A thread that ends between the listing and this open yields no lines and adds
            // nothing. From the matching lines the number after the colon is taken; stoll skips
            // the tab before it.
            std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::stoll(line.substr(line.find(':') + 1));
        }
        ::closedir(d);
    }
    return total;
}

// One manager and its count of ready connections. The callbacks hold a pointer to this object, so
// the manager is closed while the object is still alive.
struct Connected {
    std::shared_ptr<IpcManager> manager = std::make_shared<IpcManager>();
    int ready = 0;
    bool Connect(int count)
    {
        // The connects are all issued before the first pump, so with a count of 8 they are under
        // way together. The name asked for is the listener's plus a suffix, such as
        // bench-mgr-4242-listen.
        for (int i = 0; i < count; ++i)
            if (!manager->connect(Name() + "-listen", "1.0",
                                  [this](std::shared_ptr<IIpc>, IpcErrors code) { ready += code == IpcReady; }, 0))
                return false;
        // The ten seconds cover the whole group, not each connection.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ready < count && std::chrono::steady_clock::now() < until) Async::getInstance()->pumpFor(1);
        return ready == count;
    }
};

void BM_ConnectToReady(benchmark::State& state)
{
    // Forked before Async::acquire, so that the child does not inherit a dispatcher without its
    // threads.
    const pid_t listener = ForkListener();
    Async::acquire();
    for (auto _ : state) {
        Connected connected;
        if (!connected.Connect(static_cast<int>(state.range(0)))) state.SkipWithError("not ready");
        // Closing is kept off the clock, since the figure wanted is connect-to-ready.
        state.PauseTiming();
        connected.manager->close();
        state.ResumeTiming();
    }
    Async::release();
    ::kill(listener, SIGKILL);
    benchsupport::Reap(listener);
}
BENCHMARK(BM_ConnectToReady)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleConnectionCost(benchmark::State& state)
{
    const pid_t listener = ForkListener();
    Async::acquire();
    const int count = 8;
    for (auto _ : state) {
        // The baseline is taken after Async::acquire but before the manager exists. What the
        // manager shares among its channels is therefore spread over them: 9 new threads for 8
        // channels show as 1.125.
        const size_t threads = Entries("/proc/self/task");
        const size_t fds = Entries("/proc/self/fd");
        Connected connected;
        if (!connected.Connect(count)) state.SkipWithError("not ready");
        // Idle, unpumped: only the channels' and the watch's own threads could wake.
        const long long before = Switches();
        // Sleeping exactly one second makes the difference a per-second rate without a division.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long long wakeups = Switches() - before;
        state.counters["threads_per_channel"] = double(Entries("/proc/self/task") - threads) / count;
        state.counters["fds_per_channel"] = double(Entries("/proc/self/fd") - fds) / count;
        state.counters["wakeups_per_s"] = double(wakeups);
        connected.manager->close();
    }
    Async::release();
    ::kill(listener, SIGKILL);
    benchsupport::Reap(listener);
}
// One pass is enough: it lasts over a second, and another would overwrite the counters.
BENCHMARK(BM_IdleConnectionCost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
