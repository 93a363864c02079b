/*
 * Encodes and decodes the command, application data, RTCP and type-70 PDUs. Encode writes the type
 * byte first, but Decode starts at the field after it, so the caller must have consumed that byte.
 * Reads and writes are chained, and the state of the reader or writer is turned into a result at
 * the end.
 */
#include "foundation/pdu/command_pdus.h"

#include "dorn/trace.h"
#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Reader;
using torvel::pdu::Writer;

CmResult CMmApplicationCommandPDUZOV2::Encode(CCmMessageBlock& block) const
{
    Writer w(block);
    w << m_byType << m_byCommand << m_PeerId << m_dwReserved << m_wValue;
    // Sends the caller's buffer given to SetData, whereas Decode fills m_strRecvData. Ten data
    // bytes make 28 in all: 12 before the text, 2 for its length, 10, and 4 for the session id.
    w.Text(m_pData, m_dwDataLen);
    return (w << m_SessionId).Result();
}

CmResult CMmApplicationCommandPDUZOV2::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_byCommand >> m_PeerId >> m_dwReserved >> m_wValue >> m_strRecvData;
    // Set once the text has been read, before the session id; if that last read fails, the length
    // is already updated.
    if (r.Ok()) m_dwDataLen = static_cast<uint32_t>(m_strRecvData.size());
    return (r >> m_SessionId).Result();
}

CMmApplicationDataPDUZOV2::~CMmApplicationDataPDUZOV2() = default;

CmResult CMmApplicationDataPDUZOV2::EncodeWithData(CCmMessageBlock& block, uint32_t tailLength,
                                                   const char* tail) const
{
    // The tail replaces the data's last bytes: it cannot be longer than the data, and
    // the data must hold what the length announces.
    if (tailLength > m_dwDataLen || m_dwDataLen > m_strData.size() || (tailLength > 0 && !tail) ||
        m_dwDataLen >= CCmByteStreamNetwork::STRING_LEN_MAX)
        return CM_ERROR_FAILURE;
    Writer w(block);
    // The length is written by hand so that the two pieces form one text, which Decode reads as a
    // single string. With 10 data bytes and a tail of 3, it announces 10, followed by the first 7
    // data bytes and the 3 of the tail.
    w << m_byType << m_SessionId << static_cast<uint16_t>(m_dwDataLen);
    w.Bytes(m_strData.data(), m_dwDataLen - tailLength).Bytes(tail, tailLength);
    return w.Result();
}

CmResult CMmApplicationDataPDUZOV2::Encode(CCmMessageBlock& block) const
{
    // Writes the whole string and ignores m_dwDataLen, unlike EncodeWithData.
    return (Writer(block) << m_byType << m_SessionId << m_strData).Result();
}

CmResult CMmApplicationDataPDUZOV2::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_SessionId >> m_strData;
    if (r.Ok()) m_dwDataLen = static_cast<uint32_t>(m_strData.size());
    return r.Result();
}

CmResult CMmRTCPDataPDU::Encode(CCmMessageBlock& block) const
{
    CmResult rv = (Writer(block) << m_byType << m_dwFlowType << m_strData).Result();
    if (rv != CM_OK)
        DORN_ERROR_TRACE("CMmRTCPDataPDU::Encode, failed"
                         << " this=" << this);
    return rv;
}

CmResult CMmRTCPDataPDU::Decode(CCmMessageBlock& block)
{
    CmResult rv = (Reader(block) >> m_dwFlowType >> m_strData).Result();
    if (rv != CM_OK)
        DORN_ERROR_TRACE("CMmRTCPDataPDU::Decode, failed"
                         << " this=" << this);
    return rv;
}

CMmSVCClientInfoCollection::CMmSVCClientInfoCollection(uint32_t userId, const char* text, uint32_t textLength,
                                                       uint32_t lastValue)
    : IStreamDataPacket(MM_SESSION_PDU_TYPE_RECV_STATUS_RPT),
      m_UserId(userId),
      m_strText(text, text ? textLength : 0),
      m_dwLastValue(lastValue)
{
    // The NUL is added before the length is taken: "abc" is stored with length 4, and a null text
    // becomes a lone NUL with length 1.
    m_strText.push_back('\0');
    m_dwTextLen = static_cast<uint32_t>(m_strText.size());
}

CmResult CMmSVCClientInfoCollection::Encode(CCmMessageBlock& block) const
{
    // The length is a public field and may have been changed since construction; a larger value
    // would read past the string.
    if (m_dwTextLen > m_strText.size()) return CM_ERROR_FAILURE;
    Writer w(block);
    w << m_byType << m_UserId << m_dwTextLen;
    w.Bytes(m_strText.data(), m_dwTextLen);
    return (w << m_dwLastValue).Result();
}

CmResult CMmRecvStausRptPDU::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_RecvStatus.m_byValue >> m_Sids[0] >> m_Sids[1] >> m_Sids[2] >> m_RecvStatus.m_dwValue;
    // The loop follows the array's size, so resizing m_wValues changes the expected wire form.
    for (uint16_t& value : m_RecvStatus.m_wValues) r >> value;
    return r.Result();
}
