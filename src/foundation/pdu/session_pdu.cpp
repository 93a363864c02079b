/*
 * Describes the session PDU types in a constant table and supplies code common to PDUs: reading
 * the leading type byte, owning a packet's block chain and reporting failed assertions. DecodeType
 * stores the byte and moves the block past it, so that the class's own Decode starts at the first
 * field. MmFindPduType turns such a byte into its table entry, which gives the classes, the
 * transports and the handling. The table is built and its order checked at compile time, so
 * lookups need no setup or locking.
 */
#include "foundation/pdu/session_pdu.h"

#include <algorithm>
#include <array>

#include "dorn/byte_stream.h"
#include "dorn/trace.h"
#include "foundation/pdu/pdu_codec.h"

namespace {

using H = MmPduHandling;
// Short names for the transport bits, which can be joined: CMD | DATA is 1 | 2 = 3, as types 76,
// 212 and 213 have for receiving. The constant result fits uint8_t, so the braces accept it.
constexpr uint8_t CMD = MM_PDU_ON_CMD;
constexpr uint8_t DATA = MM_PDU_ON_DATA;
constexpr uint8_t NONE = MM_PDU_ON_NONE;

// Kept in ascending type order: MmFindPduType searches it by halves.
constexpr std::array<MmPduCatalogueEntry, 48> kCatalogue = {{
    {12, "MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN", nullptr, "CMmSessionJoinPDUResponse", NONE, CMD,
     H::Decoded},
    {13, "MM_SESSION_PDU_TYPE_LEAVE_SESSION_RQST", "CMmSessionLeavePDURequest", nullptr, CMD, NONE, H::Sent},
    {14, "MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN", nullptr, "CMmSessionLeavePDUResponse", NONE, CMD,
     H::Decoded},
    {15, "MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RQST", "CMmChannelJoinPDURequest", nullptr, CMD, NONE, H::Sent},
    {16, "MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN", nullptr, "CMmChannelJoinPDUResponse", NONE, CMD,
     H::Decoded},
    {17, "MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RQST", "CMmChannelLeavePDURequest", nullptr, CMD, NONE, H::Sent},
    {18, "MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RSPN", nullptr, nullptr, NONE, CMD, H::NotDecoded},
    {19, "MM_SESSION_PDU_TYPE_CHANGE_ROLE_RQST", "CMmChangeRoleRequest", nullptr, CMD, NONE, H::Sent},
    {21, "MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST", "CMmBindDataChannelRequest",
     "CMmBindDataChannelResponse", DATA, CMD, H::Decoded},
    {22, "MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RSPN", nullptr, "CMmBindDataChannelResponse", NONE, DATA,
     H::Decoded},
    {23, "MM_SESSION_PDU_TYPE_CHANNEL_CHANGED", nullptr, "CMmChannelChangePDUResponse", NONE, CMD,
     H::Decoded},
    {24, "MM_SESSION_PDU_TYPE_CHANNEL_SUBSCRIBE", nullptr, "CMmChannelSubscribePDUResponse", NONE, CMD,
     H::Decoded},
    {25, "MM_SESSION_PDU_TYPE_ROSTER_CHANGED", nullptr, "CMmRosterChangePDUResponse", NONE, CMD, H::Decoded},
    {26, "MM_SESSION_PDU_TYPE_SESSION_STATUS", nullptr, "CMmSessionStatusPUDResponse", NONE, CMD, H::Decoded},
    {31, "MM_SESSION_PDU_TYPE_IGNORED_31", nullptr, nullptr, NONE, CMD, H::Ignored},
    {39, "MM_SESSION_PDU_TYPE_APP_DATA_ZOV2", "CMmApplicationDataPDUZOV2", "CMmApplicationDataPDUZOV2", NONE,
     DATA, H::Decoded},
    {49, "MM_SESSION_PDU_TYPE_JOIN_SESSION_ZOV2_PLAY", "CMmSessionJoinPDURequestZOV2Play", nullptr, CMD, NONE,
     H::Sent},
    {51, "MM_SESSION_PDU_TYPE_APP_COMMAND_ZOV2", "CMmApplicationCommandPDUZOV2",
     "CMmApplicationCommandPDUZOV2", CMD, CMD, H::Decoded},
    {66, "MM_SESSION_PDU_TYPE_IGNORED_66", nullptr, nullptr, NONE, DATA, H::Ignored},
    {68, "MM_SESSION_PDU_TYPE_PERF_REPT", nullptr, "CMmPerfReptPDU", NONE, CMD, H::Decoded},
    {69, "MM_SESSION_PDU_TYPE_REJECT_USER", nullptr, "CMmSessionRejectUserPDU", NONE, CMD, H::Decoded},
    {70, "MM_SESSION_PDU_TYPE_RECV_STATUS_RPT", "CMmSVCClientInfoCollection", "CMmRecvStausRptPDU", CMD, CMD,
     H::Decoded},
    {72, "MM_SESSION_PDU_TYPE_VOIP_DATA_COMBINED", "CMmVOIPDataCombinedPDUQ58", "CMmVOIPDataCombinedPDUQ58",
     DATA, DATA, H::Decoded},
    {76, "MM_SESSION_PDU_TYPE_APP_COMMAND_Q58", "CMmApplicationCommandPduQ58", "CMmApplicationCommandPduQ58",
     CMD, CMD | DATA, H::Decoded},
    {80, "MM_SESSION_PDU_TYPE_SVC_ENGINE_DATA", "CMmAppDataSvcEngine", "CMmAppDataSvcEngine", DATA, DATA,
     H::Decoded},
    {81, "MM_SESSION_PDU_TYPE_ENCRYPT_INFO_EX", nullptr, "CMmSessionServerEncryptInfoExPdu", NONE, CMD,
     H::Decoded},
    {195, "MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2", nullptr, "CMmSessionJoinPDUResponseV2", NONE, CMD,
     H::Decoded},
    {196, "MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST_V2", "CMmBindDataChannelRequestV2", nullptr, DATA, NONE,
     H::Sent},
    {198, "MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_198", nullptr, "CMmQosDownLinkReportPdu", NONE, CMD,
     H::Decoded},
    {199, "MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_199", nullptr, "CMmQosDownLinkReportPdu", NONE, CMD,
     H::Decoded},
    {201, "MM_SESSION_PDU_TYPE_STRELVO_VIDEO_DATA", nullptr, "CMmPduStrelvoVideoData", NONE, DATA,
     H::Decoded},
    {205, "MM_SESSION_PDU_TYPE_COMM_JOIN_SESSION_RQST", "CMmCommPduJoinSessRequest", nullptr, CMD, NONE,
     H::Sent},
    {206, "MM_SESSION_PDU_TYPE_STD_JOIN_SESSION_RQST", "CMmCommPduStdJoinSessRequest", nullptr, CMD, NONE,
     H::Sent},
    {209, "MM_SESSION_PDU_TYPE_MEDIA_STREAMING_DATA", "AppMediaStreamingData", "AppMediaStreamingData", DATA,
     DATA, H::Decoded},
    {210, "MM_SESSION_PDU_TYPE_BIND_RQST_EX", "CMmBindRequestEx", nullptr, DATA, NONE, H::Sent},
    {211, "MM_SESSION_PDU_TYPE_PROXY_NOTICE_211", nullptr, nullptr, NONE, DATA, H::PassedOn},
    {212, "MM_SESSION_PDU_TYPE_QOS_DOWNLINK_REPORT", nullptr, "CMmQosDownLinkReportPdu", NONE, CMD | DATA,
     H::Decoded},
    {213, "MM_SESSION_PDU_TYPE_QOS_CONTROL", nullptr, "CMmQosControlPdu", NONE, CMD | DATA, H::Decoded},
    {215, "MM_SESSION_PDU_TYPE_BIND_DATA_TPT_RSPN_NEW", nullptr, "CMmBindDataTptResponseNew", NONE, DATA,
     H::Decoded},
    {216, "MM_SESSION_PDU_TYPE_BIND_RQST_EX_V2", "CMmBindRequestExV2", nullptr, DATA, NONE, H::Sent},
    {220, "MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RQST", "CMmPduSessionDataCRCNegotiateRqst", nullptr, CMD,
     NONE, H::Sent},
    {221, "MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RSPN", nullptr, "CMmPduSessionDataCRCNegotiateRspn", NONE,
     CMD, H::Decoded},
    {230, "MM_SESSION_PDU_TYPE_CLIENT_INFO", "CMmPduSessionClientInfo", nullptr, CMD, NONE, H::Sent},
    {231, "MM_SESSION_PDU_TYPE_CLIENT_PUB_ADDR_INFO", nullptr, "CMmPduSessionClientPubAddrInfo", NONE, CMD,
     H::Decoded},
    {241, "MM_SESSION_PDU_TYPE_RTCP_DATA", "CMmRTCPDataPDU", "CMmRTCPDataPDU", CMD, CMD, H::Decoded},
    {252, "MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RQST", "CMmPduSessionMediaNegotiateRqst", nullptr, CMD, NONE,
     H::Sent},
    {253, "MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RSPN", nullptr, "CMmPduSessionMediaNegotiateRspn", NONE, CMD,
     H::Decoded},
    {255, "MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_255", nullptr, "CMmQosDownLinkReportPdu", NONE, CMD,
     H::Decoded},
}};

// Compares each entry with the one before it. Equal types fail as well, so a duplicate code cannot
// enter the table. An entry removed without lowering the array's 48 also fails: the unfilled last
// slot has type 0, which cannot follow 255.
constexpr bool Ascending()
{
    for (size_t i = 1; i < kCatalogue.size(); ++i)
        if (kCatalogue[i - 1].type >= kCatalogue[i].type) return false;
    return true;
}
// Turns a misplaced entry into a build error; at run time the search would merely miss some types
// without any sign.
static_assert(Ascending());

}  // namespace

std::span<const MmPduCatalogueEntry> MmPduCatalogue()
{
    // The span points into static storage, so it stays valid for the whole run.
    return kCatalogue;
}

const MmPduCatalogueEntry* MmFindPduType(uint8_t type)
{
    // lower_bound gives the first entry whose type is not below the one sought, so a gap has to be
    // ruled out by the equality test: 20 stops at the entry for 21 and returns null, while 21
    // stops there and returns it.
    auto it = std::lower_bound(kCatalogue.begin(), kCatalogue.end(), type,
                               [](const MmPduCatalogueEntry& e, uint8_t t) { return e.type < t; });
    return it != kCatalogue.end() && it->type == type ? &*it : nullptr;
}

CMmSessionPDUBase::~CMmSessionPDUBase() = default;

CmResult CMmSessionPDUBase::DecodeType(CCmMessageBlock& block)
{
    // Every received PDU starts here: a first block that holds the byte is read in line.
    const CCmMessageBlock& view = block;
    if (const char* top = view.GetTopLevelReadPtr(); top && view.GetTopLevelLength() > 0) {
        // Plain char may be signed: byte 0xC3 can read as -61, and the cast gives 195 again.
        m_byType = static_cast<uint8_t>(*top);
        // Both paths must consume the byte, or the class's Decode would take the type for its
        // first field.
        block.AdvanceTopLevelReadPtr(1);
        return CM_OK;
    }
    CCmByteStreamNetwork stream(block);
    // Read into a local first, so a failed read cannot disturb m_byType, which is stored only
    // after the result check.
    uint8_t type = m_byType;
    stream >> type;
    // The read result alone: IsGood loads both results as one word right after the read
    // stored one of them, which stalls.
    if (stream.GetResultRead() != CM_OK) return CM_ERROR_FAILURE;
    m_byType = type;
    return CM_OK;
}

IStreamDataPacket::~IStreamDataPacket()
{
    // The packet is the chain's sole owner, so pointers obtained from GetData are dead after this.
    if (m_pData) m_pData->DestroyChained();
}

void IStreamDataPacket::SetData(CCmMessageBlock* data)
{
    // Passing the chain already held must do nothing: without this test it would be destroyed and
    // then kept as a dangling pointer. Passing null frees the held chain and leaves the packet
    // empty.
    if (data == m_pData) return;
    if (m_pData) m_pData->DestroyChained();
    m_pData = data;
}

void torvel::pdu::AssertFailed(int line, const char* expr)
{
    // The sign of the trace mask picks the route: zero or above sends the line and expression to
    // the trace, while a negative mask calls cm_assertion_report, which gets neither.
    if (get_external_trace_mask() >= 0)
        ::dorn::AssertionTrace("MmSessionPDU", line, expr);
    else
        cm_assertion_report();
}
