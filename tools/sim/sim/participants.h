#pragma once

// The sessions that joined the conference. Each joining client session gets ids of its
// own, as a real conference hands them out: the first the script's session and user ids,
// each further one the next ones. A session that joins again (a reconnect) keeps its ids.
// Its SDP answer names an ICE user fragment of its own, so that a media connection's
// first Binding request tells which session it belongs to.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

struct McsSettings;

struct Participant {
    uint32_t index = 0;  // 0 for the first session that joined
    uint32_t session = 0;
    uint32_t user = 0;
    uint32_t sessionType = 0;
    uint32_t connection = 0;  // the command connection of its latest join
    std::string ufrag;        // the conference's ICE user fragment in its SDP answer
    uint32_t accepted = 0;    // joins answered without a rejection
};

class Participants {
public:
    // A client session is told apart by its type, its manager's sequence number and the
    // user information it sends.
    Participant Join(const McsSettings& aMcs, uint32_t aConnection, uint32_t aSessionType,
                     uint32_t aManagerSequence, const std::string& aUserInfo);
    // The session of a type that joined on a command connection.
    std::optional<Participant> On(uint32_t aConnection, uint32_t aSessionType);
    std::optional<Participant> ByUfrag(const std::string& aUfrag);
    std::optional<Participant> BySession(uint32_t aSession);
    // Counts one accepted join of that session: true for its first.
    bool TakeFirstAccepted(uint32_t aSession);
    std::vector<Participant> All();

private:
    std::mutex m_mutex;
    std::vector<Participant> m_joined;
    std::map<std::tuple<uint32_t, uint32_t, std::string>, uint32_t> m_byIdentity;
};

}  // namespace sim
