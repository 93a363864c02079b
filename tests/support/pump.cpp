#include "support/pump.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dorn/asio.h"
#include "dorn/thread.h"

namespace testsupport {

bool PumpUntil(ACmThread& aThread, const std::function<bool()>& aDone, int aMillis)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMillis);
    while (!aDone()) {
        if (std::chrono::steady_clock::now() > until) return false;
        aThread.HeartBeat();
        // Lets the peers' threads and processes run between beats.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool PumpUntilSettled(ACmThread& aThread, int aMillis)
{
    // Shared: a watchdog that fires leaves the sentinel queued behind it.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(aThread.GetIoContext(), [ran] { *ran = true; });
    return PumpUntil(aThread, [&] { return ran->load(); }, aMillis);
}

}  // namespace testsupport
