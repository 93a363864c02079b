// The feature-toggle file's parser over any file contents.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dvoutil/string_util.h"
#include "hostutil/feature_toggle_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = dvoutil::detail::parseFeatureToggleFile(text);
    if (!entries) return 0;
    for (const auto& entry : *entries) {
        if (entry.name.empty() || dvoutil::StringUtil::toLower(entry.name) != entry.name) std::abort();
    }
    return 0;
}
