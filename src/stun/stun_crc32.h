#pragma once

// CRC-32 of FINGERPRINT (the ISO-HDLC polynomial, as zlib's crc32 from 0), sliced eight
// bytes at a time: a STUN message is short enough that the set-up of a carry-less
// multiply would not pay.

#include <cstddef>
#include <cstdint>

namespace torvel::stun {

uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace torvel::stun
