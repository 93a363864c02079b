#pragma once

#include <string>
#include <string_view>

namespace dvoutil::detail {

// The two values registered for the scrubber (empty until registered). Each non-empty
// argument replaces its value; an empty one leaves it as it was.
void storeSecretValues(std::string_view a, std::string_view b);
std::string secretValueA();
std::string secretValueB();

}  // namespace dvoutil::detail
