/*
 * Gives callers named loggers and forwards their lines, along with the sink, length and listener
 * settings, to the one LoggerManager. Key-value items are rendered into a single line, split to
 * the length limit and passed on under the logger's current name. Secret values go to a separate
 * store.
 */
#include "dvoutil/logger.h"

#include <algorithm>

#include "dvoutil/secret_values.h"
#include "dvoutil/string_util.h"

namespace dvoutil {

LoggerUtil::LoggerUtil(std::string_view name)
{
    // Each name has its own allocation, so its address holds when the vector grows and m_pName
    // stays valid.
    m_Names.push_back(std::make_unique<const std::string>(name));
    m_pName.store(m_Names.back().get(), std::memory_order_release);
}

LoggerUtil::~LoggerUtil() = default;

LoggerUtil& LoggerUtil::getLogger(std::string_view tag) { return LoggerManager::instance().getLogger(tag); }

void LoggerUtil::setLogSink(std::shared_ptr<ILogSink> sink) { LoggerManager::instance().setLogSink(std::move(sink)); }

std::shared_ptr<ILogSink> LoggerUtil::getSink() { return LoggerManager::instance().getSink(); }

void LoggerUtil::setMaxLength(uint32_t length) { LoggerManager::instance().setMaxLength(length); }

uint32_t LoggerUtil::getMaxLength() { return LoggerManager::instance().getMaxLength(); }

void LoggerUtil::addLoggerListener(LoggerListener listener) { LoggerManager::instance().addLoggerListener(std::move(listener)); }

void LoggerUtil::registerSecretValues(std::string_view a, std::string_view b) { detail::storeSecretValues(a, b); }

void LoggerUtil::registerSecretValues(const std::u16string& a, const std::u16string& b)
{
    detail::storeSecretValues(StringUtil::unicodetoUtf8(a), StringUtil::unicodetoUtf8(b));
}

// An absent text counts as empty (leaves the registered value as it was).
void LoggerUtil::registerSecretValues(const char* a, const char* b)
{
    detail::storeSecretValues(a ? std::string_view(a) : std::string_view(), b ? std::string_view(b) : std::string_view());
}

void LoggerUtil::registerSecretValues(const char16_t* a, const char16_t* b)
{
    detail::storeSecretValues(StringUtil::unicodetoUtf8(a), StringUtil::unicodetoUtf8(b));
}

void LoggerUtil::log(uint32_t level, const std::string& text) const
{
    LoggerManager::instance().log(level, text, currentName());
}

std::string LoggerUtil::renderItems(const LogItem* const* items, size_t count)
{
    std::string line;
    for (size_t i = 0; i < count; ++i) {
        // Tests the line, not the index, so empty leading items leave no stray comma. An item
        // without a key shows its value alone, as in "run -- begin:, n=5".
        if (!line.empty()) line += ", ";
        if (!items[i]->key().empty()) {
            line += items[i]->key();
            line += '=';
        }
        line += items[i]->value();
    }
    return line;
}

void LoggerUtil::logItems(uint32_t level, const LogItem* const* items, size_t count) const
{
    // Leaves before any rendering work and before the manager instance is touched.
    if (LoggerManager::isShutDown() || !LoggerManager::isEnabled()) return;
    std::string line = renderItems(items, count);
    // A limit of 101 splits a 250-byte line into pieces of 100, 100 and 50. The loop below
    // advances by this amount, so it must be above zero.
    const size_t chunk = LoggerManager::instance().getMaxLength() - 1;
    auto& manager = LoggerManager::instance();
    const std::string& tag = currentName();
    if (line.size() <= chunk) {
        manager.log(level, line, tag);
        return;
    }
    for (size_t at = 0; at < line.size(); at += chunk) manager.log(level, line.substr(at, chunk), tag);
}

// The mutex serialises renames. Old names stay in m_Names, because a log call may still hold a
// reference to one.
void LoggerUtil::setName(std::string_view name)
{
    std::lock_guard lock(m_NamesMutex);
    if (currentName() == name) return;
    // A name used before is reused, so renaming back and forth keeps the set bounded.
    auto known = std::find_if(m_Names.begin(), m_Names.end(), [&](const auto& kept) { return *kept == name; });
    if (known == m_Names.end()) {
        m_Names.push_back(std::make_unique<const std::string>(name));
        known = std::prev(m_Names.end());
    }
    // Stored last with release order, so a thread that loads the pointer with acquire sees a
    // finished string.
    m_pName.store(known->get(), std::memory_order_release);
}

std::string LoggerUtil::getName() const { return currentName(); }

}  // namespace dvoutil
