#pragma once

// The MCS data side. Packaged data connections (session type 16) are command engines
// with the data side's handlers attached: bind 21 or 196, then echo. Media connections
// (raw RTP, RTCP and STUN) are MediaConnection objects: a STUN responder keyed with the
// ICE password of the SDP answer, the trailer check with the client's CRC key, the echo
// with the conference's own, and the raw bind 210 or 216 of a rebuild.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sim/crc.h"
#include "sim/engine.h"
#include "sim/stun.h"

namespace sim {

namespace pdu {
constexpr uint8_t kBindData = 21;
constexpr uint8_t kBindAnswer = 22;
constexpr uint8_t kAppData39 = 39;
constexpr uint8_t kVoipCombined = 72;
constexpr uint8_t kSvcEngine = 80;
constexpr uint8_t kBindDataV2 = 196;
constexpr uint8_t kStrelvo = 201;
constexpr uint8_t kStreaming = 209;
constexpr uint8_t kBindEx = 210;
constexpr uint8_t kBindAnswerNew = 215;
constexpr uint8_t kBindExV2 = 216;
}  // namespace pdu

// A bind request of any of the four forms (type byte first).
struct BindRequest {
    uint8_t type = 0;
    uint32_t user = 0;
    uint32_t session = 0;
    std::string conference;  // decimal, whichever form carried it
    uint32_t appType = 1;    // 210 and 216 carry it; 1 for 21 and 196
    uint32_t clientVersion = 0;
    ReserveInfo reserve;
};
bool DecodeBind(std::string_view aPdu, BindRequest& aOut);
// The length of the raw bind PDU at the start of aBytes, 0 while incomplete, -1 when it
// is not one.
long RawBindLength(std::string_view aBytes);

// Answers 22 and 215; the key record of 215 is the u16 length and key, u16 length and IV.
std::string EncodeBindAnswer(const BindRequest& aRequest, uint32_t aResult, bool aNewForm, uint32_t aFlags,
                             const std::string& aKey, const std::string& aIv);
std::string KeyRecord(const std::string& aKey, const std::string& aIv);
// 72 as the client reads it: n packets, the first u16 carrying aFlags (0x100: encrypted).
std::string EncodeVoipCombined(uint32_t aChannel, uint16_t aFlags, const std::vector<std::string>& aPackets);
// The echo of a data PDU the client sent, with the session's id where the client's
// routing looks for it; empty for a type that is not echoed.
std::string EchoOf(std::string_view aPdu, uint32_t aSession);

// RTP when the payload type is dynamic or one of the static audio and video types.
bool IsRtp(std::string_view aUnit);

class MediaConnection;

class DataSide {
public:
    explicit DataSide(Conference& aConference);
    // Handlers for a packaged connection: binds, echo, and what the command side learns
    // for the media side (the client's ICE credentials and CRC keys).
    void Attach(McsCommandEngine& aEngine);
    // A media connection from the client's address (host order) and port.
    std::unique_ptr<MediaConnection> NewMedia(uint32_t aConnection, bool aUdp, uint32_t aPeerAddress,
                                              uint16_t aPeerPort);

    struct Ice {
        std::string ufrag;
        std::string pwd;
    };
    // What the client offered and negotiated: that of the joined session when it is known
    // (its index), else by session type, the latest for type 0.
    Ice ClientIce(uint32_t aSessionType, std::optional<uint32_t> aParticipant = std::nullopt);
    CrcKeys ClientKeys(uint32_t aSessionType, std::optional<uint32_t> aParticipant = std::nullopt);
    bool HasClientKeys(uint32_t aSessionType, std::optional<uint32_t> aParticipant = std::nullopt);

    // Counts one bind of a session's app type on a connection; true when another
    // connection bound it before (a rebuild).
    bool NoteBind(uint32_t aConnection, const BindRequest& aRequest);
    Conference& conference;

private:
    std::mutex m_mutex;
    std::map<uint32_t, Ice> m_ice;
    std::map<uint32_t, CrcKeys> m_keys;
    std::map<uint32_t, Ice> m_iceOf;       // by participant index
    std::map<uint32_t, CrcKeys> m_keysOf;  // by participant index
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> m_bound;  // user, session, app -> connection
};

class MediaConnection {
public:
    MediaConnection(DataSide& aSide, uint32_t aConnection, bool aUdp, uint32_t aPeerAddress,
                    uint16_t aPeerPort);
    // Stream bytes as they arrive, or one datagram; what comes back is wire bytes.
    std::vector<Output> OnBytes(std::string_view aBytes, int64_t aNow);
    // A Binding request of the conference's own (keyed with the client's ICE password).
    std::vector<Output> SendBindingRequest(int64_t aNow);
    uint32_t Connection() const { return m_dwConnection; }
    uint32_t AppType() const { return m_appType; }
    bool Broken() const { return m_bBroken; }

private:
    std::vector<Output> OnUnit(std::string_view aUnit, int64_t aNow);
    std::vector<Output> OnRawBind(std::string_view aPdu, int64_t aNow);
    std::vector<Output> OnStun(std::string_view aUnit, int64_t aNow);
    std::vector<Output> OnMedia(std::string_view aUnit, int64_t aNow);
    std::string Wire(std::string aUnit) const;
    uint32_t SessionType() const;
    std::optional<uint32_t> Owner() const;
    // The joined session a Binding request's user name (conference fragment first) names.
    void LearnOwner(std::string_view aUsername);
    void Note(int64_t aNow, std::string aKind, std::string aWhat, Fields aFields = {});

    DataSide& m_side;
    Conference& m_conference;
    const uint32_t m_dwConnection;
    const bool m_bUdp;
    const uint32_t m_peerAddress;
    const uint16_t m_peerPort;
    uint32_t m_appType = 0;
    std::optional<Participant> m_owner;  // the joined session, once a bind or Binding request told
    std::string m_buffer;  // streams: bytes of an incomplete unit
    bool m_bStarted = false;
    bool m_bBroken = false;
    bool m_bSilent = false;
    bool m_bOwnRequestSent = false;
    int m_units = 0;
    int m_mediaUnits = 0;  // RTP and RTCP among them
    int m_stunRequests = 0;
    int m_sent = 0;
    std::set<std::string> m_ownIds;
    uint32_t m_nextId = 1;
};

}  // namespace sim
