#pragma once

#include <cstdint>
#include <vector>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "foundation/channel_info.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/roster_info.h"
#include "foundation/session_id.h"

// The list notices. Each owns the records it decodes; a new decode replaces them. The
// count comes from the wire and is checked against the bytes left before any record
// is made.

// 23: session id, a u32, change type u8, count u32, the channel records.
class CMmChannelChangePDUResponse : public CMmSessionPDUBase {
public:
    // The smallest encoded channel record.
    static constexpr uint32_t kMinRecordLength = 15;

    CMmChannelChangePDUResponse() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_CHANNEL_CHANGED) {}
    CmResult Decode(CCmMessageBlock& block);
    CMmChannelInfo* GetChannelList() { return m_Channels.empty() ? nullptr : m_Channels.data(); }
    uint32_t GetChannelCount() const { return m_dwCount; }

    CMmSID m_SessionId;
    uint32_t m_dwValue = 0;
    uint8_t m_byChangeType = 0;
    uint32_t m_dwCount = 0;
    std::vector<CMmChannelInfo> m_Channels;
};

// 25: a u8, session id, a u32, count u32, the roster records with their media.
class CMmRosterChangePDUResponse : public CMmSessionPDUBase {
public:
    // The smallest encoded roster record with its media flag.
    static constexpr uint32_t kMinRecordLength = 23;

    CMmRosterChangePDUResponse() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_ROSTER_CHANGED) {}
    CmResult Decode(CCmMessageBlock& block);
    CMmRosterInfo* GetRosterList() { return m_Rosters.empty() ? nullptr : m_Rosters.data(); }
    uint32_t GetRosterCount() const { return m_dwCount; }

    uint8_t m_byValue = 0;
    CMmSID m_SessionId;
    uint32_t m_dwValue = 0;
    uint32_t m_dwCount = 0;
    std::vector<CMmRosterInfo> m_Rosters;
};
