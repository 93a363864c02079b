#pragma once

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/pdu/pdu_reports.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/session_id.h"

// The server's answers on the command and data transports. Decode starts after the
// type byte and returns 0, or CM_ERROR_FAILURE when a field is missing; a failed decode
// keeps the fields read before the failure. Keys and IVs are never traced.

// 12: result, session id, user id, a u8, conference id u32, UDP port u16, sequence u32,
// and, when `withServerVersion` is non-zero and 4 more bytes follow anywhere in the
// chain, the server version (0 otherwise).
class CMmSessionJoinPDUResponse : public CMmSessionPDUResponse {
public:
    CMmSessionJoinPDUResponse() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN) {}
    CmResult Decode(CCmMessageBlock& block, int withServerVersion);

    CMmSID m_SessionId;
    CMmSID m_UserId;
    uint8_t m_byValue = 0;
    uint32_t m_dwConfId = 0;
    uint16_t m_wUdpPort = 0;
    uint32_t m_dwSequence = 0;
    uint32_t m_dwServerVersion = 0;
    uint32_t m_dwUnfilled = 0;  // no decoder fills it
};

// 195: as 12 with the conference id as text.
class CMmSessionJoinPDUResponseV2 : public CMmSessionPDUResponse {
public:
    CMmSessionJoinPDUResponseV2() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2) {}
    CmResult Decode(CCmMessageBlock& block, int withServerVersion);

    CMmSID m_SessionId;
    CMmSID m_UserId;
    uint8_t m_byValue = 0;
    CCmString m_strConfId;
    uint16_t m_wUdpPort = 0;
    uint32_t m_dwSequence = 0;
    uint32_t m_dwServerVersion = 0;
};

// 14: result, session id, a u32, and the reason when 4 more bytes follow anywhere in
// the chain (0 otherwise).
class CMmSessionLeavePDUResponse : public CMmSessionLeavePDU, public CMmSessionPDUResponse {
public:
    CMmSessionLeavePDUResponse() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN) {}
    CmResult Decode(CCmMessageBlock& block);
};

// 16: result, session id, channel id, user id, a u32.
class CMmChannelJoinPDUResponse : public CMmChannelJoinAndLeavePDU, public CMmSessionPDUResponse {
public:
    CMmChannelJoinPDUResponse() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN) {}
    CmResult Decode(CCmMessageBlock& block);
};

// 22 on the data transport, 21 on the command transport: result, two SIDs, a u32. The
// result is "not set" until a decode fills it.
class CMmBindDataChannelResponse : public CMmSessionPDUResponse {
public:
    explicit CMmBindDataChannelResponse(uint8_t type = MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RSPN)
        : CMmSessionPDUBase(type)
    {
        m_dwResult = CM_ERROR_NOT_INITIALIZED;
    }
    CmResult Decode(CCmMessageBlock& block);

    CMmSID m_UserId;
    CMmSID m_SessionId;
    uint32_t m_dwValue = 0;
};

// 215: the fields of 22, then the reserve info: its first word is a flag word (bit 0
// CRC check on, bit 2 new key present) and its texts carry the new CRC key material.
class CMmBindDataTptResponseNew : public CMmBindDataChannelResponse {
public:
    CMmBindDataTptResponseNew() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_BIND_DATA_TPT_RSPN_NEW) {}
    CmResult Decode(CCmMessageBlock& block);

    CMmReserveInfo m_ResvInfo;
};

// 24: session id, channel id, a u32, a second u32.
class CMmChannelSubscribePDUResponse : public CMmSessionPDUBase {
public:
    CMmChannelSubscribePDUResponse() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_CHANNEL_SUBSCRIBE) {}
    CmResult Decode(CCmMessageBlock& block);

    CMmSID m_SessionId;
    CMmSID m_ChannelId;
    uint32_t m_dwValue = 0;
    uint32_t m_dwSecondValue = 0;
};

// 26: session id, a u32, status u8.
class CMmSessionStatusPUDResponse : public CMmSessionPDUBase {
public:
    CMmSessionStatusPUDResponse() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_SESSION_STATUS) {}
    CmResult Decode(CCmMessageBlock& block);

    CMmSID m_SessionId;
    uint32_t m_dwValue = 0;
    uint8_t m_byStatus = 0;
};

// 221: session type u16, enable flag u32, a u16, IV text, key text (request 220's
// layout; named for what they carry, as in 220, not as older descriptions name them).
class CMmPduSessionDataCRCNegotiateRspn : public CMmSessionPDUBase {
public:
    CMmPduSessionDataCRCNegotiateRspn() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RSPN) {}
    CmResult Decode(CCmMessageBlock& block);

    uint16_t m_wSessionType = 0;
    uint32_t m_dwEnableCRC = 0;
    uint16_t m_wReserved = 0;
    CCmString m_strIV;
    CCmString m_strKey;
};

// 231: session type u32, address text, port u16.
class CMmPduSessionClientPubAddrInfo : public CMmSessionPDUBase {
public:
    CMmPduSessionClientPubAddrInfo() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_CLIENT_PUB_ADDR_INFO) {}
    CmResult Decode(CCmMessageBlock& block);
    // Points into this PDU: valid while it lives and is not decoded again.
    MmSessionClientPubAddrInfo GetPubAddrInfo() const
    {
        return {m_strAddr.c_str(), uint32_t(m_strAddr.size()), m_wPort};
    }

    uint32_t m_dwSessionType = 0;
    CCmString m_strAddr;
    uint16_t m_wPort = 0;
};

// 253: session type u16, SDP answer text.
class CMmPduSessionMediaNegotiateRspn : public CMmSessionPDUBase {
public:
    CMmPduSessionMediaNegotiateRspn() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RSPN) {}
    CmResult Decode(CCmMessageBlock& block);

    uint16_t m_wSessionType = 0;
    CCmString m_strSDP;
};
