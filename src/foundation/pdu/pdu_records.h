#pragma once

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"

// The reserved information that join and bind requests carry and bind response 215
// answers with. The session fills it from its reserved-information option; its first
// word is the token tag. Wire: u32, u32, text, text.
class CMmReserveInfo {
public:
    CMmReserveInfo() = default;
    CMmReserveInfo(uint32_t tokenTag, uint32_t secondValue, const CCmString& firstText,
                   const CCmString& secondText)
        : m_dwTokenTag(tokenTag),
          m_dwSecondValue(secondValue),
          m_strFirstText(firstText),
          m_strSecondText(secondText)
    {
    }

    // 0, or CM_ERROR_FAILURE when a field cannot be written or read.
    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);
    uint32_t GetLength() const
    {
        return 12 + static_cast<uint32_t>(m_strFirstText.size()) +
               static_cast<uint32_t>(m_strSecondText.size());
    }
    // The two text lengths, which the senders add to their fixed sizes.
    uint32_t GetTextLength() const { return GetLength() - 12; }

    bool operator==(const CMmReserveInfo&) const = default;

    uint32_t m_dwTokenTag = 0;
    uint32_t m_dwSecondValue = 0;
    CCmString m_strFirstText;
    CCmString m_strSecondText;
};

// The 7-byte extension record of data PDUs 80 and 209: u16, u32, u8.
struct MmDataExtRecord {
    static constexpr uint32_t kLength = 7;

    MmDataExtRecord() = default;
    MmDataExtRecord(uint16_t first, uint32_t second, uint8_t third)
        : m_wFirst(first), m_dwSecond(second), m_byThird(third)
    {
    }

    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);

    bool operator==(const MmDataExtRecord&) const = default;

    // The fields through a caller's writer or reader (one per data PDU, not one each).
    template <class Writer>
    void WriteTo(Writer& w) const
    {
        w << m_wFirst << m_dwSecond << m_byThird;
    }
    template <class Reader>
    void ReadFrom(Reader& r)
    {
        r >> m_wFirst >> m_dwSecond >> m_byThird;
    }

    uint16_t m_wFirst = 0;
    uint32_t m_dwSecond = 0;
    uint8_t m_byThird = 0;
};
