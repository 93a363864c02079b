#pragma once

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/pdu/pdu_reports.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/session_id.h"

// Server notices on the command transport whose fields reach the sink as records.

// 68: two u16 values.
class CMmPerfReptPDU : public CMmSessionPDUBase {
public:
    CMmPerfReptPDU() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_PERF_REPT) {}
    CmResult Decode(CCmMessageBlock& block);

    StPerfRept m_PerfRept;
};

// 69: session id, user id, reason u32, kind u8, then by kind: 0 nothing, 1 a u32, 2 a
// text. Other kinds fail.
class CMmSessionRejectUserPDU : public CMmSessionPDUBase {
public:
    CMmSessionRejectUserPDU() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_REJECT_USER) {}
    CmResult Decode(CCmMessageBlock& block);

    CMmSID m_SessionId;
    CMmSID m_UserId;
    uint32_t m_dwReason = 0;
    uint8_t m_byKind = 0;
    uint32_t m_dwKindValue = 0;
    CCmString m_strKindText;
};

// 81: session id, then the encryption information in the wire order u32 (second
// field), u16 (key version), u32 (fourth), text (random), u32 (sixth), text (IV).
class CMmSessionServerEncryptInfoExPdu : public CMmSessionPDUBase {
public:
    CMmSessionServerEncryptInfoExPdu() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_ENCRYPT_INFO_EX) {}
    CmResult Decode(CCmMessageBlock& block);

    CMmSID m_SessionId;
    MmSessionEncryptInfoEx m_EncryptInfo;
};

// 198, 199, 212, 255: version u8, five u32; version 1 only: a u8 and two more u32.
class CMmQosDownLinkReportPdu : public CMmSessionPDUBase {
public:
    explicit CMmQosDownLinkReportPdu(uint8_t type = MM_SESSION_PDU_TYPE_QOS_DOWNLINK_REPORT)
        : CMmSessionPDUBase(type)
    {
    }
    CmResult Decode(CCmMessageBlock& block);

    uint8_t m_byVersion = 0;
    MmDownLinkNetStatusForSvc m_Status;
    uint8_t m_byV1Value = 0;
};

// 213: a u8, the app data type (u32), a text. Only the app data type is read by the
// receivers: it names the data transport the notice is about.
class CMmQosControlPdu : public CMmSessionPDUBase {
public:
    CMmQosControlPdu() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_QOS_CONTROL) {}
    CmResult Decode(CCmMessageBlock& block);

    uint8_t m_byValue = 0;
    uint32_t m_dwAppDataType = 0;
    CCmString m_strValue;
};
