#pragma once

#include <torvel/log_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dvoutil/logger.h"

namespace dvoutil::testing {

struct Line {
    uint32_t level;
    std::string tag;
    std::string text;
    bool operator==(const Line&) const = default;
};

class CaptureSink : public ILogSink {
public:
    void write(uint32_t level, const std::string& tag, const std::string& text) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({level, tag, text});
    }
    std::vector<Line> lines() const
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

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Puts the process-wide logger back to its first state: no sink, nothing buffered, no
// listener, the default logger named "UNKNOWN", enabled.
inline void ResetLogger()
{
    ::dvoutil::detail::setUninitialized(true);
    LoggerUtil::setLogSink(std::make_shared<CaptureSink>());
    LoggerUtil::setLogSink(nullptr);
    ::dvoutil::detail::setUninitialized(false);
    LoggerUtil::getLogger("UNKNOWN").setName("UNKNOWN");
    LoggerUtil::setMaxLength(LoggerManager::kDefaultMaxLength);
    LoggerManager::instance().setEnabled(true);
}

// Installs a capture sink for the scope of a test and removes it afterwards.
class ScopedCapture {
public:
    ScopedCapture()
    {
        ResetLogger();
        LoggerUtil::setLogSink(m_sink);
    }
    ~ScopedCapture() { ResetLogger(); }
    CaptureSink& sink() { return *m_sink; }
    std::vector<std::string> texts() const { return m_sink->texts(); }

private:
    std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
};

}  // namespace dvoutil::testing
