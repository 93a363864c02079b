#pragma once

#include <torvel/export.h>
#include <torvel/log_sink.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dvoutil/logger.h"

namespace dvoutil {

struct InstalledSink;

// The process-wide registry of loggers, the host's sink, the lines that wait for it and
// the sink listeners. Made at first use; never destroyed, so that a logger reference or a
// late log call during unload stays safe: unload only switches it off (shutDown).
class TORVEL_API LoggerManager {
public:
    static constexpr size_t kMaxBufferedLines = 200;
    static constexpr uint32_t kDefaultMaxLength = 2047;

    static LoggerManager& instance();

    // Process-wide flags, valid at any time, also before the manager exists and after unload.
    static bool isShutDown();
    static bool isEnabled();
    void setEnabled(bool enabled);

    LoggerUtil& getLogger(std::string_view tag);
    void log(uint32_t level, const std::string& text, const std::string& tag);

    void setLogSink(std::shared_ptr<ILogSink> sink);
    std::shared_ptr<ILogSink> getSink() const;
    void setMaxLength(uint32_t length);
    uint32_t getMaxLength() const { return m_dwMaxLength.load(std::memory_order_relaxed); }
    void addLoggerListener(LoggerListener listener);

    // What unload does: from now on nothing is delivered or buffered, every getLogger
    // gives the dummy logger; buffered lines, listeners and the sink are dropped.
    void shutDown();

    size_t bufferedLineCount() const;
    size_t listenerCount() const;

private:
    LoggerManager();
    ~LoggerManager() = delete;

    struct BufferedLine {
        std::string text;
        std::string tag;
        uint32_t level;
    };

    void writeNested(uint32_t level, const std::string& text, const std::string& tag);
    // Puts the sink (or none) where lines find it; returns once no other thread holds
    // or calls the sink it replaced.
    void install(std::shared_ptr<ILogSink> sink);

    std::atomic<uint32_t> m_dwMaxLength{kDefaultMaxLength};
    // The sink, and a generation that changes with every installation. Lines reach the
    // installed sink through m_pInstalled under a per-thread hazard mark, so logging takes
    // no lock and touches no shared counter; an installation waits for the marks of the
    // sink it replaces, so that no thread holds or calls that sink once it has returned.
    mutable std::mutex m_SinkMutex;
    std::shared_ptr<ILogSink> m_Sink;
    std::atomic<InstalledSink*> m_pInstalled{nullptr};
    std::atomic<uint64_t> m_nSinkGeneration{1};

    std::vector<LoggerListener> m_Listeners;
    mutable std::recursive_mutex m_ListenerMutex;

    std::vector<BufferedLine> m_Buffer;
    std::atomic<size_t> m_nBuffered{0};
    mutable std::recursive_mutex m_BufferMutex;

    std::recursive_mutex m_LoggerMutex;
    std::unordered_map<std::string, std::shared_ptr<LoggerUtil>> m_Loggers;

    std::shared_ptr<LoggerUtil> m_Dvo;
    std::shared_ptr<LoggerUtil> m_Gpc;
    std::shared_ptr<LoggerUtil> m_Qal;
    std::shared_ptr<LoggerUtil> m_Default;
};

}  // namespace dvoutil
