/*
 * Keeps the media description as nested values, an info with payloads and payloads with streams,
 * and searches those lists. The lookups are linear and stop at the first match, and each one
 * compares a different set of fields, so an entry that one finds may not match in another. The
 * find methods copy the entry out and leave the caller's object untouched when nothing matches.
 */
#include "foundation/roster_media_info.h"

#include <algorithm>

#include "foundation/sprop_simul.h"

CMediaPTSimulStream::CMediaPTSimulStream(uint8_t firstByte, uint8_t secondByte, uint32_t number, std::string firstText,
                                         std::string secondText, std::string thirdText)
    : m_byFirst(firstByte),
      m_bySecond(secondByte),
      m_dwNumber(number),
      m_strFirst(std::move(firstText)),
      m_strSecond(std::move(secondText)),
      m_strThird(std::move(thirdText))
{
}

CMediaPTSimulStream::~CMediaPTSimulStream() = default;

// Compares all six fields, which is stricter than the match used by RemoveSimulStream.
bool CMediaPTSimulStream::SameValue(const CMediaPTSimulStream& other) const
{
    return m_byFirst == other.m_byFirst && m_bySecond == other.m_bySecond && m_dwNumber == other.m_dwNumber &&
           m_strFirst == other.m_strFirst && m_strSecond == other.m_strSecond && m_strThird == other.m_strThird;
}

CMediaPayLoad::CMediaPayLoad(uint8_t payloadType, std::string name, std::list<CMediaPTSimulStream> streams)
    : m_byPayloadType(payloadType), m_strName(std::move(name)), m_listStreams(std::move(streams))
{
}

CMediaPayLoad::~CMediaPayLoad() = default;

void CMediaPayLoad::RemoveSimulStream(const CMediaPTSimulStream& stream)
{
    auto it = std::find_if(m_listStreams.begin(), m_listStreams.end(), [&](const CMediaPTSimulStream& s) {
        // The first byte, the number and the first text play no part, so a stream that differs
        // only in those is removed too.
        return s.GetSecondByte() == stream.GetSecondByte() && s.GetThirdText() == stream.GetThirdText() &&
               s.GetSecondText() == stream.GetSecondText();
    });
    if (it != m_listStreams.end()) m_listStreams.erase(it);
}

CRosterMediaInfo::CRosterMediaInfo(uint32_t csi, mediaType_e type, mediaStatus_e status, std::string text,
                                   uint32_t number, std::list<CMediaPayLoad> payloads)
    : m_dwCSI(csi),
      m_eMediaType(type),
      m_eMediaStatus(status),
      m_strText(std::move(text)),
      m_dwNumber(number),
      m_listPayloads(std::move(payloads))
{
}

CRosterMediaInfo::~CRosterMediaInfo() = default;

void CRosterMediaInfo::RemovePayload(const CMediaPayLoad& payload)
{
    auto it = std::find_if(m_listPayloads.begin(), m_listPayloads.end(), [&](const CMediaPayLoad& p) {
        // The streams are ignored. With payloads 96 and 97 of the same name, passing type 97
        // removes the second one, while FindPayload with that name returns the first.
        return p.GetPayloadType() == payload.GetPayloadType() && p.GetName() == payload.GetName();
    });
    if (it != m_listPayloads.end()) m_listPayloads.erase(it);
}

bool CRosterMediaInfo::FindPayload(const std::string& name, CMediaPayLoad& payload) const
{
    for (const auto& p : m_listPayloads) {
        if (p.GetName() == name) {
            payload = p;
            return true;
        }
    }
    return false;
}

int CRosterMediaInfo::FindSimulStream(int value, CMediaPTSimulStream& stream) const
{
    if (m_listPayloads.empty()) return 0;
    // Only the first payload is searched: a stream that matches in the second payload still gives
    // 0. The second text is compared as a number, not as text.
    for (const auto& s : m_listPayloads.front().GetSimulStreams()) {
        if (CMediaSpropSimulHelper::StringToInt(s.GetSecondText()) == value) {
            stream = s;
            return 1;
        }
    }
    return 0;
}
