#pragma once

// The whole road as a host runs it: the simulated conference started in-process on
// loopback with free ports, the two settings a host sets (TORVEL_VQ_PORT_MAP and
// TORVEL_CA_FILE) written only after the conference is up and before the first library
// call, a scaled clock for --speed, and then per session (type and way) join, SDP offer,
// binding, data both ways, leave and destroy, each step on the timeline. The demo runs it
// against the real clock; the tests step it themselves on the manual clock.

#include <torvel/client_session.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "road/faults.h"
#include "road/host_sink.h"
#include "road/options.h"
#include "road/secrets.h"
#include "road/timeline.h"

namespace dorn {
class ScaledClock;
}
namespace sim {
struct Conference;
class SocketHost;
}  // namespace sim

namespace demo {

class LibraryLog;

// The data path a session of the road asks for; kOwn leaves the choice to the session.
enum class DataPath : uint8_t { kOwn, kUdp, kTcp, kTls, kGateway };
const char* DataPathText(DataPath aPath);
// The path a session of that type and way asks for on a road without staged faults.
DataPath DefaultDataPath(uint8_t aType, bool aSplit);

struct RoadSession {
    enum Stage { kCreated, kJoining, kJoined, kOffered, kBound, kSent, kLeft, kDestroyed, kFailed };
    uint8_t type = 0;
    bool split = false;
    std::string label;  // "t8/split"
    DataPath path = DataPath::kOwn;
    std::unique_ptr<HostSink> sink;
    IMmClientSession* session = nullptr;
    Stage stage = kCreated;
    uint32_t sent = 0;
    size_t roundFrom = 0;  // events before it belong to an earlier round of the road
    uint32_t encrypted = 0;  // type 8: encrypted voice units, which the conference records
    // The session whose command transport this one waits for, to join through it while it
    // is up; -1: none.
    int partner = -1;
    uint32_t lost = 0;     // sent, but the connection went before the echo came
    bool rebuildAsked = false;
    size_t pathFrom = 0;   // events before it came before the data was sent
    int64_t stageSinceMs = 0;
    std::vector<std::string> problems;
};

class Road {
public:
    Road(Options aOptions, std::FILE* aOut);
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // The conference, the settings, the clock and the logger: 0, or a failure printed.
    int Prepare();
    // Creates and joins every session.
    void Begin();
    // One round: a heartbeat of the main thread, the conference's new record lines, and
    // each session's next step. True while something is still under way.
    bool Step();
    // Leaves and destroys what is left, checks every session and the output: the exit
    // status (0 only when every session ended as expected).
    int Finish();

    Timeline& Lines() { return m_timeline; }
    std::vector<RoadSession>& Sessions() { return m_sessions; }
    sim::Conference& Conference() { return *m_conference; }
    const std::vector<Secret>& Secrets() const { return m_secrets; }
    std::vector<std::string> LogLines();
    // Grows with every callback heard and every event of the conference's record: a
    // driver tells a quiet road (waiting for a timer) from a busy one.
    size_t Activity();
    // The clock time the road may take before it is cut off.
    int64_t BudgetMs() const;

private:
    void StartNextWay();
    void StartSession(RoadSession& aSession);
    // Holds a session back until a session of another type has its command transport up.
    void PairOnCommandTransport(size_t aFirst);
    bool PartnerWaiting(const RoadSession& aSession) const;
    void StepSession(RoadSession& aSession);
    void SendData(RoadSession& aSession);
    // The host's request to rebuild the session's first data transport (no protocol change).
    void AskRebuild(RoadSession& aSession);
    void SendEncrypted(RoadSession& aSession);
    void CheckEncrypted(RoadSession& aSession);
    void Leave(RoadSession& aSession);
    bool OutcomePending(const RoadSession& aSession) const;
    // Echoes that a staged fault spoiled, so that the client dropped them: not waited for.
    uint32_t DroppedByFault(const RoadSession& aSession) const;
    // Echoes received, lost with a connection or dropped by a fault.
    uint32_t Accounted(const RoadSession& aSession) const;
    void Progress(const RoadSession& aSession);
    void CheckSession(RoadSession& aSession);
    void CheckFaults();
    // No staged fault draws a report: every session must run its whole road.
    bool RunsToTheEnd() const;
    // The data paths: the MCC answers naming the SSL gateway, each session's choice, the
    // kind it reached.
    void StageDataPaths();
    void ChoosePath(RoadSession& aSession);
    std::string PathShown(const RoadSession& aSession);
    void CheckPath(RoadSession& aSession);

    Options m_options;
    Timeline m_timeline;
    Staging m_staging;
    std::vector<const Fault*> m_faults;
    std::vector<Secret> m_secrets;
    std::string m_ticket;
    std::string m_encryptRandom;
    std::string m_encryptIv;
    std::string m_caDir;
    std::unique_ptr<sim::Conference> m_conference;
    std::unique_ptr<sim::SocketHost> m_host;
    std::unique_ptr<dorn::ScaledClock> m_clock;
    std::shared_ptr<LibraryLog> m_log;
    std::vector<RoadSession> m_sessions;
    std::vector<bool> m_pendingWays;  // split or not, still to run
    size_t m_simPrinted = 0;
    std::thread::id m_mainThread;
    bool m_commandDropped = false;
};

// The demo program's loop: Prepare, Begin, Step until done or out of clock, Finish.
int RunDemo(const Options& aOptions, std::FILE* aOut);

}  // namespace demo
