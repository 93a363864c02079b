#include "dorn/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dorn/asio.h"
#include "dorn/event_queue.h"
#include "dorn/timer_queue.h"
#include "dorn/trace.h"

namespace {

// Handlers one HeartBeat runs at most, so that work which keeps re-queueing itself
// (a zero-period timer) cannot hold the host's loop forever.
constexpr int kHeartBeatHandlers = 1024;

thread_local uint32_t t_selfId = 0;

// System thread id -> the thread objects bound to it, the latest last (a test may bind
// a second pumped thread over the main one for a while).
struct Registry {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::vector<ACmThread*>> byId;
};

Registry& registry()
{
    static Registry* r = new Registry;  // outlives static destruction
    return *r;
}

// Bumped by every change of the registry: a thread's cached answer to "which thread
// object am I" stays good until then.
std::atomic<uint64_t> g_registryGeneration{1};
struct CurrentCache {
    uint64_t generation = 0;
    ACmThread* thread = nullptr;
};
thread_local CurrentCache t_current;

std::atomic<ACmThread*> g_main{nullptr};

template <class Fn>
void RunGuarded(const char* aWhere, const ACmThread* aThread, Fn&& aFn)
{
    try {
        aFn();
    } catch (const std::exception& e) {
        DORN_ERROR_TRACE(aWhere << ", a handler threw: " << e.what() << " thread=" << aThread->GetName());
    } catch (...) {
        DORN_ERROR_TRACE(aWhere << ", a handler threw. thread=" << aThread->GetName());
    }
}

}  // namespace

uint32_t GetThreadSelfId()
{
    if (t_selfId == 0) t_selfId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return t_selfId;
}

ACmThread* GetThreadById(uint32_t aId)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byId.find(aId);
    return it == r.byId.end() || it->second.empty() ? nullptr : it->second.back();
}

namespace dorn {

ACmThread* CurrentThread()
{
    uint64_t generation = g_registryGeneration.load(std::memory_order_acquire);
    if (t_current.generation != generation) {
        t_current.thread = GetThreadById(GetThreadSelfId());
        t_current.generation = generation;
    }
    return t_current.thread;
}
ACmThread* MainThread()
{
    return g_main.load(std::memory_order_acquire);
}
void SetMainThread(ACmThread* aThread)
{
    g_main.store(aThread, std::memory_order_release);
}

}  // namespace dorn

ACmThread::ACmThread(Kind aKind, const char* aName, int aType)
    : m_kind(aKind),
      m_iType(aType),
      m_strName(aName),
      m_pIo(std::make_unique<boost::asio::io_context>(1)),
      m_pEventQueue(std::make_unique<CCmEventQueue>(*m_pIo, this)),
      m_pTimerQueue(std::make_unique<CCmTimerQueue>(*m_pIo, *m_pEventQueue, this))
{
}

ACmThread* ACmThread::CreateTaskThread(const char* aName, int aType)
{
    auto* thread = new ACmThread(Kind::Task, aName, aType);
    // The promise lives in the new thread, so its state outlives set_value there.
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    try {
        thread->m_thread = std::thread([thread, started = std::move(started)]() mutable {
            thread->Register(GetThreadSelfId());
            started.set_value();
            thread->Run();
        });
    } catch (const std::exception& e) {
        DORN_ERROR_TRACE("ACmThread::CreateTaskThread, no thread for " << thread->m_strName << ": "
                                                                       << e.what());
        delete thread;
        return nullptr;
    }
    ready.wait();
    return thread;
}

ACmThread* ACmThread::CreatePumpedThread(const char* aName, int aType)
{
    auto* thread = new ACmThread(Kind::Pumped, aName, aType);
    thread->Register(GetThreadSelfId());
    return thread;
}

ACmThread::~ACmThread()
{
    if (m_kind == Kind::Task) {
        Stop();
        if (m_thread.joinable()) {
            // Destroyed on its own thread, which still has to unwind: a caller's fault.
            DORN_ERROR_TRACE("ACmThread::~ACmThread, destroyed on its own thread. name=" << m_strName);
            m_thread.detach();
        }
    } else {
        Unregister();
    }
    ACmThread* self = this;
    g_main.compare_exchange_strong(self, nullptr);
}

void ACmThread::Register(uint32_t aId)
{
    m_dwThreadId.store(aId, std::memory_order_release);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byId[aId].push_back(this);
    g_registryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ACmThread::Unregister()
{
    uint32_t id = m_dwThreadId.load(std::memory_order_acquire);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byId.find(id);
    if (it == r.byId.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) r.byId.erase(it);
    g_registryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ACmThread::Run()
{
    char shortName[16] = {};
    m_strName.copy(shortName, sizeof(shortName) - 1);
    ::pthread_setname_np(::pthread_self(), shortName);

    auto work = boost::asio::make_work_guard(*m_pIo);
    while (!m_pIo->stopped()) {
        RunGuarded("ACmThread::Run", this, [&] { m_pIo->run(); });
    }
    // Nothing runs here any more: what is left is dropped unfired.
    m_pEventQueue->StopAccepting();
    m_pEventQueue->DropPending();
    m_pTimerQueue->Stop();
    Unregister();
}

CmResult ACmThread::HeartBeat()
{
    if (m_kind != Kind::Pumped) return CM_ERROR_FAILURE;
    if (!IsCurrent()) {
        DORN_ERROR_TRACE("ACmThread::HeartBeat, not on the bound thread. name="
                         << m_strName << " bound=" << GetThreadId() << " caller=" << GetThreadSelfId());
        return CM_ERROR_FAILURE;
    }
    // A beat from inside a handler of this beat (a host pumping in a callback) polls on;
    // only the outermost one may restart the context.
    if (m_iBeatDepth == 0) m_pIo->restart();
    ++m_iBeatDepth;
    RunGuarded("ACmThread::HeartBeat", this, [&] {
        for (int i = 0; i < kHeartBeatHandlers && m_pIo->poll_one() > 0; ++i) {
        }
    });
    --m_iBeatDepth;
    return CM_OK;
}

ICmEventQueue* ACmThread::GetEventQueue()
{
    return m_pEventQueue.get();
}

ICmTimerQueue* ACmThread::GetTimerQueue()
{
    return m_pTimerQueue.get();
}

CmResult ACmThread::Stop()
{
    if (m_kind == Kind::Pumped) {
        m_pEventQueue->DropPending();
        return CM_OK;
    }
    if (!m_bStopped.exchange(true)) {
        m_pEventQueue->StopAccepting();
        m_pIo->stop();
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    return CM_OK;
}

CmResult ACmThread::BindToCurrentThread()
{
    if (m_kind != Kind::Pumped) return CM_ERROR_FAILURE;
    if (IsCurrent()) return CM_OK;
    Unregister();
    Register(GetThreadSelfId());
    return CM_OK;
}

bool ACmThread::IsCurrent() const
{
    return GetThreadId() == GetThreadSelfId();
}

boost::asio::io_context& ACmThread::GetIoContext()
{
    return *m_pIo;
}
