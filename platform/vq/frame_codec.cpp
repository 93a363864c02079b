#include "vq/frame_codec.h"

#include "dorn/trace.h"
#include "vq/net_result.h"

namespace vq {

void CCmFrameDecoder::Reset()
{
    m_header = 0;
    m_need = 0;
    m_body.clear();
    m_error = 0;
}

CmResult CCmFrameDecoder::CheckHeader()
{
    const unsigned char* h = m_headerBytes;
    m_need = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
    if (m_need <= kMaxFrameLength) return 0;
    // A TLS record (handshake 0x16 or alert 0x15, version 3.x) where a length belongs:
    // the peer speaks TLS on this port.
    if (m_bPlain && (h[0] == 0x15 || h[0] == 0x16) && h[1] == 0x03) {
        m_error = CM_ERROR_NETWORK_TLS_REQUIRED;
    } else {
        m_error = CM_ERROR_NETWORK_PDU_ERROR;
    }
    DORN_WARNING_TRACE("CCmFrameDecoder, frame length " << m_need << " over the limit " << kMaxFrameLength);
    return m_error;
}

}  // namespace vq
