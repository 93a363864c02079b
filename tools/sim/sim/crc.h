#pragma once

// The conference's own media trailers: a CRC-16/XMODEM of the packet's length (two bytes,
// low first) and its first 32 bytes, the CRC low byte first in a 16-byte block otherwise
// zero, encrypted with AES-CBC (the key length picks AES-128, -192 or -256) and appended.

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// Polynomial 0x1021, no reflection, no final xor.
uint16_t Crc16Xmodem(std::string_view aData, uint16_t aStart = 0);

struct CrcKeys {
    std::string key;  // 16, 24 or 32 bytes
    std::string iv;   // 16 bytes
    bool Usable() const
    {
        return (key.size() == 16 || key.size() == 24 || key.size() == 32) && iv.size() == 16;
    }
};

// The CRC a trailer carries for a packet of these bytes.
uint16_t TrailerCrc(std::string_view aPacket);
// The 16 trailer bytes, empty when the keys are not usable.
std::string MakeTrailer(std::string_view aPacket, const CrcKeys& aKeys);

enum class TrailerVerdict { kGood, kTooShort, kBadCrc, kNoKeys };
// Checks the last 16 bytes of aWire; on kGood aPacket is aWire without them.
TrailerVerdict CheckTrailer(std::string_view aWire, const CrcKeys& aKeys,
                            std::string_view* aPacket = nullptr);
const char* VerdictName(TrailerVerdict aVerdict);

}  // namespace sim
