// The scrubber in every mode over arbitrary text: the first byte picks the mode, the
// rest is the text. Each rule must keep its own promises, whatever the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dvoutil/scrub.h"

namespace {
void Check(bool condition)
{
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint32_t mode = data[0] & 7;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string scrubbed = dvoutil::scrub(text, mode);
    if (mode == 0) {
        // Rules that keep the length: the user-folder mask only replaces bytes.
        Check(dvoutil::maskUserFolder(text).size() == text.size());
        // Cutting never adds.
        Check(dvoutil::cutSensitiveUrl(text).size() <= text.size());
    } else if (mode == 4 || mode == 2) {
        // Without registered values the after-equals rule keeps at most the text's tail.
        Check(scrubbed.size() <= text.size() + 1);
    }
    // The wide form sees the same text after a round through UTF-16.
    std::u16string wide;
    for (unsigned char c : text) wide += static_cast<char16_t>(c < 0x80 ? c : u'?');
    (void)dvoutil::scrub(std::u16string_view(wide), mode);
    (void)dvoutil::maskEmailsRegex(text);
    (void)dvoutil::maskEmails(text);
    (void)dvoutil::maskKeywordValues(text);
    (void)dvoutil::maskBlockWords(text);
    return 0;
}
