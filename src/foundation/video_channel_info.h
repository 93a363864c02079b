#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <list>
#include <map>

#include "foundation/channel_info.h"
#include "foundation/session_id.h"

// A channel record that also tracks who watches the channel in which mode, and tells
// its user whether a change of subscriptions made a mode come into or go out of use.
// The owner's own subscription is recorded but never counted.
class TORVEL_API CMmVideoChannelInfo : public CMmChannelInfo {
public:
    using SubscriberMap = std::map<CMmSID, int>;
    using SubscribeInfo = std::map<uint32_t, SubscriberMap>;  // by the subscriber's server id

    CMmVideoChannelInfo() = default;
    CMmVideoChannelInfo(const CMmSID& sessionId, const CMmSID& channelId, const CMmSID& ownerId,
                        const CCmString& description, uint8_t trafficType);
    explicit CMmVideoChannelInfo(const CMmChannelInfo& channel);
    CMmVideoChannelInfo(const CMmVideoChannelInfo&) = default;
    CMmVideoChannelInfo& operator=(const CMmVideoChannelInfo&) = default;
    ~CMmVideoChannelInfo();

    void AddUser(const CMmSID& sid) { m_listUsers.push_back(sid); }
    void RemoveUser(const CMmSID& sid) { m_listUsers.remove(sid); }
    int FindUser(const CMmSID& sid) const;

    // 1 when a mode came into or went out of use.
    int ProcessSubscribeInfo(const CMmSID& sid, int mode);
    // A type-4 SID clears every subscription of its server. 1 when a mode went out of use.
    int ClearSubscribeInfo(const CMmSID& sid);
    // Adds (add != 0) or removes n subscriptions of a mode; 1 when its count crossed
    // between 0 and a positive value.
    int ModifySubInfoCount(int add, int mode, int n);
    void ResetSubCountInfo();
    void ResetSubCountInfo(const CMmSID& oldOwner, const CMmSID& newOwner);
    void ClearSubCountZeroInfo();
    int GetUserMode(const CMmSID& sid, int& mode) const;

    void SetModeSize(std::map<int, uint32_t> sizes) { m_mapModeSize = std::move(sizes); }
    void ClearModeSize() { m_mapModeSize.clear(); }
    int GetUpdate() const { return m_nUpdate; }
    void SetUpdate(int update) { m_nUpdate = update; }

    std::list<CMmSID>& GetUserList() { return m_listUsers; }
    SubscribeInfo& GetSubscribeInfo() { return m_mapSubscribe; }
    std::map<int, int>& GetSubCountInfo() { return m_mapSubCount; }
    std::map<int, uint32_t>& GetModeSizeMap() { return m_mapModeSize; }

private:
    bool IsOwner(const CMmSID& sid) const { return sid == GetUserOwnerId(); }

    std::list<CMmSID> m_listUsers;
    SubscribeInfo m_mapSubscribe;
    std::map<int, int> m_mapSubCount;
    int m_nUpdate = 0;
    std::map<int, uint32_t> m_mapModeSize;
};
