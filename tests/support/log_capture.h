#pragma once

// Collects the lines the library's logger hands to the host's sink while it lives.
// For test areas that link torvel_static (the logger lives there).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dvoutil/logger.h"

namespace testsupport {

class LogCapture {
public:
    struct Line {
        uint32_t level;
        std::string text;
    };

    LogCapture() : m_sink(std::make_shared<Sink>()) { dvoutil::LoggerUtil::setLogSink(m_sink); }
    ~LogCapture() { dvoutil::LoggerUtil::setLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->lines;
    }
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
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        m_sink->lines.clear();
    }

private:
    struct Sink : dvoutil::ILogSink {
        void write(uint32_t level, const std::string&, const std::string& text) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({level, text});
        }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<Sink> m_sink;
};

}  // namespace testsupport
