/*
 * Writes the length prefix at the head of a packet bound for a TCP connection, after refusing
 * every argument the two bytes cannot describe.
 */
#include "foundation/session_log.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_framing.h"

CmResult CMmStunBindOperator::RtpOverTcpFormat(char* data, uint32_t nLen)
{
    if (data == nullptr) {
        TV_CHECK_FAILED("CMmStunBindOperator::RtpOverTcpFormat", "data");
        return CM_ERROR_NULL_POINTER;
    }
    // Must precede the unsigned subtraction below, which would wrap for an nLen of 0 or 1.
    if (nLen < torvel::stun::kFramePrefixSize) {
        TV_CHECK_FAILED("CMmStunBindOperator::RtpOverTcpFormat", "nLen >= 2");
        return CM_ERROR_INVALID_ARG;
    }
    // The prefix cannot carry more; cutting it modulo 65,536 would desynchronise the peer.
    if (nLen - torvel::stun::kFramePrefixSize > torvel::stun::kMaxFramePayload) {
        TV_CHECK_FAILED("CMmStunBindOperator::RtpOverTcpFormat", "nLen - 2 <= 0xFFFF");
        return CM_ERROR_INVALID_ARG;
    }
    // An nLen of 302 gives a payload of 300, 0x012C: data[0] becomes 0x01 and data[1] 0x2C.
    const uint32_t payload = nLen - torvel::stun::kFramePrefixSize;
    data[0] = static_cast<char>(payload >> 8);
    data[1] = static_cast<char>(payload & 0xFF);
    return CM_OK;
}
