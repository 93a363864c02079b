/*
 * Writes a channel record to a message block and reads it back. Encode and Decode go through the
 * same fields in the same order, so a change to one needs the same change in the other. Both
 * report any failure as CM_ERROR_FAILURE.
 */
#include "foundation/channel_info.h"

#include "foundation/record_codec.h"

using torvel::record::ReadSid;
using torvel::record::ReadText;
using torvel::record::Stream;
using torvel::record::WriteSid;

CMmChannelInfo::CMmChannelInfo(const CMmSID& sessionId, const CMmSID& channelId, const CMmSID& ownerId,
                               const CCmString& description, uint8_t trafficType)
    : m_SessionId(sessionId),
      m_ChannelId(channelId),
      m_OwnerId(ownerId),
      m_strDescription(description),
      m_byTrafficType(trafficType)
{
}

CMmChannelInfo::~CMmChannelInfo() = default;

CmResult CMmChannelInfo::Encode(CCmMessageBlock& block) const
{
    Stream stream(block);
    if (!WriteSid(stream, block, m_SessionId) || !WriteSid(stream, block, m_ChannelId) ||
        !WriteSid(stream, block, m_OwnerId))
        return CM_ERROR_FAILURE;
    stream << m_strDescription << m_byTrafficType;
    return stream.IsGood() ? CM_OK : CM_ERROR_FAILURE;
}

// Fields are read straight into the members: after a failure the object may hold some new values
// and some old ones, so its content should not be used.
CmResult CMmChannelInfo::Decode(CCmMessageBlock& block)
{
    Stream stream(block);
    if (!ReadSid(stream, block, m_SessionId) || !ReadSid(stream, block, m_ChannelId) ||
        !ReadSid(stream, block, m_OwnerId) || !ReadText(stream, m_strDescription))
        return CM_ERROR_FAILURE;
    stream >> m_byTrafficType;
    return stream.IsGood() ? CM_OK : CM_ERROR_FAILURE;
}
