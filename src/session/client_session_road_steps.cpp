// Join-road steps the data road calls, in their smallest form until the join road's own
// definitions replace this file.

#include <string_view>

#include "dorn/result.h"
#include "session/client_session.h"
#include "session/session_manager.h"

namespace _NEWCS_ {

// Carries out the steps that end an attempt or a session: the status goes to idle, the reconnect
// timer is cancelled, the transports go back to the manager and the host's sink is told. Each step
// does its own part alone, so a caller combines them; a silent leave, for one, touches only the
// status. The address lookup at the end is separate and writes its result only on success.
int CMmClientSession::SilentLeave(uint32_t reason)
{
    TV_LOG_THIS(1, "CMmClientSession::SilentLeave", "reason: " << reason);
    m_dwSessionStatus = STATUS_IDLE;
    return 0;
}

void CMmClientSession::StopReconnect() { m_timerReconnect.Cancel(); }

void CMmClientSession::StartReconnect() {}

void CMmClientSession::LeaveTransports()
{
    std::list<CMmDataTransportProxy*> proxies;
    {
        // The list is emptied under the lock and released after it, so ReleaseTptPair runs without
        // the mutex held and other threads that walk the list find no proxy that is being
        // released.
        CCmMutexGuardT<CCmMutexThread> guard(m_mutexDataTpt);
        proxies.swap(m_lstDataTpt);
    }
    if (m_pClientSessionManager && m_pCmdTransport)
        m_pClientSessionManager->m_TptManager.ReleaseTptPair(m_cSessionType, m_pCmdTransport, proxies);
    m_pCmdTransport = nullptr;
}

void CMmClientSession::ReSetConnectState(uint32_t) { m_dwSessionStatus = STATUS_IDLE; }

void CMmClientSession::NotifyJoinOrLeaveFailure(uint32_t established, uint32_t reason, uint32_t detail)
{
    if (!m_pSink) return;
    if (established)
        m_pSink->OnSessionLeave(0, reason, m_dwSessionId, detail);
    else
        m_pSink->OnSessionJoin(CM_ERROR_FAILURE, reason, 0, 0, detail);
}

CmResult CMmClientSession::PickMcsIPAddr(const char* sdpAnswer, CCmString& address)
{
    static constexpr const char* kMethod = "CMmClientSession::PickMcsIPAddr";
    if (!sdpAnswer) {
        TV_CHECK_FAILED(kMethod, "pszSDPAnswer");
        return CM_ERROR_NULL_POINTER;
    }
    const std::string_view text(sdpAnswer);
    const size_t found = text.find("o=mcs");
    const size_t end = found == std::string_view::npos ? found : text.find("\r\n", found);
    const size_t start = end == std::string_view::npos ? end : text.find("IP4", found);
    // A miss in an earlier search is handed down as npos and caught here. The 4 skips "IP4" and
    // the blank behind it. An "IP4" that first occurs after the end of the line also fails, since
    // start + 4 then lies past end.
    if (start == std::string_view::npos || start + 4 >= end) {
        TV_CHECK_FAILED(kMethod, "found != std::string::npos");
        return CM_ERROR_NOT_FOUND;
    }
    address = CCmString(text.substr(start + 4, end - start - 4));
    return CM_OK;
}

}  // namespace _NEWCS_
