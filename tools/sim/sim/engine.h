#pragma once

// The conference's engines: bytes in, bytes out, no I/O. A host feeds each connection's
// input to its engine with the current time and carries out what comes back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/participants.h"
#include "sim/record.h"
#include "sim/script.h"

namespace sim {

// One thing a host must do for a connection: after delayMs, send bytes (for MCS
// connections one unframed PDU, for media connections the bytes as they go on the wire),
// then close when close is set, or reset the connection when reset is set.
struct Output {
    int64_t delayMs = 0;
    std::string bytes;
    bool close = false;
    bool reset = false;
};

class McsCommandEngine;
class DataSide;

// Shared by every connection of one conference.
struct Conference {
    Conference();
    ~Conference();
    Conference(const Conference&) = delete;
    Conference& operator=(const Conference&) = delete;

    Script script;
    Record record;
    Participants participants;
    std::atomic<uint32_t> nextConnection{1};
    // Called for each new MCS packaged connection before its first PDU, so that more
    // handlers (the data side) can attach; set before a host starts.
    std::function<void(McsCommandEngine&)> attachMcs;
    // The MCS data side; it attaches to every packaged connection and serves media ones.
    std::unique_ptr<DataSide> data;
    uint32_t NewConnection() { return nextConnection++; }
    // aUdp: one PDU per datagram from one client address and port.
    std::unique_ptr<McsCommandEngine> NewMcsEngine(uint32_t aConnection, bool aUdp = false);
    void Note(int64_t aNow, uint32_t aConnection, std::string aKind, std::string aWhat, Fields aFields = {});
    // Records one PDU ("in" from the client, "out" to it) with its decoded fields.
    void NotePdu(int64_t aNow, uint32_t aConnection, bool aIn, std::string_view aPdu);
};

// The MCS command side of one connection. Further handlers (the data side) attach by
// type through SetHandler.
class McsCommandEngine {
public:
    // A handler that gives nothing leaves the PDU to the command side.
    using Handler = std::function<std::optional<std::vector<Output>>(std::string_view aPdu, int64_t aNow)>;

    McsCommandEngine(Conference& aConference, uint32_t aConnection, bool aUdp = false);
    // One PDU as received (type byte first).
    std::vector<Output> OnPdu(std::string_view aPdu, int64_t aNow);
    void SetHandler(uint8_t aType, Handler aHandler);
    // Set by the gateway: the preamble carried a media-type line, which only data
    // connections may send.
    void SetPreambleMediaType(int aMediaType) { m_preambleMediaType = aMediaType; }
    bool Joined() const { return m_bJoined; }
    uint32_t Connection() const { return m_dwConnection; }
    bool Udp() const { return m_bUdp; }
    // Set by the data side once the connection has bound as a data connection.
    void SetData(bool aData) { m_bData = aData; }
    bool IsData() const { return m_bData; }

    // The SDP answer for a session type, as the script shapes it.
    static std::string SdpAnswer(const McsSettings& aSettings);
    // The settings as one session on this connection sees them: its own ICE user fragment.
    McsSettings McsFor(uint32_t aSessionType);

private:
    std::vector<Output> Answer(std::string_view aPdu, int64_t aNow);
    std::vector<Output> OnJoin(std::string_view aPdu, int64_t aNow);

    Conference& m_conference;
    const uint32_t m_dwConnection;
    const bool m_bUdp;
    std::atomic<bool> m_bData{false};
    std::map<uint8_t, Handler> m_handlers;
    int m_preambleMediaType = 0;
    bool m_bJoined = false;
};

// One HTTP/1.1 request as the MCC reads it.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // keys in order
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class HttpRequestReader {
public:
    enum State { kNeedMore, kDone, kBad };
    static constexpr size_t kMaxHead = 16 * 1024;
    static constexpr size_t kMaxBody = 1u << 20;
    State Feed(std::string_view aBytes);
    const HttpRequest& Request() const { return m_request; }
    const std::string& Error() const { return m_error; }

private:
    State Fail(const char* aWhy);
    State ParseHead(std::string_view aHead);
    std::string m_buffer;
    HttpRequest m_request;
    bool m_bHead = false;
    size_t m_bodyLength = 0;
    State m_state = kNeedMore;
    std::string m_error;
};

// The MCC of one connection: reads one request and answers it from the script.
class MccEngine {
public:
    MccEngine(Conference& aConference, uint32_t aConnection, std::string aName, int& aRequestCounter);
    std::vector<Output> Feed(std::string_view aBytes, int64_t aNow);
    static std::string Reason(int aStatus);

private:
    Conference& m_conference;
    const uint32_t m_dwConnection;
    const std::string m_name;
    int& m_requests;
    HttpRequestReader m_reader;
    bool m_bDone = false;
};

// The SSL gateway's preamble check.
enum class GatewayRole { kCommand, kData, kAny };
struct PreambleCheck {
    bool ok = false;
    std::string reason;  // why it was refused
    std::string target;  // "host:port" of the MCS endpoint
    bool dmz = false;
    std::string location;
    int mediaType = 0;
};
PreambleCheck CheckPreamble(std::string_view aText, const GatewaySettings& aSettings, GatewayRole aRole);

// Reads a preamble from the start of a connection; once it is complete the rest of the
// input belongs to the relayed connection.
class GatewayEngine {
public:
    enum State { kNeedMore, kAccepted, kRefused };
    static constexpr size_t kMaxPreamble = 8 * 1024;
    GatewayEngine(Conference& aConference, uint32_t aConnection, GatewayRole aRole = GatewayRole::kAny);
    State Feed(std::string_view aBytes, int64_t aNow);
    // The preamble text as received (complete or not); checked by Feed.
    State Check(std::string_view aPreamble, int64_t aNow);
    const PreambleCheck& Result() const { return m_result; }
    std::string TakeRest() { return std::move(m_rest); }

private:
    Conference& m_conference;
    const uint32_t m_dwConnection;
    const GatewayRole m_role;
    std::string m_buffer;
    std::string m_rest;
    PreambleCheck m_result;
    State m_state = kNeedMore;
};

}  // namespace sim
