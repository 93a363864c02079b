/*
 * Holds one roster member and turns it into bytes and back, either alone or followed by a flag and
 * its media record. Encode2 and Decode2 run the plain codec first and then continue in the same
 * block with a new Stream, so the position belongs to the block. The media pointer has one owner
 * and is swapped through SetMedia, while copies get a record of their own. When the record object
 * cannot be allocated during a copy, the member is left without media.
 */
#include "foundation/roster_info.h"

#include <new>

#include "foundation/record_codec.h"

using torvel::record::ReadSid;
using torvel::record::ReadText;
using torvel::record::Stream;
using torvel::record::WriteSid;

CMmRosterInfo::CMmRosterInfo() = default;

CMmRosterInfo::CMmRosterInfo(uint32_t nodeId, uint32_t ticketUserId, uint32_t ticketSiteId, const CCmString& userName,
                             uint32_t role)
    : m_dwNodeId(nodeId), m_dwTicketUserId(ticketUserId), m_dwTicketSiteId(ticketSiteId), m_strUserName(userName),
      m_dwRole(role)
{
}

CMmRosterInfo::CMmRosterInfo(uint32_t csi, mediaType_e type, mediaStatus_e status, std::string text, uint32_t number,
                             const std::list<CMediaPayLoad>& payloads)
{
    // The ids and the role keep their zero defaults here. A null from the allocation simply means
    // no media.
    SetMedia(new (std::nothrow) CMmRosterMedia(csi, type, status, std::move(text), number, payloads));
}

CMmRosterInfo::CMmRosterInfo(const CMmRosterInfo& other)
    : m_dwNodeId(other.m_dwNodeId),
      m_dwTicketUserId(other.m_dwTicketUserId),
      m_dwTicketSiteId(other.m_dwTicketSiteId),
      m_UserId(other.m_UserId),
      m_strUserName(other.m_strUserName),
      m_dwRole(other.m_dwRole),
      m_dwServerCSI(other.m_dwServerCSI)
{
    if (other.m_pRosterMedia) SetMedia(new (std::nothrow) CMmRosterMedia(*other.m_pRosterMedia));
}

CMmRosterInfo& CMmRosterInfo::operator=(const CMmRosterInfo& other)
{
    if (this == &other) return *this;
    m_dwNodeId = other.m_dwNodeId;
    m_dwTicketUserId = other.m_dwTicketUserId;
    m_dwTicketSiteId = other.m_dwTicketSiteId;
    m_UserId = other.m_UserId;
    m_strUserName = other.m_strUserName;
    m_dwRole = other.m_dwRole;
    m_dwServerCSI = other.m_dwServerCSI;
    // An existing media object is assigned into, not replaced, so a pointer obtained from
    // GetRosterMedia survives the assignment unless the source has no media.
    if (!other.m_pRosterMedia)
        SetMedia(nullptr);
    else if (m_pRosterMedia)
        *m_pRosterMedia = *other.m_pRosterMedia;
    else
        SetMedia(new (std::nothrow) CMmRosterMedia(*other.m_pRosterMedia));
    return *this;
}

CMmRosterInfo::~CMmRosterInfo()
{
    delete m_pRosterMedia;
}

void CMmRosterInfo::SetMedia(CMmRosterMedia* media)
{
    // The current pointer must be left alone: the delete below would otherwise free the object
    // that the member goes on using.
    if (media == m_pRosterMedia) return;
    delete m_pRosterMedia;
    m_pRosterMedia = media;
}

void CMmRosterInfo::Update(const CMmRosterInfo& other)
{
    m_dwRole = other.m_dwRole;
    m_strUserName = other.m_strUserName;
}

void CMmRosterInfo::UpdateMediaStatus(mediaStatus_e status)
{
    if (m_pRosterMedia) m_pRosterMedia->UpdateMediaStatus(status);
}

void CMmRosterInfo::UpdateRoserMedia(CMmRosterMedia& media)
{
    if (m_pRosterMedia == &media) return;
    if (m_pRosterMedia)
        *m_pRosterMedia = media;
    else
        SetMedia(new (std::nothrow) CMmRosterMedia(media));
}

uint32_t CMmRosterInfo::GetMediaCSI() const
{
    // A default-built media record exists without an info, so both levels are tested.
    if (!m_pRosterMedia || !m_pRosterMedia->GetRosterMedia()) return 0;
    return m_pRosterMedia->GetRosterMedia()->GetCSI();
}

// The server CSI has no place in the wire form, so Decode leaves it as it was.
CmResult CMmRosterInfo::Encode(CCmMessageBlock& block) const
{
    Stream stream(block);
    stream << m_dwNodeId << m_dwTicketUserId << m_dwTicketSiteId;
    if (!WriteSid(stream, block, m_UserId)) return CM_ERROR_FAILURE;
    stream << m_strUserName << m_dwRole;
    return stream.IsGood() ? CM_OK : CM_ERROR_FAILURE;
}

CmResult CMmRosterInfo::Decode(CCmMessageBlock& block)
{
    Stream stream(block);
    stream >> m_dwNodeId >> m_dwTicketUserId >> m_dwTicketSiteId;
    // Fields go straight into the members, so a failure here leaves the three ids already
    // overwritten.
    if (!ReadSid(stream, block, m_UserId) || !ReadText(stream, m_strUserName)) return CM_ERROR_FAILURE;
    stream >> m_dwRole;
    return stream.IsGood() ? CM_OK : CM_ERROR_FAILURE;
}

CmResult CMmRosterInfo::Encode2(CCmMessageBlock& block) const
{
    if (Encode(block) != CM_OK) return CM_ERROR_FAILURE;
    Stream stream(block);
    stream << static_cast<uint8_t>(m_pRosterMedia ? 1 : 0);
    if (!stream.IsGood()) return CM_ERROR_FAILURE;
    // The flag only says that a record exists. A record without info fails here, after form A and
    // the flag are already in the block.
    return m_pRosterMedia ? m_pRosterMedia->Encode(block) : CM_OK;
}

CmResult CMmRosterInfo::Decode2(CCmMessageBlock& block)
{
    if (Decode(block) != CM_OK) return CM_ERROR_FAILURE;
    Stream stream(block);
    uint8_t hasMedia = 0;
    stream >> hasMedia;
    if (!stream.IsGood()) return CM_ERROR_FAILURE;
    if (hasMedia == 0) {
        SetMedia(nullptr);
        return CM_OK;
    }
    auto* media = new (std::nothrow) CMmRosterMedia();
    if (!media) return CM_ERROR_FAILURE;
    // The old media is dropped before the new one is read, so a failed decode leaves the partly
    // filled record attached.
    SetMedia(media);
    return media->Decode(block);
}

uint32_t CMmRosterInfo::GetLength2() const
{
    // A three-character name without media gives 3 + 22 + 1 = 26.
    return GetLength() + 1 + (m_pRosterMedia ? m_pRosterMedia->GetLength() : 0);
}
