/*
 * Tracks which mode each subscriber of a video channel uses and how many subscribers each mode
 * has. Subscriptions are grouped by server id, and the owner's is stored but left out of the
 * counts. Subscribing and clearing go through ModifySubInfoCount, whose result 1 means that a mode
 * gained its first subscriber or lost its last. m_nUpdate marks count changes without such a
 * crossing.
 */
#include "foundation/video_channel_info.h"

#include <algorithm>
#include <climits>

CMmVideoChannelInfo::CMmVideoChannelInfo(const CMmSID& sessionId, const CMmSID& channelId, const CMmSID& ownerId,
                                         const CCmString& description, uint8_t trafficType)
    : CMmChannelInfo(sessionId, channelId, ownerId, description, trafficType)
{
}

CMmVideoChannelInfo::CMmVideoChannelInfo(const CMmChannelInfo& channel) : CMmChannelInfo(channel) {}

CMmVideoChannelInfo::~CMmVideoChannelInfo() = default;

int CMmVideoChannelInfo::FindUser(const CMmSID& sid) const
{
    return std::find(m_listUsers.begin(), m_listUsers.end(), sid) != m_listUsers.end() ? 1 : 0;
}

// add selects between adding n and taking n away. A count that drops to 0 stays in the map until
// ClearSubCountZeroInfo or a full recount removes it.
int CMmVideoChannelInfo::ModifySubInfoCount(int add, int mode, int n)
{
    if (n < 1) return 0;
    auto it = m_mapSubCount.find(mode);
    if (it == m_mapSubCount.end()) {
        if (add == 0) return 0;
        m_mapSubCount[mode] = n;
        return 1;
    }
    const int old = it->second;
    if (add != 0) {
        // Saturates instead of overflowing; a count that large never crosses 0 anyway.
        it->second = static_cast<int>(std::min<int64_t>(int64_t(old) + n, INT_MAX));
        if (old != 0) {
            m_nUpdate = 1;
            return 0;
        }
        if (it->second > 0) return 1;
        m_nUpdate = 1;
        return 0;
    }
    // Stops at 0 when more is taken away than was counted.
    it->second = old < n ? 0 : old - n;
    if (it->second != 0) {
        m_nUpdate = 1;
        return 0;
    }
    if (old > 0) return 1;
    m_nUpdate = 1;
    return 0;
}

int CMmVideoChannelInfo::ProcessSubscribeInfo(const CMmSID& sid, int mode)
{
    SubscriberMap& subscribers = m_mapSubscribe[sid.GetServerId()];
    int removed = 0;
    auto it = subscribers.find(sid);
    if (it != subscribers.end()) {
        if (it->second == mode) return 0;
        // The old mode is released before the new one is counted, and its result is kept for the
        // end. If a lone subscriber of mode 1 moves to mode 2, which already has 3, the add
        // returns 0 but removed is 1, so the call returns 1.
        if (!IsOwner(sid)) removed = ModifySubInfoCount(0, it->second, 1);
    }
    subscribers[sid] = mode;
    if (!IsOwner(sid) && ModifySubInfoCount(1, mode, 1) == 1) {
        // A result of 1 already reports the change, so the mark set by a count step is taken back.
        m_nUpdate = 0;
        return 1;
    }
    if (removed == 1) {
        m_nUpdate = 0;
        return 1;
    }
    return 0;
}

int CMmVideoChannelInfo::ClearSubscribeInfo(const CMmSID& sid)
{
    auto server = m_mapSubscribe.find(sid.GetServerId());
    if (server == m_mapSubscribe.end()) return 0;
    int result = 0;
    // A server id drops all subscribers grouped under it; another id drops just its own entry.
    if (sid.GetType() != CMmSID::SID_TYPE_SERVER) {
        auto it = server->second.find(sid);
        if (it == server->second.end()) return 0;
        // Copied before the erase, which invalidates the iterator.
        const int mode = it->second;
        server->second.erase(it);
        if (IsOwner(sid)) return 0;
        result = ModifySubInfoCount(0, mode, 1);
    } else {
        for (const auto& [subscriber, mode] : server->second)
            if (!IsOwner(subscriber) && ModifySubInfoCount(0, mode, 1) == 1) result = 1;
        m_mapSubscribe.erase(server);
    }
    if (result == 1) m_nUpdate = 0;
    return result;
}

// Rebuilds the counts from the stored subscriptions, using the owner as it is at the time of the
// call.
void CMmVideoChannelInfo::ResetSubCountInfo()
{
    m_mapSubCount.clear();
    for (const auto& [serverId, subscribers] : m_mapSubscribe)
        for (const auto& [subscriber, mode] : subscribers)
            if (!IsOwner(subscriber)) ModifySubInfoCount(1, mode, 1);
}

void CMmVideoChannelInfo::ResetSubCountInfo(const CMmSID& oldOwner, const CMmSID& newOwner)
{
    if (oldOwner == newOwner) return;
    int mode = 0;
    // The old owner now counts as a subscriber and the new one no longer does. IsOwner is not
    // consulted, so the two ids must describe the change exactly.
    if (GetUserMode(oldOwner, mode)) ModifySubInfoCount(1, mode, 1);
    if (GetUserMode(newOwner, mode)) ModifySubInfoCount(0, mode, 1);
}

void CMmVideoChannelInfo::ClearSubCountZeroInfo()
{
    // A missing entry and one at 0 both make the next add return 1.
    std::erase_if(m_mapSubCount, [](const auto& entry) { return entry.second == 0; });
}

int CMmVideoChannelInfo::GetUserMode(const CMmSID& sid, int& mode) const
{
    // mode is written only on success.
    auto server = m_mapSubscribe.find(sid.GetServerId());
    if (server == m_mapSubscribe.end()) return 0;
    auto it = server->second.find(sid);
    if (it == server->second.end()) return 0;
    mode = it->second;
    return 1;
}
