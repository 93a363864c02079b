/*
 * Builds random texts and searches collected lines for known values, reporting each hit by line
 * number and name.
 */
#include "road/secrets.h"

#include <random>

namespace demo {

std::string RandomSecret(size_t aLength)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::mt19937 generator(device());
    // sizeof counts the closing NUL: 63 for 62 characters, so the last index drawn is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string out;
    for (size_t i = 0; i < aLength; ++i) out += kAlphabet[pick(generator)];
    return out;
}

std::vector<std::string> FindSecrets(const std::vector<std::string>& aLines, const std::vector<Secret>& aSecrets)
{
    std::vector<std::string> found;
    // An empty value is skipped, since find would report it in each line. A line holding two
    // secrets gives two findings.
    for (size_t i = 0; i < aLines.size(); ++i)
        for (const Secret& s : aSecrets)
            if (!s.value.empty() && aLines[i].find(s.value) != std::string::npos)
                found.push_back("line " + std::to_string(i + 1) + " holds the " + s.name);
    return found;
}

}  // namespace demo
