/*
 * Runs one shared command transport for a list of sessions it does not own, acting both as the
 * sessions' road and as the transport's manager. Add points a session at this object; the session
 * then asks GetCmdTpt, which makes the transport on the first request and hands out the same one
 * while it lives. Events come back through the manager overrides, which ask On for the sessions
 * holding the reporting transport and call them in turn. A transport that its last user releases
 * waits in m_released until Drop or the destructor deletes it. Forget must come before the
 * sessions are deleted, because the list holds plain pointers.
 */
#pragma once

// The manager's part of the join road for one test: it makes the real command transport
// the session asks for and hands the transport's events and the join-road PDUs (12, 195,
// 14) to every session on that transport. Everything else a transport reports is dropped.

#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "foundation/pdu/session_responses.h"
#include "session/client_session.h"
#include "session/session_road.h"
#include "transport/command_transport.h"
#include "transport/transport_manager.h"
#include "vq/connection_manager.h"

namespace roadtest {

class RoadDelivery final : public _NEWCS_::IMmSessionRoad, public _NEWCS_::IMmTransportManager {
public:
    using Session = _NEWCS_::CMmClientSession;
    using Cmd = _NEWCS_::CMmCommandTransport;

    ~RoadDelivery() { Drop(); }
    void Add(Session& s)
    {
        // The link is a plain pointer in both directions: the session must not use its road after
        // this object is gone, and this object must not reach the session after its deletion.
        s.m_pRoad = this;
        m_sessions.push_back(&s);
    }
    // Before the sessions are deleted: none of them is reached any more.
    void Forget() { m_sessions.clear(); }
    // Null before the first GetCmdTpt, and again once the last user has released the transport.
    Cmd* Command() const { return m_cmd.get(); }
    // Disconnects first and then deletes, including what ReleaseTptPair has parked. Because the
    // delete happens at once, it must not be called from inside one of the transport's own
    // reports.
    void Drop()
    {
        if (m_cmd) m_cmd->Disconnect(0);
        m_cmd.reset();
        m_released.clear();
    }

    // IMmSessionRoad
    bool HasOtherSessionMcsAddr(Session* asking, char** address) override
    {
        // The first match in the order of Add wins. A session of the asking session's own type is
        // passed over even when it has an address.
        for (Session* s : m_sessions)
            if (s != asking && s->m_cSessionType != asking->m_cSessionType && s->m_pszMCSAddr) {
                // One byte more for the terminating zero. The array is made with new[] and no
                // pointer to it is kept here, so it belongs to the caller.
                size_t size = std::strlen(s->m_pszMCSAddr) + 1;
                *address = new char[size];
                std::memcpy(*address, s->m_pszMCSAddr, size);
                return true;
            }
        // On this path *address has not been written, so the caller may read it only after a true
        // result.
        return false;
    }
    Cmd* GetCmdTpt(uint8_t, const CCmString&, uint16_t, uint32_t& created, int32_t serverType) override
    {
        // Tells the caller whether this very call makes the transport: 1 for the first session, 0
        // for a second one that joins an existing transport. It has to be set before the next line
        // fills m_cmd.
        created = m_cmd ? 0 : 1;
        // The server type counts only when the transport is made; a later caller gets the existing
        // one whatever type it passes.
        if (!m_cmd) m_cmd = std::make_unique<Cmd>(CCmConnectionManager::Instance(), this, uint32_t(serverType));
        return m_cmd.get();
    }
    // The last session to let go ends the transport; it is deleted later, since this may
    // run inside one of its own reports.
    void ReleaseTptPair(uint8_t, Cmd* cmd, std::list<_NEWCS_::CMmDataTransportProxy*>&) override
    {
        // A transport already moved to m_released no longer equals m_cmd, so releasing it a second
        // time does nothing.
        if (!cmd || cmd != m_cmd.get()) return;
        size_t users = 0;
        // The asking session counts as a user too, so its m_pCmdTransport must still be set here.
        // With two sessions the first release counts 2 and returns; once that session has cleared
        // its pointer, the second counts 1 and ends the transport.
        for (Session* s : m_sessions) users += s->m_pCmdTransport == cmd;
        if (users > 1) return;
        m_cmd->Disconnect(0);
        // The move leaves m_cmd empty, so the next GetCmdTpt makes a fresh transport and reports
        // it as created.
        m_released.push_back(std::move(m_cmd));
    }
    void OnUdpStunTimout(uint8_t, uint32_t, Cmd*) override {}
    void OnDisconnect(CmResult reason, uint32_t, Cmd* cmd, uint32_t detail) override
    {
        for (Session* s : On(cmd)) s->OnDisconnect(reason, static_cast<_NEWCS_::CMmSessionTransport*>(cmd), detail);
    }
    uint32_t ManagerDataConnType() override { return 0; }

    // IMmTransportManager: the command transport's events.
    void OnConnect(CmResult result, uint32_t, _NEWCS_::CMmSessionTransport* transport, uint32_t detail) override
    {
        for (Session* s : On(transport)) s->OnConnect(result, transport, detail);
    }
    void OnMCSConnectCertification(CmResult result, const CCmString& certificate, Cmd* cmd, uint32_t detail) override
    {
        // One list serves both loops: a session that lets go of the transport while it takes the
        // certificate still hears the result.
        std::vector<Session*> on = On(cmd);
        if (!certificate.empty())
            for (Session* s : on) s->OnTPSecurityCertification(0, certificate);
        for (Session* s : on) s->OnSSLCertification(result, static_cast<_NEWCS_::CMmSessionTransport*>(cmd), detail);
    }
    void OnDisconnect(CmResult reason, uint32_t, _NEWCS_::CMmSessionTransport* transport, uint32_t detail) override
    {
        for (Session* s : On(transport)) s->OnDisconnect(reason, transport, detail);
    }
    void OnStatusChange(uint32_t, const CCmTimeValue&, Cmd*) override {}
    void OnMCSSessionJoin(CCmMessageBlock* block, uint32_t secondForm, Cmd* cmd) override
    {
        // The flag chooses which response class decodes the block. A block that does not decode is
        // dropped without telling any session.
        if (secondForm) {
            CMmSessionJoinPDUResponseV2 rsp;
            if (rsp.Decode(*block, 1) != CM_OK) return;
            for (Session* s : On(cmd))
                if (s->m_dwMgrSequence == rsp.m_dwSequence) s->OnMCSSessionJoinV2(&rsp);
            return;
        }
        CMmSessionJoinPDUResponse rsp;
        if (rsp.Decode(*block, 1) != CM_OK) return;
        // Sessions sharing the transport are told apart by the sequence that the answer carries.
        // Without this test one session's answer would also complete the join of the other.
        for (Session* s : On(cmd))
            if (s->m_dwMgrSequence == rsp.m_dwSequence) s->OnMCSSessionJoin(&rsp);
    }
    void OnMCSSessionLeave(CCmMessageBlock* block, Cmd* cmd) override
    {
        CMmSessionLeavePDUResponse rsp;
        if (rsp.Decode(*block) != CM_OK) return;
        // A leave is matched by session id, not by sequence, so it reaches only a session that
        // already has the id from its join.
        for (Session* s : On(cmd))
            if (s->m_dwSessionId == uint32_t(rsp.m_SessionId)) s->OnMCSSessionLeave(&rsp);
    }
    void OnMCSChannelJoin(CCmMessageBlock*, Cmd*) override {}
    void OnMCSChannelLeave(CCmMessageBlock*, Cmd*) override {}
    void OnMCSBindDataChannel(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*, _NEWCS_::CMmDataTransport*) override {}
    void OnMCSChannelChange(CCmMessageBlock*, Cmd*) override {}
    void OnMCSChannelSubscribe(CCmMessageBlock*, Cmd*) override {}
    void OnMCSRosterChange(CCmMessageBlock*, Cmd*) override {}
    void OnMCSSessionStatus(CCmMessageBlock*, Cmd*) override {}
    void OnMCSCommandReceive(CCmMessageBlock*, Cmd*) override {}
    void OnMCSPerfRpt(CCmMessageBlock*, Cmd*) override {}
    void OnMcsRejectUser(CCmMessageBlock*, Cmd*) override {}
    void OnMCSBandWidthAdjust(CCmMessageBlock*, Cmd*) override {}
    void OnMcsEncryptInfo(CCmMessageBlock*, Cmd*) override {}
    void OnMcsDownLinkReport(CCmMessageBlock*, uint32_t, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMCSDataCRCAnswer(CCmMessageBlock*, Cmd*) override {}
    void OnClientPubAddrInfo(CCmMessageBlock*, Cmd*) override {}
    void OnRTCPData(CCmMessageBlock*, Cmd*) override {}
    void OnMCSMediaSDPAnswer(CCmMessageBlock*, Cmd*) override {}
    uint32_t GetFeatureToggle(uint8_t) override { return 0; }
    void OnSend(_NEWCS_::CMmDataTransportProxy*, uint32_t) override {}
    void OnStunBindFinish(_NEWCS_::CMmDataTransportProxy*, uint32_t, bool) override {}
    void OnDataConnInfo(const MmStConnInfo&, uint32_t, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMCSZOV2DataReceive(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMCSVoipDataCombinedReceive(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*,
                                      _NEWCS_::CMmDataTransport*) override
    {
    }
    void OnMcsSvcCmdRecv(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMcsSvcEngineDataRecv(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMcsStrelvoDataRecv(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMcsMediaStreamingDataRecv(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMcsVRXDataRecv(uint32_t, const char*, uint32_t, _NEWCS_::CMmDataTransportProxy*, uint32_t) override {}
    // No data transport is kept here, so a lookup finds none.
    _NEWCS_::CMmDataTransportProxy* find_its_data_tpt(Cmd*, uint32_t) override { return nullptr; }
    void OnMcsBindRespNew(CCmMessageBlock*, _NEWCS_::CMmDataTransportProxy*, _NEWCS_::CMmDataTransport*) override {}
    void OnMcsStunBindRespNew(CmResult, _NEWCS_::CMmDataTransportProxy*, _NEWCS_::CMmDataTransport*) override {}
    void OnStunBindReconnect(_NEWCS_::CMmDataTransportProxy*) override {}
    void OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo&, _NEWCS_::CMmDataTransportProxy*) override {}
    void OnMcsDownLinkStatus(uint32_t, uint32_t, uint32_t, _NEWCS_::CMmDataTransportProxy*) override {}
    Cmd* find_corresponding_cmd_tpt(_NEWCS_::CMmDataTransportProxy*) override { return nullptr; }

private:
    // The sessions on a transport, taken before any of them is called.
    std::vector<Session*> On(const void* transport) const
    {
        std::vector<Session*> on;
        // The null test keeps out sessions that have no transport, which would otherwise equal a
        // null argument. Addresses are compared as void pointers, so a CMmSessionTransport pointer
        // matches only while that base lies at the start of the command transport object.
        for (Session* s : m_sessions)
            if (transport && static_cast<const void*>(s->m_pCmdTransport) == transport) on.push_back(s);
        return on;
    }

    std::vector<Session*> m_sessions;
    std::unique_ptr<Cmd> m_cmd;
    // Disconnected transports that stay alive until Drop, so that a report still running inside
    // one of them can return.
    std::vector<std::unique_ptr<Cmd>> m_released;
};

}  // namespace roadtest
