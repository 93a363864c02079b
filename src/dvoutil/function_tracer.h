#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "dvoutil/logger.h"

namespace dvoutil {

// Traces a scope at info level through the logger of a tag: "<function> -- begin:" with
// the given items when it begins, "<function> -- end!" when it is destroyed.
class TORVEL_API FunctionTracer {
public:
    explicit FunctionTracer(std::string tag);
    // Begins at once with the function name and up to 5 further items.
    template <class... More>
        requires(sizeof...(More) <= 5 && (std::is_same_v<More, LogItem> && ...))
    FunctionTracer(std::string function, std::string tag, const More&... more) : m_tag(std::move(tag))
    {
        begin(LogItem(std::move(function)), more...);
    }
    ~FunctionTracer();
    FunctionTracer(const FunctionTracer&) = delete;
    FunctionTracer& operator=(const FunctionTracer&) = delete;

    template <class... More>
        requires(sizeof...(More) <= 5 && (std::is_same_v<More, LogItem> && ...))
    void begin(const LogItem& function, const More&... more)
    {
        m_function = function.value();
        LoggerUtil::getLogger(m_tag).info(LogItem(m_function + " -- begin:"), more...);
    }

    const std::string& function() const { return m_function; }

    static std::string stripLambdaName(std::string_view name);
    static std::string shortenSignature(std::string_view name, std::string_view signature);

private:
    std::string m_function;
    std::string m_tag;
};

// "!track=<name>,<level word>0x<code>", the level word chosen by the code's top two bits.
TORVEL_API std::string formatTrackCode(std::string_view name, uint32_t code);

}  // namespace dvoutil
