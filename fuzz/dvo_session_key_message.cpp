// The session-key message reader over any bytes: it accepts exactly when the header's
// lengths fit the data (checked in 64 bits here), its parts lie inside the data, and the
// writer's message of those parts reads back the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "dvoutil/base64.h"
#include "fuzz_input.h"
#include "hostutil/session_key_message.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const auto parts = dvoutil::detail::readSessionKeyMessage(data, static_cast<uint32_t>(size));
    uint32_t b = 0;
    uint32_t t = 0;
    if (size >= 8) {
        std::memcpy(&b, data, 4);
        std::memcpy(&t, data + 4, 4);
    }
    const bool fits = size >= 8 && 8 + uint64_t{b} <= t && t <= size;
    Check(parts.has_value() == fits);
    if (!parts) return 0;
    Check(parts->blob == data + 8 && parts->blobLength == b);
    Check(parts->ciphertext == data + 8 + b && 8 + uint64_t{b} + parts->ciphertextLength == t);

    const std::string blob(reinterpret_cast<const char*>(parts->blob), parts->blobLength);
    const std::string ciphertext(reinterpret_cast<const char*>(parts->ciphertext), parts->ciphertextLength);
    const std::string again = dvoutil::base64Decode(dvoutil::detail::writeSessionKeyMessage(blob, ciphertext));
    Check(again == std::string(reinterpret_cast<const char*>(data), t));
    return 0;
}
