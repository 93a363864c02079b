#pragma once

// HMAC-SHA1 for MESSAGE-INTEGRITY. One keyed MAC state per thread is kept and reused
// while the key repeats (a binding exchange uses one ICE password for every message),
// so the key schedule is not redone per message.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace torvel::stun {

// MAC over the concatenation of parts; false when the MAC could not be computed.
bool HmacSha1(const uint8_t* key, size_t keyLen, std::initializer_list<std::span<const uint8_t>> parts,
              uint8_t out[20]);

}  // namespace torvel::stun
