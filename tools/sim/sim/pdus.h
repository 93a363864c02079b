#pragma once

// The session PDUs as the conference side reads and writes them, field by field in wire
// order (the type byte first; integers big-endian; a SID is one u32; a text is a u16
// length and its bytes). Decoders take the bytes after the type byte and refuse a PDU
// whose fields run past its end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// Type codes the simulator reads or writes.
namespace pdu {
constexpr uint8_t kJoinAnswer = 12;
constexpr uint8_t kLeave = 13;
constexpr uint8_t kLeaveAnswer = 14;
constexpr uint8_t kChannelJoin = 15;
constexpr uint8_t kChannelJoinAnswer = 16;
constexpr uint8_t kChannelLeave = 17;
constexpr uint8_t kChangeRole = 19;
constexpr uint8_t kBindAnswerCmd = 21;
constexpr uint8_t kChannelChange = 23;
constexpr uint8_t kChannelSubscribe = 24;
constexpr uint8_t kRosterChange = 25;
constexpr uint8_t kSessionStatus = 26;
constexpr uint8_t kJoin49 = 49;
constexpr uint8_t kCommand51 = 51;
constexpr uint8_t kPerfReport = 68;
constexpr uint8_t kRejectUser = 69;
constexpr uint8_t kStatus70 = 70;
constexpr uint8_t kCommand76 = 76;
constexpr uint8_t kEncryptInfo = 81;
constexpr uint8_t kJoinAnswerV2 = 195;
constexpr uint8_t kDownLink198 = 198;
constexpr uint8_t kDownLink199 = 199;
constexpr uint8_t kJoin206 = 206;
constexpr uint8_t kDownLink212 = 212;
constexpr uint8_t kQosControl = 213;
constexpr uint8_t kCrcRequest = 220;
constexpr uint8_t kCrcAnswer = 221;
constexpr uint8_t kClientInfo230 = 230;
constexpr uint8_t kPubAddr = 231;
constexpr uint8_t kRtcp = 241;
constexpr uint8_t kSdpOffer = 252;
constexpr uint8_t kSdpAnswer = 253;
constexpr uint8_t kDownLink255 = 255;
}  // namespace pdu

// Decoded fields as name and text, for the record; secrets are given by length only.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct ReserveInfo {
    uint32_t first = 0;
    uint32_t second = 0;
    std::string text1;
    std::string text2;
};

// ---- read from the client ----

struct JoinRequest {  // 49 and 206
    uint8_t type = 0;
    uint32_t requiredVersion = 0;  // 206 only, as the four below
    uint32_t clientVersion = 0;
    uint32_t features = 0;
    ReserveInfo reserve;
    uint8_t breakoutHost = 0;
    uint8_t breakout = 0;
    uint8_t encryptType = 0;
    uint8_t sessionType = 0;
    uint16_t sequence = 0;
    std::string ticket;
    uint32_t managerSequence = 0;
    bool hasUserInfo = false;
    std::string userInfo;
};
struct LeaveRequest {  // 13
    uint32_t session = 0;
    uint32_t first = 0;
    uint32_t reason = 0;
};
struct ChannelRequest {  // 15, 17
    uint8_t type = 0;
    uint32_t session = 0;
    uint32_t channel = 0;
    uint32_t user = 0;
    uint32_t fourth = 0;
    std::optional<uint32_t> extra;  // the u32 the session appends
};
struct ChangeRoleRequest {  // 19
    uint32_t session = 0;
    uint32_t user = 0;
    uint32_t zero = 0;
    uint32_t role = 0;
};
struct CommandPdu {  // 51, 76 both ways
    uint8_t type = pdu::kCommand76;
    uint8_t command = 0;
    uint32_t peer = 0;
    uint32_t value = 0;
    uint16_t word = 0;
    std::string data;
    uint32_t session = 0;
};
struct ClientInfo70 {  // 70 as the client sends it
    uint32_t user = 0;
    std::string bytes;  // the stored text with its NUL
    uint32_t last = 0;
};
struct CrcRequest {  // 220
    uint16_t sessionType = 0;
    uint32_t flag = 0;
    uint16_t zero = 0;
    std::string iv;
    std::string key;
};
struct ClientInfo230 {
    uint32_t value = 0;
    std::string text;
};
struct RtcpPdu {  // 241 both ways
    uint32_t flowType = 0;
    std::string data;
};
struct SdpPdu {  // 252 read, 253 written
    uint16_t sessionType = 0;
    std::string sdp;
};

bool Decode(std::string_view aBody, uint8_t aType, JoinRequest& aOut);
bool Decode(std::string_view aBody, LeaveRequest& aOut);
bool Decode(std::string_view aBody, uint8_t aType, ChannelRequest& aOut);
bool Decode(std::string_view aBody, ChangeRoleRequest& aOut);
bool Decode(std::string_view aBody, uint8_t aType, CommandPdu& aOut);
bool Decode(std::string_view aBody, ClientInfo70& aOut);
bool Decode(std::string_view aBody, CrcRequest& aOut);
bool Decode(std::string_view aBody, ClientInfo230& aOut);
bool Decode(std::string_view aBody, RtcpPdu& aOut);
bool Decode(std::string_view aBody, SdpPdu& aOut);

// Decodes any PDU the client sends on a command connection into record fields (type byte
// first in aPdu); false when the type is unknown or its fields do not decode.
bool DescribeClientPdu(std::string_view aPdu, Fields& aFields);

// ---- written to the client ----

struct JoinAnswer {  // 12; 195 carries the conference id as text
    bool textForm = false;
    uint32_t result = 0;
    uint32_t session = 0;
    uint32_t user = 0;
    uint8_t flag = 1;
    uint32_t conference = 0;
    std::string conferenceText;
    uint16_t udpPort = 0;
    uint32_t echo = 0;
    std::optional<uint32_t> serverVersion;
};
struct LeaveAnswer {  // 14
    uint32_t code = 0;
    uint32_t session = 0;
    uint32_t value = 0;
    std::optional<uint32_t> result;
};
struct ChannelJoinAnswer {  // 16
    uint32_t result = 0;
    uint32_t session = 0;
    uint32_t channel = 0;
    uint32_t user = 0;
    uint32_t value = 0;
};
struct BindAnswer {  // 21 on the command connection
    uint32_t result = 0;
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t value = 0;
};
struct ChannelRecord {
    uint32_t session = 0;
    uint32_t channel = 0;
    uint32_t owner = 0;
    std::string description;
    uint8_t traffic = 0;
};
struct ChannelChange {  // 23
    uint32_t session = 0;
    uint32_t value = 0;
    uint8_t changeType = 0;
    std::vector<ChannelRecord> channels;
};
struct ChannelSubscribe {  // 24
    uint32_t session = 0;
    uint32_t channel = 0;
    uint32_t first = 0;
    uint32_t second = 0;
};
struct SimulStream {
    uint8_t first = 0;
    uint8_t second = 0;
    uint32_t number = 0;
    std::string text1, text2, text3;
};
struct Payload {
    uint8_t type = 0;
    std::string name;
    std::vector<SimulStream> streams;
};
struct RosterMedia {
    uint32_t csi = 0;
    uint32_t mediaType = 0;
    uint32_t status = 0;
    std::string text;
    uint32_t number = 0;
    std::vector<Payload> payloads;
    std::vector<std::pair<uint16_t, std::string>> extensions;  // id, URI
};
struct RosterRecord {
    uint32_t node = 0;
    uint32_t ticketUser = 0;
    uint32_t ticketSite = 0;
    uint32_t user = 0;
    std::string name;
    uint32_t role = 0;
    std::optional<RosterMedia> media;
};
struct RosterChange {  // 25
    uint8_t kind = 0;
    uint32_t session = 0;
    uint32_t value = 0;
    std::vector<RosterRecord> roster;
};
struct SessionStatus {  // 26
    uint32_t session = 0;
    uint32_t value = 0;
    uint8_t status = 0;
};
struct PerfReport {  // 68
    uint16_t first = 0;
    uint16_t second = 0;
};
struct RejectUser {  // 69
    uint32_t session = 0;
    uint32_t user = 0;
    uint32_t result = 0;
    uint8_t kind = 0;  // 0 nothing, 1 a u32, 2 a text
    uint32_t kindValue = 0;
    std::string kindText;
};
struct ReceiveStatus {  // 70 as the server sends it
    uint8_t first = 0;
    uint32_t sids[3] = {0, 0, 0};
    uint32_t user = 0;
    uint16_t values[6] = {0, 0, 0, 0, 0, 0};
};
struct EncryptInfo {  // 81
    uint32_t session = 0;
    uint32_t second = 0;
    uint16_t keyVersion = 0;
    uint32_t fourth = 0;
    std::string random;
    uint32_t sixth = 0;
    std::string iv;
};
struct DownLinkReport {  // 198, 199, 212, 255
    uint8_t type = pdu::kDownLink198;
    uint8_t version = 0;
    uint32_t values[5] = {0, 0, 0, 0, 0};
    uint8_t extraByte = 0;  // version 1
    uint32_t extra[2] = {0, 0};
};
struct QosControl {  // 213
    uint8_t first = 0;
    uint32_t appDataType = 0;
    std::string text;
};
struct CrcAnswer {  // 221: the IV first, then the key
    uint16_t sessionType = 0;
    uint32_t enable = 1;
    uint16_t word = 0;
    std::string iv;
    std::string key;
};
struct PubAddr {  // 231
    uint32_t sessionType = 0;
    std::string address;
    uint16_t port = 0;
};

std::string Encode(const JoinAnswer& aPdu);
std::string Encode(const LeaveAnswer& aPdu);
std::string Encode(const ChannelJoinAnswer& aPdu);
std::string Encode(const BindAnswer& aPdu);
std::string Encode(const ChannelChange& aPdu);
std::string Encode(const ChannelSubscribe& aPdu);
std::string Encode(const RosterChange& aPdu);
std::string Encode(const SessionStatus& aPdu);
std::string Encode(const PerfReport& aPdu);
std::string Encode(const RejectUser& aPdu);
std::string Encode(const ReceiveStatus& aPdu);
std::string Encode(const CommandPdu& aPdu);
std::string Encode(const EncryptInfo& aPdu);
std::string Encode(const DownLinkReport& aPdu);
std::string Encode(const QosControl& aPdu);
std::string Encode(const CrcAnswer& aPdu);
std::string Encode(const PubAddr& aPdu);
std::string Encode(const RtcpPdu& aPdu);
std::string EncodeSdpAnswer(const SdpPdu& aPdu);

// Record fields of a PDU the simulator sends (type byte first).
bool DescribeServerPdu(std::string_view aPdu, Fields& aFields);

}  // namespace sim
