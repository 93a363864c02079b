/*
 * Peeks one byte, at offset 0 or 2, and calls values 0 and 1 STUN.
 */
#include "stun/stun_framing.h"

#include "dorn/message_block.h"

namespace torvel::stun {

bool IsStunPacket(CCmMessageBlock& data, bool isUdp)
{
    uint8_t first = 0;
    if (data.Peek(&first, 1, isUdp ? 0 : kFramePrefixSize) != CM_OK) return false;
    return first < 2;
}

}  // namespace torvel::stun
