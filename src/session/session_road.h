#pragma once

// What a session's join road asks of its manager and the manager's transport sharing.
// A session made with a manager reaches it through CMmManagerRoad; tests put a fake in
// its place. A session with neither takes no command transport and finds no other
// session.

#include <cstdint>
#include <list>

#include "dorn/result.h"
#include "dorn/string.h"

namespace _NEWCS_ {

class CMmClientSession;
class CMmCommandTransport;
class CMmDataTransportProxy;

class IMmSessionRoad {
public:
    // Another live session of a different type that knows an MCS address: true and a
    // copy of the address, which the caller owns (delete[]).
    virtual bool HasOtherSessionMcsAddr(CMmClientSession* session, char** address) = 0;
    // The command transport for this MCS, shared with sessions of other types; `created`
    // says whether it is new. Null when none can be had.
    virtual CMmCommandTransport* GetCmdTpt(uint8_t sessionType, const CCmString& mcsAddr, uint16_t mcsPort,
                                           uint32_t& created, int32_t serverType) = 0;
    // Hands back the session's command transport and data-transport proxies.
    virtual void ReleaseTptPair(uint8_t sessionType, CMmCommandTransport* cmdTransport,
                                std::list<CMmDataTransportProxy*>& dataTransports) = 0;
    // Counts a UDP STUN failure in the other sessions of the type on the command transport.
    virtual void OnUdpStunTimout(uint8_t sessionType, uint32_t count, CMmCommandTransport* cmdTransport) = 0;
    // A loss of the command transport, for every session on it.
    virtual void OnDisconnect(CmResult reason, uint32_t bIsCmdTransport, CMmCommandTransport* cmdTransport,
                              uint32_t detail) = 0;
    // The manager's data connection type: the forced one, else the saved one (0: none).
    virtual uint32_t ManagerDataConnType() = 0;

protected:
    ~IMmSessionRoad() = default;
};

class CMmClientSessionManager;

// The road through a session manager and its table of shared transports.
class CMmManagerRoad final : public IMmSessionRoad {
public:
    explicit CMmManagerRoad(CMmClientSessionManager* manager) : m_pManager(manager) {}
    bool HasOtherSessionMcsAddr(CMmClientSession* session, char** address) override;
    CMmCommandTransport* GetCmdTpt(uint8_t sessionType, const CCmString& mcsAddr, uint16_t mcsPort,
                                   uint32_t& created, int32_t serverType) override;
    void ReleaseTptPair(uint8_t sessionType, CMmCommandTransport* cmdTransport,
                        std::list<CMmDataTransportProxy*>& dataTransports) override;
    void OnUdpStunTimout(uint8_t sessionType, uint32_t count, CMmCommandTransport* cmdTransport) override;
    void OnDisconnect(CmResult reason, uint32_t bIsCmdTransport, CMmCommandTransport* cmdTransport,
                      uint32_t detail) override;
    uint32_t ManagerDataConnType() override;

private:
    CMmClientSessionManager* m_pManager;
};

}  // namespace _NEWCS_
