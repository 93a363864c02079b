#pragma once

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/session_id.h"

// Bind requests, sent on a new data transport. A type-16 session sends 21, or 196 when
// the second value of its reserve info is non-zero; the other session types send 210,
// or 216 when that value is non-zero. The token of 196 and 216 is the conference id as
// decimal text.

// 21: user id, session id, conference id u32.
class CMmBindDataChannelRequest : public CMmSessionPDUBase {
public:
    CMmBindDataChannelRequest(const CMmSID& userId = CMmSID(), uint32_t confId = 0,
                              const CMmSID& sessionId = CMmSID());
    CmResult Encode(CCmMessageBlock& block) const;
    static constexpr uint32_t GetLength() { return 13; }

    CMmSID m_UserId;
    uint32_t m_dwConfId;
    CMmSID m_SessionId;
};

// 196: user id, session id, token text.
class CMmBindDataChannelRequestV2 : public CMmSessionPDUBase {
public:
    CMmBindDataChannelRequestV2(uint32_t userId = 0, const CCmString& token = {}, uint32_t sessionId = 0);
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 11 + uint32_t(m_strToken.size()); }

    CMmSID m_UserId;
    CCmString m_strToken;
    CMmSID m_SessionId;
};

// 210: user id, session id, conference id, application data type, client version,
// reserve info.
class CMmBindRequestEx : public CMmSessionPDUBase {
public:
    static constexpr uint32_t kDefaultClientVersion = 0x1F0001;

    CMmBindRequestEx(const CMmSID& userId = CMmSID(), const CMmSID& sessionId = CMmSID(), uint32_t confId = 0,
                     uint32_t appDataType = 0, uint32_t clientVersion = kDefaultClientVersion,
                     const CMmReserveInfo& resv = {});
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 33 + m_ResvInfo.GetTextLength(); }

    CMmSID m_UserId;
    CMmSID m_SessionId;
    uint32_t m_dwConfId;
    uint32_t m_dwAppDataType;
    uint32_t m_dwClientVersion;
    CMmReserveInfo m_ResvInfo;
};

// 216: user id, session id, token text, application data type, client version,
// reserve info.
class CMmBindRequestExV2 : public CMmSessionPDUBase {
public:
    CMmBindRequestExV2(uint32_t userId = 0, const CCmString& token = {}, uint32_t sessionId = 0,
                       uint32_t appDataType = 0,
                       uint32_t clientVersion = CMmBindRequestEx::kDefaultClientVersion,
                       const CMmReserveInfo& resv = {});
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 31 + uint32_t(m_strToken.size()) + m_ResvInfo.GetTextLength(); }

    CMmSID m_UserId;
    CCmString m_strToken;
    CMmSID m_SessionId;
    uint32_t m_dwAppDataType;
    uint32_t m_dwClientVersion;
    CMmReserveInfo m_ResvInfo;
};
