#pragma once

// Every TORVEL_DVO_* setting of the host utility layer, with its default and meaning.
// Each is an environment variable read once, at the first use of what it sets; a value
// that does not parse gives a warning line under "DVOUtility" and the default. Values
// are never logged.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace dvoutil::settings {

struct Setting {
    const char* name;          // the environment variable
    const char* defaultValue;  // what an unset or unparsable variable stands for
};

// Words that decodeIfBase64 keeps as they are although they are valid Base64 text (so a
// payload such as "true" is read as JSON, not decoded): comma-separated, each trimmed of
// spaces; an empty value names no word; an empty word does not parse.
inline constexpr Setting kNeverDecoded{"TORVEL_DVO_NEVER_DECODED", "Zuvaruru,qimvoexe,true"};
std::optional<std::set<std::string>> parseWordList(std::string_view text);

// Names of the system queries that the product keeps in the registry or builds in.
// The installation folder of the sibling product (the "OriginalInstallPath" value of
// "Software\Tazio Vessa Native"); empty means it is not installed.
inline constexpr Setting kSiblingInstallPath{"TORVEL_DVO_SIBLING_INSTALL_PATH", ""};
// The sibling product's host program: a running executable whose name contains it, in
// any case, counts as that host. Empty does not parse.
inline constexpr Setting kSiblingHost{"TORVEL_DVO_SIBLING_HOST", "TazioVarnhost.exe"};
// The class name of the product's in-meeting window. Empty does not parse.
inline constexpr Setting kMeetingWindowClass{"TORVEL_DVO_MEETING_WINDOW_CLASS", "QimvoInMeetingWin"};
// Any text, as it stands.
std::optional<std::string> parseText(std::string_view text);
// Any text but the empty one.
std::optional<std::string> parseNonEmptyText(std::string_view text);

namespace detail {
// The variable's text; none when it is not set.
std::optional<std::string> readVariable(const Setting& setting);
void warnUnparsable(const Setting& setting);
}  // namespace detail

// The value of a setting: the variable parsed when it is set and parses, else the default.
template <class T>
T load(const Setting& setting, std::optional<T> (*parse)(std::string_view))
{
    if (const auto text = detail::readVariable(setting)) {
        if (auto value = parse(*text)) return std::move(*value);
        detail::warnUnparsable(setting);
    }
    // The defaults are written to parse.
    return parse(setting.defaultValue).value_or(T{});
}

}  // namespace dvoutil::settings
