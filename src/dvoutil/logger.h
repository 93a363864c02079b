#pragma once

#include <torvel/export.h>
#include <torvel/log_sink.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dvoutil/lifecycle.h"
#include "dvoutil/log_item.h"

namespace dvoutil {

enum : uint32_t { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

using LoggerListener = std::function<void(std::shared_ptr<ILogSink>)>;

// One logger: its name is the tag of every line logged through it. Loggers are made and
// kept by the LoggerManager; callers hold plain references, which stay valid for the
// life of the process.
class TORVEL_API LoggerUtil {
public:
    explicit LoggerUtil(std::string_view name);
    virtual ~LoggerUtil();
    LoggerUtil(const LoggerUtil&) = delete;
    LoggerUtil& operator=(const LoggerUtil&) = delete;

    // The logger of a tag; "" and "UNKNOWN" give the default logger. Never fails.
    static LoggerUtil& getLogger(std::string_view tag);
    // Installs the host's sink (empty removes it), replays what was buffered meanwhile and
    // tells the listeners.
    static void setLogSink(std::shared_ptr<ILogSink> sink);
    static std::shared_ptr<ILogSink> getSink();
    static void setMaxLength(uint32_t length);
    static uint32_t getMaxLength();
    // Called with the sink each time one is installed; an empty callback is ignored.
    static void addLoggerListener(LoggerListener listener);
    // Values the scrubber masks wherever they occur; an empty (or absent) value leaves the
    // registered one as it was.
    static void registerSecretValues(std::string_view a, std::string_view b);
    static void registerSecretValues(const std::u16string& a, const std::u16string& b);
    static void registerSecretValues(const char* a, const char* b);
    static void registerSecretValues(const char16_t* a, const char16_t* b);

    void log(uint32_t level, const std::string& text) const;
    void log(uint32_t level, std::string_view text) const { log(level, std::string(text)); }
    void log(uint32_t level, const char* text) const { log(level, std::string(text ? text : "")); }

    // Key-value lines of 1 to 6 items, cut into pieces of the maximum length minus one.
    template <class... More>
        requires(sizeof...(More) <= 5 && (std::is_same_v<More, LogItem> && ...))
    void log(uint32_t level, const LogItem& first, const More&... more) const
    {
        const LogItem* items[] = {&first, &more...};
        logItems(level, items, 1 + sizeof...(More));
    }
    template <class... More>
    void debug(const LogItem& first, const More&... more) const { log(LOG_DEBUG, first, more...); }
    template <class... More>
    void info(const LogItem& first, const More&... more) const { log(LOG_INFO, first, more...); }
    template <class... More>
    void warning(const LogItem& first, const More&... more) const { log(LOG_WARNING, first, more...); }
    template <class... More>
    void error(const LogItem& first, const More&... more) const { log(LOG_ERROR, first, more...); }

    // Renaming is safe while other threads log: readers see the old or the new name,
    // never a mix. Every name a logger ever had is kept until unload.
    void setName(std::string_view name);
    std::string getName() const;

    // Renders items the way key-value lines read: "k=v, value, key=".
    static std::string renderItems(const LogItem* const* items, size_t count);

private:
    void logItems(uint32_t level, const LogItem* const* items, size_t count) const;
    const std::string& currentName() const { return *m_pName.load(std::memory_order_acquire); }

    std::atomic<const std::string*> m_pName;
    mutable std::mutex m_NamesMutex;
    std::vector<std::unique_ptr<const std::string>> m_Names;
};

}  // namespace dvoutil

#include "dvoutil/logger_manager.h"
