#pragma once

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/session_id.h"

// Requests of the session's own life on the command transport: leaving, channels,
// roles, CRC and SDP negotiation, client information. Each Encode writes the type byte
// and the fields and returns 0, or CM_ERROR_FAILURE when any of it could not be
// written; a sender must not send the block then. GetLength is the encoded size.

// 13: session id, a u32, reason.
class CMmSessionLeavePDURequest : public CMmSessionLeavePDU {
public:
    CMmSessionLeavePDURequest(const CMmSID& sessionId = CMmSID(), uint32_t reserved = 0, uint32_t reason = 0);
    CmResult Encode(CCmMessageBlock& block) const;
    static constexpr uint32_t GetLength() { return 13; }
};

// 15 and 17, one encoder (CMmChannelJoinAndLeavePDU::Encode).
class CMmChannelJoinPDURequest : public CMmChannelJoinAndLeavePDU {
public:
    CMmChannelJoinPDURequest(const CMmSID& sessionId = CMmSID(), const CMmSID& channelId = CMmSID(),
                             const CMmSID& userId = CMmSID());
};

class CMmChannelLeavePDURequest : public CMmChannelJoinAndLeavePDU {
public:
    CMmChannelLeavePDURequest(const CMmSID& sessionId = CMmSID(), const CMmSID& channelId = CMmSID(),
                              const CMmSID& userId = CMmSID());
};

class CMmChangeRolePDU : public CMmSessionPDUBase {
public:
    CMmSID m_SessionId;
    CMmSID m_UserId;
    uint32_t m_dwRole = 0;
    uint32_t m_dwReserved = 0;

protected:
    explicit CMmChangeRolePDU(uint8_t type) : CMmSessionPDUBase(type) {}
};

// 19: session id, user id, the u32, role (the u32 goes before the role).
class CMmChangeRoleRequest : public CMmChangeRolePDU {
public:
    CMmChangeRoleRequest(const CMmSID& sessionId = CMmSID(), const CMmSID& userId = CMmSID(),
                         uint32_t role = 0, uint32_t reserved = 0);
    CmResult Encode(CCmMessageBlock& block) const;
    static constexpr uint32_t GetLength() { return 17; }
};

// 220: session type u16, enable flag u32, a u16 (0), IV text, key text. Older
// descriptions of this PDU call the first text the key and the second the IV; the server
// reads the IV first, so the fields are named for what they carry.
class CMmPduSessionDataCRCNegotiateRqst : public CMmSessionPDUBase {
public:
    CMmPduSessionDataCRCNegotiateRqst(uint8_t enableCrc = 0, uint16_t sessionType = 0,
                                      const CCmString& iv = {}, const CCmString& key = {});
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 13 + uint32_t(m_strIV.size()) + uint32_t(m_strKey.size()); }

    uint16_t m_wSessionType;
    uint32_t m_dwEnableCRC;
    uint16_t m_wReserved = 0;
    CCmString m_strIV;
    CCmString m_strKey;
};

// 230: the u32 (the session type), client information text.
class CMmPduSessionClientInfo : public CMmSessionPDUBase {
public:
    explicit CMmPduSessionClientInfo(const CCmString& clientInfo = {}, uint32_t value = 0);
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 7 + uint32_t(m_strClientInfo.size()); }

    uint32_t m_dwValue;
    CCmString m_strClientInfo;
};

// 252: the u16 (the session type), SDP offer text.
class CMmPduSessionMediaNegotiateRqst : public CMmSessionPDUBase {
public:
    explicit CMmPduSessionMediaNegotiateRqst(const CCmString& sdp = {}, uint16_t sessionType = 0);
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 5 + uint32_t(m_strSDP.size()); }

    uint16_t m_wSessionType;
    CCmString m_strSDP;
};
