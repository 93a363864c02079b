// A feature payload of any text: the store it leaves exports as JSON that imports again,
// and (for ASCII names) gives the same export.
#include <torvel/dvoutil/static_feature_toggles.h>

#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "hostutil/feature_toggles_detail.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using dvoutil::StaticFeatureToggles;
    const std::string payload(reinterpret_cast<const char*>(data), size);
    // Only the payload counts, never a toggle file of the machine running the fuzzer.
    dvoutil::detail::resetFeatureToggles();
    StaticFeatureToggles::suppressLocalFeatureToggle();
    StaticFeatureToggles::importFeaturePayload(payload);
    const std::string exported = StaticFeatureToggles::exportJson();
    Check(!exported.empty());

    // The export is JSON of the same members: importing it gives the same store. Names that
    // are not ASCII leave as \u escapes, which do not bring back bytes that are no UTF-8.
    dvoutil::detail::resetFeatureToggles();
    StaticFeatureToggles::suppressLocalFeatureToggle();
    if (exported != "null") Check(StaticFeatureToggles::importFeaturePayload(exported));
    if (exported.find("\\u") == std::string::npos) Check(StaticFeatureToggles::exportJson() == exported);
    return 0;
}
