/*
 * Passes each request of a session on, either to the session manager itself or to its m_TptManager
 * table, and hands any result back unchanged. The road holds nothing but the manager pointer and
 * uses it without a check, so the manager must exist for as long as sessions call through here.
 */
#include "session/session_road.h"

#include "session/session_manager.h"
#include "transport/command_transport.h"

namespace _NEWCS_ {

bool CMmManagerRoad::HasOtherSessionMcsAddr(CMmClientSession* session, char** address)
{
    return m_pManager->HasOtherSessionMcsAddr(session, address);
}

CMmCommandTransport* CMmManagerRoad::GetCmdTpt(uint8_t sessionType, const CCmString& mcsAddr, uint16_t mcsPort,
                                               uint32_t& created, int32_t serverType)
{
    // The table is given the manager too, because a transport it has to create is constructed with
    // it.
    return m_pManager->m_TptManager.GetCmdTpt(sessionType, mcsAddr, mcsPort, m_pManager, &created,
                                              static_cast<uint32_t>(serverType));
}

void CMmManagerRoad::ReleaseTptPair(uint8_t sessionType, CMmCommandTransport* cmdTransport,
                                    std::list<CMmDataTransportProxy*>& dataTransports)
{
    m_pManager->m_TptManager.ReleaseTptPair(sessionType, cmdTransport, dataTransports);
}

void CMmManagerRoad::OnUdpStunTimout(uint8_t sessionType, uint32_t, CMmCommandTransport* cmdTransport)
{
    m_pManager->OnUdpStunTimout(sessionType, cmdTransport);
}

void CMmManagerRoad::OnDisconnect(CmResult reason, uint32_t bIsCmdTransport, CMmCommandTransport* cmdTransport,
                                  uint32_t detail)
{
    m_pManager->OnDisconnect(reason, bIsCmdTransport, cmdTransport, detail);
}

uint32_t CMmManagerRoad::ManagerDataConnType()
{
    return m_pManager->GetDataConnType();
}

}  // namespace _NEWCS_
