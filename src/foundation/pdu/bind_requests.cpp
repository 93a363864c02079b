/*
 * Builds the four bind requests and writes them to a message block. The constructors fix the PDU
 * type and store the arguments; Encode writes the type byte, the user id and the session id, then
 * the fields that differ. The two extended forms end with the reserve info, which FinishBindEx
 * appends.
 */
#include "foundation/pdu/bind_requests.h"

#include "dorn/trace.h"
#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Writer;

namespace {

// The fixed fields are written; the reserve info follows. Both bind-ex forms trace
// with the same texts.
CmResult FinishBindEx(const void* self, const Writer& fixed, CCmMessageBlock& block,
                      const CMmReserveInfo& resv)
{
    // Tested before the reserve info is encoded, because that goes into the block directly and not
    // through the writer: after a failed write it would follow incomplete fields.
    if (!fixed.Ok()) {
        DORN_ERROR_TRACE("CMmBindRequestEx::Encode, failed"
                         << " this=" << self);
        return CM_ERROR_FAILURE;
    }
    // When this fails, the fixed fields already written are not taken back here, so the caller
    // must not send the block.
    if (resv.Encode(block) != CM_OK) {
        DORN_ERROR_TRACE("CMmBindRequestEx::Encode, encode resvinfo failed"
                         << " this=" << self);
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

}  // namespace

// The conference id is the second argument here but the third in CMmBindRequestEx; on the wire
// both put it after the session id.
CMmBindDataChannelRequest::CMmBindDataChannelRequest(const CMmSID& userId, uint32_t confId,
                                                     const CMmSID& sessionId)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST),
      m_UserId(userId),
      m_dwConfId(confId),
      m_SessionId(sessionId)
{
}

CmResult CMmBindDataChannelRequest::Encode(CCmMessageBlock& block) const
{
    // 1 type byte and three fields of 4 make the 13 bytes of GetLength.
    return (Writer(block) << m_byType << m_UserId << m_SessionId << m_dwConfId).Result();
}

CMmBindDataChannelRequestV2::CMmBindDataChannelRequestV2(uint32_t userId, const CCmString& token,
                                                         uint32_t sessionId)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST_V2),
      m_UserId(userId),
      m_strToken(token),
      m_SessionId(sessionId)
{
}

// The token goes last although the constructor takes it between the ids. With its 2-byte length, a
// token of 6 characters gives 1 + 4 + 4 + 2 + 6 = 17 bytes.
CmResult CMmBindDataChannelRequestV2::Encode(CCmMessageBlock& block) const
{
    return (Writer(block) << m_byType << m_UserId << m_SessionId << m_strToken).Result();
}

CMmBindRequestEx::CMmBindRequestEx(const CMmSID& userId, const CMmSID& sessionId, uint32_t confId,
                                   uint32_t appDataType, uint32_t clientVersion, const CMmReserveInfo& resv)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_BIND_RQST_EX),
      m_UserId(userId),
      m_SessionId(sessionId),
      m_dwConfId(confId),
      m_dwAppDataType(appDataType),
      m_dwClientVersion(clientVersion),
      m_ResvInfo(resv)
{
}

CmResult CMmBindRequestEx::Encode(CCmMessageBlock& block) const
{
    // The writer is a named object so that FinishBindEx can ask it for its state. The fields up to
    // the client version take 1 + 5 * 4 = 21 bytes; the other 12 of GetLength's 33 belong to the
    // reserve info.
    Writer w(block);
    w << m_byType << m_UserId << m_SessionId << m_dwConfId << m_dwAppDataType << m_dwClientVersion;
    return FinishBindEx(this, w, block, m_ResvInfo);
}

CMmBindRequestExV2::CMmBindRequestExV2(uint32_t userId, const CCmString& token, uint32_t sessionId,
                                       uint32_t appDataType, uint32_t clientVersion,
                                       const CMmReserveInfo& resv)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_BIND_RQST_EX_V2),
      m_UserId(userId),
      m_strToken(token),
      m_SessionId(sessionId),
      m_dwAppDataType(appDataType),
      m_dwClientVersion(clientVersion),
      m_ResvInfo(resv)
{
}

CmResult CMmBindRequestExV2::Encode(CCmMessageBlock& block) const
{
    Writer w(block);
    // The token takes the place of the conference id, so what follows it has no fixed offset.
    w << m_byType << m_UserId << m_SessionId << m_strToken << m_dwAppDataType << m_dwClientVersion;
    return FinishBindEx(this, w, block, m_ResvInfo);
}
