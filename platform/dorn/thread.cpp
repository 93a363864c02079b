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
void RunGuarded(const char* aWhere, const CCmString& aName, Fn&& aFn)
{
    try {
        aFn();
    } catch (const std::exception& e) {
        DORN_ERROR_TRACE(aWhere << ", a handler threw: " << e.what() << " thread=" << aName);
    } catch (...) {
        DORN_ERROR_TRACE(aWhere << ", a handler threw. thread=" << aName);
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

bool ThreadIdentity::IsCurrent() const
{
    return Id() == GetThreadSelfId();
}

}  // namespace dorn

struct ACmThread::Core {
    explicit Core(const char* aName)
        : name(aName),
          io(std::make_unique<boost::asio::io_context>(1)),
          events(std::make_unique<CCmEventQueue>(*io, &identity)),
          timers(std::make_unique<CCmTimerQueue>(*io, *events, &identity))
    {
    }

    const CCmString name;
    dorn::ThreadIdentity identity;
    // Destroyed in reverse: the timers and the queue before the context they post to.
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<CCmEventQueue> events;
    std::unique_ptr<CCmTimerQueue> timers;
    // The object while it lives; its loop unregisters it only then.
    std::atomic<ACmThread*> owner{nullptr};
    int beatDepth = 0;  // bound thread only
};

ACmThread::ACmThread(Kind aKind, const char* aName, int aType)
    : m_kind(aKind), m_iType(aType), m_strName(aName), m_pCore(std::make_shared<Core>(aName))
{
    m_pCore->owner.store(this, std::memory_order_release);
}

uint32_t ACmThread::GetThreadId() const
{
    return m_pCore->identity.Id();
}

ACmThread* ACmThread::CreateTaskThread(const char* aName, int aType)
{
    auto* thread = new ACmThread(Kind::Task, aName, aType);
    // The promise lives in the new thread, so its state outlives set_value there.
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    try {
        thread->m_thread = std::thread([thread, core = thread->m_pCore, started = std::move(started)]() mutable {
            thread->Register(GetThreadSelfId());
            started.set_value();
            Run(core);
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
            // Destroyed by its own work: the loop below still runs. It ends when that work
            // returns, and the core it shares goes with it.
            DORN_WARNING_TRACE("ACmThread::~ACmThread, destroyed on its own thread, finishing after its loop. name="
                               << m_strName);
            Unregister();
            m_thread.detach();
        }
    } else {
        // A beat still running below (an event deleting its own pumped thread) drops
        // what comes after it.
        m_pCore->events->StopAccepting();
        Unregister();
    }
    m_pCore->owner.store(nullptr, std::memory_order_release);
    ACmThread* self = this;
    g_main.compare_exchange_strong(self, nullptr);
}

void ACmThread::Register(uint32_t aId)
{
    m_pCore->identity.Set(aId);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byId[aId].push_back(this);
    g_registryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ACmThread::Unregister()
{
    uint32_t id = GetThreadId();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byId.find(id);
    if (it == r.byId.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (list.empty()) r.byId.erase(it);
    g_registryGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ACmThread::Run(const std::shared_ptr<Core>& aCore)
{
    Core& core = *aCore;
    char shortName[16] = {};
    core.name.copy(shortName, sizeof(shortName) - 1);
    ::pthread_setname_np(::pthread_self(), shortName);

    {
        auto work = boost::asio::make_work_guard(*core.io);
        while (!core.io->stopped()) {
            RunGuarded("ACmThread::Run", core.name, [&] { core.io->run(); });
        }
    }
    // Nothing runs here any more: what is left is dropped unfired.
    core.events->StopAccepting();
    core.events->DropPending();
    core.timers->Stop();
    // An object destroyed on this thread has unregistered itself; otherwise its
    // destructor waits in Stop until this has returned.
    if (ACmThread* owner = core.owner.load(std::memory_order_acquire)) owner->Unregister();
}

CmResult ACmThread::HeartBeat()
{
    if (m_kind != Kind::Pumped) return CM_ERROR_FAILURE;
    if (!IsCurrent()) {
        DORN_ERROR_TRACE("ACmThread::HeartBeat, not on the bound thread. name="
                         << m_strName << " bound=" << GetThreadId() << " caller=" << GetThreadSelfId());
        return CM_ERROR_FAILURE;
    }
    // Held for the beat: a handler may destroy this object.
    std::shared_ptr<Core> core = m_pCore;
    // A beat from inside a handler of this beat (a host pumping in a callback) polls on;
    // only the outermost one may restart the context.
    if (core->beatDepth == 0) core->io->restart();
    ++core->beatDepth;
    RunGuarded("ACmThread::HeartBeat", core->name, [&] {
        for (int i = 0; i < kHeartBeatHandlers && core->io->poll_one() > 0; ++i) {
        }
    });
    --core->beatDepth;
    return CM_OK;
}

ICmEventQueue* ACmThread::GetEventQueue()
{
    return m_pCore->events.get();
}

ICmTimerQueue* ACmThread::GetTimerQueue()
{
    return m_pCore->timers.get();
}

CmResult ACmThread::Stop()
{
    if (m_kind == Kind::Pumped) {
        m_pCore->events->DropPending();
        return CM_OK;
    }
    if (!m_bStopped.exchange(true)) {
        m_pCore->events->StopAccepting();
        m_pCore->io->stop();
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
    return m_pCore->identity.IsCurrent();
}

boost::asio::io_context& ACmThread::GetIoContext()
{
    return *m_pCore->io;
}
