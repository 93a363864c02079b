#pragma once

#include <torvel/export.h>

#include <cstdint>

#include "dorn/message_block.h"
#include "dorn/result.h"

// The 32-bit identifier of a session, a channel or a user: type in bits 31-28, server
// id in bits 27-20, sequence in bits 19-0. On the wire: one big-endian u32.
class TORVEL_API CMmSID {
public:
    // Types 1 to 9 are valid; 0 is no identifier. A type-4 SID stands for a whole server.
    enum IType : uint32_t {
        SID_TYPE_NONE = 0,
        SID_TYPE_FIRST = 1,
        SID_TYPE_SERVER = 4,
        SID_TYPE_LAST = 9,
    };

    CMmSID() = default;
    CMmSID(uint32_t value) : m_dwId(value) {}
    // Each field is cut to its width, so a wide server id cannot change the type.
    CMmSID(IType type, uint32_t serverId, uint32_t sequence)
        : m_dwId((uint32_t(type) & 0xF) << 28 | (serverId & 0xFF) << 20 | (sequence & 0xFFFFF))
    {
    }
    CMmSID(const CMmSID&) = default;
    CMmSID(CMmSID&&) = default;
    CMmSID& operator=(const CMmSID&) = default;
    CMmSID& operator=(CMmSID&&) = default;

    void Clear() { m_dwId = 0; }
    void SetId(uint32_t value) { m_dwId = value; }
    uint32_t GetBuffer() const { return m_dwId; }
    operator uint32_t() const { return m_dwId; }

    uint32_t GetType() const { return m_dwId >> 28; }
    uint32_t GetServerId() const { return (m_dwId >> 20) & 0xFF; }
    uint32_t GetSequence() const { return m_dwId & 0xFFFFF; }
    int IsValid() const { return GetType() >= 1 && GetType() <= 9 ? 1 : 0; }

    bool operator==(int value) const { return m_dwId == static_cast<uint32_t>(value); }
    bool operator==(uint32_t value) const { return m_dwId == value; }
    bool operator==(const CMmSID& other) const { return m_dwId == other.m_dwId; }
    bool operator!=(int value) const { return !(*this == value); }
    bool operator!=(uint32_t value) const { return !(*this == value); }
    bool operator!=(const CMmSID& other) const { return !(*this == other); }
    bool operator<(const CMmSID& other) const { return m_dwId < other.m_dwId; }
    bool operator>(const CMmSID& other) const { return m_dwId > other.m_dwId; }

    // 0, or CM_ERROR_FAILURE when the 4 bytes cannot be written or read.
    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);

private:
    uint32_t m_dwId = 0;
};

// The 32-bit identifier of a media source: server id << 24, sequence << 8, media type
// in the low bits. The getters read back 4, 8 and 1 bits.
class TORVEL_API CMmCSI {
public:
    enum MediaType : uint32_t {
        CSI_MEDIA_TYPE_0 = 0,
        CSI_MEDIA_TYPE_1 = 1,
    };

    CMmCSI() = default;
    CMmCSI(const CMmCSI&) = default;
    CMmCSI& operator=(const CMmCSI&) = default;
    CMmCSI(MediaType mediaType, uint32_t serverId, uint32_t sequence)
        : m_dwCSI(((serverId << 16) | sequence) << 8 | uint32_t(mediaType))
    {
    }
    virtual ~CMmCSI();

    void Clear() { m_dwCSI = 0; }
    void SetId(uint32_t value) { m_dwCSI = value; }
    uint32_t GetCSI() const { return m_dwCSI; }
    operator uint32_t() const { return m_dwCSI; }

    uint32_t GetMediaType() const { return m_dwCSI & 1; }
    uint32_t GetSequence() const { return (m_dwCSI >> 8) & 0xFF; }
    uint32_t GetServerId() const { return (m_dwCSI >> 24) & 0xF; }

    bool operator==(int value) const { return m_dwCSI == static_cast<uint32_t>(value); }
    bool operator==(uint32_t value) const { return m_dwCSI == value; }
    bool operator==(const CMmCSI& other) const { return m_dwCSI == other.m_dwCSI; }
    bool operator!=(int value) const { return !(*this == value); }
    bool operator!=(uint32_t value) const { return !(*this == value); }
    bool operator!=(const CMmCSI& other) const { return !(*this == other); }
    bool operator<(const CMmCSI& other) const { return m_dwCSI < other.m_dwCSI; }
    bool operator>(const CMmCSI& other) const { return m_dwCSI > other.m_dwCSI; }

    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);

private:
    uint32_t m_dwCSI = 0;
};
