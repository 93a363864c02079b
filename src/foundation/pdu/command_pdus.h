#pragma once

#include <cstdint>
#include <string_view>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/pdu/pdu_reports.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/session_id.h"

// PDUs of both directions on the command transport (commands, RTCP, the client-info
// and receive-status pair of type 70) and application data PDU 39.

// 51 (and 76, which derives): command byte, peer id, a u32, a u16, data text, session
// id. Sent data is the caller's and must outlive the encode; received data is kept in
// m_strRecvData, and m_dwDataLen holds its length.
class CMmApplicationCommandPDUZOV2 : public CMmSessionPDUBase {
public:
    // The session's block for a send: GetLength() and two spare bytes.
    static constexpr uint32_t kSendBlockExtra = 20;

    CMmApplicationCommandPDUZOV2() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_APP_COMMAND_ZOV2) {}
    void SetData(const char* data, uint32_t length)
    {
        m_pData = data;
        m_dwDataLen = length;
    }
    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);
    uint32_t GetLength() const { return 18 + m_dwDataLen; }

    uint8_t m_byCommand = 0;
    CMmSID m_SessionId;
    CMmSID m_PeerId;
    uint32_t m_dwReserved = 0;
    uint32_t m_dwDataLen = 0;
    const char* m_pData = nullptr;
    uint16_t m_wValue = 0;
    CCmString m_strRecvData;

protected:
    explicit CMmApplicationCommandPDUZOV2(uint8_t type) : CMmSessionPDUBase(type) {}
};

// 76: the same fields and codec.
class CMmApplicationCommandPduQ58 : public CMmApplicationCommandPDUZOV2 {
public:
    CMmApplicationCommandPduQ58() : CMmApplicationCommandPDUZOV2(MM_SESSION_PDU_TYPE_APP_COMMAND_Q58) {}
};

// 39: SID, data text. Nothing sends it; the codec is virtual.
class CMmApplicationDataPDUZOV2 : public CMmSessionPDUBase {
public:
    CMmApplicationDataPDUZOV2() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_APP_DATA_ZOV2) {}
    ~CMmApplicationDataPDUZOV2() override;

    // Type, SID, then one text of m_dwDataLen bytes made of the object's data less its
    // last `tailLength` bytes and then `tail`. Fails, writing nothing, when the tail is
    // longer than the data or the data holds fewer than m_dwDataLen bytes.
    virtual CmResult EncodeWithData(CCmMessageBlock& block, uint32_t tailLength, const char* tail) const;
    virtual CmResult Encode(CCmMessageBlock& block) const;
    virtual CmResult Decode(CCmMessageBlock& block);

    CMmSID m_SessionId;
    CCmString m_strData;
    uint32_t m_dwDataLen = 0;
};

// 241: flow type u32, RTCP data text.
class CMmRTCPDataPDU : public CMmSessionPDUBase {
public:
    CMmRTCPDataPDU(uint32_t flowType = 0, const CCmString& data = {})
        : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_RTCP_DATA), m_dwFlowType(flowType), m_strData(data)
    {
    }
    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);
    uint32_t GetLength() const { return 7 + uint32_t(m_strData.size()); }

    uint32_t m_dwFlowType;
    CCmString m_strData;
};

// 70 as sent: user id, length u32, the text and a NUL (the length counts the NUL), the
// last u32.
class CMmSVCClientInfoCollection : public IStreamDataPacket {
public:
    CMmSVCClientInfoCollection(uint32_t userId, const char* text, uint32_t textLength, uint32_t lastValue);
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 13 + m_dwTextLen; }

    CMmSID m_UserId;
    CCmString m_strText;  // the NUL included
    uint32_t m_dwTextLen;
    uint32_t m_dwLastValue;
};

// 70 as received: a u8, three SIDs, a u32, six u16 values.
class CMmRecvStausRptPDU : public CMmSessionPDUBase {
public:
    CMmRecvStausRptPDU() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_RECV_STATUS_RPT) {}
    CmResult Decode(CCmMessageBlock& block);

    CMmSID m_Sids[3];
    StRecvStatus m_RecvStatus;
};
