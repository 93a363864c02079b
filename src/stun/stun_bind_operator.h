#pragma once

// CMmStunBindOperator: the ICE connectivity check of one media data connection, and the
// writing half of the length framing of media on TCP.

#include <torvel/export.h>

#include <array>
#include <cstdint>
#include <string>

#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/session_id.h"
#include "stun/stun_message.h"
#include "stun/stun_operator.h"

class CCmInetAddr;
class CCmMessageBlock;
class ICmTransport;

class TORVEL_API CMmStunBindOperator : public IMmStunOperator {
public:
    // Mode bits: the checking side sends requests, the answering side answers them.
    enum : uint32_t { STUN_MODE_CHECKING = 0x1, STUN_MODE_ANSWERING = 0x4 };
    // State bits.
    enum : uint32_t {
        STUN_STATE_REQUEST_SENT = 0x01,
        STUN_STATE_CANDIDATE_MATCHED = 0x02,
        STUN_STATE_REQUEST_RECEIVED = 0x04,
        STUN_STATE_RESPONSE_SENT = 0x08,
        STUN_STATE_DETECT_FINISHED = 0x10,
        STUN_STATE_CANDIDATE_SENT = 0x20,
    };
    static constexpr uint32_t kPriority = 603562;
    static constexpr uint32_t kBufferSize = 1056;

    explicit CMmStunBindOperator(uint32_t aMode);
    CMmStunBindOperator(const CMmStunBindOperator& other);
    CMmStunBindOperator& operator=(const CMmStunBindOperator& other);
    ~CMmStunBindOperator() override;

    CmResult Initialize(CCmString str_IcePwd, CCmString str_IceUfrag, CCmString strPeer_IcePwd,
                        CCmString strPeer_IceUfrag, int aUDP) override;
    // 0 or 0x46004001; IsLastMessageDropped then tells whether the message was thrown
    // away unread.
    CmResult ProcessStunMessage(CCmMessageBlock& aData, ICmTransport* aTrptId, std::string* aCandidateId) override;
    bool IsStunMessage(CCmMessageBlock& aData) override;

    // A Binding request; with aUseCandidate and aCandidateId, an empty text receives the
    // request's transaction id and a kept one is reused, so resends carry the same id.
    CmResult SendStunRequest(ICmTransport* aTrptId, uint8_t aSessionType, CMmSID aUserId, uint64_t aConfId,
                             int aUseCandidate, std::string* aCandidateId);

    uint32_t GetStunRequestCount();
    void SetStatus(uint32_t aBits) { m_dwState |= aBits; }
    bool SetStunDetection(bool aDetection)
    {
        m_bDetection = aDetection ? 1 : 0;
        return aDetection;
    }
    int IsStunBindFinish() const;
    int IsStunDetectFinish() const;
    int IsStunCandidateSent() const;
    int IsUDP() const { return m_bIsUDP ? 1 : 0; }
    uint32_t GetState() const { return m_dwState; }

    // Whether the last message given to ProcessStunMessage was thrown away unread: it did
    // not decode, failed its integrity check (or no password was configured to check it),
    // was an indication, or answered no request in flight. Its owner ignores such a
    // message instead of failing the connection, so a forged packet costs nothing.
    bool IsLastMessageDropped() const { return m_bLastDropped; }

    // A new decoded record owned by the caller, or null.
    static tagStunMessage* GetStunMessageIceUfrag(CCmMessageBlock& aData, int aUDP, CCmString& aIceUfrag);

    // Writes nLen - 2 (nLen: the frame's total length, prefix included) as a big-endian
    // u16 into data[0] and data[1] and touches nothing else. A null buffer, an nLen below
    // 2 or a payload over 65,535 bytes is logged and nothing is written.
    static CmResult RtpOverTcpFormat(char* data, uint32_t nLen);

protected:
    void Destory() {}
    CmResult SendStunResponse(tagStunMessage* pStunMsg, ICmTransport* aTrptId);
    CmResult SendStunMessage(CCmString aKey, tagStunMessage* pStunMsg, ICmTransport* aTrptId);
    void SetXorAddr(tagStunMessage* msg, const CCmInetAddr& aAddr);

private:
    // Requests whose answers are still expected (a small ring: answers come back quickly
    // or not at all).
    static constexpr size_t kInFlight = 16;
    void RememberRequest(const uint8_t* aId);
    bool TakeRequest(const uint8_t* aId);

    CCmString m_strIcePwd;
    CCmString m_strIceUfrag;
    CCmString m_strPeerIcePwd;
    CCmString m_strPeerIceUfrag;
    uint32_t m_dwState = 0;
    uint32_t m_bIsUDP = 0;
    uint32_t m_dwMode = 0;
    uint32_t m_dwRequestCount = 0;
    uint8_t m_bySessionType = 0;
    uint32_t m_dwUserId = 0;
    uint64_t m_ullConfId = 0;
    uint8_t m_bDetection = 0;
    uint32_t m_dwDetectCount = 0;

    std::array<std::array<uint8_t, STUN_TRANSACTION_ID_SIZE>, kInFlight> m_inFlight{};
    std::array<bool, kInFlight> m_inFlightUsed{};
    size_t m_dwNextInFlight = 0;
    bool m_bLastDropped = false;
};
