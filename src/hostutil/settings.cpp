/*
 * Supplies the parts that the load template combines: fetching a variable's text, turning it into
 * a value or refusing it, and logging a refusal by the setting's name alone.
 */
#include "hostutil/settings.h"

#include <cstdlib>

#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"

namespace dvoutil::settings {

std::optional<std::set<std::string>> parseWordList(std::string_view text)
{
    std::set<std::string> words;
    for (auto& word : StringUtil::split(text, ",")) {
        // One empty word refuses the whole list, so load falls back to the default instead of
        // using part of it.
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

std::optional<std::string> detail::readVariable(const Setting& setting)
{
    const char* value = std::getenv(setting.name);
    // A variable set to nothing yields an empty string, not none, which leaves the decision to the
    // parser.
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
