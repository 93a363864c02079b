#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <list>
#include <string>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/roster_media.h"
#include "foundation/session_id.h"

// One roster member. It owns its media record, if any.
//
// Wire form A (Encode): node id u32, ticket user id u32, ticket site id u32, user id,
// user name, role u32. Form B (Encode2): form A, a u8 media flag and, when it is set,
// the media record.
class TORVEL_API CMmRosterInfo {
public:
    CMmRosterInfo();
    CMmRosterInfo(uint32_t nodeId, uint32_t ticketUserId, uint32_t ticketSiteId, const CCmString& userName,
                  uint32_t role);
    CMmRosterInfo(uint32_t csi, mediaType_e type, mediaStatus_e status, std::string text, uint32_t number,
                  const std::list<CMediaPayLoad>& payloads);
    // The media is copied deeply.
    CMmRosterInfo(const CMmRosterInfo& other);
    CMmRosterInfo& operator=(const CMmRosterInfo& other);
    virtual ~CMmRosterInfo();

    uint32_t GetNodeId() const { return m_dwNodeId; }
    uint32_t GetTicketUserId() const { return m_dwTicketUserId; }
    uint32_t GetTicketSiteId() const { return m_dwTicketSiteId; }
    CMmSID GetUserId() const { return m_UserId; }
    void SetUserId(const CMmSID& id) { m_UserId = id; }
    CCmString GetUserNameA() const { return m_strUserName; }
    uint32_t GetRole() const { return m_dwRole; }
    void SetRole(uint32_t role) { m_dwRole = role; }
    uint32_t GetServerCSI() const { return m_dwServerCSI; }
    void SetServerCSI(uint32_t csi) { m_dwServerCSI = csi; }
    CMmRosterMedia* GetRosterMedia() const { return m_pRosterMedia; }

    // The role and the user name only.
    void Update(const CMmRosterInfo& other);
    void UpdateMediaStatus(mediaStatus_e status);
    void UpdateRoserMedia(CMmRosterMedia& media);
    // 0 when there is no media or no info.
    uint32_t GetMediaCSI() const;

    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);
    CmResult Encode2(CCmMessageBlock& block) const;
    // A media flag of 0 leaves the record without media (dropping any it had).
    CmResult Decode2(CCmMessageBlock& block);
    uint32_t GetLength() const { return static_cast<uint32_t>(m_strUserName.size()) + 22; }
    uint32_t GetLength2() const;

private:
    void SetMedia(CMmRosterMedia* media);

    uint32_t m_dwNodeId = 0;
    uint32_t m_dwTicketUserId = 0;
    uint32_t m_dwTicketSiteId = 0;
    CMmSID m_UserId;
    CCmString m_strUserName;
    uint32_t m_dwRole = 0;
    uint32_t m_dwServerCSI = 0;
    CMmRosterMedia* m_pRosterMedia = nullptr;
};
