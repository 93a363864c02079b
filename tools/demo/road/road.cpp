#include "road/road.h"

#include <torvel/log_sink.h>
#include <torvel/session_api.h>
#include <torvel/session_options.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "dorn/clock.h"
#include "dorn/message_block.h"
#include "road/codes.h"
#include "road/expect.h"
#include "sim/engine.h"
#include "sim/pdus.h"
#include "sim/record.h"
#include "sim/socket_host.h"
#include "sim/wire.h"

namespace demo {

// The library's lines: kept for the secret scan, and written to --log FILE when asked.
class LibraryLog final : public dvoutil::ILogSink {
public:
    explicit LibraryLog(const std::string& aPath)
    {
        if (!aPath.empty()) m_file.open(aPath, std::ios::out | std::ios::trunc);
    }
    bool Ok(const std::string& aPath) const { return aPath.empty() || m_file.is_open(); }
    void write(uint32_t level, const std::string& tag, const std::string& text) override
    {
        std::lock_guard lock(m_mutex);
        std::string line = std::to_string(level) + " [" + tag + "] " + text;
        if (m_file.is_open()) m_file << line << '\n';
        m_lines.push_back(std::move(line));
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    void Flush()
    {
        std::lock_guard lock(m_mutex);
        if (m_file.is_open()) m_file.flush();
    }

private:
    std::mutex m_mutex;
    std::ofstream m_file;
    std::vector<std::string> m_lines;
};

namespace {

// vq reads the port map once per process: a second road in the same process asks for
// the port the first one got.
uint16_t g_conferencePort = 0;

const char* const kMccAddress = "127.0.0.2";

std::string SdpOffer(uint8_t aType)
{
    std::string media = aType == 4 ? "application" : aType == 8 ? "audio" : "video";
    return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=torvel-demo\r\nt=0 0\r\nm=" + media +
           " 9 RTP/AVP 96\r\nc=IN IP4 127.0.0.1\r\na=rtpmap:96 demo/90000\r\n";
}

const char* StageName(RoadSession::Stage aStage)
{
    switch (aStage) {
    case RoadSession::kCreated: return "created";
    case RoadSession::kJoining: return "joining";
    case RoadSession::kJoined: return "joined";
    case RoadSession::kOffered: return "binding";
    case RoadSession::kBound: return "bound";
    case RoadSession::kSent: return "data sent";
    case RoadSession::kLeft: return "left";
    case RoadSession::kDestroyed: return "destroyed";
    default: return "failed";
    }
}

// TCP connections of this host to the conference's port that are not closed yet, read from
// the kernel's table (both ends are in this process): established or closing, not yet in
// TIME_WAIT or CLOSE.
size_t OpenConnectionsTo(uint16_t aPort)
{
    size_t open = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto portOf = [](const std::string& aEndpoint) {
                const size_t colon = aEndpoint.rfind(':');
                return colon == std::string::npos ? 0ul : std::stoul(aEndpoint.substr(colon + 1), nullptr, 16);
            };
            const unsigned long st = std::stoul(state.empty() ? "0" : state, nullptr, 16);
            // 1 established, 2-5 and 8-9, 11: on the way to a close; 6 TIME_WAIT, 7 CLOSE, 10 LISTEN.
            const bool live = st != 6 && st != 7 && st != 10 && st != 0;
            if (live && (portOf(local) == aPort || portOf(remote) == aPort)) ++open;
        }
    }
    return open;
}

}  // namespace

Road::Road(Options aOptions, std::FILE* aOut)
    : m_options(std::move(aOptions)), m_timeline(m_options.quiet ? nullptr : aOut)
{
}

Road::~Road()
{
    for (RoadSession& s : m_sessions)
        if (s.session) MMDestroyClientSession(s.type, &s.session);
    if (m_host) m_host->Stop();
    if (m_clock) dorn::SetClockSource(nullptr);
    if (!m_caDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_caDir, ignored);
    }
}

std::vector<std::string> Road::LogLines() { return m_log ? m_log->Lines() : std::vector<std::string>{}; }

size_t Road::Activity()
{
    size_t n = m_conference ? m_conference->record.Events().size() : 0;
    for (RoadSession& s : m_sessions) n += s.sink->Events().size();
    return n;
}

int64_t Road::BudgetMs() const
{
    // A staged fault may wait for the 120 s response timer and a reconnect schedule.
    return m_faults.empty() ? 30000 : 400000;
}

int Road::Prepare()
{
    for (const std::string& name : m_options.faults) {
        const Fault* f = FindFault(name);
        if (!f) {
            m_timeline.Plain("unknown fault: " + name);
            return 2;
        }
        m_faults.push_back(f);
        f->stage(m_staging);
    }
    // The secrets of this run, so that the scan knows exactly what must never show.
    m_staging.mcs.icePwd = RandomSecret(24);
    m_staging.mcs.crcKey = RandomSecret(24);
    m_staging.mcs.crcIv = RandomSecret(16);
    if (m_staging.data.newKey.size() >= 16) m_staging.data.newKey = RandomSecret(m_staging.data.newKey.size());
    if (m_staging.data.newIv.size() >= 16) m_staging.data.newIv = RandomSecret(m_staging.data.newIv.size());
    m_ticket = RandomSecret(32);
    m_encryptRandom = RandomSecret(16);
    m_encryptIv = RandomSecret(16);
    m_secrets = {{"ticket", m_ticket},
                 {"ICE password", m_staging.mcs.icePwd},
                 {"CRC key", m_staging.mcs.crcKey},
                 {"CRC IV", m_staging.mcs.crcIv},
                 {"media key random", m_encryptRandom},
                 {"media key IV", m_encryptIv},
                 {"new data key", m_staging.data.newKey.size() >= 16 ? m_staging.data.newKey : ""},
                 {"new data IV", m_staging.data.newIv.size() >= 16 ? m_staging.data.newIv : ""}};

    // The conference first: nothing here touches the client library yet.
    m_conference = std::make_unique<sim::Conference>();
    m_staging.host.port = g_conferencePort;
    m_host = std::make_unique<sim::SocketHost>(*m_conference, m_staging.host);
    if (m_host->Start() != 0) {
        m_timeline.Plain("cannot start the simulated conference on loopback");
        return 1;
    }
    g_conferencePort = m_host->Port();
    sim::Script& script = m_conference->script;
    const std::string mcsBody = sim::McsBody(m_staging.host.addresses.mcs, 443, 1);
    if (m_staging.redirectFirst)
        script.QueueMcc({sim::MccAnswer::kAnswer, 600, sim::RedirectBody(m_staging.host.addresses.mccB, 443), 0});
    for (sim::MccAnswer a : m_staging.mcc) {
        if (a.mode == sim::MccAnswer::kAnswer && a.body.empty()) a.body = mcsBody;
        script.QueueMcc(a);
    }
    script.SetDefaultMcc({sim::MccAnswer::kAnswer, 200, mcsBody, 0});
    if (m_staging.mccFullFrom) script.SetMccFullFrom(m_staging.mccFullFrom->first, m_staging.mccFullFrom->second);
    m_staging.mcs.udpPort = m_host->UdpPort();
    m_staging.mcs.mediaUdpPort = m_host->MediaUdpPort();
    m_staging.mcs.leavesAfterJoin = m_staging.serverLeaves;
    script.SetMcs(m_staging.mcs);
    script.SetData(m_staging.data);
    script.SetGateway(m_staging.gateway);
    StageDataPaths();
    for (auto& [type, rule] : m_staging.rules) script.SetRule(type, rule);
    for (sim::Role role : m_staging.refused) m_host->SetListening(role, false);

    char dir[] = "/tmp/torvel-demo-XXXXXX";
    if (!mkdtemp(dir)) {
        m_timeline.Plain("cannot make a directory for the CA file");
        return 1;
    }
    m_caDir = dir;
    const std::string caFile = m_caDir + "/ca.pem";
    if (!m_host->WriteCaFile(caFile)) {
        m_timeline.Plain("cannot write the CA file");
        return 1;
    }
    // Then the two settings a host gives the library, before its first call.
    const std::string portMap = "443=" + std::to_string(m_host->Port());
    setenv("TORVEL_VQ_PORT_MAP", portMap.c_str(), 1);
    setenv("TORVEL_CA_FILE", caFile.c_str(), 1);
    if (m_options.speed != 1.0) {
        m_clock = std::make_unique<dorn::ScaledClock>(m_options.speed);
        dorn::SetClockSource(m_clock.get());
    }
    m_log = std::make_shared<LibraryLog>(m_options.logFile);
    if (!m_log->Ok(m_options.logFile)) {
        m_timeline.Plain("cannot write " + m_options.logFile);
        return 1;
    }
    MMSetClientSessionLogger(m_log.get());
    m_mainThread = std::this_thread::get_id();
    m_timeline.Start();
    m_timeline.Add("demo", "conference on loopback port " + std::to_string(m_host->Port()) + ", clock x" +
                               std::to_string(m_options.speed).substr(0, 6));
    for (const Fault* f : m_faults) m_timeline.Add("demo", std::string("staged fault ") + f->name + ": " + f->staged);
    return 0;
}

void Road::Begin()
{
    // The host thread is the library's main thread from its first heartbeat on.
    MmVqHeartBeat();
    // Both ways at once: the conference gives each session ids of its own.
    if (m_options.plain) m_pendingWays.push_back(false);
    if (m_options.split) m_pendingWays.push_back(true);
    m_sessions.reserve(m_pendingWays.size() * m_options.types.size());
    while (!m_pendingWays.empty()) StartNextWay();
}

void Road::StartNextWay()
{
    if (m_pendingWays.empty()) return;
    const bool split = m_pendingWays.front();
    m_pendingWays.erase(m_pendingWays.begin());
    const size_t first = m_sessions.size();
    for (uint8_t type : m_options.types) {
        RoadSession s;
        s.type = type;
        s.split = split;
        s.label = "t" + std::to_string(type) + (split ? "/split" : "/plain");
        s.sink = std::make_unique<HostSink>(s.label, m_timeline);
        m_sessions.push_back(std::move(s));
    }
    PairOnCommandTransport(first);
    for (size_t i = first; i < m_sessions.size(); ++i)
        if (m_sessions[i].partner < 0) StartSession(m_sessions[i]);
}

void Road::PairOnCommandTransport(size_t aFirst)
{
    // The last type of the way joins once the first has joined, through its command
    // transport (type 16 joins in a form of its own, so it takes no part).
    const size_t last = m_sessions.size() - 1;
    if (!m_faults.empty() || m_options.until != Options::Until::kData || last <= aFirst) return;
    if (m_sessions[aFirst].type == 16 || m_sessions[last].type == 16) return;
    m_sessions[last].partner = static_cast<int>(aFirst);
    m_timeline.Add(m_sessions[last].label,
                   "waits for " + m_sessions[aFirst].label + " to join, to share its command transport");
}

bool Road::PartnerWaiting(const RoadSession& aSession) const
{
    for (const RoadSession& s : m_sessions)
        if (s.partner >= 0 && &m_sessions[static_cast<size_t>(s.partner)] == &aSession &&
            (s.stage == RoadSession::kCreated || s.stage == RoadSession::kJoining))
            return true;
    return false;
}

void Road::StartSession(RoadSession& s)
{
    const int rc = MMCreateClientSession(s.type, s.sink.get(), &s.session, s.split ? 1 : 0);
    if (rc != 0 || !s.session) {
        s.problems.push_back("MMCreateClientSession gave " + ReasonText(static_cast<uint32_t>(rc)));
        s.stage = RoadSession::kFailed;
        return;
    }
    ChoosePath(s);
    if (m_staging.serverType != 0) {
        s.session->SetServerType(m_staging.serverType);
        m_timeline.Add(s.label, "SetServerType " + std::to_string(m_staging.serverType));
    }
    std::string address = kMccAddress;
    // Type 8 asks for media encryption (encrypt type bit 1); PDU 81 then sets it up.
    const uint8_t encryptType = s.type == 8 ? 2 : 0;
    const int join = s.session->JoinSession(address.data(), 443, encryptType, reinterpret_cast<uint8_t*>(m_ticket.data()),
                                            static_cast<uint32_t>(m_ticket.size()), nullptr, 0, nullptr, 0, 0, 0,
                                            1234567);
    m_timeline.Add(s.label, "JoinSession " + ReasonText(static_cast<uint32_t>(join)));
    s.stage = join == 0 ? RoadSession::kJoining : RoadSession::kFailed;
    if (join != 0) s.problems.push_back("JoinSession gave " + ReasonText(static_cast<uint32_t>(join)));
    s.stageSinceMs = m_timeline.ElapsedMs();
}

bool Road::Step()
{
    MmVqHeartBeat();
    const std::vector<sim::Event> events = m_conference->record.Events();
    for (; m_simPrinted < events.size(); ++m_simPrinted) {
        const sim::Event& e = events[m_simPrinted];
        sim::Event shown = e;
        shown.timeMs = 0;
        m_timeline.AddSim(e.timeMs - (dorn::NowMillis() - m_timeline.ElapsedMs()), sim::FormatEvent(shown, false));
    }
    bool busy = false;
    for (RoadSession& s : m_sessions) {
        StepSession(s);
        busy |= s.stage != RoadSession::kDestroyed && s.stage != RoadSession::kFailed;
    }
    if (!busy && !m_pendingWays.empty()) {
        StartNextWay();
        busy = true;
    }
    return busy;
}

void Road::StepSession(RoadSession& s)
{
    const int64_t now = m_timeline.ElapsedMs();
    auto moveTo = [&](RoadSession::Stage aStage) {
        s.stage = aStage;
        s.stageSinceMs = now;
        Progress(s);
    };
    // A session lost once joined (a leave or a failed join the host did not ask for) comes
    // back through its reconnect, and one that joins again runs its road again from that
    // join: its data transports are new, and the new join waits for its SDP offer.
    if (s.stage >= RoadSession::kJoined && s.stage <= RoadSession::kSent) {
        const std::vector<SinkEvent> events = s.sink->Events();
        for (size_t i = s.roundFrom; i < events.size(); ++i) {
            const SinkEvent& e = events[i];
            const bool joined = e.name == "OnSessionJoin" && e.code == MM_SESSION_RESULT_OK;
            const bool lost = e.name == "OnSessionLeave" || (e.name == "OnSessionJoin" && !joined);
            if (!joined && !lost) continue;
            s.roundFrom = joined ? i : i + 1;  // the new join is the joining stage's to take
            const uint32_t echoed = Accounted(s);
            if (s.sent > echoed) {
                s.lost += s.sent - echoed;
                m_timeline.Add(s.label, std::to_string(s.sent - echoed) + " data units lost with the session");
            }
            m_timeline.Add(s.label, joined ? "joined again: the road runs again from the join"
                                           : "lost: the road waits for the reconnect's join");
            moveTo(RoadSession::kJoining);
            break;
        }
    }
    switch (s.stage) {
    case RoadSession::kCreated:
        if (s.partner >= 0) {
            const RoadSession& partner = m_sessions[static_cast<size_t>(s.partner)];
            if (partner.stage == RoadSession::kFailed || partner.stage >= RoadSession::kLeft) {
                s.problems.push_back(partner.label + " ended before this session could share its command transport");
                s.stage = RoadSession::kFailed;
            } else if (partner.stage >= RoadSession::kJoined) {
                StartSession(s);
            }
        }
        break;
    case RoadSession::kJoining: {
        const std::vector<SinkEvent> events = s.sink->Events();
        for (size_t i = s.roundFrom; i < events.size(); ++i)
            if (events[i].name == "OnSessionJoin" && events[i].code == MM_SESSION_RESULT_OK) {
                s.roundFrom = i + 1;
                moveTo(RoadSession::kJoined);
                break;
            }
        break;
    }
    case RoadSession::kJoined:
        if (m_options.until == Options::Until::kJoined) {
            Leave(s);
            break;
        }
        if (s.type == 8) {
            // Media encryption of type 8: the server's key parts, secrets of this run.
            sim::EncryptInfo info;
            info.session = s.sink->SessionId();
            info.keyVersion = 1;
            info.random = m_encryptRandom;
            info.iv = m_encryptIv;
            m_host->Push(sim::Encode(info));
            m_timeline.Add(s.label, "the conference sends its media key parts (PDU 81)");
        }
        if (s.type != 16) {
            const std::string offer = SdpOffer(s.type);
            const int rc = s.session->SendSDPOffer(offer.c_str());
            m_timeline.Add(s.label, "SendSDPOffer " + ReasonText(static_cast<uint32_t>(rc)));
        }
        moveTo(RoadSession::kOffered);
        break;
    case RoadSession::kOffered:
        if (s.sink->Find("OnSessionStatus", MM_SESSION_STATUS_DATA_BOUND, s.roundFrom) >= 0) {
            moveTo(RoadSession::kBound);
            if (m_options.until == Options::Until::kBound) {
                Leave(s);
                break;
            }
            if (s.type == 8) SendEncrypted(s);
            s.pathFrom = s.sink->Events().size();
            SendData(s);
            if (m_staging.hostRebuild && !s.rebuildAsked) AskRebuild(s);
            moveTo(RoadSession::kSent);
        }
        break;
    case RoadSession::kSent:
        // A media path that its STUN watch reconnects has lost what was on the way: the
        // echoes that come, came before the old connection ended.
        if (const int again = s.sink->Find("OnNotifyDataTransptReconnect", 0, s.pathFrom); again >= 0) {
            s.pathFrom = static_cast<size_t>(again) + 1;
            const uint32_t echoed = Accounted(s);
            if (s.sent > echoed) {
                s.lost += s.sent - echoed;
                m_timeline.Add(s.label, std::to_string(s.sent - echoed) + " data units lost with the data connection");
            }
        }
        // A staged fault that the host has not heard yet (a server leave comes after the
        // data) keeps the session in the conference until it does or the budget runs out.
        if (Accounted(s) >= s.sent && !OutcomePending(s) && !PartnerWaiting(s)) Leave(s);
        break;
    case RoadSession::kLeft: {
        const int rc = MMDestroyClientSession(s.type, &s.session);
        m_timeline.Add(s.label, "MMDestroyClientSession " + ReasonText(static_cast<uint32_t>(rc)));
        moveTo(RoadSession::kDestroyed);
        break;
    }
    default: break;
    }
    const bool waiting = s.stage == RoadSession::kJoining || s.stage == RoadSession::kOffered ||
                         s.stage == RoadSession::kSent;
    // A fault run ends a session once every staged fault drew its outcome there, unless the
    // outcome is a recovery: then the road goes on.
    if (waiting && !m_faults.empty()) {
        bool all = true, recovering = false;
        const std::vector<SinkEvent> events = s.sink->Events();
        for (const Fault* f : m_faults) {
            all &= f->outcome.callback != Outcome::kNone && OutcomeReached(f->outcome, events);
            recovering |= f->outcome.after == Outcome::kRecovers;
            // An outcome after which nothing may follow is watched a while before the end.
            if (const int at = ReportIndex(f->outcome, events); f->outcome.after == Outcome::kStays && at >= 0)
                all &= now - events[static_cast<size_t>(at)].ms >= Outcome::kStayMs;
        }
        if (all && !recovering) {
            m_timeline.Add(s.label, "the staged outcome is reached");
            Leave(s);
            return;
        }
    }
    // A fault run waits for the outcome; a clean one gives a stage a few seconds.
    const int64_t stageLimit = m_faults.empty() ? 10000 : BudgetMs();
    if (waiting && now - s.stageSinceMs > stageLimit) {
        if (RunsToTheEnd()) s.problems.push_back(std::string("stuck while ") + StageName(s.stage));
        Leave(s);
    }
    if (!m_commandDropped && m_staging.dropCommand && s.stage >= RoadSession::kBound) {
        m_commandDropped = true;
        m_host->DropCommandConnections();
        m_timeline.Add("demo", "command connections dropped");
    }
}

namespace {

void PutU16(std::string& aOut, uint16_t aValue)
{
    aOut += static_cast<char>(aValue >> 8);
    aOut += static_cast<char>(aValue & 0xff);
}

void PutU32(std::string& aOut, uint32_t aValue)
{
    PutU16(aOut, static_cast<uint16_t>(aValue >> 16));
    PutU16(aOut, static_cast<uint16_t>(aValue & 0xffff));
}

// Type 16 carries the host's own application data PDUs (39): session id, then the data
// as a text.
std::string AppDataPdu(uint32_t aSession, const std::string& aData)
{
    std::string pdu(1, static_cast<char>(39));
    PutU32(pdu, aSession);
    PutU16(pdu, static_cast<uint16_t>(aData.size()));
    return pdu + aData;
}

// An RTP packet of a dynamic payload type, or an RTCP sender report.
std::string MediaPacket(bool aRtcp, uint16_t aSequence, const std::string& aPayload)
{
    std::string packet;
    packet += static_cast<char>(0x80);
    if (aRtcp) {
        packet += static_cast<char>(200);
        PutU16(packet, 6);
        PutU32(packet, 0x7e570001);
        PutU32(packet, 0);
        PutU32(packet, aSequence);
        PutU32(packet, 0);
        PutU32(packet, aSequence);
        PutU32(packet, 0);
        return packet;
    }
    packet += static_cast<char>(96);
    PutU16(packet, aSequence);
    PutU32(packet, aSequence * 160u);
    PutU32(packet, 0x7e570001);
    return packet + aPayload;
}

// The flow types of a session type's data proxies (two for 32 and 64).
std::vector<uint8_t> FlowsOf(uint8_t aType)
{
    switch (aType) {
    case 4: return {200};
    case 8: return {1};
    case 32: return {201, 202};
    case 64: return {203, 204};
    default: return {0};
    }
}

}  // namespace

void Road::AskRebuild(RoadSession& s)
{
    s.rebuildAsked = true;
    // The flow type naming each media type's first app data type.
    uint32_t flow = 0;
    switch (s.type) {
    case 4: flow = 200; break;
    case 8: flow = 1; break;
    case 32: flow = 201; break;
    case 64: flow = 203; break;
    default: break;
    }
    MmRebuildRequest request;
    request.m_dwUserId = s.sink->UserId();
    request.m_dwFlowType = flow;
    const int rc = s.session->RebuildDataTpt(request);
    m_timeline.Add(s.label, "RebuildDataTpt flow " + std::to_string(flow) + " " + ReasonText(static_cast<uint32_t>(rc)));
}

void Road::SendData(RoadSession& s)
{
    uint32_t failed = 0;
    const std::vector<uint8_t> flows = FlowsOf(s.type);
    for (uint32_t n = 0; n < m_options.packets; ++n) {
        const std::string payload = "torvel-demo unit " + std::to_string(n);
        const uint8_t flow = flows[n % flows.size()];
        std::vector<std::pair<std::string, bool>> units;  // bytes, RTCP
        if (s.type == 16) {
            units.push_back({AppDataPdu(s.sink->SessionId(), payload), false});
        } else {
            units.push_back({MediaPacket(false, static_cast<uint16_t>(n), payload), false});
            if (n % 4 == 0) units.push_back({MediaPacket(true, static_cast<uint16_t>(n), payload), true});
        }
        for (auto& [bytes, rtcp] : units) {
            CCmMessageBlock block(static_cast<uint32_t>(bytes.size()), bytes.data(), 0,
                                  static_cast<uint32_t>(bytes.size()));
            if (s.session->SendData(block, flow, rtcp) == 0)
                ++s.sent;
            else
                ++failed;
        }
    }
    m_timeline.Add(s.label, "sent " + std::to_string(s.sent) + " data units" +
                                (failed ? ", " + std::to_string(failed) + " refused" : ""));
    if (failed) s.problems.push_back(std::to_string(failed) + " data sends refused");
}

uint32_t Road::DroppedByFault(const RoadSession& s) const
{
    if (m_staging.data.badTrailerOn == 0) return 0;
    // The conference records each echo it spoiled, with the session it was for.
    const std::string session = std::to_string(s.sink->SessionId());
    uint32_t dropped = 0;
    for (const sim::Event& e : m_conference->record.Events("fault", "bad trailer"))
        dropped += e.Field("session") == session;
    return dropped;
}

uint32_t Road::Accounted(const RoadSession& s) const { return s.sink->Received() + s.lost + DroppedByFault(s); }

bool Road::OutcomePending(const RoadSession& s) const
{
    const std::vector<SinkEvent> events = s.sink->Events();
    for (const Fault* f : m_faults) {
        if (f->outcome.callback == Outcome::kNone) continue;  // no report to wait for
        // A fault may reach only the sessions it concerns (type 16's data connection, the
        // session a server leave names): one that reached its outcome lets the rest go.
        bool reached = false;
        for (const RoadSession& other : m_sessions)
            reached = reached || (other.sink && OutcomeReached(f->outcome, other.sink->Events()));
        if (!reached) return true;
        // Nothing may follow this report for a while: the fault check below ends the session.
        if (f->outcome.after == Outcome::kStays && ReportIndex(f->outcome, events) >= 0) return true;
    }
    return false;
}

namespace {

// The bytes of an encrypted unit that the encryptor leaves in clear.
constexpr size_t kClearHead = 17;

std::string EncryptedPayload(uint32_t aUnit)
{
    return MediaPacket(false, static_cast<uint16_t>(1000 + aUnit), "torvel-demo encrypted unit " + std::to_string(aUnit));
}

}  // namespace

// Type 8's voice in its own PDU, encrypted with the media key that PDU 81 set up. The
// client's media path takes back only raw media, so the conference records these units
// instead of echoing them.
void Road::SendEncrypted(RoadSession& s)
{
    const uint32_t units = std::max<uint32_t>(1, m_options.packets / 2);
    uint32_t failed = 0;
    for (uint32_t n = 0; n < units; ++n) {
        std::string payload = EncryptedPayload(n);
        const int rc = s.session->SendDataNew(CMmSID(s.sink->SessionId()), 0, 1, 0, 0,
                                              static_cast<uint32_t>(payload.size()),
                                              reinterpret_cast<uint8_t*>(payload.data()), 0, 0, 0);
        if (rc == 0)
            ++s.encrypted;
        else
            ++failed;
    }
    m_timeline.Add(s.label, "sent " + std::to_string(s.encrypted) + " encrypted voice units (SendDataNew)" +
                                (failed ? ", " + std::to_string(failed) + " refused" : ""));
    if (failed) s.problems.push_back(std::to_string(failed) + " encrypted sends refused");
}

// Every encrypted unit reached the conference flagged as encrypted, its head in clear and
// the rest not.
void Road::CheckEncrypted(RoadSession& s)
{
    uint32_t seen = 0;
    const std::string session = std::to_string(s.sink->SessionId());
    for (const sim::Event& e : m_conference->record.Events()) {
        if (e.kind != "media-pdu" || e.what != "72") continue;
        if (e.Field("session") != session) continue;
        const std::string bytes = e.Field("bytes");
        const std::string flag = e.Field("encrypted");
        ++seen;
        bool clear = false, head = false;
        for (uint32_t n = 0; n < s.encrypted; ++n) {
            const std::string payload = EncryptedPayload(n);
            head |= bytes.find(sim::ToHex(std::string_view(payload).substr(0, kClearHead))) != std::string::npos;
            clear |= bytes.find(sim::ToHex(std::string_view(payload).substr(kClearHead, 8))) != std::string::npos;
        }
        if (flag != "1" || !head || clear)
            s.problems.push_back("an encrypted unit reached the conference " +
                                 std::string(flag != "1" ? "without its flag" : !head ? "without its clear head" : "in clear"));
    }
    // A connection lost on the way (counted in `lost`) may take units with it.
    if (seen < s.encrypted && s.lost > 0)
        m_timeline.Add(s.label, std::to_string(s.encrypted - seen) + " encrypted units lost with the data connection");
    else if (seen != s.encrypted)
        s.problems.push_back("sent " + std::to_string(s.encrypted) + " encrypted units, the conference recorded " +
                             std::to_string(seen));
}

void Road::Leave(RoadSession& s)
{
    if (s.session) {
        const int rc = s.session->LeaveSession(0, 0);
        m_timeline.Add(s.label, "LeaveSession " + ReasonText(static_cast<uint32_t>(rc)));
    }
    s.stage = RoadSession::kLeft;
    s.stageSinceMs = m_timeline.ElapsedMs();
}

void Road::Progress(const RoadSession& s)
{
    m_timeline.Add(s.label, std::string("progress: ") + StageName(s.stage) + ", sent " + std::to_string(s.sent) +
                                ", received " + std::to_string(s.sink->Received()) +
                                (s.lost ? ", lost " + std::to_string(s.lost) : "") +
                                (DroppedByFault(s) ? ", dropped " + std::to_string(DroppedByFault(s)) : "") +
                                PathShown(s));
}

void Road::CheckSession(RoadSession& s)
{
    if (!m_faults.empty() || s.stage == RoadSession::kFailed) return;
    SessionShape shape;
    shape.type = s.type;
    shape.split = s.split;
    shape.mainThread = m_mainThread;
    shape.proxies = s.type == 32 || s.type == 64 ? 2 : 1;
    shape.throughBind = m_options.until != Options::Until::kJoined;
    // Sessions may share a command transport; which one finds it up is theirs to decide,
    // except for a session that joined while its partner's was up.
    shape.sharedCommand.reset();
    if (s.partner >= 0) shape.sharedCommand = true;
    for (std::string& p : CheckGoldenOrder(s.sink->Events(), shape)) s.problems.push_back(std::move(p));
    if (shape.throughBind) CheckPath(s);
    if (m_options.until != Options::Until::kData) return;
    if (s.type == 8 && !s.sink->Has("OnMcsEncryptInfo")) s.problems.push_back("no OnMcsEncryptInfo after PDU 81");
    if (s.type == 8) CheckEncrypted(s);
    if (s.sink->Received() != s.sent)
        s.problems.push_back("sent " + std::to_string(s.sent) + ", echoed " + std::to_string(s.sink->Received()));
}

bool Road::RunsToTheEnd() const
{
    return std::all_of(m_faults.begin(), m_faults.end(), [](const Fault* f) {
        return f->outcome.callback == Outcome::kNone || f->outcome.callback == Outcome::kRebuild;
    });
}

void Road::CheckFaults()
{
    // Where no staged fault draws a report, every session must go on to the end of its
    // road; with one that does, the others may be stopped by it.
    const bool allContinue = RunsToTheEnd();
    const std::vector<std::string> logged = LogLines();
    for (const Fault* f : m_faults) {
        bool met = false;
        if (f->outcome.callback == Outcome::kNone) {
            met = !m_sessions.empty();
            for (RoadSession& s : m_sessions) {
                const std::vector<std::string> stopped = allContinue ? StoppedShort(s.sink->Events()) : std::vector<std::string>{};
                met &= stopped.empty();
                for (const std::string& why : stopped)
                    s.problems.push_back(std::string("fault ") + f->name + " lets the session go on, but it " + why);
            }
        } else {
            for (RoadSession& s : m_sessions) met |= OutcomeReached(f->outcome, s.sink->Events());
            if (!met && !m_sessions.empty())
                m_sessions.front().problems.push_back(std::string("fault ") + f->name + " not met");
        }
        if (f->outcome.logged &&
            std::none_of(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.find(f->outcome.logged) != std::string::npos; })) {
            met = false;
            if (!m_sessions.empty())
                m_sessions.front().problems.push_back(std::string("fault ") + f->name + ": the library never logged \"" +
                                                      f->outcome.logged + "\"");
        }
        m_timeline.Plain(std::string("fault ") + f->name + (met ? ": reached " : ": NOT reached ") + f->expected);
    }
}

int Road::Finish()
{
    for (RoadSession& s : m_sessions) {
        if (s.stage != RoadSession::kDestroyed && s.stage != RoadSession::kFailed && s.stage != RoadSession::kLeft) {
            if (RunsToTheEnd()) s.problems.push_back(std::string("not finished while ") + StageName(s.stage));
            Leave(s);
        }
        if (s.stage == RoadSession::kLeft || (s.stage == RoadSession::kFailed && s.session)) {
            const int rc = MMDestroyClientSession(s.type, &s.session);
            m_timeline.Add(s.label, "MMDestroyClientSession " + ReasonText(static_cast<uint32_t>(rc)));
            if (s.stage == RoadSession::kLeft) s.stage = RoadSession::kDestroyed;
        }
    }
    // Every connection ends with its session; a watchdog bounds the wait for the closes.
    bool made = false;
    for (RoadSession& s : m_sessions) made |= s.sink->Has("OnSessionStatus");
    const auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t open = 0;
    do {
        MmVqHeartBeat();
        open = m_host ? OpenConnectionsTo(m_host->Port()) : 0;
        if (open) std::this_thread::yield();
    } while (open && std::chrono::steady_clock::now() < watchdog);
    if (made && open) m_timeline.Plain(std::to_string(open) + " connection(s) to the conference still open");
    for (RoadSession& s : m_sessions) CheckSession(s);
    CheckFaults();
    if (m_log) m_log->Flush();

    bool ok = !m_sessions.empty() && !(made && open);
    for (RoadSession& s : m_sessions) {
        m_timeline.Plain(s.label + ": " + (s.problems.empty() ? "as expected" : "NOT as expected"));
        for (const std::string& p : s.problems) m_timeline.Plain("  - " + p);
        ok &= s.problems.empty();
    }
    std::vector<std::string> all = m_timeline.Lines();
    const std::vector<std::string> logged = LogLines();
    all.insert(all.end(), logged.begin(), logged.end());
    const std::vector<std::string> leaks = FindSecrets(all, m_secrets);
    for (const std::string& l : leaks) m_timeline.Plain("secret shown: " + l);
    ok &= leaks.empty();
    m_timeline.Plain(ok ? "torvel-demo: every session ended as expected" : "torvel-demo: FAILED");
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Data paths

namespace {

// Between them the sessions of the default road carry data over UDP, TCP, TLS and TLS
// through the SSL gateway; a split of -1 means both ways. The MCC names the gateway per
// session type, so both ways of type 4 have their commands through it. Type 16 keeps its
// own choice: plain TCP to no port, then TLS.
struct PathChoice {
    uint8_t type;
    int split;
    DataPath path;
};
const PathChoice kPaths[] = {
    {4, 0, DataPath::kGateway}, {4, 1, DataPath::kUdp},  {64, 0, DataPath::kTls}, {64, 1, DataPath::kTcp},
    {8, -1, DataPath::kTcp},    {32, -1, DataPath::kTls},
};
// The types whose MCC answer names the SSL gateway.
const uint8_t kGatewayTypes[] = {4};

// The MCC's service path of a session type: the gateway is named per service.
const char* MccPathOf(uint8_t aType)
{
    switch (aType) {
    case 4: return "/qmvmv.smi";
    case 8: return "/qmvma.smi";
    case 16: return "/qmvns.smi";
    case 32: return "/qmvms.smi";
    case 64: return "/qmvas.smi";
    default: return "";
    }
}

// The kind OnNotifyDataTransptType reports for a path.
uint32_t KindOf(DataPath aPath)
{
    switch (aPath) {
    case DataPath::kUdp: return 0;
    case DataPath::kTcp: return 1;
    default: return 3;
    }
}

constexpr uint32_t kOptConnectionMode = 5;
constexpr uint32_t kOptFeatureToggle = 45;
// The TCP data port of the SDP answer is used only with this toggle.
constexpr uint32_t kToggleSdpTcpPort = 1u << 29;

}  // namespace

const char* DataPathText(DataPath aPath)
{
    switch (aPath) {
    case DataPath::kUdp: return "UDP";
    case DataPath::kTcp: return "TCP";
    case DataPath::kTls: return "TLS";
    case DataPath::kGateway: return "TLS through the SSL gateway";
    default: return "the session's own choice";
    }
}

DataPath DefaultDataPath(uint8_t aType, bool aSplit)
{
    for (const PathChoice& p : kPaths)
        if (p.type == aType && (p.split < 0 || (p.split == 1) == aSplit)) return p.path;
    return DataPath::kOwn;
}

void Road::StageDataPaths()
{
    sim::Script& script = m_conference->script;
    const sim::Addresses& a = m_staging.host.addresses;
    const sim::MccAnswer gateway{sim::MccAnswer::kAnswer, 200,
                                 sim::GatewayBody(a.mcs, 443, 1, a.gateway, 443, m_staging.gateway.serverType), 0};
    // A fault of the gateway sends every session through it; a clean road only the
    // sessions whose path is the gateway.
    if (m_staging.throughGateway) return script.SetDefaultMcc(gateway);
    if (!m_faults.empty()) return;
    for (uint8_t type : kGatewayTypes) script.SetMccForPath(MccPathOf(type), gateway);
}

void Road::ChoosePath(RoadSession& s)
{
    s.path = m_staging.throughGateway ? DataPath::kGateway : DataPath::kOwn;
    if (m_staging.mediaOverUdp && s.type != 16) s.path = DataPath::kUdp;
    if (m_staging.mediaOverTcp && s.type != 16) s.path = DataPath::kTcp;
    if (m_faults.empty()) s.path = DefaultDataPath(s.type, s.split);
    std::vector<std::pair<uint32_t, uint32_t>> options;  // id, value
    switch (s.path) {
    case DataPath::kUdp: options = {{kOptConnectionMode, MM_SESSION_OPTION_CONNECTION_VALUE_UDP}}; break;
    case DataPath::kTcp:
        options = {{kOptConnectionMode, MM_SESSION_OPTION_CONNECTION_VALUE_TCP}, {kOptFeatureToggle, kToggleSdpTcpPort}};
        break;
    case DataPath::kTls:
    case DataPath::kGateway: options = {{kOptConnectionMode, MM_SESSION_OPTION_CONNECTION_VALUE_SSL}}; break;
    case DataPath::kOwn: return;
    }
    std::string text = std::string("data path asked: ") + DataPathText(s.path);
    for (auto [id, value] : options) {
        const int rc = s.session->SetOpt(id, &value);
        char set[64];
        std::snprintf(set, sizeof set, "; option %u = 0x%x: ", id, value);
        text += set + ReasonText(static_cast<uint32_t>(rc));
    }
    m_timeline.Add(s.label, text);
}

std::string Road::PathShown(const RoadSession& s)
{
    const int at = s.sink->Find("OnNotifyDataTransptType");
    if (at < 0) return {};
    const uint32_t kind = s.sink->Events()[static_cast<size_t>(at)].code;
    if (s.path == DataPath::kGateway && kind == KindOf(DataPath::kGateway)) return ", data path TLS through the SSL gateway";
    return ", data path " + TransportTypeText(static_cast<uint8_t>(kind));
}

void Road::CheckPath(RoadSession& s)
{
    if (s.path == DataPath::kOwn) return;
    std::vector<uint32_t> kinds;
    for (const SinkEvent& e : s.sink->Events())
        if (e.name == "OnNotifyDataTransptType") kinds.push_back(e.code);
    if (kinds.empty()) return;  // the golden order misses it already
    for (uint32_t kind : kinds)
        if (kind != KindOf(s.path))
            s.problems.push_back(std::string("asked for data over ") + DataPathText(s.path) + ", reported kind " +
                                 TransportTypeText(static_cast<uint8_t>(kind)));
    if (s.path != DataPath::kGateway) return;
    // Each data connection of a gateway session is one preamble the gateway accepted.
    size_t proxies = 0, accepted = 0;
    for (const RoadSession& other : m_sessions)
        if (other.path == DataPath::kGateway) proxies += other.type == 32 || other.type == 64 ? 2 : 1;
    for (const sim::Event& e : m_conference->record.Events()) {
        if (e.kind != "preamble") continue;
        bool refused = false;
        for (const auto& [key, value] : e.fields) refused |= key == "refused";
        accepted += refused ? 0 : 1;
    }
    if (accepted < proxies)
        s.problems.push_back("the gateway accepted " + std::to_string(accepted) + " connections for " +
                             std::to_string(proxies) + " data transports");
}

int RunDemo(const Options& aOptions, std::FILE* aOut)
{
    Road road(aOptions, aOut);
    if (const int rc = road.Prepare(); rc != 0) return rc;
    road.Begin();
    const int64_t budget = road.BudgetMs();
    // The host's loop: the main thread's heartbeat, paced on the real clock.
    while (road.Step() && road.Lines().ElapsedMs() < budget) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int rc = road.Finish();
    // The verdict also when the timeline is quiet.
    if (aOptions.quiet) std::fprintf(aOut, "%s\n", rc == 0 ? "torvel-demo: ok" : "torvel-demo: FAILED");
    return rc;
}

}  // namespace demo
