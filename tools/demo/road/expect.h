#pragma once

// What a host must hear from one session on a clean road: the callbacks of a successful
// join in their order, the data steps after it, and the thread each one comes on.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "road/faults.h"
#include "road/host_sink.h"

namespace demo {

struct SessionShape {
    uint8_t type = 4;
    bool split = false;
    uint32_t proxies = 1;        // data-transport proxies: 55004 and OnDataConnInfo once each
    // Its command transport was shared and already up (55002 after 55001); unset: either.
    std::optional<bool> sharedCommand = false;
    std::thread::id mainThread;  // where the split way's callbacks must come
    bool throughBind = true;     // false: the road ends with the join
};

// The callbacks of the join and data road, as "OnSessionStatus 54000", "OnMCCInfo", ...
std::vector<std::string> GoldenOrder(const SessionShape& aShape);

// The problems found, empty when the events follow the golden order (other callbacks may
// come between its steps) with the right counts, and in the split way on the right
// threads: GetUserInfo on the session thread, every other callback on the main thread.
std::vector<std::string> CheckGoldenOrder(const std::vector<SinkEvent>& aEvents, const SessionShape& aShape);

// Whether a session heard the report a staged fault must draw and then what must follow it
// (the give-up, a new MCC request of the reconnect schedule, or a successful join).
bool OutcomeReached(const Outcome& aOutcome, const std::vector<SinkEvent>& aEvents);

// Where the report a staged fault must draw first is among the events, or -1.
int ReportIndex(const Outcome& aOutcome, const std::vector<SinkEvent>& aEvents);

// What stops a session short where a staged fault draws no report and the road goes on:
// a leave (its own or the server's), a failed join, and the reconnect after either. Empty
// when there is none.
std::vector<std::string> StoppedShort(const std::vector<SinkEvent>& aEvents);

}  // namespace demo
