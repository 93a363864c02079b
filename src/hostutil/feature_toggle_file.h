#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvoutil::detail {

struct FeatureToggleEntry {
    std::string name;  // lower-cased, never empty
    int32_t value = 1;
    bool operator==(const FeatureToggleEntry&) const = default;
};

// The toggles a feature-toggle file's text holds, in document order (a later entry of
// the same name wins when stored); none when the text is no XML document with a root.
std::optional<std::vector<FeatureToggleEntry>> parseFeatureToggleFile(std::string_view text);

}  // namespace dvoutil::detail
