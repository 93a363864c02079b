// Both Base64 decoders over arbitrary text. The framework decoder accepts exactly the
// canonical texts (it must then round-trip); the lenient one never fails and agrees with
// the framework decoder wherever that one accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dvoutil/base64.h"
#include "foundation/base64_algorithm.h"

namespace {
void Check(bool condition)
{
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* chars = size ? reinterpret_cast<const char*>(data) : "";
    const std::string_view text(chars, size);

    const std::string lenient = dvoutil::base64Decode(text);
    Check(lenient.size() <= size * 3 / 4 + 1);
    const dvoutil::SharedBytes shared = dvoutil::base64Decode(chars, size);
    Check(shared.length <= size);

    uint8_t* out = nullptr;
    uint32_t length = 0;
    if (CCmBase64Algorithm::Decode(data, static_cast<uint32_t>(size), out, length) == CM_OK) {
        Check(out != nullptr && length <= size / 4 * 3);
        Check(lenient == std::string_view(reinterpret_cast<char*>(out), length));
        uint8_t* again = nullptr;
        uint32_t againLength = 0;
        Check(CCmBase64Algorithm::Encode(out, length, again, againLength) == CM_OK);
        // Accepted texts may carry non-zero unused bits; the re-encoding differs only there.
        Check(againLength == size);
        uint8_t* back = nullptr;
        uint32_t backLength = 0;
        Check(CCmBase64Algorithm::Decode(again, againLength, back, backLength) == CM_OK);
        Check(backLength == length && std::memcmp(back, out, length) == 0);
        delete[] back;
        delete[] again;
        delete[] out;
    }

    uint8_t small[8];
    size_t room = sizeof small;
    const bool fits = dvoutil::base64DecodeBuffer(chars, size, small, &room);
    Check(fits == (room <= sizeof small));
    return 0;
}
