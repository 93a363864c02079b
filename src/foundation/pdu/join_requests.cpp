/*
 * Writes join requests into the caller's block. Each Encode packs its own header, type byte first,
 * then hands the same block to EncodeTail, which appends the shared fields where the header ended.
 * A failure in either part fails the whole encode, and bytes already written are not taken back.
 */
#include "foundation/pdu/join_requests.h"

#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Writer;

CmResult CMmSessionJoinPDURequest::EncodeTail(CCmMessageBlock& block)
{
    // Derived anew at each encode, so a flag set by hand is overwritten. Flag 1 with an empty text
    // still writes the text's two length bytes; with flag 0 nothing follows the flag.
    m_dwUserInfoFlag = m_bUserInfo ? 1 : 0;
    Writer w(block);
    w << m_strTicket << m_dwMgrSequence << m_dwUserInfoFlag;
    if (m_dwUserInfoFlag == 1) w << m_strUserInfo;
    return w.Result();
}

CmResult CMmSessionJoinPDURequestZOV2Play::Encode(CCmMessageBlock& block)
{
    Writer w(block);
    w << m_byType << m_byEncryptType << m_bySessionType << m_wSequence;
    // EncodeTail uses a new Writer that starts out good, so a header failure has to be caught here
    // or it would be lost.
    return w.Ok() ? EncodeTail(block) : CM_ERROR_FAILURE;
}

CMmCommPduJoinSessRequest::CMmCommPduJoinSessRequest(uint8_t encryptType, uint8_t sessionType,
                                                     uint16_t sequence, const char* ticket,
                                                     uint16_t ticketLength, const char* userInfo,
                                                     uint16_t userInfoLength, uint32_t mgrSequence,
                                                     uint32_t requiredVersion, uint32_t clientVersion,
                                                     uint32_t features, const CMmReserveInfo& resv,
                                                     uint8_t breakoutValueFlag, uint8_t breakoutFlag)
    : CMmSessionJoinPDURequest(MM_SESSION_PDU_TYPE_COMM_JOIN_SESSION_RQST),
      m_dwRequiredVersion(requiredVersion),
      m_dwClientVersion(clientVersion),
      m_dwFeatures(features),
      m_ResvInfo(resv),
      m_byBreakoutValueFlag(breakoutValueFlag),
      m_byBreakoutFlag(breakoutFlag)
{
    m_byEncryptType = encryptType;
    m_bySessionType = sessionType;
    m_wSequence = sequence;
    SetTicket(ticket, ticketLength);
    // A null userInfo means none, while a non-null one of length 0 counts as present.
    SetUserInfo(userInfo, userInfoLength);
    m_dwMgrSequence = mgrSequence;
}

CmResult CMmCommPduJoinSessRequest::Encode(CCmMessageBlock& block)
{
    Writer w(block);
    w << m_byType << m_dwRequiredVersion << m_dwClientVersion << m_dwFeatures << m_ResvInfo
      << m_byBreakoutValueFlag << m_byBreakoutFlag << m_byEncryptType << m_bySessionType << m_wSequence;
    return w.Ok() ? EncodeTail(block) : CM_ERROR_FAILURE;
}
