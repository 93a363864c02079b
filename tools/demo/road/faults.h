#pragma once

// The faults the demo can stage in the simulated conference, each with what the client
// must reach: the first report the host hears and whether the session comes back.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/roles.h"
#include "sim/script.h"
#include "sim/socket_host.h"

namespace demo {

// What a run hands the conference before and after its socket host starts.
struct Staging {
    sim::SocketHostOptions host;
    std::vector<sim::Role> refused;
    // MCC answers before the default one; an empty body means "this conference's MCS".
    std::vector<sim::MccAnswer> mcc;
    bool redirectFirst = false;  // the first answer is a 600 naming MCC B
    std::optional<std::pair<int, int>> mccFullFrom;
    sim::McsSettings mcs;
    sim::DataSettings data;
    sim::GatewaySettings gateway;
    bool throughGateway = false;  // every session's MCC answer names the SSL gateway
    std::vector<std::pair<uint8_t, sim::PduRule>> rules;
    std::vector<std::pair<uint32_t, int64_t>> serverLeaves;  // code, ms after each session's join
    bool dropCommand = false;                                 // once every session is bound
    int32_t serverType = 0;                                   // SetServerType before the join; 0: not called
    bool mediaOverUdp = false;                                // media sessions ask for UDP data connections
    bool mediaOverTcp = false;                                // media sessions ask for TCP data connections
    bool hostRebuild = false;  // once its data is sent, each session's host asks to rebuild its first data transport
};

// The report a staged fault must draw first, and what follows it.
struct Outcome {
    enum Callback { kJoin, kLeave, kCertificate, kRebuild, kNone };
    // kStays: nothing follows; no new MCC request for kStayMs of clock time after the report.
    // kContinues without a report: no session leaves, is left, fails a join or reconnects.
    enum After { kGivesUp, kReconnects, kRecovers, kContinues, kStays };
    static constexpr int64_t kStayMs = 5000;  // past the reconnect schedule's first attempt (2 s)
    Callback callback = kNone;
    uint32_t result = 0;
    std::optional<uint32_t> reason;
    After after = kContinues;
    const char* logged = nullptr;  // a line the library must log on the way
    // The host hears its data connected, and only ever over a stream (no UDP kind).
    bool streamData = false;
};

struct Fault {
    const char* name;
    const char* staged;    // what the conference does
    const char* expected;  // what the client must reach
    void (*stage)(Staging&);
    Outcome outcome;
};

const std::vector<Fault>& Faults();
const Fault* FindFault(const std::string& aName);
// One line per fault: name, what is staged, what is expected.
std::string FaultList();

}  // namespace demo
