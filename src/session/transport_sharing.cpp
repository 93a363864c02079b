/*
 * Shares transports between sessions by counting their users. A session first takes a command
 * transport, which finds or makes a pair for its address and port, and then takes data proxies
 * from that pair; one release call gives both back. Each pair and each proxy instance keeps a user
 * count and a mask of the session types on it, and the two must change together. When the last
 * user leaves, the transport is disconnected at once but deleted through a timer, because its own
 * callback may still be running.
 */
#include "session/transport_sharing.h"

#include <functional>
#include <utility>

#include "dorn/timer_delete.h"
#include "foundation/session_log.h"
#include "session/session_manager.h"
#include "transport/command_transport.h"
#include "transport/data_transport_proxy.h"
#include "vq/connection_manager.h"

namespace _NEWCS_ {

namespace {

// The last release of a transport may run inside that transport's own callback (a loss,
// a server leave, a refused join): the transport is disconnected at once and deleted on
// a later turn of the thread.
class CseDeferredDelete : public CCmTimerDeleteT<CseDeferredDelete> {
public:
    // The deletion sits in the holder's destructor, so it runs once whichever way the holder ends:
    // by the timer after a successful launch, or by the direct delete below when the launch fails.
    static void Launch(std::function<void()> aDelete)
    {
        auto* holder = new CseDeferredDelete(std::move(aDelete));
        // No thread to run the deletion later: nothing of this thread's loop can be on
        // the stack either, so it goes now.
        if (holder->CCmTimerDeleteT::Launch() != CM_OK) delete holder;
    }
    ~CseDeferredDelete() override
    {
        if (m_delete) m_delete();
    }

private:
    explicit CseDeferredDelete(std::function<void()> aDelete)
        : CCmTimerDeleteT<CseDeferredDelete>(this), m_delete(std::move(aDelete))
    {
    }
    std::function<void()> m_delete;
};

// A session type is itself a bit, not a bit position. With mask 5, type 4 gives 4 and is present,
// while type 2 gives 0 and is not. A type with two bits set, such as 3, would collide with types 1
// and 2.
bool HasBit(uint32_t mask, uint32_t bit)
{
    return (mask & bit) != 0;
}

}  // namespace

// ---- factory ----

CMmCommandTransport* CseTptFactory::CreateCmdTpt(CCmConnectionManager* pConnManager,
                                                 CMmClientSessionManager* pMgr, uint32_t dwServerType)
{
    return new CMmCommandTransport(pConnManager, pMgr, dwServerType);
}

void CseTptFactory::DisconnectCmdTpt(CMmCommandTransport* pCmdTpt)
{
    pCmdTpt->Disconnect(CM_OK);
}

void CseTptFactory::DeleteCmdTpt(CMmCommandTransport* pCmdTpt)
{
    delete pCmdTpt;
}

CMmDataTransportProxy* CseTptFactory::CreateDataTpt(CCmConnectionManager* pConnManager,
                                                    CMmClientSessionManager* pMgr, uint8_t cSessType,
                                                    uint32_t dwAppType, uint32_t dwServerType)
{
    return new CMmDataTransportProxy(pConnManager, pMgr, cSessType, dwAppType, dwServerType);
}

void CseTptFactory::DisconnectDataTpt(CMmDataTransportProxy* pDataTpt)
{
    pDataTpt->Disconnect(CM_OK);
}

void CseTptFactory::DeleteDataTpt(CMmDataTransportProxy* pDataTpt)
{
    delete pDataTpt;
}

bool CseTptFactory::GetForceConnType(CMmDataTransportProxy* pDataTpt, uint32_t& dwConnType)
{
    return pDataTpt && pDataTpt->GetForceConnType(&dwConnType);
}

bool CseTptFactory::RebuildProtChanging(CMmDataTransportProxy* pDataTpt)
{
    return pDataTpt->RebuildProtChanging() != 0;
}

bool CseTptFactory::UdpConnType(CMmDataTransportProxy* pDataTpt)
{
    return pDataTpt->UdpConnType();
}

bool CseTptFactory::TcpConnType(CMmDataTransportProxy* pDataTpt)
{
    return pDataTpt->TcpConnType();
}

void CseTptFactory::SetEnabledCrcCheck(CMmDataTransportProxy* pDataTpt, CMmDataTransport* pTpt)
{
    pDataTpt->SetEnabledCrcCheck(pTpt);
}

void CseTptFactory::SetEnabledNewKeyCheck(CMmDataTransportProxy* pDataTpt, const CCmString& strKeyRecord,
                                          CMmDataTransport* pTpt)
{
    pDataTpt->SetEnabledNewKeyCheck(strKeyRecord, pTpt);
}

CseTptFactory& CseTptFactory::Default()
{
    // Built on the first call and shared by the tables that set no factory of their own.
    static CseTptFactory factory;
    return factory;
}

// ---- data-transport instance ----

CseTptPair::DataTptInstance::~DataTptInstance()
{
    TV_LOG_THIS(1, "CseTptPair::DataTptInstance::~DataTptInstance",
                "data_tpt: " << torvel::ThisText(m_pDataTpt) << ", sess_type: " << m_dwSessType);
    if (!m_pDataTpt) return;
    // The deferred deletion runs after this instance is gone, so it captures copies of the factory
    // and proxy pointers instead of this. The factory has to outlive that pending deletion.
    CseTptFactory* factory = m_pFactory;
    CMmDataTransportProxy* proxy = m_pDataTpt;
    m_pDataTpt = nullptr;
    factory->DisconnectDataTpt(proxy);
    CseDeferredDelete::Launch([factory, proxy] { factory->DeleteDataTpt(proxy); });
}

// Clears the pointer after deleting, so that the destructor which follows finds no proxy and
// neither disconnects nor defers anything.
void CseTptPair::DataTptInstance::DropUnused()
{
    if (m_pDataTpt) m_pFactory->DeleteDataTpt(m_pDataTpt);
    m_pDataTpt = nullptr;
}

// An instance fits when the key is equal, the session type is not on it yet and at least one
// wanted app type is served. An instance for app type 4 fits mask 6, since 4 & 6 is 4, but not
// mask 3.
bool CseTptPair::DataTptInstance::ExistedDataTpt(uint16_t wKey, uint32_t dwSessType,
                                                 uint32_t dwAppTypeMask) const
{
    if (m_wKey != wKey) return false;
    if (HasBit(m_dwSessType, dwSessType)) {
        TV_LOG_THIS(1, "CseTptPair::DataTptInstance::ExistedDataTpt",
                    "SessType " << dwSessType << ", m_dwSessType: " << m_dwSessType);
        // One bit per type cannot count two sessions of the same type: the first release would
        // clear the bit while the other session still used the proxy.
        return false;
    }
    return (m_dwAppType & dwAppTypeMask) != 0;
}

CMmDataTransportProxy* CseTptPair::DataTptInstance::CreateDataTpt(uint16_t wKey, uint32_t dwSessType,
                                                                  uint32_t dwAppType,
                                                                  CMmClientSessionManager* pMgr,
                                                                  uint32_t dwServerType)
{
    m_pDataTpt = m_pFactory->CreateDataTpt(CCmConnectionManager::Instance(), pMgr, uint8_t(dwSessType),
                                           dwAppType, dwServerType);
    if (!m_pDataTpt) {
        TV_CHECK_FAILED("CseTptPair::DataTptInstance::CreateDataTpt", "m_pDataTpt");
        return nullptr;
    }
    // The fields are filled in only after the proxy exists. The count of 1 belongs to the caller,
    // who must release it like any later user.
    m_wKey = wKey;
    m_dwSessType = dwSessType;
    m_dwRefCount = 1;
    m_dwAppType = dwAppType;
    return m_pDataTpt;
}

bool CseTptPair::DataTptInstance::ReleaseDataTpt(uint32_t dwSessType)
{
    // The count is unsigned, so taking 1 from 0 would wrap to 4294967295 and the proxy would never
    // reach its last release.
    if (m_dwRefCount == 0) {
        TV_CHECK_FAILED("CseTptPair::DataTptInstance::ReleaseDataTpt", "m_dwRefCount");
        return false;
    }
    m_dwSessType &= ~dwSessType;
    // Compares first and decrements afterwards: a count of 2 gives false and leaves 1, and the
    // next release gives true and leaves 0. On true the caller has to remove and delete the
    // instance.
    return m_dwRefCount-- == 1;
}

// ---- pair ----

CseTptPair::~CseTptPair()
{
    if (m_pCmdTpt) {
        CseTptFactory* factory = m_pFactory;
        CMmCommandTransport* cmd = m_pCmdTpt;
        m_pCmdTpt = nullptr;
        factory->DisconnectCmdTpt(cmd);
        CseDeferredDelete::Launch([factory, cmd] { factory->DeleteCmdTpt(cmd); });
    }
    // The proxies go with the command transport, whatever their own counts still say.
    ClearDataTpts();
}

// The address is compared as a string and is not resolved, so the same host written in two ways
// gets two pairs.
bool CseTptPair::ExistedCmdTpt(const CCmString& strAddr, uint16_t wPort, uint32_t dwSessType) const
{
    if (m_wServerPort != wPort || m_strServerAddr != strAddr) return false;
    if (HasBit(m_dwSessType, dwSessType)) {
        TV_LOG_THIS(1, "CseTptPair::ExistedCmdTpt",
                    "sess_type: " << dwSessType << ", m_dwSessType: " << m_dwSessType);
        // A second session of the same type is turned away here and ends up with a pair of its
        // own, so the table can hold several pairs for one address and port.
        return false;
    }
    return true;
}

CMmCommandTransport* CseTptPair::CreateCmdTpt(const CCmString& strAddr, uint16_t wPort, uint32_t dwSessType,
                                              CMmClientSessionManager* pMgr, uint32_t dwServerType)
{
    m_pCmdTpt = m_pFactory->CreateCmdTpt(CCmConnectionManager::Instance(), pMgr, dwServerType);
    if (!m_pCmdTpt) {
        TV_CHECK_FAILED("CseTptPair::CreateCmdTpt", "m_pCmdTpt");
        return nullptr;
    }
    // Address, port and type are recorded only on success. The caller deletes a pair whose
    // transport could not be made, so such a pair never enters the table.
    m_strServerAddr = strAddr;
    m_wServerPort = wPort;
    m_dwSessType = dwSessType;
    m_dwRefCount = 1;
    return m_pCmdTpt;
}

// Uses the out list as a record of what was taken. New proxies are removed altogether, while
// shared ones only lose the count and type bit that the failed call had added.
void CseTptPair::UndoDataTpt(const CseDataTptList& lstTaken, uint32_t dwSessType)
{
    for (const CseDataTptEntry& entry : lstTaken) {
        for (auto it = m_lstDataTptInst.begin(); it != m_lstDataTptInst.end(); ++it) {
            DataTptInstance* inst = *it;
            if (inst->m_pDataTpt != entry.pDataTpt) continue;
            if (entry.bNew) {
                // Made by this call and never connected: nothing can be on its stack.
                m_lstDataTptInst.erase(it);
                // Must come before the delete, or the destructor would disconnect the proxy and
                // defer its deletion.
                inst->DropUnused();
                delete inst;
            } else {
                // The result can be ignored: a shared instance had at least one user before this
                // call added another, so this release is not the last.
                inst->ReleaseDataTpt(dwSessType);
            }
            // Leaving the loop is required, because the erase above has made the iterator invalid.
            break;
        }
    }
}

// Covers the wanted app types in two passes, first with proxies that can be shared and then with
// one new proxy per bit left over. With mask 6 and a fitting instance for type 2, that instance is
// listed with bNew 0, wanted drops to 4, and a proxy for 4 is made and listed with bNew 1.
CmResult CseTptPair::GetDataTpt(uint8_t cSessType, uint16_t wKey, uint32_t dwAppTypeMask,
                                CMmClientSessionManager* pMgr, CseDataTptList& lstOut, uint32_t* pConnType,
                                uint32_t dwServerType)
{
    // The list has to start empty because it doubles as the undo record: on failure, everything in
    // it is released again.
    if (!lstOut.empty() || dwAppTypeMask == 0) {
        TV_LOG_THIS(3, "CseTptPair::GetDataTpt", "Error, " << lstOut.size());
        return CM_ERROR_FAILURE;
    }
    const uint32_t sessType = cSessType;
    uint32_t wanted = dwAppTypeMask;
    for (DataTptInstance* inst : m_lstDataTptInst) {
        if (wanted == 0) break;
        if (!inst->ExistedDataTpt(wKey, sessType, wanted)) continue;
        inst->m_dwRefCount += 1;
        inst->m_dwSessType |= sessType;
        lstOut.push_back({0, inst->m_pDataTpt});
        // Clears the types this proxy serves, so a later instance for the same type is not taken
        // as well.
        wanted &= ~inst->m_dwAppType;
    }

    uint32_t connType = 0;
    // The pair's existing proxies are asked for a forced connection type only when new ones will
    // be made, and before those are added. If everything could be shared, the caller gets 0.
    if (wanted) {
        for (DataTptInstance* inst : m_lstDataTptInst)
            if (m_pFactory->GetForceConnType(inst->m_pDataTpt, connType)) break;
    }
    if (pConnType) *pConnType = connType;

    // Walks the bits from low to high, so each instance made here serves a single app type. The
    // shift uses an unsigned 1 because position 31 would not fit a signed int.
    for (uint32_t pos = 0; pos < 32 && wanted; ++pos) {
        const uint32_t bit = uint32_t{1} << pos;
        if (!(wanted & bit)) continue;
        auto* inst = new DataTptInstance(m_pFactory);
        if (!inst->CreateDataTpt(wKey, sessType, bit, pMgr, dwServerType)) {
            TV_LOG_THIS(3, "CseTptPair::GetDataTpt", "Null");
            delete inst;
            // A half-taken set would leave counts and proxies that no session releases.
            UndoDataTpt(lstOut, sessType);
            lstOut.clear();
            return CM_ERROR_FAILURE;
        }
        m_lstDataTptInst.push_back(inst);
        lstOut.push_back({1, inst->m_pDataTpt});
        wanted &= ~bit;
    }

    if (lstOut.empty()) {
        TV_LOG_THIS(3, "CseTptPair::GetDataTpt", "Empty");
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

// Tells whether the proxies of the pair agree on UDP or TCP. The mask starts with all bits set; a
// UDP proxy keeps only bit 1 and a TCP proxy only bit 2. One of each gives 1 & 2, which is 0 and
// means a conflict, while a proxy that is neither leaves the mask alone.
bool CseTptPair::DataTptConsisent(CMmDataTransportProxy* pDataTpt) const
{
    uint32_t mask = 0xFFFFFFFF;
    auto reduce = [this, &mask](CMmDataTransportProxy* proxy) {
        if (m_pFactory->UdpConnType(proxy))
            mask &= 1;
        else if (m_pFactory->TcpConnType(proxy))
            mask &= 2;
    };
    const DataTptInstance* own = nullptr;
    for (const DataTptInstance* inst : m_lstDataTptInst) {
        if (inst->m_pDataTpt == pDataTpt) {
            own = inst;
            continue;
        }
        // A proxy that is changing its protocol has no settled type to compare. The proxy being
        // asked about is left out of this test and is counted below in any case.
        if (!inst->m_pDataTpt || mask == 0 || m_pFactory->RebuildProtChanging(inst->m_pDataTpt)) continue;
        reduce(inst->m_pDataTpt);
    }
    // The other proxies already disagree among themselves, so no type of the asked proxy could
    // make the pair consistent.
    if (mask == 0) {
        TV_LOG_THIS(3, "CseTptPair::DataTptConsisent",
                    "data_tpt: " << torvel::ThisText(pDataTpt) << ", data_nums: " << m_lstDataTptInst.size()
                                 << ", sess_type: " << m_dwSessType);
        return false;
    }
    if (!own) {
        TV_LOG_THIS(3, "CseTptPair::DataTptConsisent",
                    "not found data_tpt: " << torvel::ThisText(pDataTpt) << ", sess_type: " << m_dwSessType);
        // An unknown proxy counts as consistent, so the caller sees no conflict where nothing
        // could be compared.
        return true;
    }
    reduce(pDataTpt);
    return mask != 0;
}

// Works like the release of a proxy instance: it returns true for the last user and leaves
// removing and deleting the pair to the table.
bool CseTptPair::ReleaseCmdTpt(uint32_t dwSessType)
{
    if (m_dwRefCount == 0) {
        TV_CHECK_FAILED("CseTptPair::ReleaseCmdTpt", "m_dwRefCount");
        return false;
    }
    m_dwSessType &= ~dwSessType;
    return m_dwRefCount-- == 1;
}

void CseTptPair::ReleaseDataTpt(const std::list<CMmDataTransportProxy*>& lstDataTpt, uint32_t dwSessType)
{
    for (CMmDataTransportProxy* proxy : lstDataTpt) {
        if (!proxy) {
            TV_LOG_THIS(3, "CseTptPair::ReleaseDataTpt", "Null");
            continue;
        }
        RelDataTpt(proxy, dwSessType);
    }
}

void CseTptPair::RelDataTpt(CMmDataTransportProxy* pDataTpt, uint32_t dwSessType)
{
    for (auto it = m_lstDataTptInst.begin(); it != m_lstDataTptInst.end(); ++it) {
        DataTptInstance* inst = *it;
        if (inst->m_pDataTpt != pDataTpt) continue;
        if (inst->ReleaseDataTpt(dwSessType)) {
            // The instance leaves the list before it is deleted, so a lookup made while its proxy
            // disconnects can no longer find it. The erase also invalidates the iterator, hence
            // the return below.
            m_lstDataTptInst.erase(it);
            delete inst;
        }
        return;
    }
    TV_LOG_THIS(3, "CseTptPair::RelDataTpt", "Error");
}

void CseTptPair::ClearDataTpts()
{
    TV_LOG_THIS(1, "CseTptPair::ClearDataTpts", "Size: " << m_lstDataTptInst.size());
    std::list<DataTptInstance*> instances;
    // The instances are moved to a local list first. Deleting one disconnects its proxy, and
    // anything that reaches the member list from there sees it empty and cannot disturb this loop.
    instances.swap(m_lstDataTptInst);
    for (DataTptInstance* inst : instances) delete inst;
}

bool CseTptPair::FindDataTpt(CMmDataTransportProxy* pDataTpt) const
{
    for (const DataTptInstance* inst : m_lstDataTptInst)
        if (inst->m_pDataTpt == pDataTpt) return true;
    return false;
}

// ---- table ----

CseTptManger::~CseTptManger()
{
    ClearTptPairs();
}

// Pairs are identified by the transport pointer. Null finds nothing, because a pair enters the
// list only once its transport exists.
CseTptPair* CseTptManger::FindPair(CMmCommandTransport* pCmdTpt) const
{
    for (CseTptPair* pair : m_lstTptPair)
        if (pair->m_pCmdTpt == pCmdTpt) return pair;
    return nullptr;
}

// Shares or creates. If a type 1 session opens an address, a pair is made and pCreated is 1; a
// type 2 session to the same address then shares it, giving count 2, type mask 3 and pCreated 0.
// On failure null is returned and pCreated is left unwritten.
CMmCommandTransport* CseTptManger::GetCmdTpt(uint8_t cSessType, const CCmString& strAddr, uint16_t wPort,
                                             CMmClientSessionManager* pMgr, uint32_t* pCreated,
                                             uint32_t dwServerType)
{
    for (CseTptPair* pair : m_lstTptPair) {
        if (!pair->ExistedCmdTpt(strAddr, wPort, cSessType)) continue;
        pair->m_dwRefCount += 1;
        pair->m_dwSessType |= cSessType;
        if (pCreated) *pCreated = 0;
        return pair->m_pCmdTpt;
    }
    auto* pair = new CseTptPair(m_pFactory);
    CMmCommandTransport* cmd = pair->CreateCmdTpt(strAddr, wPort, cSessType, pMgr, dwServerType);
    if (!cmd) {
        TV_LOG_THIS(3, "CseTptManger::GetCmdTpt", "Null");
        delete pair;
        return nullptr;
    }
    m_lstTptPair.push_back(pair);
    if (pCreated) *pCreated = 1;
    return cmd;
}

CmResult CseTptManger::GetDataTpt(uint8_t cSessType, CMmCommandTransport* pCmdTpt, uint16_t wKey,
                                  uint32_t dwAppTypeMask, CMmClientSessionManager* pMgr,
                                  CseDataTptList& lstOut, uint32_t* pConnType, uint32_t dwServerType)
{
    if (!pCmdTpt) {
        TV_CHECK_FAILED("CseTptManger::GetDataTpt", "p_cmd_tpt");
        return CM_ERROR_FAILURE;
    }
    // Data proxies hang on a pair, so the command transport must have come from this table and
    // still be held.
    CseTptPair* pair = FindPair(pCmdTpt);
    if (!pair) {
        TV_LOG_THIS(3, "CseTptManger::GetDataTpt", "Error, " << 0);
        return CM_ERROR_FAILURE;
    }
    CmResult res = pair->GetDataTpt(cSessType, wKey, dwAppTypeMask, pMgr, lstOut, pConnType, dwServerType);
    if (res != CM_OK) TV_LOG_THIS(3, "CseTptManger::GetDataTpt", "Error, " << 1);
    return res;
}

void CseTptManger::ReleaseTptPair(uint8_t cSessType, CMmCommandTransport* pCmdTpt,
                                  const std::list<CMmDataTransportProxy*>& lstDataTpt)
{
    if (!pCmdTpt) {
        TV_LOG_THIS(1, "CseTptManger::ReleaseTptPair", "Null");
        return;
    }
    CseTptPair* pair = FindPair(pCmdTpt);
    if (!pair) {
        TV_LOG_THIS(3, "CseTptManger::ReleaseTptPair", "Error");
        return;
    }
    // The last session takes the whole pair down, and its destructor ends all remaining proxies,
    // so the list passed in is not walked in that case.
    if (pair->ReleaseCmdTpt(cSessType)) {
        m_lstTptPair.remove(pair);
        delete pair;
        return;
    }
    if (lstDataTpt.empty()) {
        TV_LOG_THIS(1, "CseTptManger::ReleaseTptPair", "Empty");
        return;
    }
    // Only the proxies named by the session are given back. One left out of the list keeps its
    // count and lives until the pair itself ends.
    pair->ReleaseDataTpt(lstDataTpt, cSessType);
}

bool CseTptManger::DataTptConsisent(CMmCommandTransport* pCmdTpt, CMmDataTransportProxy* pDataTpt) const
{
    if (!pCmdTpt || !pDataTpt) {
        TV_CHECK_FAILED("CseTptManger::DataTptConsisent", "pCmdTpt && pDataTpt");
        // Every case that cannot be checked is answered with true, as for an unknown proxy in the
        // pair.
        return true;
    }
    CseTptPair* pair = FindPair(pCmdTpt);
    if (!pair) {
        TV_LOG_THIS(3, "CseTptManger::DataTptConsisent", "Error");
        return true;
    }
    return pair->DataTptConsisent(pDataTpt);
}

void CseTptManger::ClearTptPairs()
{
    TV_LOG_THIS(1, "CseTptManger::ClearTptPairs", "Size, " << m_lstTptPair.size());
    std::list<CseTptPair*> pairs;
    // Takes the table down without regard to the counts, so transport pointers that sessions still
    // hold must not be used afterwards. The swap keeps the loop apart from calls that come back
    // into the table.
    pairs.swap(m_lstTptPair);
    for (CseTptPair* pair : pairs) delete pair;
}

CMmCommandTransport* CseTptManger::find_corresponding_cmd_tpt(CMmDataTransportProxy* pDataTpt) const
{
    for (CseTptPair* pair : m_lstTptPair)
        if (pair->FindDataTpt(pDataTpt)) return pair->m_pCmdTpt;
    return nullptr;
}

CMmDataTransportProxy* CseTptManger::find_its_data_tpt(CMmCommandTransport* pCmdTpt, uint32_t dwAppType) const
{
    CseTptPair* pair = FindPair(pCmdTpt);
    if (!pair) return nullptr;
    // Compares for equality, not by mask: asking for 6 finds neither an instance for 2 nor one for
    // 4. If instances with different keys serve the same type, the one added first is returned.
    for (const CseTptPair::DataTptInstance* inst : pair->m_lstDataTptInst)
        if (inst->m_dwAppType == dwAppType) return inst->m_pDataTpt;
    return nullptr;
}

}  // namespace _NEWCS_
