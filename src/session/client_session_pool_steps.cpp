// The view-only pool steps the join road calls, in their simplest form until the pool
// itself is built: the current address, no reordering, and no failover of its own.

#include <iterator>

#include "session/client_session.h"

namespace _NEWCS_ {

void CMmClientSession::SetCurrentMCCURL()
{
    m_strMccUrl.clear();
    if (m_MCCURLListIndex >= m_MCCURLList.size() || m_MCCURLListIndex >= std::size(m_MCCURLListSubIndex)) return;
    const std::list<CCmString>& urls = m_MCCURLList[m_MCCURLListIndex];
    int32_t position = m_MCCURLListSubIndex[m_MCCURLListIndex];
    if (position < 0 || static_cast<size_t>(position) >= urls.size()) return;
    m_strMccUrl = *std::next(urls.begin(), position);
}

bool CMmClientSession::FindNormalMCCURLinViewonlyPool()
{
    return false;
}

void CMmClientSession::TryToConnectNextMCCURL(uint32_t result, uint32_t)
{
    // Without the pool's failover the schedule retries.
    m_dwLastReason = result;
    if (!m_bReconnect) StartReconnect();
}

}  // namespace _NEWCS_
