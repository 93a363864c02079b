#pragma once

// Collects the lines the library's logger hands to the host's sink.
// For test areas that link torvel_static (the logger lives there).

#include <torvel/log_sink.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dvoutil/lifecycle.h"
#include "dvoutil/logger.h"

namespace testsupport {

struct LogLine {
    uint32_t level;
    std::string tag;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

// A sink that keeps every line it is handed.
class CaptureSink : public dvoutil::ILogSink {
public:
    void write(uint32_t level, const std::string& tag, const std::string& text) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({level, tag, text});
    }
    std::vector<LogLine> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto& line : lines()) out.push_back(line.text);
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

// Puts the process-wide logger back to its first state: no sink, nothing buffered, no
// listener, the default logger named "UNKNOWN", the default length, enabled.
inline void ResetLogger()
{
    dvoutil::detail::setUninitialized(true);
    dvoutil::LoggerUtil::setLogSink(std::make_shared<CaptureSink>());
    dvoutil::LoggerUtil::setLogSink(nullptr);
    dvoutil::detail::setUninitialized(false);
    dvoutil::LoggerUtil::getLogger("UNKNOWN").setName("UNKNOWN");
    dvoutil::LoggerUtil::setMaxLength(dvoutil::LoggerManager::kDefaultMaxLength);
    dvoutil::LoggerManager::instance().setEnabled(true);
}

// Installs a capture sink for its lifetime.
class LogCapture {
public:
    using Line = LogLine;
    enum class Start {
        Replay,  // lines the logger buffered while it had no sink are handed over first
        Fresh,   // those lines are dropped: only what is logged from now on is kept
        Reset,   // the whole logger is put back to its first state before and after
    };

    explicit LogCapture(Start start = Start::Replay) : m_start(start)
    {
        if (start == Start::Reset) ResetLogger();
        dvoutil::LoggerUtil::setLogSink(m_sink);
        if (start == Start::Fresh) m_sink->clear();
    }
    ~LogCapture()
    {
        if (m_start == Start::Reset)
            ResetLogger();
        else
            dvoutil::LoggerUtil::setLogSink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    CaptureSink& sink() { return *m_sink; }
    std::vector<Line> Lines() const { return m_sink->lines(); }
    std::vector<std::string> texts() const { return m_sink->texts(); }
    // Lines that contain `part` (at `level`, unless it is negative).
    size_t Count(std::string_view part, int level = -1) const
    {
        size_t n = 0;
        for (const auto& line : Lines())
            n += line.text.find(part) != std::string::npos && (level < 0 || uint32_t(level) == line.level);
        return n;
    }
    // The first line that contains `part`, or "" (reads well in a failed expectation).
    std::string Find(std::string_view part) const
    {
        for (const auto& line : Lines())
            if (line.text.find(part) != std::string::npos) return line.text;
        return {};
    }
    void Clear() { m_sink->clear(); }

private:
    Start m_start;
    std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
};

// What a test logs itself, without lines kept from earlier tests.
struct FreshLogCapture : LogCapture {
    FreshLogCapture() : LogCapture(Start::Fresh) {}
};

// A capture on a logger in its first state; the logger is put back to it afterwards.
struct ScopedCapture : LogCapture {
    ScopedCapture() : LogCapture(Start::Reset) {}
};

}  // namespace testsupport
