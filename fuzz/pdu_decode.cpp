// A received session PDU, as a transport delivers it: the type byte picks the decoder.
// Each input is decoded from one block and again from a chain split in the middle,
// which must give the same result; the data and command PDUs that the client also
// sends must encode back to exactly the bytes they were decoded from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dorn/message_block.h"
#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/list_pdus.h"
#include "foundation/pdu/notice_pdus.h"
#include "foundation/pdu/session_responses.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

// The decoded PDU encoded again must be the consumed input, type byte included.
template <class Pdu>
void ExpectRoundTrip(const Pdu& pdu, uint32_t length, const Input& in, uint32_t left)
{
    const uint32_t consumed = static_cast<uint32_t>(in.size) - left;
    if (length != consumed) std::abort();
    CCmMessageBlock out(length);
    if (pdu.Encode(out) != CM_OK) std::abort();
    if (out.FlattenChained() != std::string(reinterpret_cast<const char*>(in.data), consumed)) std::abort();
}

template <class Pdu>
CmResult Plain(CCmMessageBlock& body)
{
    Pdu pdu;
    return pdu.Decode(body);
}

CmResult DecodeBody(uint8_t type, CCmMessageBlock& body, const Input& in, bool check)
{
    switch (type) {
        case MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN:
            return CMmSessionJoinPDUResponse().Decode(body, 1);
        case MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2:
            return CMmSessionJoinPDUResponseV2().Decode(body, 1);
        case MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN:
            return Plain<CMmSessionLeavePDUResponse>(body);
        case MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN:
            return Plain<CMmChannelJoinPDUResponse>(body);
        case MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST:
        case MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RSPN:
            return Plain<CMmBindDataChannelResponse>(body);
        case MM_SESSION_PDU_TYPE_BIND_DATA_TPT_RSPN_NEW:
            return Plain<CMmBindDataTptResponseNew>(body);
        case MM_SESSION_PDU_TYPE_CHANNEL_CHANGED:
            return Plain<CMmChannelChangePDUResponse>(body);
        case MM_SESSION_PDU_TYPE_CHANNEL_SUBSCRIBE:
            return Plain<CMmChannelSubscribePDUResponse>(body);
        case MM_SESSION_PDU_TYPE_ROSTER_CHANGED:
            return Plain<CMmRosterChangePDUResponse>(body);
        case MM_SESSION_PDU_TYPE_SESSION_STATUS:
            return Plain<CMmSessionStatusPUDResponse>(body);
        case MM_SESSION_PDU_TYPE_PERF_REPT:
            return Plain<CMmPerfReptPDU>(body);
        case MM_SESSION_PDU_TYPE_REJECT_USER:
            return Plain<CMmSessionRejectUserPDU>(body);
        case MM_SESSION_PDU_TYPE_RECV_STATUS_RPT:
            return Plain<CMmRecvStausRptPDU>(body);
        case MM_SESSION_PDU_TYPE_ENCRYPT_INFO_EX:
            return Plain<CMmSessionServerEncryptInfoExPdu>(body);
        case MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_198:
        case MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_199:
        case MM_SESSION_PDU_TYPE_QOS_DOWNLINK_REPORT:
        case MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_255:
            return CMmQosDownLinkReportPdu(type).Decode(body);
        case MM_SESSION_PDU_TYPE_STRELVO_VIDEO_DATA:
            return Plain<CMmPduStrelvoVideoData>(body);
        case MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RSPN:
            return Plain<CMmPduSessionDataCRCNegotiateRspn>(body);
        case MM_SESSION_PDU_TYPE_CLIENT_PUB_ADDR_INFO:
            return Plain<CMmPduSessionClientPubAddrInfo>(body);
        case MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RSPN:
            return Plain<CMmPduSessionMediaNegotiateRspn>(body);
        case MM_SESSION_PDU_TYPE_BASE:
            return Plain<CMmAppDataPduQ58>(body);
        case MM_SESSION_PDU_TYPE_VOIP_DATA_COMBINED: {
            CMmVOIPDataCombinedPDUQ58 pdu;
            CmResult rv = pdu.Decode(body);
            size_t total = 0;
            std::string packet;
            unsigned char left = 1;
            while (rv == CM_OK && left > 0 && pdu.GetPacket(packet, &left) == CM_OK) total += packet.size();
            if (total > in.size) std::abort();
            return rv;
        }
        case MM_SESSION_PDU_TYPE_APP_DATA_ZOV2: {
            CMmApplicationDataPDUZOV2 pdu;
            CmResult rv = pdu.Decode(body);
            if (rv == CM_OK && check) ExpectRoundTrip(pdu, 7 + pdu.m_dwDataLen, in, body.GetChainedLength());
            return rv;
        }
        case MM_SESSION_PDU_TYPE_APP_COMMAND_ZOV2:
        case MM_SESSION_PDU_TYPE_APP_COMMAND_Q58: {
            CMmApplicationCommandPduQ58 pdu;
            pdu.m_byType = type;
            CmResult rv = pdu.Decode(body);
            pdu.SetData(pdu.m_strRecvData.data(), pdu.m_dwDataLen);
            if (rv == CM_OK && check) ExpectRoundTrip(pdu, pdu.GetLength(), in, body.GetChainedLength());
            return rv;
        }
        case MM_SESSION_PDU_TYPE_SVC_ENGINE_DATA: {
            CMmAppDataSvcEngine pdu;
            CmResult rv = pdu.Decode(body);
            pdu.m_pData = pdu.m_recved_data.data();
            if (rv == CM_OK && check) ExpectRoundTrip(pdu, pdu.GetLength(), in, body.GetChainedLength());
            return rv;
        }
        case MM_SESSION_PDU_TYPE_MEDIA_STREAMING_DATA: {
            AppMediaStreamingData pdu;
            CmResult rv = pdu.Decode(body);
            pdu.m_pData = pdu.m_recved_data.data();
            // GetLen knows only a first byte of 0; the encoder writes any.
            if (rv == CM_OK && check)
                ExpectRoundTrip(pdu, 27 + uint32_t(pdu.m_wDataLen), in, body.GetChainedLength());
            return rv;
        }
        case MM_SESSION_PDU_TYPE_RTCP_DATA: {
            CMmRTCPDataPDU pdu;
            CmResult rv = pdu.Decode(body);
            if (rv == CM_OK && check) ExpectRoundTrip(pdu, pdu.GetLength(), in, body.GetChainedLength());
            return rv;
        }
        default:
            return CM_ERROR_NOT_FOUND;
    }
}

CmResult DecodeOnce(const Input& in, size_t split)
{
    CCmMessageBlock head(static_cast<uint32_t>(split), reinterpret_cast<const char*>(in.data), 0,
                         static_cast<uint32_t>(split));
    if (split < in.size) {
        const uint32_t rest = static_cast<uint32_t>(in.size - split);
        head.Append(new CCmMessageBlock(rest, reinterpret_cast<const char*>(in.data + split), 0, rest));
    }
    CMmSessionPDUBase type;
    if (type.DecodeType(head) != CM_OK) return CM_ERROR_FAILURE;
    return DecodeBody(type.GetType(), head, in, split == in.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20)) return 0;
    const Input in{data, size};
    const CmResult whole = DecodeOnce(in, size);
    // A PDU split over two blocks decodes the same way.
    if (size > 2 && DecodeOnce(in, 1 + (size - 1) / 2) != whole) std::abort();
    return 0;
}
