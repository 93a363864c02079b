#pragma once

// What the conference answers and which faults it stages. Every setter may be called
// while a host runs (one lock); the engines read it per request and per PDU.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One MCC answer. kAnswer sends the status and body (after the delay); kSilent reads the
// request and never answers; kCloseEarly closes the connection after the request.
struct MccAnswer {
    enum Mode { kAnswer, kSilent, kCloseEarly };
    Mode mode = kAnswer;
    int status = 200;
    std::string body;
    int64_t delayMs = 0;
};

// Bodies the client's MCC answer grammar reads.
std::string McsBody(const std::string& aHost, uint16_t aPort, uint16_t aSequence);
std::string DmzBody(const std::string& aEncryptedAddress, uint16_t aSequence);
// aServerType 1 ends the gateway value at "&VINTU", others at "&SPA".
std::string GatewayBody(const std::string& aHost, uint16_t aPort, uint16_t aSequence, const std::string& aGateway,
                        uint16_t aGatewayPort, int aServerType);
// A 600 answer naming another MCC.
std::string RedirectBody(const std::string& aHost, uint16_t aPort);

// What happens to one received PDU type (or to every request of the MCC).
struct PduRule {
    enum Action { kAnswer, kIgnore, kClose, kReplace };
    Action action = kAnswer;
    int64_t delayMs = 0;
    std::vector<std::string> replacement;  // kReplace: these PDUs instead of the answer
    int count = -1;                        // how many PDUs it applies to; -1: all
};

enum class SdpForm { kNormal, kNoIce, kLfOnly };

struct McsSettings {
    uint32_t session = 0x20500007;
    uint32_t user = 0x40500002;
    uint32_t conference = 1234;
    bool conferenceAsText = false;  // 195 instead of 12
    std::string conferenceText = "1234";
    uint16_t udpPort = 8080;
    std::optional<uint32_t> serverVersion;
    // The first rejectCount joins are answered with rejectCode.
    int rejectCount = 0;
    uint32_t rejectCode = 65018;
    std::optional<uint32_t> echoOverride;  // an echo no request carried
    uint32_t crcEnable = 1;
    std::string crcIv = std::string(16, 'v');
    std::string crcKey = std::string(24, 'k');
    SdpForm sdpForm = SdpForm::kNormal;
    std::string mediaAddress = "127.0.0.4";
    uint16_t mediaUdpPort = 8000;
    uint16_t mediaTcpPort = 443;
    std::string iceUfrag = "simufrag";
    std::string icePwd = "simicepasswordsimicepw";
};

// The data side: binds, STUN, trailers, echo and the faults it stages. Counts are per
// data connection; app types are the bits of the session's data types (1 for session
// type 16; 0 in a mask: every app type).
struct DataSettings {
    enum Drop { kKeep, kClose, kReset, kSilent };
    uint32_t bindResult = 0;       // non-zero: every bind is refused with it
    bool answer215 = false;        // type-16 binds answered with 215 instead of 22
    uint32_t bindFlags = 5;        // first word of a 215's reserve info: bit 0 CRC, bit 2 new key
    std::string newKey = std::string(24, 'n');
    std::string newIv = std::string(16, 'i');
    bool rebindUnanswered = false;  // a bind of a session already bound elsewhere gets nothing
    int stunStopFrom = 0;          // from the n-th STUN request of a connection on, none is answered
    int64_t stunDelayMs = 0;       // every STUN answer after this delay
    bool stunRequests = false;     // after its first answer the conference sends a request of its own
    int badTrailerOn = 0;          // the n-th media packet sent on a connection has a bad trailer
    bool trailerWithoutKeys = false;  // trailers also where the client negotiated no keys
    Drop drop = kKeep;             // what happens to a data connection ...
    int dropAfter = 1;             // ... on its n-th received unit (bind included; unanswered) ...
    uint32_t dropApps = 0;         // ... of these app types
    bool dropCountsMedia = false;  // on media connections dropAfter counts RTP and RTCP only
    uint32_t resetReason = 0;      // in-memory host: the reason a reset injects (0: peer reset)
    uint32_t udpUnreachableApps = 0;  // UDP of these app types is never answered
};

struct GatewaySettings {
    int serverType = 0;
    int refuseCount = 0;  // the first n connections are refused after their preamble
    // Where a DMZ preamble's encrypted address leads ("host:port").
    std::map<std::string, std::string> dmzTargets;
};

class Script {
public:
    // MCC: answers in order, then the default answer. From the n-th request on (1 = the
    // first), status aFullStatus answers every request (625 to 628 for "full").
    void QueueMcc(MccAnswer aAnswer);
    void SetDefaultMcc(MccAnswer aAnswer);
    void SetMccFullFrom(int aRequest, int aStatus);
    // The answer to requests of one path (one session type's service, "/qmvmv.smi") once
    // the queue is empty, in place of the default answer.
    void SetMccForPath(const std::string& aPath, MccAnswer aAnswer);
    MccAnswer NextMccAnswer(int aRequestNumber, const std::string& aPath = {});

    // MCS command side.
    void SetMcs(const McsSettings& aSettings);
    McsSettings Mcs();
    void SetRule(uint8_t aType, PduRule aRule);
    void ClearRules();
    // The rule for one PDU of that type (consumes one use of a counted rule).
    PduRule TakeRule(uint8_t aType);
    // Counts one join; true while joins are to be rejected.
    bool TakeJoinRejection(uint32_t& aCode);

    void SetData(const DataSettings& aSettings);
    DataSettings Data();

    void SetGateway(const GatewaySettings& aSettings);
    GatewaySettings Gateway();
    // Counts one accepted preamble; true while the gateway refuses.
    bool TakeGatewayRefusal();

private:
    std::mutex m_mutex;
    std::deque<MccAnswer> m_mcc;
    MccAnswer m_defaultMcc;
    std::map<std::string, MccAnswer> m_mccByPath;
    int m_fullFrom = 0;
    int m_fullStatus = 625;
    McsSettings m_mcs;
    int m_joinsRejected = 0;
    std::map<uint8_t, PduRule> m_rules;
    DataSettings m_data;
    GatewaySettings m_gateway;
    int m_gatewayRefused = 0;
};

}  // namespace sim
