#include "api/session_exports.h"

#include <torvel/log_sink.h>
#include <torvel/session_api.h>

#include <limits>
#include <memory>

#include "dorn/clock.h"
#include "dorn/result.h"
#include "dorn/thread.h"
#include "dvoutil/logger.h"
#include "foundation/session_log.h"
#include "vq/proxy_support.h"
#include "vq/thread_manager.h"

std::atomic<ACmThread*> s_pMainThread{nullptr};
std::atomic<bool> g_bABStarted{false};
std::atomic<uint32_t> g_nABBufferSize{0};

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
// When the last wrong-thread heartbeat line was written; kNever after a cleanup.
std::atomic<int64_t> g_lastWrongThreadLog{kNever};

bool TakeWrongThreadLogTurn()
{
    const int64_t now = dorn::NowMillis();
    int64_t last = g_lastWrongThreadLog.load(std::memory_order_relaxed);
    // A clock set back counts as a new interval rather than silencing the line for long.
    while (last == kNever || now < last || now - last >= torvel::api::kWrongThreadLogIntervalMillis) {
        if (g_lastWrongThreadLog.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
    }
    return false;
}

// Every export ends here rather than let an exception (an allocation in a log line)
// reach the host.
template <class R, class Fn>
R Guarded(R onThrow, Fn&& fn) noexcept
{
    try {
        return fn();
    } catch (...) {
        return onThrow;
    }
}

template <class Fn>
void GuardedVoid(Fn&& fn) noexcept
{
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

void MMSetClientSessionLogger(dvoutil::ILogSink* logger) noexcept
{
    GuardedVoid([&] {
        if (logger) {
            // Not owned by a shared pointer: nothing to hold it by, so it is refused
            // instead of letting shared_from_this throw across the export.
            std::shared_ptr<dvoutil::ILogSink> owned = logger->weak_from_this().lock();
            if (owned) {
                dvoutil::LoggerUtil::getLogger("UNKNOWN").setName("MCS");
                dvoutil::LoggerUtil::setLogSink(std::move(owned));
            } else {
                TV_LOG(3, "MMSetClientSessionLogger",
                       "logger not owned by a shared pointer, not installed, logger = "
                           << torvel::ThisText(logger));
            }
        }
        TV_LOG(1, "MMSetClientSessionLogger", "logger = " << torvel::ThisText(logger));
    });
}

void MmVqHeartBeat() noexcept
{
    GuardedVoid([] {
        ACmThread* main = s_pMainThread.load(std::memory_order_acquire);
        const bool found = main == nullptr;
        if (found) {
            main = CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_MAIN);
            if (!main) return;
            s_pMainThread.store(main, std::memory_order_release);
        }
        const bool onThread = CCmThreadManager::IsEqualCurrentThread(main->GetThreadId());
        if (found && onThread) TV_LOG(1, "MmVqHeartBeat", "s_pMainThread=" << torvel::ThisText(main));
        // The thread object refuses a beat off its bound thread; here only the line.
        if (main->HeartBeat() != CM_OK && !onThread && TakeWrongThreadLogTurn())
            TV_CHECK_FAILED("MmVqHeartBeat",
                            "CCmThreadManager::IsEqualCurrentThread(s_pMainThread->GetThreadId())");
    });
}

void MmVqCleanup() noexcept
{
    GuardedVoid([] {
        TV_LOG(1, "MmVqCleanup", "");
        CCmThreadManager::CleanupOnlyOne();
        s_pMainThread.store(nullptr, std::memory_order_release);
        g_lastWrongThreadLog.store(kNever, std::memory_order_relaxed);
    });
}

int MmSetBrowserType(uint32_t type) noexcept
{
    return Guarded(int(CM_ERROR_FAILURE), [&] { return int(SetBrowserType(type)); });
}

int MmSetHttpProxyUsernameAndPassword(const char* aUserName, const char* aPassword, uint32_t bSave) noexcept
{
    GuardedVoid([&] {
        TV_LOG(1, "MmSetHttpProxyUsernameAndPassword", " aUserName=*** aPassword=*** bSave = " << bSave);
    });
    GuardedVoid([&] { SetProxyUsernameAndPassword(aUserName, aPassword); });
    return 0;
}

int MmRegisterHttpProxyNotifaction(ICmHttpProxyNotification* aNotification) noexcept
{
    GuardedVoid([&] {
        TV_LOG(1, "MmRegisterHttpProxyNotifaction", " aNotification=" << torvel::ThisText(aNotification));
    });
    GuardedVoid([&] { RegisterProxyNotifaction(aNotification); });
    return 0;
}

int MmStartSSR() noexcept
{
    GuardedVoid([] { TV_LOG(1, "MmStartSSR", "Start_SSR"); });
    return 0;
}

int MmStopSSR() noexcept
{
    return int(CM_ERROR_FAILURE);
}

void SetABStatus(bool started, uint32_t bufferSize) noexcept
{
    g_bABStarted.store(started, std::memory_order_relaxed);
    g_nABBufferSize.store(bufferSize, std::memory_order_relaxed);
    GuardedVoid([&] {
        TV_LOG(1, "SetABStatus",
               "g_bABStarted = " << (started ? 1 : 0) << ", g_nABBufferSize = " << bufferSize);
    });
}

bool GetABStarted() noexcept
{
    return g_bABStarted.load(std::memory_order_relaxed);
}

uint32_t GetABBufferSize() noexcept
{
    return g_nABBufferSize.load(std::memory_order_relaxed);
}

}  // extern "C"
