#include "road/expect.h"

#include <torvel/session_codes.h>

#include "road/codes.h"

namespace demo {

namespace {

std::string Status(uint32_t aCode) { return "OnSessionStatus " + std::to_string(aCode); }

std::string Token(const SinkEvent& aEvent)
{
    if (aEvent.name == "OnSessionStatus") return Status(aEvent.code);
    if (aEvent.name == "OnSessionJoin") return "OnSessionJoin " + std::to_string(aEvent.code);
    return aEvent.name;
}

// The steps of the road; a callback outside them (roster, data, ...) may come anywhere.
bool OnRoad(const std::string& aToken)
{
    // OnConnStatus reports the connection timeline each time it grows: it is checked
    // apart (once at least between the join request and the join).
    static const char* const kSteps[] = {"OnSessionStatus", "OnMCCInfo", "OnMCSInfo", "GetUserInfo",
                                         "OnSessionJoin", "OnSDPAnswer", "OnNotifyDataTransptType",
                                         "OnDataConnInfo", "OnSessionLeave"};
    for (const char* s : kSteps)
        if (aToken.rfind(s, 0) == 0) return true;
    return false;
}

const char* CallbackName(Outcome::Callback aCallback)
{
    switch (aCallback) {
    case Outcome::kJoin: return "OnSessionJoin";
    case Outcome::kLeave: return "OnSessionLeave";
    case Outcome::kCertificate: return "OnSecurityCertification";
    case Outcome::kRebuild: return "OnRebuildResult";
    default: return "";
    }
}

}  // namespace

std::vector<std::string> GoldenOrder(const SessionShape& aShape)
{
    std::vector<std::string> order = {Status(MM_SESSION_STATUS_MCC_REQUESTED), "OnMCCInfo",
                                      Status(MM_SESSION_STATUS_MCC_CONNECTED), "OnMCSInfo",
                                      Status(MM_SESSION_STATUS_MCS_KNOWN), "GetUserInfo", Status(MM_SESSION_STATUS_JOIN_SENT), "OnConnStatus",
                                      "OnSessionJoin 0"};
    // A command transport shared with a session of another type and already up: 55002
    // follows 55001.
    if (aShape.sharedCommand.value_or(false))
        order.insert(order.begin() + 5, Status(MM_SESSION_STATUS_MCS_ALREADY_CONNECTED));
    if (!aShape.throughBind) return order;
    // Type 16 binds its data transport on the join answer, without an SDP exchange.
    if (aShape.type != 16) order.push_back("OnSDPAnswer");
    for (uint32_t i = 0; i < aShape.proxies; ++i) order.push_back(Status(MM_SESSION_STATUS_BIND_SENT));
    order.push_back("OnNotifyDataTransptType");
    for (uint32_t i = 0; i < aShape.proxies; ++i) order.push_back("OnDataConnInfo");
    order.push_back(Status(MM_SESSION_STATUS_DATA_BOUND));
    return order;
}

std::vector<std::string> CheckGoldenOrder(const std::vector<SinkEvent>& aEvents, const SessionShape& aShape)
{
    std::vector<std::string> problems;
    std::vector<std::string> golden = GoldenOrder(aShape);
    // In the split way GetUserInfo is asked on the session thread while the callbacks
    // before it are still on their way to the main thread: it is checked apart.
    if (aShape.split) {
        std::erase(golden, std::string("GetUserInfo"));
        size_t asked = 0;
        for (const SinkEvent& e : aEvents) asked += e.name == "GetUserInfo";
        if (asked == 0) problems.push_back("GetUserInfo was never asked");
    }
    std::vector<std::string> seen;
    // The one OnConnStatus of the golden order: between the join request and the join.
    int phase = 0;  // 1: join request sent; 2: OnConnStatus heard since
    for (const SinkEvent& e : aEvents) {
        const std::string token = Token(e);
        if (token == Status(MM_SESSION_STATUS_JOIN_SENT) && phase == 0) phase = 1;
        if (token == "OnConnStatus" && phase == 1) {
            phase = 2;
            seen.push_back(token);
        }
        const bool apart = (aShape.split && token == "GetUserInfo") ||
                           (!aShape.sharedCommand && token == Status(MM_SESSION_STATUS_MCS_ALREADY_CONNECTED));
        if (OnRoad(token) && !apart) seen.push_back(token);
        if (!aShape.split) continue;
        const bool onMain = e.thread == aShape.mainThread;
        if (e.name == "GetUserInfo" && onMain) problems.push_back("GetUserInfo came on the main thread");
        const bool dataPath = e.name.rfind("OnReceive", 0) == 0;
        if (e.name != "GetUserInfo" && !dataPath && !onMain) problems.push_back(e.name + " came off the main thread");
    }
    // The road up to the last golden step must be exactly the golden order.
    for (size_t i = 0; i < golden.size(); ++i) {
        if (i >= seen.size()) {
            problems.push_back("missing from step " + std::to_string(i + 1) + ": " + golden[i]);
            break;
        }
        if (seen[i] != golden[i]) {
            problems.push_back("step " + std::to_string(i + 1) + " is " + seen[i] + ", expected " + golden[i]);
            break;
        }
    }
    for (size_t i = golden.size(); aShape.throughBind && i < seen.size(); ++i)
        if (seen[i] != "OnDataConnInfo" && seen[i] != "OnNotifyDataTransptType" && seen[i] != "OnRebuildResult")
            problems.push_back("after the road: " + seen[i]);
    return problems;
}

int ReportIndex(const Outcome& aOutcome, const std::vector<SinkEvent>& aEvents)
{
    for (size_t at = 0; at < aEvents.size(); ++at) {
        const SinkEvent& e = aEvents[at];
        if (e.name == CallbackName(aOutcome.callback) &&
            (aOutcome.callback == Outcome::kCertificate || e.code == aOutcome.result) &&
            (!aOutcome.reason || e.reason == *aOutcome.reason))
            return static_cast<int>(at);
    }
    return -1;
}

std::vector<std::string> StoppedShort(const std::vector<SinkEvent>& aEvents)
{
    std::vector<std::string> problems;
    // A reconnect always follows a reported loss; a redirect's new MCC request does not.
    bool lost = false, reconnected = false;
    for (const SinkEvent& e : aEvents) {
        if (e.name == "OnSessionLeave") {
            problems.push_back("left: OnSessionLeave " + LeaveResultText(e.code) + ", reason " + ReasonText(e.reason));
            lost = true;
        } else if (e.name == "OnSessionJoin" && e.code != MM_SESSION_RESULT_OK) {
            problems.push_back("failed a join: OnSessionJoin " + JoinResultText(e.code) + ", reason " +
                               ReasonText(e.reason));
            lost = true;
        } else if (e.name == "OnSessionStatus" && e.code == MM_SESSION_STATUS_MCC_REQUESTED && lost && !reconnected) {
            problems.push_back("reconnected: a new MCC request (OnSessionStatus 54000) after the loss");
            reconnected = true;
        }
    }
    return problems;
}

bool OutcomeReached(const Outcome& aOutcome, const std::vector<SinkEvent>& aEvents)
{
    if (aOutcome.streamData) {
        bool heard = false;
        for (const SinkEvent& e : aEvents) {
            if (e.name != "OnNotifyDataTransptType") continue;
            if (e.code == 0) return false;
            heard = true;
        }
        if (!heard) return false;
    }
    if (aOutcome.callback == Outcome::kNone) return StoppedShort(aEvents).empty();
    // A rebuild's report leaves the session on its road.
    if (aOutcome.callback == Outcome::kRebuild && !StoppedShort(aEvents).empty()) return false;
    const int found = ReportIndex(aOutcome, aEvents);
    if (found < 0) return false;
    const size_t at = static_cast<size_t>(found);
    for (size_t i = at + 1; i < aEvents.size(); ++i) {
        const SinkEvent& e = aEvents[i];
        switch (aOutcome.after) {
        case Outcome::kGivesUp:
            if (e.name == "OnSessionJoin" && e.code == MM_SESSION_RESULT_GIVE_UP) return true;
            break;
        case Outcome::kReconnects:
            if (e.name == "OnSessionStatus" && e.code == MM_SESSION_STATUS_MCC_REQUESTED) return true;
            break;
        case Outcome::kRecovers:
            if (e.name == "OnSessionJoin" && e.code == MM_SESSION_RESULT_OK) return true;
            break;
        case Outcome::kStays:
            if (e.name == "OnSessionStatus" && e.code == MM_SESSION_STATUS_MCC_REQUESTED) return false;
            break;
        default: break;
        }
    }
    // A give-up may be the report itself.
    return aOutcome.after == Outcome::kContinues || aOutcome.after == Outcome::kStays ||
           (aOutcome.after == Outcome::kGivesUp && aOutcome.result == MM_SESSION_RESULT_GIVE_UP);
}


}  // namespace demo
