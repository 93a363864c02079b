#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/pdu/session_pdu.h"
#include "foundation/session_id.h"

// Data PDUs of the type-16 data transport. Sent data is the caller's (m_pData, which
// must outlive the encode); received data is copied into m_recved_data, whose length
// must equal the data length field and fill the rest of the PDU. A handler builds one of
// these per received packet, so the buffer of m_recved_data is kept for the thread's
// next decode instead of going back to the heap.

// 72: several VoIP packets. Sent: count (bit 7 set when the extra flag is), channel id,
// a u8, four u16, a u32, then the packed packets (u32 length and bytes each). Received:
// the same header, then 4 skipped bytes and the packed packets, which GetPacket walks.
class CMmVOIPDataCombinedPDUQ58 : public CMmSessionPDUBase {
public:
    CMmVOIPDataCombinedPDUQ58() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_VOIP_DATA_COMBINED) {}

    // Appends one packet to the packed packets and counts it (a send holds at most 127).
    CmResult AppendPacket(const char* data, uint32_t length);
    CmResult Encode(CCmMessageBlock& block) const;
    uint32_t GetLength() const { return 19 + uint32_t(m_strPackets.size()); }

    // The count is the low 7 bits of the received count byte; bit 7 sets m_dwExtraFlag.
    CmResult Decode(CCmMessageBlock& block);
    // The next packet; the remaining count goes to `remaining` when given. Fails once
    // the count is used up or a length runs past the received bytes.
    CmResult GetPacket(std::string& packet, unsigned char* remaining = nullptr);

    uint8_t m_byPacketNum = 0;
    CMmSID m_ChannelId;
    uint8_t m_byValue = 0;
    uint16_t m_wValues[4] = {};
    uint32_t m_dwValue = 0;
    uint32_t m_dwExtraFlag = 0;
    CCmString m_strPackets;
    uint32_t m_dwIndex = 0;
};

// 80: kind (0 or 1), a u16, user id, source id, a u8, session id, kind 1 only: ext and
// a second u8; data length u16, data.
class CMmAppDataSvcEngine : public CMmSessionPDUBase {
public:
    CMmAppDataSvcEngine() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_SVC_ENGINE_DATA) {}
    CMmAppDataSvcEngine(const CMmAppDataSvcEngine&) = default;
    CMmAppDataSvcEngine(CMmAppDataSvcEngine&&) = default;
    CMmAppDataSvcEngine& operator=(const CMmAppDataSvcEngine&) = default;
    CMmAppDataSvcEngine& operator=(CMmAppDataSvcEngine&&) = default;
    // Hands the received data's buffer to the next decode on this thread.
    ~CMmAppDataSvcEngine() override;
    void SetData(const char* data, uint16_t length)
    {
        m_pData = data;
        m_wDataLen = length;
    }
    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);
    // The encoded size; 0 for a kind other than 0 and 1.
    uint32_t GetLength() const;

    uint8_t m_byDataKind = 0;
    uint16_t m_wValue = 0;
    CMmSID m_UserId;
    CMmSID m_SourceId;
    uint8_t m_byValue = 0;
    CMmSID m_SessionId;
    MmDataExtRecord m_Ext;
    uint8_t m_byValue2 = 0;
    uint16_t m_wDataLen = 0;
    const char* m_pData = nullptr;
    CCmString m_recved_data;
};

// 209: first u8 (0), second u8, a u16, session id, user id, source id, third u8, ext,
// data length u16, data.
class AppMediaStreamingData : public CMmSessionPDUBase {
public:
    AppMediaStreamingData() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_MEDIA_STREAMING_DATA) {}
    AppMediaStreamingData(const AppMediaStreamingData&) = default;
    AppMediaStreamingData(AppMediaStreamingData&&) = default;
    AppMediaStreamingData& operator=(const AppMediaStreamingData&) = default;
    AppMediaStreamingData& operator=(AppMediaStreamingData&&) = default;
    // Hands the received data's buffer to the next decode on this thread.
    ~AppMediaStreamingData() override;
    void SetData(const char* data, uint16_t length)
    {
        m_pData = data;
        m_wDataLen = length;
    }
    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);
    // Decode for a receiver that uses the data only while the block's bytes last: a PDU
    // lying whole in one lone readable block keeps its data there (m_pData points at it),
    // any other is decoded into m_recved_data as by Decode.
    CmResult DecodeInPlace(CCmMessageBlock& block);
    // The data received, wherever the decode left it.
    const char* ReceivedData() const { return m_pData ? m_pData : m_recved_data.data(); }
    uint32_t ReceivedLength() const { return m_pData ? m_wDataLen : uint32_t(m_recved_data.size()); }
    // The encoded size; 0 when the first u8 is not 0.
    uint32_t GetLen() const;

    uint8_t m_byFirst = 0;
    uint8_t m_bySecond = 0;
    uint16_t m_wValue = 0;
    CMmSID m_SessionId;
    CMmSID m_UserId;
    CMmSID m_SourceId;
    uint8_t m_byThird = 0;
    MmDataExtRecord m_Ext;
    uint16_t m_wDataLen = 0;
    const char* m_pData = nullptr;
    CCmString m_recved_data;
};

// 201 (received only): process flag (0 or 1), session id, a SID, two u8, two u16, a u32,
// a SID, flag 1 only: a u8; data length u16, data.
class CMmPduStrelvoVideoData : public CMmSessionPDUBase {
public:
    CMmPduStrelvoVideoData() : CMmSessionPDUBase(MM_SESSION_PDU_TYPE_STRELVO_VIDEO_DATA) {}
    CMmPduStrelvoVideoData(const CMmPduStrelvoVideoData&) = default;
    CMmPduStrelvoVideoData(CMmPduStrelvoVideoData&&) = default;
    CMmPduStrelvoVideoData& operator=(const CMmPduStrelvoVideoData&) = default;
    CMmPduStrelvoVideoData& operator=(CMmPduStrelvoVideoData&&) = default;
    // Hands the received data's buffer to the next decode on this thread.
    ~CMmPduStrelvoVideoData() override;
    CmResult Decode(CCmMessageBlock& block);

    uint8_t m_byProcFlag = 0;
    CMmSID m_SessionId;
    CMmSID m_SecondId;
    uint8_t m_byValues[2] = {};
    uint16_t m_wValues[2] = {};
    uint32_t m_dwValue = 0;
    CMmSID m_ThirdId;
    uint8_t m_byFlagValue = 0;
    uint16_t m_wDataLen = 0;
    CCmString m_recved_data;
};

// Decoded only by a handler nothing calls: a u8, a u32, a SID, two u8, three u16, a
// u32, a SID, data text.
class CMmAppDataPduQ58 : public CMmSessionPDUBase {
public:
    CmResult Decode(CCmMessageBlock& block);

    uint8_t m_byValue = 0;
    uint32_t m_dwValue = 0;
    CMmSID m_FirstId;
    uint8_t m_byValues[2] = {};
    uint16_t m_wValues[3] = {};
    uint32_t m_dwValue2 = 0;
    CMmSID m_SecondId;
    CCmString m_strData;
    uint32_t m_dwDataLen = 0;
};
