#pragma once

#include <cstdint>
#include <span>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/session_id.h"

// Session PDUs: a type byte, then the type's fields, big-endian, with no padding. Each
// transport delivers whole PDUs; a receiver consumes the type byte and hands the rest
// to the class's Decode.
enum MmSessionPduType : uint8_t {
    MM_SESSION_PDU_TYPE_BASE = 10,  // the base class's code, never sent
    MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN = 12,
    MM_SESSION_PDU_TYPE_LEAVE_SESSION_RQST = 13,
    MM_SESSION_PDU_TYPE_LEAVE_SESSION_RSPN = 14,
    MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RQST = 15,
    MM_SESSION_PDU_TYPE_JOIN_CHANNEL_RSPN = 16,
    MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RQST = 17,
    MM_SESSION_PDU_TYPE_LEAVE_CHANNEL_RSPN = 18,
    MM_SESSION_PDU_TYPE_CHANGE_ROLE_RQST = 19,
    MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST = 21,
    MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RSPN = 22,
    MM_SESSION_PDU_TYPE_CHANNEL_CHANGED = 23,
    MM_SESSION_PDU_TYPE_CHANNEL_SUBSCRIBE = 24,
    MM_SESSION_PDU_TYPE_ROSTER_CHANGED = 25,
    MM_SESSION_PDU_TYPE_SESSION_STATUS = 26,
    MM_SESSION_PDU_TYPE_IGNORED_31 = 31,
    MM_SESSION_PDU_TYPE_APP_DATA_ZOV2 = 39,
    MM_SESSION_PDU_TYPE_JOIN_SESSION_ZOV2_PLAY = 49,
    MM_SESSION_PDU_TYPE_APP_COMMAND_ZOV2 = 51,
    MM_SESSION_PDU_TYPE_IGNORED_66 = 66,
    MM_SESSION_PDU_TYPE_PERF_REPT = 68,
    MM_SESSION_PDU_TYPE_REJECT_USER = 69,
    MM_SESSION_PDU_TYPE_RECV_STATUS_RPT = 70,
    MM_SESSION_PDU_TYPE_VOIP_DATA_COMBINED = 72,
    MM_SESSION_PDU_TYPE_APP_COMMAND_Q58 = 76,
    MM_SESSION_PDU_TYPE_SVC_ENGINE_DATA = 80,
    MM_SESSION_PDU_TYPE_ENCRYPT_INFO_EX = 81,
    MM_SESSION_PDU_TYPE_JOIN_SESSION_RSPN_V2 = 195,
    MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RQST_V2 = 196,
    MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_198 = 198,
    MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_199 = 199,
    MM_SESSION_PDU_TYPE_STRELVO_VIDEO_DATA = 201,
    MM_SESSION_PDU_TYPE_COMM_JOIN_SESSION_RQST = 205,
    MM_SESSION_PDU_TYPE_STD_JOIN_SESSION_RQST = 206,
    MM_SESSION_PDU_TYPE_MEDIA_STREAMING_DATA = 209,
    MM_SESSION_PDU_TYPE_BIND_RQST_EX = 210,
    MM_SESSION_PDU_TYPE_PROXY_NOTICE_211 = 211,
    MM_SESSION_PDU_TYPE_QOS_DOWNLINK_REPORT = 212,
    MM_SESSION_PDU_TYPE_QOS_CONTROL = 213,
    MM_SESSION_PDU_TYPE_BIND_DATA_TPT_RSPN_NEW = 215,
    MM_SESSION_PDU_TYPE_BIND_RQST_EX_V2 = 216,
    MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RQST = 220,
    MM_SESSION_PDU_TYPE_DATA_CRC_NEGOTIATE_RSPN = 221,
    MM_SESSION_PDU_TYPE_CLIENT_INFO = 230,
    MM_SESSION_PDU_TYPE_CLIENT_PUB_ADDR_INFO = 231,
    MM_SESSION_PDU_TYPE_RTCP_DATA = 241,
    MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RQST = 252,
    MM_SESSION_PDU_TYPE_MEDIA_NEGOTIATE_RSPN = 253,
    MM_SESSION_PDU_TYPE_DOWNLINK_REPORT_255 = 255,
};

// Transports a type travels on.
enum MmPduTransport : uint8_t {
    MM_PDU_ON_NONE = 0,
    MM_PDU_ON_CMD = 1,   // the command transport
    MM_PDU_ON_DATA = 2,  // the data transport of a type-16 session
};

// What a receiver does with a type.
enum class MmPduHandling : uint8_t {
    Decoded,     // decoded by the class named
    NotDecoded,  // recognised, nothing to decode
    Ignored,     // dropped
    PassedOn,    // handed whole to the transports' own code
    Sent,        // the client only sends it
};

struct MmPduCatalogueEntry {
    uint8_t type;
    const char* name;           // the MM_SESSION_PDU_TYPE_ constant, as traces name it
    const char* sentClass;      // the class the client encodes, or null
    const char* receivedClass;  // the class the client decodes, or null
    uint8_t sentOn;             // MmPduTransport bits
    uint8_t receivedOn;         // MmPduTransport bits
    MmPduHandling handling;     // of the received form
};

// Every type the client sends or receives, by ascending code.
std::span<const MmPduCatalogueEntry> MmPduCatalogue();
// The entry of a type, or null for an unknown one.
const MmPduCatalogueEntry* MmFindPduType(uint8_t type);

// Base of every session PDU: the type byte.
class CMmSessionPDUBase {
public:
    CMmSessionPDUBase() = default;
    CMmSessionPDUBase(const CMmSessionPDUBase&) = default;
    CMmSessionPDUBase& operator=(const CMmSessionPDUBase&) = default;
    virtual ~CMmSessionPDUBase();

    uint8_t GetType() const { return m_byType; }
    // Reads (consumes) the type byte of a received PDU. An empty block leaves the type
    // as it was and fails.
    CmResult DecodeType(CCmMessageBlock& block);

    uint8_t m_byType = MM_SESSION_PDU_TYPE_BASE;

protected:
    explicit CMmSessionPDUBase(uint8_t type) : m_byType(type) {}
};

// A server answer: the result (0 success; other values are the server's, passed on).
class CMmSessionPDUResponse : public virtual CMmSessionPDUBase {
public:
    uint32_t m_dwResult = 0;

protected:
    CMmSessionPDUResponse() = default;
};

// Fields shared by leave request 13 and its response 14.
class CMmSessionLeavePDU : public virtual CMmSessionPDUBase {
public:
    CMmSID m_SessionId;
    uint32_t m_dwReserved = 0;
    uint32_t m_dwReason = 0;

protected:
    CMmSessionLeavePDU() = default;
};

// Fields shared by the channel join and leave requests (15, 17) and join response 16.
class CMmChannelJoinAndLeavePDU : public virtual CMmSessionPDUBase {
public:
    CMmSID m_SessionId;
    uint32_t m_dwReserved = 0;
    CMmSID m_ChannelId;
    CMmSID m_UserId;
    uint32_t m_dwExtra = 0;  // written by the session after the encoded fields

    // The requests' encoder: type, session id, channel id, user id, the u32 (17 bytes).
    // The session sizes the block kRequestBlockSize and appends the extra value itself.
    static constexpr uint32_t kRequestBlockSize = 21;
    CmResult Encode(CCmMessageBlock& block) const;
    static constexpr uint32_t GetLength() { return 17; }

protected:
    CMmChannelJoinAndLeavePDU() = default;
};

// One text; no codec and no user.
class CMmApplicationDataPDU : public CMmSessionPDUBase {
public:
    CCmString m_strData;
};

// A typed packet that owns a chain of message blocks.
class IStreamDataPacket {
public:
    explicit IStreamDataPacket(uint8_t type) : m_byType(type) {}
    IStreamDataPacket(const IStreamDataPacket&) = delete;  // the chain has one owner
    IStreamDataPacket& operator=(const IStreamDataPacket&) = delete;
    virtual ~IStreamDataPacket();

    uint8_t GetType() const { return m_byType; }
    // Takes the chain over (freeing any held before); it must have been made with new.
    void SetData(CCmMessageBlock* data);
    CCmMessageBlock* GetData() const { return m_pData; }

protected:
    uint8_t m_byType;
    CCmMessageBlock* m_pData = nullptr;
};
