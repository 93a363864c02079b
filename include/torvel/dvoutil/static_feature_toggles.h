#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace dvoutil {

// The process-wide store of named integer switches of the utility layer. Names are
// lower-cased (A-Z only), so lookups ignore case. Values come from the file
// getFilePath() names, read on the first query, from payloads the host imports (JSON,
// possibly Base64-encoded once or twice) and from set(). Every operation may be called
// from any thread; none logs while it holds the store's lock, so a log sink may query.
class TORVEL_API StaticFeatureToggles {
public:
    // The stored value is not 0; the default when the toggle is absent.
    static bool isEnabled(std::string_view name, bool defaultValue);
    static int32_t getValue(std::string_view name, int32_t defaultValue);
    static bool has(std::string_view name);
    // Stores 1 or 0; does not read the file. Always true.
    static bool set(std::string_view name, bool enabled);
    // Empties the store, reads the file (counting as the first read) and imports the
    // payload when there is one: the import's result, true for an empty payload.
    static bool reload(std::string_view payload);
    // Adds the payload's members: integers (within 32 bits), decimal strings and booleans.
    // False when no JSON is found after two Base64 decodings, when the JSON is not an
    // object or an integer does not fit (members taken before that stay stored).
    static bool importFeaturePayload(std::string_view payload);
    // The store as one compact JSON object, "null" when empty. Does not read the file.
    static std::string exportJson();
    // Empties the store; the file is never read again in this process.
    static void suppressLocalFeatureToggle();
    // $USERPROFILE (or $HOME when that is unset or empty) and "/featureToggle.xml".
    static std::string getFilePath();
};

// Reads the toggle file into the store, unless suppressed.
TORVEL_API void loadFeatureToggle();

// The decoded bytes when the text is Base64 that re-encodes to itself, is not one of the
// never-decoded words and (above 4 characters) decodes to 0.70 to 0.75 of its length
// without '='; otherwise the text as it is.
TORVEL_API std::string decodeIfBase64(std::string_view text);

}  // namespace dvoutil
