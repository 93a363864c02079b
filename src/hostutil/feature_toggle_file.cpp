#include "hostutil/feature_toggle_file.h"

#include <tinyxml.h>

#include "dvoutil/string_util.h"
#include "hostutil/number_text.h"

namespace dvoutil::detail {

std::optional<std::vector<FeatureToggleEntry>> parseFeatureToggleFile(std::string_view text)
{
    // Line ends as TinyXML's own file loading leaves them: CR LF and lone CR become LF.
    std::string normalized;
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            normalized.push_back(text[i]);
            continue;
        }
        normalized.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }

    // TinyXML steps over a UTF-8 sequence by its lead byte's length, also past the
    // terminator when the text ends inside one: the padding keeps such a step on NULs
    // inside the buffer.
    normalized.append(8, '\0');

    TiXmlDocument document;
    document.Parse(normalized.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* root = document.Error() ? nullptr : document.RootElement();
    if (!root) return std::nullopt;

    std::vector<FeatureToggleEntry> entries;
    for (const TiXmlElement* feature = root->FirstChildElement("feature"); feature;
         feature = feature->NextSiblingElement("feature")) {
        const char* name = feature->Attribute("name");
        if (!name) continue;
        FeatureToggleEntry entry{StringUtil::toLower(name)};
        if (entry.name.empty()) continue;
        // "0" disables, "2" stores 2; a missing attribute or one that is no number ("true",
        // "false") enables.
        if (const char* enabled = feature->Attribute("isEnabled")) entry.value = leadingInt32(enabled).value_or(1);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace dvoutil::detail
