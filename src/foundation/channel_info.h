/*
 * Holds the description of one channel and converts it to and from its wire form. The object is a
 * plain copyable value; after construction the owner can be changed alone through its setter,
 * while Decode replaces all the fields.
 */
#pragma once

#include <torvel/export.h>

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/session_id.h"

// One channel of a session. Wire form: session id, channel id, owner id, description
// (u16 length and bytes), traffic type u8.
class TORVEL_API CMmChannelInfo {
public:
    CMmChannelInfo() = default;
    CMmChannelInfo(const CMmSID& sessionId, const CMmSID& channelId, const CMmSID& ownerId,
                   const CCmString& description, uint8_t trafficType);
    CMmChannelInfo(const CMmChannelInfo&) = default;
    CMmChannelInfo& operator=(const CMmChannelInfo&) = default;
    ~CMmChannelInfo();

    CMmSID GetSessionId() const { return m_SessionId; }
    CMmSID GetChannalId() const { return m_ChannelId; }
    CMmSID GetUserOwnerId() const { return m_OwnerId; }
    void SetUserOwnerId(const CMmSID& ownerId) { m_OwnerId = ownerId; }
    CCmString GetDescription() const { return m_strDescription; }
    uint8_t GetTrafficType() const { return m_byTrafficType; }

    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);
    // The 15 fixed bytes are three ids of 4, the text length of 2 and the traffic type of 1. A
    // description of 5 bytes gives 20.
    uint32_t GetLength() const { return static_cast<uint32_t>(m_strDescription.size()) + 15; }

private:
    CMmSID m_SessionId;
    CMmSID m_ChannelId;
    CMmSID m_OwnerId;
    CCmString m_strDescription;
    uint8_t m_byTrafficType = 5;
};
