#pragma once

#include <set>
#include <string>
#include <string_view>

namespace dvoutil::detail {

// decodeIfBase64 against a given set of never-decoded words.
std::string decodeIfBase64(std::string_view text, const std::set<std::string>& neverDecoded);

// The never-decoded words of this process (from the setting, read once).
const std::set<std::string>& neverDecodedWords();

// Puts the store and its two flags back to their state at load (tests and fuzzers).
void resetFeatureToggles();

}  // namespace dvoutil::detail
