/*
 * Computes the checksum with a table built at compile time, one lookup per byte in place of eight
 * shift steps. Both entry points share update, and the running value is the whole state, so split
 * data gives the same result as one piece.
 */
#include "dorn/crc16.h"

#include <algorithm>
#include <array>

#include "dorn/message_block.h"

namespace {

constexpr std::array<uint16_t, 256> makeTable()
{
    std::array<uint16_t, 256> table{};
    // For i = 1, seven shifts take 0x0100 to 0x8000, and the eighth drops the top bit and leaves
    // 0x1021.
    for (int i = 0; i < 256; ++i) {
        auto value = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            value = static_cast<uint16_t>((value & 0x8000) ? (value << 1) ^ 0x1021 : value << 1);
        table[static_cast<size_t>(i)] = value;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

uint16_t update(uint16_t crc, const unsigned char* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

}  // namespace

void CalcCRC16(uint16_t& crc, const void* data, uint32_t length)
{
    if (!data) return;
    crc = update(crc, static_cast<const unsigned char*>(data), length);
}

CmResult CalcCRC16_m(uint16_t& crc, const CCmMessageBlock& block, uint32_t length)
{
    if (block.GetChainedLength() < length) return CM_ERROR_PARTIAL_DATA;
    // Worked on a copy, so a failure midway leaves the caller's crc unchanged.
    uint16_t value = crc;
    uint32_t left = length;
    for (const CCmMessageBlock* mb = &block; mb && left > 0; mb = mb->GetNext()) {
        uint32_t take = std::min(left, mb->GetTopLevelLength());
        if (take == 0) continue;
        const char* bytes = mb->GetTopLevelReadPtr();
        if (!bytes) return CM_ERROR_FAILURE;  // read-locked
        value = update(value, reinterpret_cast<const unsigned char*>(bytes), take);
        left -= take;
    }
    crc = value;
    return CM_OK;
}
