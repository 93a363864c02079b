/*
 * Implements the exported C entry points that create and destroy client sessions, pump the main
 * thread and set process-wide options. Creation goes one of two ways: split makes a thread proxy
 * and admits one live session per type, while plain asks a shared manager that is let go once it
 * holds no session. Destruction picks its way by asking the session itself through GetSplited, so
 * the type argument is only logged there. The heartbeat looks up the main thread's object and
 * keeps it until cleanup forgets it.
 */
#include "api/session_exports.h"

#include <torvel/client_session.h>

#include <torvel/log_sink.h>
#include <torvel/session_api.h>

#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "api/session_managers.h"
#include "api/session_thread_proxy.h"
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
std::atomic<uint32_t> g_dwCreateCount{0};
std::atomic<torvel::api::ISessionManager*> g_pPlainManager{nullptr};

namespace {

// The loop below tests for this value before it subtracts, because now - last would overflow with
// the smallest int64_t.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
// When the last wrong-thread heartbeat line was written; kNever after a cleanup.
std::atomic<int64_t> g_lastWrongThreadLog{kNever};

// Tells the caller whether it may write the line now and claims the turn in the same step. When
// several threads find the interval over, the one whose exchange succeeds gets true; a failed
// exchange reloads last, and the interval is tested again. With an interval of 10000 and the last
// line at 5000, a call at 14999 gets false and one at 15000 gets true.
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

// The types of the live split sessions. A second split session of a type would only
// get a proxy without a session (the session thread's manager refuses it): the host hears
// so at once instead.
std::mutex g_splitTypesMutex;
std::set<uint8_t> g_splitTypes;

// Check and insertion are one step under the lock, so two threads asking for the same type cannot
// both get true. The later failure returns of CreateSplit give the type back, and so does a
// successful DestroySplit.
bool ReserveSplitType(uint8_t type)
{
    std::lock_guard lock(g_splitTypesMutex);
    return g_splitTypes.insert(type).second;
}

void ReleaseSplitType(uint8_t type)
{
    std::lock_guard lock(g_splitTypesMutex);
    g_splitTypes.erase(type);
}

constexpr const char* kCreate = "MMCreateClientSession";
constexpr const char* kDestroy = "MMDestroyClientSession";

// Reserves the type before building anything and writes *session only on success. The two failures
// after the reservation differ: a null proxy leaves nothing to release, while a proxy with
// m_bCreated false still carries a reference that has to be given up.
int CreateSplit(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session)
{
    if (!ReserveSplitType(type)) {
        TV_LOG(3, kCreate, "sess_type: " << unsigned(type) << " already runs split, refused");
        return int(CM_ERROR_FAILURE);
    }
    _NEWCS_::CMmSessionThreadProxy* proxy = torvel::api::MakeThreadProxy(type, sink);
    if (!proxy) {
        ReleaseSplitType(type);
        TV_CHECK_FAILED(kCreate, "_p");
        return int(CM_ERROR_NULL_POINTER);
    }
    if (!proxy->m_bCreated) {
        ReleaseSplitType(type);
        TV_LOG(3, kCreate, "Create Error");
        // The constructor's reference: events already made may still hold the proxy.
        proxy->ReleaseReference();
        return int(CM_ERROR_FAILURE);
    }
    *session = proxy;
    return 0;
}

// Uses the shared manager, or makes and publishes it on first need. Once there is a manager,
// *session is overwritten even on failure, then with null, unlike in the split way.
int CreatePlain(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session)
{
    torvel::api::ISessionManager* manager = g_pPlainManager.load(std::memory_order_acquire);
    if (!manager) {
        manager = torvel::api::MakeSessionManager();
        if (!manager) {
            TV_CHECK_FAILED(kCreate, "pManager");
            return int(CM_ERROR_NULL_POINTER);
        }
        g_pPlainManager.store(manager, std::memory_order_release);
    }
    IMmClientSession* made = nullptr;
    manager->AddSession(type, sink, &made);
    *session = made;
    if (!made) {
        TV_LOG(3, kCreate, "no session made, sess_type: " << unsigned(type));
        // A manager left empty by the failed creation is let go again; one that still holds other
        // sessions stays.
        if (manager->GetSessionCount() == 0) {
            g_pPlainManager.store(nullptr, std::memory_order_release);
            manager->DestroyWhenIdle();
        }
        return int(CM_ERROR_NULL_POINTER);
    }
    return 0;
}

int DestroySplit(IMmClientSession** session)
{
    // Kept in a local because *session is set to null before the reference is released.
    IMmClientSession* held = *session;
    auto* proxy = dynamic_cast<_NEWCS_::CMmSessionThreadProxy*>(held);
    // Stays 0 for an object that is not a thread proxy, so that case goes straight on to the
    // release below.
    CmResult closed = 0;
    if (proxy)
        closed = proxy->StopSession();
    else
        held->Stop();
    // A session thread stopped by the host's cleanup runs nothing more: the session went
    // with it, and nothing queued for the proxy will ever fire.
    if (closed != 0 && proxy && proxy->m_pTaskThread && proxy->m_pTaskThread->IsStopped()) {
        TV_LOG(2, kDestroy, "session thread stopped, client_sess: " << torvel::ThisText(held));
        closed = 0;
    }
    if (closed != 0) {
        // The session still runs: the host keeps its handle and may destroy it again
        // from its own thread.
        TV_LOG(3, kDestroy, "close failed: " << closed << ", client_sess: " << torvel::ThisText(held));
        return int(CM_ERROR_FAILURE);
    }
    // Done while the reference is still held, since the release below may end the proxy. The type
    // comes from the proxy, not from the caller's argument, so it is the one that was reserved.
    if (proxy) ReleaseSplitType(proxy->m_cSessionType);
    *session = nullptr;
    held->ReleaseReference();
    return 0;
}

int DestroyPlain(IMmClientSession** session)
{
    torvel::api::ISessionManager* manager = g_pPlainManager.load(std::memory_order_acquire);
    if (!manager) {
        TV_LOG(3, kDestroy, "pMan = NULL");
        return int(CM_ERROR_NULL_POINTER);
    }
    // The outcome is read from the pointer: if it is still set afterwards, the manager did not
    // hold that session, and the caller keeps its handle.
    manager->RemoveSession(session);
    if (*session) {
        TV_LOG(3, kDestroy, "not held by the manager, client_sess: " << torvel::ThisText(*session));
        return int(CM_ERROR_NULL_POINTER);
    }
    if (manager->GetSessionCount() == 0) {
        // Unpublished before it is told to go, so that the next plain creation makes a new manager
        // instead of picking up this one.
        g_pPlainManager.store(nullptr, std::memory_order_release);
        manager->DestroyWhenIdle();
    }
    return 0;
}

}  // namespace

// Also true while CreateSplit is still building the proxy, because the type is reserved first.
bool torvel::api::IsSplitTypeLive(uint8_t type)
{
    std::lock_guard lock(g_splitTypesMutex);
    return g_splitTypes.count(type) != 0;
}

extern "C" {

int MMCreateClientSession(uint8_t type, IMmClientSessionSink* sink, IMmClientSession** session, int split) noexcept
{
    return Guarded(int(CM_ERROR_FAILURE), [&] {
        if (!session) {
            TV_CHECK_FAILED(kCreate, "session");
            return int(CM_ERROR_NULL_POINTER);
        }
        // The count holds live sessions only, so proxy support starts afresh exactly when
        // none lives.
        const uint32_t count = g_dwCreateCount.load(std::memory_order_relaxed);
        if (count == 0) InitProxy();
        // The logged count is the one a success will give: with 2 sessions live it shows 3, even
        // if the creation then fails and the counter stays at 2.
        TV_LOG(1, kCreate,
               "sess_type: " << unsigned(type) << ", sess_sink: " << torvel::ThisText(sink) << ", Splited: " << split
                             << ", create_count: " << int32_t(count + 1));
        int result = split ? CreateSplit(type, sink, session) : CreatePlain(type, sink, session);
        // Failures are not counted, so when the first creation fails the next call still sees 0
        // and runs InitProxy again.
        if (result == 0) g_dwCreateCount.fetch_add(1, std::memory_order_relaxed);
        return result;
    });
}

int MMDestroyClientSession(uint8_t type, IMmClientSession** session) noexcept
{
    return Guarded(int(CM_ERROR_FAILURE), [&] {
        if (!session) {
            TV_CHECK_FAILED(kDestroy, "session");
            return int(CM_ERROR_NULL_POINTER);
        }
        const uint32_t count = g_dwCreateCount.load(std::memory_order_relaxed);
        // Shows the count as a successful destroy will leave it: 1 when 2 are live. A null session
        // or a count of 0 is logged unchanged.
        TV_LOG(1, kDestroy,
               "sess_type: " << unsigned(type) << ", client_sess: " << torvel::ThisText(*session)
                             << ", create_count: " << int32_t(*session && count ? count - 1 : count));
        if (!*session) {
            TV_CHECK_FAILED(kDestroy, "pClientSession");
            return int(CM_ERROR_NULL_POINTER);
        }
        int result = (*session)->GetSplited() ? DestroySplit(session) : DestroyPlain(session);
        // At a count of 0 the subtraction would wrap the unsigned counter to 4294967295, and the
        // next creation would no longer see that no session lives.
        if (result == 0 && count > 0) g_dwCreateCount.fetch_sub(1, std::memory_order_relaxed);
        return result;
    });
}

void MMSetClientSessionLogger(dvoutil::ILogSink* logger) noexcept
{
    GuardedVoid([&] {
        // A null logger leaves the current sink installed; the call is then only logged.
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
        // True when this call has to do the lookup, so the line with the pointer is written at
        // most once per lookup and not on each beat.
        const bool found = main == nullptr;
        if (found) {
            main = CCmThreadManager::Instance()->GetThread(CCmThreadManager::TT_MAIN);
            // Nothing is kept when there is no main thread yet, so the next beat asks again.
            if (!main) return;
            s_pMainThread.store(main, std::memory_order_release);
        }
        // Serves both log decisions. In the second, the turn is asked for last because asking uses
        // up the interval: a beat that succeeds, or fails on the right thread, must not spend it.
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
        // Makes the next heartbeat ask the thread manager again instead of using the object found
        // before the cleanup.
        s_pMainThread.store(nullptr, std::memory_order_release);
        // Lets the first wrong-thread heartbeat after a cleanup log at once, however recent the
        // last line was.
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
        // The name and password are written as fixed stars, so neither value reaches the log.
        TV_LOG(1, "MmSetHttpProxyUsernameAndPassword", " aUserName=*** aPassword=*** bSave = " << bSave);
    });
    // Has a guard of its own so that a log line that throws does not keep the credentials from
    // being set. The host gets 0 even if this call throws.
    GuardedVoid([&] { SetProxyUsernameAndPassword(aUserName, aPassword); });
    return 0;
}

int MmRegisterHttpProxyNotifaction(ICmHttpProxyNotification* aNotification) noexcept
{
    GuardedVoid([&] {
        TV_LOG(1, "MmRegisterHttpProxyNotifaction", " aNotification=" << torvel::ThisText(aNotification));
    });
    // Guarded apart from the log line for the same reason as the proxy credentials above.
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
    // Both values are stored before logging, so a failing log line cannot lose them. They are
    // separate relaxed stores: a reader on another thread may see the new flag with the old size.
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
