/*
 * Fakes that let a test steer the factory through plain public fields and read back, in order,
 * what was asked of it. FakeFactory makes both kinds of object and numbers them from separate
 * counters, so journal entries read like "create cmd1" and "create proxy1 app 4". A command
 * transport writes its own disconnect and delete entries through a pointer to the factory's
 * journal, while the factory writes the entries for proxies. The factory therefore has to outlive
 * the command transports it made.
 */
#pragma once

// Stand-ins for the transports of the sharing table: command transports that keep what
// they were asked to send, and data-transport proxies that are plain records behind the
// proxy pointer (the table and the manager only compare that pointer and ask the factory
// about it; the fixtures never let it reach a real proxy operation). Every creation, disconnect and deletion
// is written to one journal.

#include <memory>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "session/session_manager.h"
#include "session/transport_sharing.h"
#include "support/hex.h"
#include "transport/command_transport.h"
#include "vq/connection_manager.h"

namespace sessiontest {

using Journal = std::vector<std::string>;

class FakeCmdTpt : public _NEWCS_::CMmCommandTransport {
public:
    FakeCmdTpt(_NEWCS_::IMmTransportManager* pMgr, Journal* pJournal, std::string aName)
        : CMmCommandTransport(CCmConnectionManager::Instance(), pMgr, 0),
          m_journal(pJournal),
          m_name(std::move(aName))
    {
    }
    ~FakeCmdTpt() override
    {
        if (m_journal) m_journal->push_back("delete " + m_name);
    }
    CmResult Send(CCmMessageBlock& aData) override
    {
        // Sized for the whole chain, so a message split over several blocks is recorded as one hex
        // entry. It is recorded even when m_sendResult is set to an error.
        std::string bytes(aData.GetChainedLength(), '\0');
        aData.Peek(bytes.data(), uint32_t(bytes.size()));
        m_sent.push_back(testsupport::ToHex(bytes.data(), bytes.size()));
        return m_sendResult;
    }
    CmResult Disconnect(CmResult aReason) override
    {
        // Repeated disconnects give one entry, though the base is called each time. The flag is
        // set before that call, so a nested Disconnect would stay silent too.
        if (m_journal && !m_closing) m_journal->push_back("disconnect " + m_name);
        m_closing = true;
        return CMmCommandTransport::Disconnect(aReason);
    }

    Journal* m_journal;
    std::string m_name;
    std::vector<std::string> m_sent;
    CmResult m_sendResult = CM_OK;
    bool m_closing = false;
};

struct FakeProxy {
    std::string name;
    uint32_t appType = 0;
    bool udp = false;
    bool tcp = false;
    bool rebuilding = false;
    bool forced = false;
    uint32_t forcedType = 0;
};

inline FakeProxy* AsFake(_NEWCS_::CMmDataTransportProxy* p)
{
    // Valid only for pointers that came from AsProxy; a real proxy would be read as the wrong
    // type.
    return reinterpret_cast<FakeProxy*>(p);
}
inline _NEWCS_::CMmDataTransportProxy* AsProxy(FakeProxy* p)
{
    return reinterpret_cast<_NEWCS_::CMmDataTransportProxy*>(p);
}

class FakeFactory : public _NEWCS_::CseTptFactory {
public:
    _NEWCS_::CMmCommandTransport* CreateCmdTpt(CCmConnectionManager*, _NEWCS_::CMmClientSessionManager* pMgr,
                                               uint32_t) override
    {
        // Refused before the counter moves, so a failed creation leaves no entry and uses up no
        // number.
        if (m_failCmd) return nullptr;
        std::string name = "cmd" + std::to_string(++m_cmdCount);
        journal.push_back("create " + name);
        return new FakeCmdTpt(pMgr, &journal, name);
    }
    void DisconnectCmdTpt(_NEWCS_::CMmCommandTransport* p) override { p->Disconnect(CM_OK); }
    void DeleteCmdTpt(_NEWCS_::CMmCommandTransport* p) override { delete p; }

    _NEWCS_::CMmDataTransportProxy* CreateDataTpt(CCmConnectionManager*, _NEWCS_::CMmClientSessionManager*,
                                                  uint8_t, uint32_t dwAppType, uint32_t) override
    {
        // A bit mask: one shared bit is enough to refuse. With 6, app types 2, 3 and 4 fail and 1
        // succeeds; app type 0 is never refused.
        if (m_failAppType & dwAppType) return nullptr;
        auto* p = new FakeProxy;
        p->name = "proxy" + std::to_string(++m_proxyCount);
        p->appType = dwAppType;
        journal.push_back("create " + p->name + " app " + std::to_string(dwAppType));
        return AsProxy(p);
    }
    void DisconnectDataTpt(_NEWCS_::CMmDataTransportProxy* p) override
    {
        // Keeps no closing state, so unlike a command transport each call adds an entry.
        journal.push_back("disconnect " + AsFake(p)->name);
    }
    void DeleteDataTpt(_NEWCS_::CMmDataTransportProxy* p) override
    {
        journal.push_back("delete " + AsFake(p)->name);
        // Must be deleted as the FakeProxy it was created as, and only after its name has been
        // journaled.
        delete AsFake(p);
    }
    bool GetForceConnType(_NEWCS_::CMmDataTransportProxy* p, uint32_t& type) override
    {
        // When nothing is forced, the caller's type is left untouched.
        if (!AsFake(p)->forced) return false;
        type = AsFake(p)->forcedType;
        return true;
    }
    bool RebuildProtChanging(_NEWCS_::CMmDataTransportProxy* p) override { return AsFake(p)->rebuilding; }
    bool UdpConnType(_NEWCS_::CMmDataTransportProxy* p) override { return AsFake(p)->udp; }
    bool TcpConnType(_NEWCS_::CMmDataTransportProxy* p) override { return AsFake(p)->tcp; }
    void SetEnabledCrcCheck(_NEWCS_::CMmDataTransportProxy* p, _NEWCS_::CMmDataTransport*) override
    {
        journal.push_back("crc " + AsFake(p)->name);
    }
    void SetEnabledNewKeyCheck(_NEWCS_::CMmDataTransportProxy* p, const CCmString& record,
                               _NEWCS_::CMmDataTransport*) override
    {
        // Journals the record's size, not its content: a 16-byte record on proxy1 gives "newkey
        // proxy1 16".
        journal.push_back("newkey " + AsFake(p)->name + " " + std::to_string(record.size()));
    }

    Journal journal;
    bool m_failCmd = false;
    uint32_t m_failAppType = 0;
    int m_cmdCount = 0;
    int m_proxyCount = 0;
};

}  // namespace sessiontest
