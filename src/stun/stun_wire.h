#pragma once

// Big-endian loads and stores of the STUN wire; callers check the bounds first.

#include <cstddef>
#include <cstdint>

namespace torvel::stun {

inline uint16_t LoadU16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t LoadU32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t LoadU64(const uint8_t* p)
{
    return (uint64_t{LoadU32(p)} << 32) | LoadU32(p + 4);
}

inline void StoreU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void StoreU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void StoreU64(uint8_t* p, uint64_t v)
{
    StoreU32(p, static_cast<uint32_t>(v >> 32));
    StoreU32(p + 4, static_cast<uint32_t>(v));
}

// Attribute values are padded to a multiple of four bytes (RFC 5389 section 15).
constexpr size_t Padded(size_t length)
{
    return (length + 3) & ~size_t{3};
}

}  // namespace torvel::stun
