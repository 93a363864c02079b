#include "dvoutil/logger_manager.h"

#include <thread>

namespace dvoutil {

namespace {
// Constant-initialised and never destroyed: valid before the manager exists and after
// unload, whatever order the exit-time destructors run in.
constinit std::atomic<bool> g_shutDown{false};
constinit std::atomic<bool> g_enabled{true};

LoggerUtil& dummyLogger()
{
    static LoggerUtil* const dummy = new LoggerUtil("");
    return *dummy;
}
}  // namespace

LoggerManager::LoggerManager()
    : m_Dvo(std::make_shared<LoggerUtil>("DVO")),
      m_Gpc(std::make_shared<LoggerUtil>("GPC")),
      m_Qal(std::make_shared<LoggerUtil>("QAL")),
      m_Default(std::make_shared<LoggerUtil>("UNKNOWN"))
{
    m_Buffer.reserve(kMaxBufferedLines);
}

LoggerManager& LoggerManager::instance()
{
    static LoggerManager* const manager = new LoggerManager;
    // Unload switches the manager off; its memory stays so late callers remain safe.
    static struct UnloadGuard {
        ~UnloadGuard() { manager->shutDown(); }
    } guard;
    return *manager;
}

bool LoggerManager::isShutDown() { return g_shutDown.load(std::memory_order_acquire); }

bool LoggerManager::isEnabled() { return g_enabled.load(std::memory_order_acquire); }

void LoggerManager::setEnabled(bool enabled) { g_enabled.store(enabled, std::memory_order_release); }

LoggerUtil& LoggerManager::getLogger(std::string_view tag)
{
    if (isShutDown()) {
        setEnabled(false);
        return dummyLogger();
    }
    // The fixed loggers never change, so their lookup needs no lock.
    if (tag.empty() || tag == "UNKNOWN") return *m_Default;
    if (tag == "GPC") return *m_Gpc;
    if (tag == "QAL") return *m_Qal;
    if (tag == "DVO") return *m_Dvo;
    std::lock_guard lock(m_LoggerMutex);
    auto& logger = m_Loggers[std::string(tag)];
    if (!logger) logger = std::make_shared<LoggerUtil>(tag);
    return *logger;
}

// One installation of a sink: lines reach the sink through it without touching the
// sink's reference count. It is freed once no thread shows it in a hazard mark.
struct InstalledSink {
    std::shared_ptr<ILogSink> sink;
};

namespace {

// Sink writes nested in sink writes (a sink that logs) that still get a mark of their own;
// deeper ones hold a reference instead.
constexpr int kMarkDepth = 4;

// A thread's hazard marks: the installation it is writing to, per nesting level. Slots are
// never freed; a thread takes a free one at its first line and gives it back at exit.
struct alignas(64) HazardSlot {
    std::atomic<InstalledSink*> marks[kMarkDepth] = {};
    std::atomic<bool> taken{false};
    HazardSlot* next = nullptr;
};
constinit std::atomic<HazardSlot*> g_slots{nullptr};

HazardSlot* acquireSlot()
{
    for (HazardSlot* s = g_slots.load(std::memory_order_acquire); s; s = s->next)
        if (!s->taken.load(std::memory_order_relaxed) && !s->taken.exchange(true, std::memory_order_acquire)) return s;
    auto* slot = new HazardSlot;
    slot->taken.store(true, std::memory_order_relaxed);
    HazardSlot* head = g_slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!g_slots.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
    return slot;
}

// What a thread knows of its lines, in one trivially destroyed block (one look-up per
// line, and still readable in exit-time destructors).
struct ThreadLogState {
    int writeDepth = 0;               // sink writes running on this thread
    HazardSlot* own = nullptr;        // this thread's slot, taken at its first line to a sink
    HazardSlot* active = nullptr;     // the slot the current line marks with (own or borrowed)
    bool slotGone = false;            // own slot given back at exit: later lines borrow one
    // Installations this thread replaced while writing to them: freed when its
    // outermost marked write has returned.
    std::vector<InstalledSink*>* retired = nullptr;
};
constinit thread_local ThreadLogState t_log;

// Gives the slot back at thread exit; touched once, when the slot is taken.
struct SlotReturn {
    bool armed = false;
    ~SlotReturn()
    {
        if (t_log.own) t_log.own->taken.store(false, std::memory_order_release);
        t_log.own = nullptr;
        t_log.slotGone = true;
    }
};
thread_local SlotReturn t_slotReturn;

void deliver(ILogSink& sink, uint32_t level, const std::string& tag, const std::string& text)
{
    ++t_log.writeDepth;
    try {
        sink.write(level, tag, text);
    } catch (...) {
        // A host's exception must not unwind through the library.
    }
    --t_log.writeDepth;
}

void freeRetired(ThreadLogState& aState)
{
    std::vector<InstalledSink*>* retired = aState.retired;
    aState.retired = nullptr;
    for (InstalledSink* installed : *retired) delete installed;
    delete retired;
}

// Frees an installation that no line can reach any more, once no other thread marks it.
// A mark of this very thread (a sink installing another from inside its write) defers it
// to the end of this thread's outermost write.
void retire(InstalledSink* aOld)
{
    if (!aOld) return;
    bool markedHere = false;
    for (HazardSlot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
        for (auto& mark : s->marks) {
            if (s == t_log.active) {
                markedHere = markedHere || mark.load(std::memory_order_relaxed) == aOld;
                continue;
            }
            while (mark.load(std::memory_order_seq_cst) == aOld) std::this_thread::yield();
        }
    }
    if (!markedHere) {
        delete aOld;
        return;
    }
    if (!t_log.retired) t_log.retired = new std::vector<InstalledSink*>;
    t_log.retired->push_back(aOld);
}

}  // namespace

namespace {

// The slot for a line to a sink: the one in use by an outer write on this thread, this
// thread's own, or one borrowed for this line when the thread's own is given back.
HazardSlot* slotForLine(ThreadLogState& aState, bool& aBorrowed)
{
    aBorrowed = false;
    if (aState.active) return aState.active;
    if (aState.slotGone) {
        aBorrowed = true;
        aState.active = acquireSlot();
    } else {
        if (!aState.own) {
            t_slotReturn.armed = true;
            aState.own = acquireSlot();
        }
        aState.active = aState.own;
    }
    return aState.active;
}

}  // namespace

void LoggerManager::log(uint32_t level, const std::string& text, const std::string& tag)
{
    if (isShutDown() || !isEnabled() || text.empty()) return;
    ThreadLogState& state = t_log;
    const int depth = state.writeDepth;
    if (depth >= kMarkDepth) {
        writeNested(level, text, tag);
        return;
    }
    for (;;) {
        const uint64_t generation = m_nSinkGeneration.load(std::memory_order_acquire);
        InstalledSink* installed = m_pInstalled.load(std::memory_order_acquire);
        if (installed) {
            const bool outermost = !state.active;
            bool borrowed = false;
            std::atomic<InstalledSink*>& mark = slotForLine(state, borrowed)->marks[depth];
            // Marked, then checked again: an installation that replaced it meanwhile
            // either sees the mark and waits, or is seen here.
            mark.store(installed, std::memory_order_seq_cst);
            const bool current = m_pInstalled.load(std::memory_order_seq_cst) == installed;
            if (current) deliver(*installed->sink, level, tag, text);
            mark.store(nullptr, std::memory_order_release);
            if (outermost) {
                if (borrowed) state.active->taken.store(false, std::memory_order_release);
                state.active = nullptr;
                if (state.retired) freeRetired(state);
            }
            if (current) return;
            continue;
        }
        // Full and no sink: dropped without touching the lock.
        if (m_nBuffered.load(std::memory_order_acquire) >= kMaxBufferedLines) return;
        std::lock_guard lock(m_BufferMutex);
        // An installation bumps the generation before it replays under this lock: when the
        // generation is unchanged here, the line buffered now is replayed by it; otherwise
        // the line goes to the new sink. Never both, never neither.
        if (m_nSinkGeneration.load(std::memory_order_acquire) != generation) continue;
        if (m_Buffer.size() < kMaxBufferedLines) {
            m_Buffer.push_back({text, tag, level});
            m_nBuffered.store(m_Buffer.size(), std::memory_order_release);
        }
        return;
    }
}

// A line logged by sink writes nested too deeply for a mark: its own reference to the
// sink, so that the sink that is running stays alive whatever the nested call installs.
void LoggerManager::writeNested(uint32_t level, const std::string& text, const std::string& tag)
{
    std::shared_ptr<ILogSink> sink;
    {
        std::lock_guard lock(m_BufferMutex);
        // The sink lock is a leaf: nothing is called while it is held.
        sink = getSink();
        if (!sink) {
            if (m_Buffer.size() < kMaxBufferedLines) {
                m_Buffer.push_back({text, tag, level});
                m_nBuffered.store(m_Buffer.size(), std::memory_order_release);
            }
            return;
        }
    }
    deliver(*sink, level, tag, text);
}

void LoggerManager::install(std::shared_ptr<ILogSink> sink)
{
    InstalledSink* fresh = sink ? new InstalledSink{sink} : nullptr;
    InstalledSink* old = nullptr;
    std::shared_ptr<ILogSink> replaced;  // released outside the lock
    {
        std::lock_guard lock(m_SinkMutex);
        replaced = std::move(m_Sink);
        m_Sink = std::move(sink);
        old = m_pInstalled.exchange(fresh, std::memory_order_seq_cst);
        m_nSinkGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    retire(old);
}

void LoggerManager::setLogSink(std::shared_ptr<ILogSink> sink)
{
    if (isShutDown()) return;
    install(sink);
    if (sink) {
        std::lock_guard lock(m_BufferMutex);
        // The sink may log again on this thread: those lines go straight to it.
        std::vector<BufferedLine> lines;
        lines.swap(m_Buffer);
        m_Buffer.reserve(kMaxBufferedLines);
        m_nBuffered.store(0, std::memory_order_release);
        for (const auto& line : lines) deliver(*sink, line.level, line.tag, line.text);
    }
    std::lock_guard lock(m_ListenerMutex);
    if (isUninitialized()) {
        m_Listeners.clear();
        return;
    }
    // Listeners added by a listener are called from the next installation on.
    const size_t count = m_Listeners.size();
    for (size_t i = 0; i < count && i < m_Listeners.size(); ++i) {
        LoggerListener listener = m_Listeners[i];
        listener(sink);
    }
}

std::shared_ptr<ILogSink> LoggerManager::getSink() const
{
    std::lock_guard lock(m_SinkMutex);
    return m_Sink;
}

void LoggerManager::setMaxLength(uint32_t length)
{
    // Below 2 no piece of a key-value line would hold a byte.
    m_dwMaxLength.store(length < 2 ? 2 : length, std::memory_order_relaxed);
}

void LoggerManager::addLoggerListener(LoggerListener listener)
{
    if (!listener) return;
    std::lock_guard lock(m_ListenerMutex);
    m_Listeners.push_back(std::move(listener));
}

void LoggerManager::shutDown()
{
    g_shutDown.store(true, std::memory_order_release);
    setEnabled(false);
    install(nullptr);
    {
        std::lock_guard lock(m_BufferMutex);
        m_Buffer.clear();
        m_nBuffered.store(0, std::memory_order_release);
    }
    std::lock_guard lock(m_ListenerMutex);
    m_Listeners.clear();
}

size_t LoggerManager::bufferedLineCount() const
{
    std::lock_guard lock(m_BufferMutex);
    return m_Buffer.size();
}

size_t LoggerManager::listenerCount() const
{
    std::lock_guard lock(m_ListenerMutex);
    return m_Listeners.size();
}

}  // namespace dvoutil
