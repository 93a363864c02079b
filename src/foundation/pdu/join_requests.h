#pragma once

#include <cstdint>
#include <utility>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/pdu/session_pdu.h"

// Join requests: 49 for a type-16 session, 206 for the others (205 is only its base).
// The ticket and the user information are never traced.

// The fields of a join request. User information is present once set, even when
// empty; the flag on the wire says whether it follows.
class CMmSessionJoinPDURequest : public CMmSessionPDUBase {
public:
    void SetTicket(const char* ticket, size_t length)
    {
        m_strTicket = CCmString(ticket, ticket ? length : 0);
    }
    // A null text removes the user information.
    void SetUserInfo(const char* userInfo, size_t length)
    {
        m_bUserInfo = userInfo != nullptr;
        m_strUserInfo = CCmString(userInfo, userInfo ? length : 0);
    }
    uint32_t GetUserInfoLength() const { return m_bUserInfo ? uint32_t(m_strUserInfo.size()) : 0; }

    uint8_t m_byEncryptType = 0;
    uint8_t m_bySessionType = 0;
    uint16_t m_wSequence = 0;
    CCmString m_strTicket;
    CCmString m_strUserInfo;
    bool m_bUserInfo = false;
    uint32_t m_dwUserInfoFlag = 1;  // set by Encode from m_bUserInfo
    uint32_t m_dwMgrSequence = 0;   // echoed by the join answer

protected:
    explicit CMmSessionJoinPDURequest(uint8_t type) : CMmSessionPDUBase(type) {}
    // Ticket, manager sequence, flag and, when flagged, the user information.
    CmResult EncodeTail(CCmMessageBlock& block);
};

// 49: encrypt type, session type, sequence, ticket, manager sequence, user-information
// flag, user information.
class CMmSessionJoinPDURequestZOV2Play : public CMmSessionJoinPDURequest {
public:
    CMmSessionJoinPDURequestZOV2Play() : CMmSessionJoinPDURequest(MM_SESSION_PDU_TYPE_JOIN_SESSION_ZOV2_PLAY)
    {
    }
    CmResult Encode(CCmMessageBlock& block);
    // The session's block size; two bytes stay unused without user information.
    uint32_t GetBlockSize() const
    {
        return 17 + uint32_t(m_strTicket.size()) + uint32_t(m_strUserInfo.size());
    }
    uint32_t GetLength() const { return GetBlockSize() - (m_bUserInfo ? 0 : 2); }
};

// 205: required version, client version, features, reserve info, breakout value flag,
// breakout flag, then encrypt type, session type, sequence and the join tail of 49.
class CMmCommPduJoinSessRequest : public CMmSessionJoinPDURequest {
public:
    static constexpr uint32_t kDefaultRequiredVersion = 0x3040200;
    static constexpr uint32_t kDefaultClientVersion = 0x1F0001;

    CMmCommPduJoinSessRequest(uint8_t encryptType = 0, uint8_t sessionType = 0, uint16_t sequence = 0,
                              const char* ticket = nullptr, uint16_t ticketLength = 0,
                              const char* userInfo = nullptr, uint16_t userInfoLength = 0,
                              uint32_t mgrSequence = 0, uint32_t requiredVersion = kDefaultRequiredVersion,
                              uint32_t clientVersion = kDefaultClientVersion, uint32_t features = 0,
                              const CMmReserveInfo& resv = {}, uint8_t breakoutValueFlag = 0,
                              uint8_t breakoutFlag = 0);
    CmResult Encode(CCmMessageBlock& block);
    // The session's block size; two bytes stay unused without user information.
    uint32_t GetBlockSize() const
    {
        return 43 + uint32_t(m_strTicket.size()) + uint32_t(m_strUserInfo.size()) +
               m_ResvInfo.GetTextLength();
    }
    uint32_t GetLength() const { return GetBlockSize() - (m_bUserInfo ? 0 : 2); }

    uint32_t m_dwRequiredVersion;
    uint32_t m_dwClientVersion;
    uint32_t m_dwFeatures;
    CMmReserveInfo m_ResvInfo;
    uint8_t m_byBreakoutValueFlag;
    uint8_t m_byBreakoutFlag;
};

// 206: the same object typed 206; the session sends this one.
class CMmCommPduStdJoinSessRequest : public CMmCommPduJoinSessRequest {
public:
    // The arguments of CMmCommPduJoinSessRequest's constructor.
    template <class... Args>
    explicit CMmCommPduStdJoinSessRequest(Args&&... args)
        : CMmCommPduJoinSessRequest(std::forward<Args>(args)...)
    {
        m_byType = MM_SESSION_PDU_TYPE_STD_JOIN_SESSION_RQST;
    }
};
