#include "dvoutil/logger_manager.h"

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

namespace {
// This thread's reference to the installed sink, valid while its generation is current.
// Lines logged on this thread after its cache is gone (from exit-time destructors) take
// the locked way; the flag is trivially destroyed, so it stays readable.
thread_local bool t_sinkCacheGone = false;
struct SinkCache {
    uint64_t generation = 0;
    std::shared_ptr<ILogSink> sink;
    ~SinkCache() { t_sinkCacheGone = true; }
};
thread_local SinkCache t_sinkCache;
// Set while this thread runs a sink's write: a line logged from inside it must not
// refresh the cache under the sink that is running.
thread_local int t_writeDepth = 0;

void deliver(ILogSink& sink, uint32_t level, const std::string& tag, const std::string& text)
{
    ++t_writeDepth;
    try {
        sink.write(level, tag, text);
    } catch (...) {
        // A host's exception must not unwind through the library.
    }
    --t_writeDepth;
}
}  // namespace

void LoggerManager::log(uint32_t level, const std::string& text, const std::string& tag)
{
    if (isShutDown() || !isEnabled() || text.empty()) return;
    if (t_writeDepth > 0 || t_sinkCacheGone) {
        writeNested(level, text, tag);
        return;
    }
    for (;;) {
        const uint64_t generation = m_nSinkGeneration.load(std::memory_order_acquire);
        SinkCache& cache = t_sinkCache;
        if (cache.generation != generation) {
            std::lock_guard lock(m_SinkMutex);
            cache.sink = m_Sink;
            cache.generation = m_nSinkGeneration.load(std::memory_order_relaxed);
        }
        if (cache.sink) {
            deliver(*cache.sink, level, tag, text);
            return;
        }
        // Full and no sink: dropped without touching the lock.
        if (m_nBuffered.load(std::memory_order_acquire) >= kMaxBufferedLines) return;
        std::lock_guard lock(m_BufferMutex);
        // An installation bumps the generation before it replays under this lock: when the
        // generation is unchanged here, the line buffered now is replayed by it; otherwise
        // the line goes to the new sink. Never both, never neither.
        if (m_nSinkGeneration.load(std::memory_order_acquire) != cache.generation) continue;
        if (m_Buffer.size() < kMaxBufferedLines) {
            m_Buffer.push_back({text, tag, level});
            m_nBuffered.store(m_Buffer.size(), std::memory_order_release);
        }
        return;
    }
}

// A line logged by a sink's write (or during a replay), or after this thread's cache is
// gone: its own reference to the sink, so that the sink that is running stays alive
// whatever the nested call installs.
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

void LoggerManager::setLogSink(std::shared_ptr<ILogSink> sink)
{
    if (isShutDown()) return;
    {
        std::lock_guard lock(m_SinkMutex);
        m_Sink = sink;
        m_nSinkGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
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
    {
        std::lock_guard lock(m_SinkMutex);
        m_Sink.reset();
        m_nSinkGeneration.fetch_add(1, std::memory_order_acq_rel);
    }
    if (!t_sinkCacheGone) {
        t_sinkCache.sink.reset();
        t_sinkCache.generation = 0;
    }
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
