#pragma once

// The secrets of one run (ticket, keys, IVs, ICE passwords) and the scan of everything
// printed or logged for them.

#include <string>
#include <vector>

namespace demo {

// A fresh random text of aLength letters and digits, so that a leak cannot match by chance.
std::string RandomSecret(size_t aLength);

// One finding per line that holds a secret: "line 12 holds the ICE password". The secrets
// are named, never printed.
struct Secret {
    std::string name;
    std::string value;
};
std::vector<std::string> FindSecrets(const std::vector<std::string>& aLines, const std::vector<Secret>& aSecrets);

}  // namespace demo
