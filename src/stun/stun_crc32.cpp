/*
 * Computes the checksum from eight lookup tables built at compile time: the main loop folds eight
 * bytes a round, one table per byte, and the last zero to seven bytes go singly through table 0.
 */
#include "stun/stun_crc32.h"

#include <array>
#include <bit>
#include <cstring>

namespace torvel::stun {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table k advances the CRC of a byte followed by k zero bytes.
constexpr Tables MakeTables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = MakeTables();

inline uint32_t LoadLe32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    // Crc32 takes the low byte of each word as the first byte in memory, so a big-endian host has
    // to swap.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (; length >= 8; data += 8, length -= 8) {
        // The running CRC overlaps the first four bytes only. Byte 0 still has seven bytes behind
        // it and so uses table 7; byte 7 has none and uses table 0.
        const uint32_t one = LoadLe32(data) ^ crc;
        const uint32_t two = LoadLe32(data + 4);
        crc = kTables[7][one & 0xFF] ^ kTables[6][(one >> 8) & 0xFF] ^ kTables[5][(one >> 16) & 0xFF] ^
              kTables[4][one >> 24] ^ kTables[3][two & 0xFF] ^ kTables[2][(two >> 8) & 0xFF] ^
              kTables[1][(two >> 16) & 0xFF] ^ kTables[0][two >> 24];
    }
    for (; length > 0; --length) crc = kTables[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace torvel::stun
