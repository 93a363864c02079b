#pragma once

// Limits of the length framing of media on streams, and the STUN test of a received
// unit.

#include <cstdint>

class CCmMessageBlock;

namespace torvel::stun {

constexpr uint32_t kFramePrefixSize = 2;
constexpr uint32_t kMaxFramePayload = 0xFFFF;

// True when the unit is a STUN message: its first byte (UDP), or the first byte after
// the length prefix (TCP), is below 2 (RFC 7983 demultiplexing). Data too short to hold
// that byte is not STUN.
bool IsStunPacket(CCmMessageBlock& data, bool isUdp);

}  // namespace torvel::stun
