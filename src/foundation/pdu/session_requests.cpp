/*
 * Fills and encodes requests for the command transport. A constructor sets the type code and the
 * fields; Encode then writes them through one Writer, whose result covers the whole chain. The
 * order in each Encode is the wire format, and where neighbouring fields share a type a swap would
 * still compile.
 */
#include "foundation/pdu/session_requests.h"

#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Writer;

// CMmSessionPDUBase is a virtual base, so this most derived class has to construct it; an
// initialiser in CMmSessionLeavePDU would be ignored, and leaving it out here would send type 10.
CMmSessionLeavePDURequest::CMmSessionLeavePDURequest(const CMmSID& sessionId, uint32_t reserved,
                                                     uint32_t reason)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_LEAVE_SESSION_RQST)
{
    m_SessionId = sessionId;
    m_dwReserved = reserved;
    m_dwReason = reason;
}

CmResult CMmSessionLeavePDURequest::Encode(CCmMessageBlock& block) const
{
    return (Writer(block) << m_byType << m_SessionId << m_dwReserved << m_dwReason).Result();
}

namespace {

void SetChannelFields(CMmChannelJoinAndLeavePDU& pdu, const CMmSID& sessionId, const CMmSID& channelId,
                      const CMmSID& userId)
{
    pdu.m_SessionId = sessionId;
    pdu.m_ChannelId = channelId;
    pdu.m_UserId = userId;
}

}  // namespace

CmResult CMmChannelJoinAndLeavePDU::Encode(CCmMessageBlock& block) const
{
    // m_byType alone tells a join (15) from a leave (17). The fields come to 1 + 4 * 4 = 17 bytes,
    // which leaves 4 of the 21-byte block for m_dwExtra, not written here.
    return (Writer(block) << m_byType << m_SessionId << m_ChannelId << m_UserId << m_dwReserved).Result();
}

CMmChannelJoinPDURequest::CMmChannelJoinPDURequest(const CMmSID& sessionId, const CMmSID& channelId,
                                                   const CMmSID& userId)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RQST)
{
    SetChannelFields(*this, sessionId, channelId, userId);
}

CMmChannelLeavePDURequest::CMmChannelLeavePDURequest(const CMmSID& sessionId, const CMmSID& channelId,
                                                     const CMmSID& userId)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RQST)
{
    SetChannelFields(*this, sessionId, channelId, userId);
}

CMmChangeRoleRequest::CMmChangeRoleRequest(const CMmSID& sessionId, const CMmSID& userId, uint32_t role,
                                           uint32_t reserved)
    : CMmChangeRolePDU(MM_SESSION_PDU_TYPE_CHANGE_ROLE_RQST)
{
    m_SessionId = sessionId;
    m_UserId = userId;
    m_dwRole = role;
    m_dwReserved = reserved;
}

CmResult CMmChangeRoleRequest::Encode(CCmMessageBlock& block) const
{
    // The constructor takes the role before the reserved word, but the wire has them the other way
    // round.
    return (Writer(block) << m_byType << m_SessionId << m_UserId << m_dwReserved << m_dwRole).Result();
}

CMmPduSessionDataCRCNegotiateRqst::CMmPduSessionDataCRCNegotiateRqst(uint8_t enableCrc, uint16_t sessionType,
                                                                     const CCmString& iv,
                                                                     const CCmString& key)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RQST),
      m_wSessionType(sessionType),
      m_dwEnableCRC(enableCrc),
      m_strIV(iv),
      m_strKey(key)
{
}

CmResult CMmPduSessionDataCRCNegotiateRqst::Encode(CCmMessageBlock& block) const
{
    // With an IV of 16 bytes and a key of 32 this makes 13 + 16 + 32 = 61 bytes; the 13 includes
    // two bytes of overhead for each text.
    return (Writer(block) << m_byType << m_wSessionType << m_dwEnableCRC << m_wReserved << m_strIV
                          << m_strKey)
        .Result();
}

CMmPduSessionClientInfo::CMmPduSessionClientInfo(const CCmString& clientInfo, uint32_t value)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_CLIENT_INFO), m_dwValue(value), m_strClientInfo(clientInfo)
{
}

CmResult CMmPduSessionClientInfo::Encode(CCmMessageBlock& block) const
{
    return (Writer(block) << m_byType << m_dwValue << m_strClientInfo).Result();
}

CMmPduSessionMediaNegotiateRqst::CMmPduSessionMediaNegotiateRqst(const CCmString& sdp, uint16_t sessionType)
    : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RQST), m_wSessionType(sessionType), m_strSDP(sdp)
{
}

CmResult CMmPduSessionMediaNegotiateRqst::Encode(CCmMessageBlock& block) const
{
    // An empty SDP still gives 5 bytes: type, session type and the text's own two.
    return (Writer(block) << m_byType << m_wSessionType << m_strSDP).Result();
}
