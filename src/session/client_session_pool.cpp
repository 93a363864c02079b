// The view-only pool of MCC names: one list per location, nearest location first, the
// host's own MCC last; the session keeps its place in it and steps on after a failure.
// MCC names are addresses of the locating servers: lines carry their lengths only.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>

#include "dorn/trace.h"
#include "foundation/session_random.h"
#include "session/answer_text.h"
#include "session/client_session.h"
#include "session/session_manager.h"
#include "transport/mcc_transport.h"

namespace _NEWCS_ {

namespace {

// A failed pass through the pool is retried this many times over before the session gives up.
constexpr uint32_t kViewOnlyRetryPasses = 5;  // EUM_RECONNECTION_TIMES
// Seconds between two names of the same pass.
constexpr uint32_t kWithinPassWaitSeconds = 2;
constexpr uint32_t kAfterPassWaitSeconds = 20;
constexpr uint32_t kAfterPassWaitSpread = 20;

// A round-trip time as the signed decimal it should be; anything else, or a number
// outside 32 bits, sorts last.
uint32_t ReadRoundTripTime(std::string_view text)
{
    constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
    // from_chars accepts a minus sign but no plus, so a leading plus is dropped first and "+35"
    // reads as 35.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test also refuses trailing text: "35ms" parses as 35 but stops before the end, so it
    // becomes 2147483647. Negative numbers pass and are returned as their bit pattern.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) value = kLast;
    return static_cast<uint32_t>(value);
}

// Location ids ordered by round-trip time (as signed values), map order among equals.
std::vector<CCmString> IdsByRoundTripTime(const std::map<CCmString, uint32_t>& times)
{
    std::vector<LocationRtt> entries(times.begin(), times.end());
    // The stable sort keeps equal times in map order, so the same times give the same sequence on
    // each call. IsSameLocationIdMCCDNS depends on that when it compares two sequences.
    std::stable_sort(entries.begin(), entries.end(), LessByRtt);
    std::vector<CCmString> ids;
    ids.reserve(entries.size());
    for (auto& entry : entries) ids.push_back(std::move(entry.first));
    return ids;
}

// Inserts before a drawn position r = draw mod (size + 1); r == size appends.
template <class Container, class Value>
void InsertAtRandom(Container& items, Value&& value)
{
    // With two items the draw is taken modulo 3: 0 inserts in front, 1 between them and 2 at the
    // end. An empty container gives modulo 1, so the position is 0.
    size_t r = torvel::SessionRandom() % (items.size() + 1);
    auto at = items.begin();
    std::advance(at, r);
    items.insert(at, std::forward<Value>(value));
}

}  // namespace

void CMmClientSession::SetLocationQALPool(CCmString pool)
{
    m_strLocationPool = std::move(pool);
    TV_LOG_THIS(1, "CMmClientSession::SetLocationQALPool", ", locationQALPool length=" << m_strLocationPool.size());
    // On a hit the text is not parsed. SetLocationIdMCCDNS adds to the map without clearing it, so
    // running it as well would put names in on top of those found.
    if (m_pClientSessionManager && m_pClientSessionManager->GetMccDnsListFromOtherSession(
                                       m_cSessionType, m_strLocationPool, m_mpLocationIdMCCDNS)) {
        DORN_INFO_TRACE("CMmClientSession::SetLocationQALPool, find mcc dns list from other session");
        return;
    }
    SetLocationIdMCCDNS(m_strLocationPool.c_str());
}

// A text such as "<7:a><7:b><9:c>" splits into "<7:a", "<7:b" and "<9:c". Id 7 then has two names
// in a drawn order and id 9 has one. The entries join whatever the map already holds.
void CMmClientSession::SetLocationIdMCCDNS(const char* pool)
{
    static constexpr const char* kMethod = "CMmClientSession::SetLocationIdMCCDNS";
    torvel::ReseedSessionRandom();
    std::vector<CCmString> pieces = SplitString(pool, ">");
    TV_LOG_THIS(1, kMethod, ", temp_locationId_mccDNS.size() = " << pieces.size());
    for (const CCmString& piece : pieces) {
        // The first colon divides id from name, so a name may contain further colons: "<7:a:443"
        // gives id 7 and name "a:443". A piece without a colon is skipped, and a colon at the very
        // front gives an empty id.
        size_t colon = piece.find(':');
        if (colon == CCmString::npos) continue;
        // The first character is the entry's "<".
        CCmString id(colon > 0 ? piece.substr(1, colon - 1) : std::string());
        CCmString name(piece.substr(colon + 1));
        auto found = m_mpLocationIdMCCDNS.find(id);
        if (found != m_mpLocationIdMCCDNS.end())
            InsertAtRandom(found->second, name);
        else
            m_mpLocationIdMCCDNS.emplace(id, std::list<CCmString>{name});
        TV_LOG_THIS(1, kMethod,
                    ",m_mpLocationIdMCCDNS.size() = " << m_mpLocationIdMCCDNS.size() << ",locationId = " << id
                                                      << ",mccDNS length = " << name.size());
    }
    TV_LOG_THIS(1, kMethod, ", m_mpLocationIdMCCDNS.size() = " << m_mpLocationIdMCCDNS.size());
}

void CMmClientSession::SetLocationIdRTT()
{
    static constexpr const char* kMethod = "CMmClientSession::SetLocationIdRTT";
    if (!m_lpLocationID) {
        TV_CHECK_FAILED(kMethod, "m_lpLocationID");
        return;
    }
    // The location data is a counted buffer, so its length comes from m_dwLocationIDLen and not
    // from a terminator.
    m_strLocationRtt.assign(reinterpret_cast<const char*>(m_lpLocationID), m_dwLocationIDLen);
    // Tokens are read in pairs, an id and its time. "ID=7:T=0:ID=9:T=35" gives four tokens, and
    // the loop runs with i at 0 and 2. The word before the time's equals sign is not checked.
    std::vector<CCmString> tokens = SplitString(m_strLocationRtt.c_str(), ":");
    TV_LOG_THIS(1, kMethod, "temp_location_rtt size = " << m_strLocationRtt.size());
    // A pair without its time has nothing to order by.
    for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
        const CCmString& idToken = tokens[i];
        // A pair without an id is dropped, but the index still moves by two, so the pairing stays
        // in step. If it was the first pair, no later location inherits the forced time of 0.
        if (idToken.find("ID=") == CCmString::npos) continue;
        CCmString id(idToken.substr(idToken.find('=') + 1));
        size_t equals = tokens[i + 1].find('=');
        std::string_view timeText =
            equals == CCmString::npos ? std::string_view() : std::string_view(tokens[i + 1]).substr(equals + 1);
        // The first location is the one the host is at.
        uint32_t rtt = i == 0 ? 0 : ReadRoundTripTime(timeText);
        // emplace keeps the first time of an id; a repeat in the text or in a later call does not
        // change it.
        if (m_mpLocationIdRTT.emplace(id, rtt).second)
            TV_LOG_THIS(1, kMethod, "locationID =" << id << ",rtt=" << static_cast<int32_t>(rtt));
    }
}

// Not all or nothing: lists are added until kMaxMccUrlLists is reached, and those already added
// stay when it returns false. The bound matters because each list's number is also used as an
// index into m_MCCURLListSubIndex.
bool CMmClientSession::AppendMccUrlLists(const MccUrlPool& lists)
{
    for (const auto& list : lists) {
        if (m_MCCURLList.size() >= kMaxMccUrlLists) {
            TV_LOG_THIS(3, "CMmClientSession::SetMCCURLList",
                        "pool full, m_MCCURLList.size(): " << m_MCCURLList.size());
            return false;
        }
        m_MCCURLList.push_back(list);
    }
    return true;
}

bool CMmClientSession::SetMCCURLList()
{
    static constexpr const char* kMethod = "CMmClientSession::SetMCCURLList";
    torvel::ReseedSessionRandom();
    // The times must be read first, since both the search in other sessions and the ordering
    // further down use m_mpLocationIdRTT.
    SetLocationIdRTT();

    bool appended = true;
    MccUrlPool copied;
    if (m_pClientSessionManager && m_pClientSessionManager->GetMccUrlListFromOtherSession(
                                       m_cSessionType, m_strLocationPool, m_mpLocationIdRTT, copied)) {
        // Every pool is bounded, so a copy fits; the bound holds whatever the other holds.
        if (copied.size() > kMaxMccUrlLists) copied.resize(kMaxMccUrlLists);
        // A copied pool replaces the session's lists, while a pool built below is appended to
        // them.
        m_MCCURLList = std::move(copied);
        DORN_INFO_TRACE("CMmClientSession::SetMCCURLList, find mcc url list from other session");
    } else if (m_mpLocationIdMCCDNS.empty()) {
        // Having no names is not a failure: the lists stay as they are and the result stays true.
        TV_LOG_THIS(1, kMethod, ", m_mpLocationIDMCCDNS size is null");
    } else {
        MccUrlPool lists;
        // A working copy, because matched locations are erased from it. What remains after the
        // loop is exactly the set of locations without a time, and the member map keeps its
        // content.
        auto names = m_mpLocationIdMCCDNS;
        // With times 1: 0, 2: 80 and 3: 35, and names for 2, 3 and 4, the loop adds the list of 3
        // and then that of 2. Location 1 has no names and is passed over; 4 has no time and is
        // left for the drawn part.
        for (const CCmString& id : IdsByRoundTripTime(m_mpLocationIdRTT)) {
            auto found = names.find(id);
            if (found == names.end()) continue;
            lists.push_back(found->second);
            DORN_INFO_TRACE("CMmClientSession::SetMCCURLList, location ID (in LocationID list) = " << id);
            names.erase(found);
        }
        // Locations without a time have nothing to be ordered by, so drawn insert positions
        // shuffle them among themselves. They are placed behind all the timed ones.
        MccUrlPool unordered;
        for (const auto& [id, list] : names) {
            DORN_INFO_TRACE("CMmClientSession::SetMCCURLList, location ID (not in LocationID list) = " << id);
            if (unordered.empty())
                unordered.push_back(list);
            else
                InsertAtRandom(unordered, list);
        }
        lists.insert(lists.end(), unordered.begin(), unordered.end());
        appended = AppendMccUrlLists(lists);
    }

    // The joined text serves the trace alone, so it is built only when that level is switched on.
    if (!m_MCCURLList.empty() && is_module_trace_enabled(2, nullptr)) {
        std::ostringstream all;
        for (const auto& list : m_MCCURLList)
            for (const CCmString& name : list) all << name.size() << ':';
        DORN_INFO_TRACE("CMmClientSession::SetMCCURLList, finally mccUrlList lengths = " << all.str());
    }
    return appended;
}

void CMmClientSession::LogMccUrlState(std::string_view method, bool withUrl)
{
    // The two reads are bounded separately, because the index can lie outside the position array,
    // the pool, or both. The fallback of 0 affects the log line only.
    int32_t position = m_MCCURLListIndex < kMaxMccUrlLists ? m_MCCURLListSubIndex[m_MCCURLListIndex] : 0;
    size_t listSize = m_MCCURLListIndex < m_MCCURLList.size() ? m_MCCURLList[m_MCCURLListIndex].size() : 0;
    std::ostringstream line;
    line << ", m_bViewonly: " << unsigned(m_bViewonly) << ", m_MCCURLListIndex: " << m_MCCURLListIndex
         << ", m_MCCURLList.size(): " << m_MCCURLList.size() << ", m_MCCURLListSubIndex: " << position
         << ", m_MCCURLList[m_MCCURLListIndex].size(): " << listSize;
    if (withUrl) line << ", mccURL length: " << m_strMccUrl.size();
    TV_LOG_THIS(1, method, line.str());
}

// Copies the name at the current place into m_strMccUrl, or leaves it empty when the place lies
// outside the pool. Moving the place does not update that copy; it changes when this runs again.
void CMmClientSession::SetCurrentMCCURL()
{
    m_strMccUrl.clear();
    if (m_MCCURLListIndex < m_MCCURLList.size()) {
        const auto& list = m_MCCURLList[m_MCCURLListIndex];
        int32_t position = m_MCCURLListSubIndex[m_MCCURLListIndex];
        if (position >= 0 && static_cast<size_t>(position) < list.size())
            m_strMccUrl = *std::next(list.begin(), position);
    }
    LogMccUrlState("CMmClientSession::SetCurrentMCCURL", true);
}

// Moves one name on, through each list in turn and from the last list back to the first. For lists
// of two names and one name the places run (0,0), (0,1), (1,0) and then (0,0) again.
void CMmClientSession::SetMCCURLListIndex()
{
    if (m_MCCURLListIndex < m_MCCURLList.size()) {
        const auto& list = m_MCCURLList[m_MCCURLListIndex];
        // The step is taken only when the name last looked up is in the current list. If it is
        // not, for instance because the lists have moved since, the place stays and the name
        // standing there is not skipped.
        if (std::find(list.begin(), list.end(), m_strMccUrl) != list.end()) {
            int32_t& position = m_MCCURLListSubIndex[m_MCCURLListIndex];
            int32_t last = static_cast<int32_t>(list.size()) - 1;
            if (position != last) {
                // The list cannot be empty here, since the name was found in it, so the modulo is
                // defined. It also brings a position beyond the end back into range.
                position = (position + 1) % static_cast<int32_t>(list.size());
            } else {
                // The list being left starts again at its first name on the next pass.
                position = 0;
                m_MCCURLListIndex = static_cast<uint32_t>((m_MCCURLListIndex + 1) % m_MCCURLList.size());
            }
        }
    }
    LogMccUrlState("CMmClientSession::SetMCCURLListIndex", false);
}

bool CMmClientSession::IsCurrentMCCURLTheLastOne()
{
    // The emptiness test has to come first, because size() - 1 would wrap on an empty pool. The
    // index comparison then proves that the list read next exists.
    bool last = !m_MCCURLList.empty() && m_MCCURLListIndex == m_MCCURLList.size() - 1 &&
                m_MCCURLListSubIndex[m_MCCURLListIndex] ==
                    static_cast<int32_t>(m_MCCURLList[m_MCCURLListIndex].size()) - 1;
    TV_LOG_THIS(1, "CMmClientSession::IsCurrentMCCURLTheLastOne", ", result: " << last);
    return last;
}

// Puts the host's own MCC name into a list of its own at the end, so a pass reaches it last: [[a,
// n], [b]] with n as the host's name becomes [[a], [b], [n]]. Returns true when the name stands
// there, and false when there is no host address, the name is not in the pool or no position is
// free.
bool CMmClientSession::FindNormalMCCURLinViewonlyPool()
{
    static constexpr const char* kMethod = "CMmClientSession::FindNormalMCCURLinViewonlyPool";
    if (!m_pszMCCAddr) return false;
    const CCmString normal(m_pszMCCAddr);
    for (size_t index = 0; index < m_MCCURLList.size(); ++index) {
        auto& list = m_MCCURLList[index];
        auto found = std::find(list.begin(), list.end(), normal);
        if (found == list.end()) {
            TV_LOG_THIS(1, kMethod,
                        ", can't find normal pool in the sub list, index = "
                            << index << ", m_MCCURLList.size(): " << m_MCCURLList.size()
                            << ", NormalMCCURL length: " << normal.size());
            continue;
        }
        if (index == m_MCCURLList.size() - 1 && list.size() == 1) {
            TV_LOG_THIS(1, kMethod,
                        ", normal pool already in the end, m_MCCURLList.size(): " << m_MCCURLList.size()
                                                                                  << ", NormalMCCURL length: " << normal.size());
            return true;
        }
        // A list of its own needs a free position unless its old list goes away.
        if (list.size() > 1 && m_MCCURLList.size() >= kMaxMccUrlLists) {
            TV_LOG_THIS(3, kMethod, "pool full, m_MCCURLList.size(): " << m_MCCURLList.size());
            return false;
        }
        list.erase(found);
        if (list.empty()) {
            auto empty = std::find_if(m_MCCURLList.begin(), m_MCCURLList.end(),
                                      [](const auto& l) { return l.empty(); });
            size_t removed = static_cast<size_t>(empty - m_MCCURLList.begin());
            // Erasing shifts the later lists forward, so the reference named list no longer stands
            // for the list just emptied and must not be used after this.
            m_MCCURLList.erase(empty);
            // The positions of the lists behind it move with them.
            std::copy(std::begin(m_MCCURLListSubIndex) + removed + 1, std::end(m_MCCURLListSubIndex),
                      std::begin(m_MCCURLListSubIndex) + removed);
            // The shift leaves the last entry doubled, so the vacated slot is set to 0. With three
            // slots holding 2, 0 and 3, removing the middle list gives 2, 3 and 0.
            m_MCCURLListSubIndex[kMaxMccUrlLists - 1] = 0;
        }
        m_MCCURLList.push_back({normal});
        TV_LOG_THIS(1, kMethod,
                    ", move normal pool to the end, m_MCCURLList.size(): " << m_MCCURLList.size()
                                                                            << ", NormalMCCURL length: " << normal.size());
        return true;
    }
    return false;
}

// Returns the seconds until the next attempt, or 0 to give up. Only a failure at the last name of
// the last list counts as a pass. Starting from a count of 0, the first four passes each end with
// a wait of 20 to 39 seconds and the fifth returns 0.
uint32_t CMmClientSession::NextMccUrlWaitSeconds()
{
    static constexpr const char* kMethod = "CMmClientSession::TryToConnectNextMCCURL";
    torvel::ReseedSessionRandom();
    uint32_t spread = torvel::SessionRandom() % kAfterPassWaitSpread;
    if (!IsCurrentMCCURLTheLastOne()) return kWithinPassWaitSeconds;
    ++m_dwViewOnlyRetryCount;
    TV_LOG_THIS(1, kMethod, ", m_dwViewOnlyRetryCount = " << m_dwViewOnlyRetryCount);
    if (m_dwViewOnlyRetryCount >= kViewOnlyRetryPasses) {
        TV_LOG_THIS(1, kMethod, ",  retry rounds >= EUM_RECONNECTION_TIMES, stop reconnecting!");
        return 0;
    }
    TV_LOG_THIS(1, kMethod, ", retry rounds < EUM_RECONNECTION_TIMES, wait 20-40 seconds to reconnect!");
    return kAfterPassWaitSeconds + spread;
}

// Both TryToConnectNextMCCURL and ConnectNextMCCURL ask this, so each checks the conditions at its
// own moment. The mode, the pool or the transport can change during the wait between them.
bool CMmClientSession::CanStepMccUrl(std::string_view method)
{
    if (!m_bViewonly || m_MCCURLList.empty()) {
        TV_CHECK_FAILED(method, "(m_bViewonly) && (!m_MCCURLList.empty())");
        return false;
    }
    if (!m_pRoad) {
        TV_CHECK_FAILED(method, "m_pClientSessionManager");
        return false;
    }
    if (!m_pMccTransport) {
        TV_CHECK_FAILED(method, "m_pMccTransport");
        return false;
    }
    return true;
}

void CMmClientSession::TryToConnectNextMCCURL(uint32_t result, uint32_t detail)
{
    static constexpr const char* kMethod = "CMmClientSession::TryToConnectNextMCCURL";
    if (!CanStepMccUrl(kMethod)) return;
    TV_LOG_THIS(1, kMethod, ", res = " << result);
    // While this is set, SetCertDecision stores a decision without starting a connect of its own.
    m_bReconnect = 1;
    uint32_t wait = NextMccUrlWaitSeconds();
    // Zero means giving up, not an immediate retry; the shortest real wait is two seconds.
    if (!wait) {
        OnReconnectFailed(result, detail);
        return;
    }
    ArmSeconds(m_timerMccUrl, wait, 1);
}

void CMmClientSession::ConnectNextMCCURL()
{
    static constexpr const char* kMethod = "CMmClientSession::ConnectNextMCCURL";
    if (!CanStepMccUrl(kMethod)) return;
    // The old transports are given back and the status is idle before the new connect begins, so
    // nothing of the failed attempt is carried into it.
    LeaveTransports();
    ReSetConnectState(0);
    // This moves the place only. m_strMccUrl still holds the name looked up before the step, and
    // it is that name's length which is logged next.
    SetMCCURLListIndex();
    TV_LOG_THIS(1, kMethod, ", mccURL length: " << m_strMccUrl.size());
    // Both marks must be on the transport before ConnectAgain starts the connect they apply to.
    m_pMccTransport->IsReconnect(1);
    m_pMccTransport->NeetToConnectAnotherMCC(1);
    if (ConnectAgain() != 0) TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(cmResult)");
}

uint32_t CMmClientSession::ViewOnlyFailover()
{
    // The status is read once, so the tests below judge the same value even if another thread
    // changes it meanwhile.
    uint32_t status = m_dwSessionStatus.load();
    TV_LOG_THIS(1, "CMmClientSession::ViewOnlyFailover", ", m_dwSessionStatus = " << status);
    if (status == STATUS_IDLE) return 0;
    // The reconnect timer is cancelled first, so a retry already scheduled cannot start while the
    // session is being taken down.
    StopReconnect();
    // The test relies on the numeric order of the status values: a non-idle status below
    // STATUS_DATA_CONNECTING counts as not joined. From there on the session is left silently and
    // the sink is not told here.
    if (status < STATUS_DATA_CONNECTING) {
        // Not joined yet: the next attempt of the schedule joins in the new mode.
        LeaveTransports();
        ReSetConnectState(0);
        NotifyJoinOrLeaveFailure(0, 1, 0);
        StartReconnect();
    } else {
        SilentLeave(0);
    }
    return 0;
}

bool CMmClientSession::IsSameLocationIdMCCDNS(const std::map<CCmString, uint32_t>& other) const
{
    // The order of the ids is compared, not the times. Times of 10 and 20 for locations 1 and 2
    // match times of 5 and 90, but not 20 and 10. Different sizes cannot match, so the sorting is
    // saved.
    if (other.size() != m_mpLocationIdRTT.size()) return false;
    return IdsByRoundTripTime(m_mpLocationIdRTT) == IdsByRoundTripTime(other);
}

}  // namespace _NEWCS_
