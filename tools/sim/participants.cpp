/*
 * Gives each new joiner a session id, a user id and an ICE user name fragment derived from the
 * base settings and its place in the list, and finds joiners again by connection, fragment or
 * session id. One mutex guards the list and the identity map, and callers get copies, so a copy
 * does not follow a later rejoin.
 */
#include "sim/participants.h"

#include "sim/script.h"

namespace sim {

Participant Participants::Join(const McsSettings& aMcs, uint32_t aConnection, uint32_t aSessionType,
                               uint32_t aManagerSequence, const std::string& aUserInfo)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto identity = std::make_tuple(aSessionType, aManagerSequence, aUserInfo);
    auto known = m_byIdentity.find(identity);
    if (known != m_byIdentity.end()) {
        // Same type, manager sequence and user info: the old ids stay and only the connection
        // moves.
        Participant& p = m_joined[known->second];
        p.connection = aConnection;
        return p;
    }
    Participant p;
    p.index = static_cast<uint32_t>(m_joined.size());
    p.session = aMcs.session + p.index;
    p.user = aMcs.user + p.index;
    p.sessionType = aSessionType;
    p.connection = aConnection;
    // Index 0 keeps the plain fragment; index 1 gets it with "2" appended.
    p.ufrag = p.index == 0 ? aMcs.iceUfrag : aMcs.iceUfrag + std::to_string(p.index + 1);
    m_byIdentity.emplace(identity, p.index);
    m_joined.push_back(p);
    return p;
}

std::optional<Participant> Participants::On(uint32_t aConnection, uint32_t aSessionType)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Newest first, so a later joiner wins when two share connection and type.
    for (auto it = m_joined.rbegin(); it != m_joined.rend(); ++it)
        if (it->connection == aConnection && it->sessionType == aSessionType) return *it;
    return std::nullopt;
}

std::optional<Participant> Participants::ByUfrag(const std::string& aUfrag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Participant& p : m_joined)
        if (p.ufrag == aUfrag) return p;
    return std::nullopt;
}

std::optional<Participant> Participants::BySession(uint32_t aSession)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Participant& p : m_joined)
        if (p.session == aSession) return p;
    return std::nullopt;
}

bool Participants::TakeFirstAccepted(uint32_t aSession)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each call raises the count, so only the one that brings it to 1 returns true.
    for (Participant& p : m_joined)
        if (p.session == aSession) return ++p.accepted == 1;
    return false;
}

std::vector<Participant> Participants::All()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_joined;
}

}  // namespace sim
