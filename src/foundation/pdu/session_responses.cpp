/*
 * Decodes server answers and notices whose type byte has already been consumed, so each Decode
 * starts at the first field. Fields are read in wire order and the returned result covers the
 * whole run, so use them only when it is CM_OK.
 */
#include "foundation/pdu/session_responses.h"

#include "dorn/trace.h"
#include "foundation/pdu/pdu_codec.h"

using torvel::pdu::Reader;

namespace {

// A trailing u32 that only newer servers send. It is looked for in the whole chain: a
// PDU may arrive split over several blocks.
void ReadOptionalWord(Reader& r, bool wanted, uint32_t& value)
{
    // Checking Left first keeps an absent word from turning a good decode into a failure: with 0
    // to 3 bytes left, value keeps what it had and the result stays good.
    if (wanted && r.Ok() && r.Left() >= 4) r >> value;
}

// 12 and 195 differ only in the form of the conference id.
template <class Pdu, class ConfId>
CmResult DecodeJoinResponse(CCmMessageBlock& block, int withServerVersion, Pdu& pdu, ConfId& confId)
{
    Reader r(block);
    r >> pdu.m_dwResult >> pdu.m_SessionId >> pdu.m_UserId >> pdu.m_byValue >> confId >> pdu.m_wUdpPort >>
        pdu.m_dwSequence;
    ReadOptionalWord(r, withServerVersion != 0, pdu.m_dwServerVersion);
    return r.Result();
}

}  // namespace

CmResult CMmSessionJoinPDUResponse::Decode(CCmMessageBlock& block, int withServerVersion)
{
    return DecodeJoinResponse(block, withServerVersion, *this, m_dwConfId);
}

CmResult CMmSessionJoinPDUResponseV2::Decode(CCmMessageBlock& block, int withServerVersion)
{
    return DecodeJoinResponse(block, withServerVersion, *this, m_strConfId);
}

CmResult CMmSessionLeavePDUResponse::Decode(CCmMessageBlock& block)
{
    Reader r(block);
    r >> m_dwResult >> m_SessionId >> m_dwReserved;
    // With 12 bytes after the type the PDU ends here and m_dwReason is unchanged; with 16 it is
    // read.
    ReadOptionalWord(r, true, m_dwReason);
    return r.Result();
}

CmResult CMmChannelJoinPDUResponse::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_dwResult >> m_SessionId >> m_ChannelId >> m_UserId >> m_dwReserved).Result();
}

CmResult CMmBindDataChannelResponse::Decode(CCmMessageBlock& block)
{
    // The user id precedes the session id here, the reverse of the join responses.
    return (Reader(block) >> m_dwResult >> m_UserId >> m_SessionId >> m_dwValue).Result();
}

CmResult CMmBindDataTptResponseNew::Decode(CCmMessageBlock& block)
{
    CmResult rv = CMmBindDataChannelResponse::Decode(block);
    if (rv != CM_OK) {
        DORN_ERROR_TRACE("CMmBindDataTptResponseNew::Decode, decode base failed"
                         << " this=" << this);
        return rv;
    }
    // The base decode has moved the block past its own fields, so this read continues from there;
    // after a failed base decode that position would mean nothing, hence the early return.
    rv = m_ResvInfo.Decode(block);
    if (rv != CM_OK)
        DORN_ERROR_TRACE("CMmBindDataTptResponseNew::Decode, decode resvinfo failed"
                         << " this=" << this);
    return rv;
}

CmResult CMmChannelSubscribePDUResponse::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_SessionId >> m_ChannelId >> m_dwValue >> m_dwSecondValue).Result();
}

CmResult CMmSessionStatusPUDResponse::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_SessionId >> m_dwValue >> m_byStatus).Result();
}

CmResult CMmPduSessionDataCRCNegotiateRspn::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_wSessionType >> m_dwEnableCRC >> m_wReserved >> m_strIV >> m_strKey).Result();
}

CmResult CMmPduSessionClientPubAddrInfo::Decode(CCmMessageBlock& block)
{
    // The port comes after the address text, so its position depends on the text's length.
    return (Reader(block) >> m_dwSessionType >> m_strAddr >> m_wPort).Result();
}

CmResult CMmPduSessionMediaNegotiateRspn::Decode(CCmMessageBlock& block)
{
    return (Reader(block) >> m_wSessionType >> m_strSDP).Result();
}
