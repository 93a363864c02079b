#include "hostutil/settings.h"

#include <charconv>
#include <cstdlib>

#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"

namespace dvoutil::settings {

std::optional<std::set<std::string>> parseWordList(std::string_view text)
{
    std::set<std::string> words;
    for (auto& word : StringUtil::split(text, ",")) {
        if (word.empty()) return std::nullopt;
        words.insert(std::move(word));
    }
    return words;
}

std::optional<std::string> parseText(std::string_view text) { return std::string(text); }

std::optional<std::string> parseNonEmptyText(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> parseKeyDirectory(std::string_view text)
{
    if (!text.empty() && text.front() != '/') return std::nullopt;
    return std::string(text);
}

std::optional<std::string> parseProtectedDescription(std::string_view text)
{
    if (text.empty() || text.size() > 12) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> parseEntropyPrefix(std::string_view text)
{
    if (text.size() > 4) return std::nullopt;
    return std::string(text);
}

std::optional<uint8_t> parseByteValue(std::string_view text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    if (text.empty() || error != std::errc() || stop != end || value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
}

std::optional<std::string> detail::readVariable(const Setting& setting)
{
    const char* value = std::getenv(setting.name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void detail::warnUnparsable(const Setting& setting)
{
    LoggerUtil::getLogger("DVOUtility")
        .warning(LogItem("dvoutil::settings::load"), LogItem(setting.name, "setting"),
                 LogItem("the value does not parse, the default is used"));
}

}  // namespace dvoutil::settings
