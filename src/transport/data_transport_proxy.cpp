/*
 * Carries one session's data over a main transport and, when that one connects by something other
 * than UDP for an audio app type and multiple TCP is supported, over a set of extra transports as
 * well. The main transport's first connect and bind go up to the session manager; the extras, and
 * a main transport replaced later, are bound here with the bytes of the last bind request.
 * Transports enter a bound set as their binds succeed, and in multi mode each send takes the next
 * one of that set. A timer refills empty slots, and the session hears of a loss only when the
 * bound set is empty. Slots, bound set and multi flag are shared with the sending threads under
 * one recursive mutex, which must not be held when the manager is called. A dropped transport
 * leaves its slot at once but is deleted on a later turn.
 */
#include "transport/data_transport_proxy.h"

#include <algorithm>
#include <cassert>

#include "dorn/timer_delete.h"
#include "foundation/pdu/session_responses.h"
#include "foundation/session_log.h"
#include "transport/command_transport.h"
#include "transport/multiple_data_transport.h"

namespace _NEWCS_ {

namespace {

// Retired objects alive across all proxies in the process, including those whose Launch failed and
// which wait in m_unlaunched for their proxy's destructor.
std::atomic<uint32_t> g_pendingDeletions{0};

bool IsMultiTcpAppType(uint32_t aAppType)
{
    return aAppType == CMmDataTransportProxy::kAppTypeAudio || aAppType == CMmDataTransportProxy::kAppTypeAudioSlide;
}

}  // namespace

// Holds the shared mutex and records the holder, so that a call of the manager under it
// is caught in debug builds.
class CMmDataTransportProxy::Guard {
public:
    // The mutex is recursive, and guards nest, for example DropAll around DropDataTp. The depth is
    // touched only with the mutex held, so it needs no atomic of its own; the holder is atomic
    // because HoldsMutex reads it without the lock.
    explicit Guard(CMmDataTransportProxy& aProxy) : m_proxy(aProxy)
    {
        m_proxy.m_pMutex->Lock();
        if (m_proxy.m_dwMutexDepth++ == 0) m_proxy.m_mutexHolder.store(std::this_thread::get_id());
    }
    ~Guard()
    {
        // The holder is cleared before the unlock. The other way round, this store could wipe out
        // the id of a thread that had just taken the mutex. Inner guards leave the holder alone,
        // since the thread still owns the lock.
        if (--m_proxy.m_dwMutexDepth == 0) m_proxy.m_mutexHolder.store(std::thread::id());
        m_proxy.m_pMutex->UnLock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    CMmDataTransportProxy& m_proxy;
};

// A dropped transport waiting for a later turn of the session thread.
struct CMmDataTransportProxy::Retired : public CCmTimerDeleteT<Retired> {
    // Takes ownership of the transport. If Launch succeeds the timer deletes this object, and
    // otherwise the proxy does so in its destructor; either way the transport is deleted with it.
    explicit Retired(CMmDataTransport* pDataTpt) : CCmTimerDeleteT<Retired>(this), dataTp(pDataTpt)
    {
        g_pendingDeletions.fetch_add(1);
    }
    ~Retired() override
    {
        delete dataTp;
        g_pendingDeletions.fetch_sub(1);
    }
    Retired(const Retired&) = delete;
    Retired& operator=(const Retired&) = delete;

    CMmDataTransport* dataTp;
};

uint32_t CMmDataTransportProxy::PendingDeletions() { return g_pendingDeletions.load(); }

CMmDataTransportProxy::CMmDataTransportProxy(CCmConnectionManager* pConnManager,
                                             IMmTransportManager* pClientSessionManager, uint8_t cSessionType,
                                             uint32_t dwAppDataType, uint32_t dwServerType)
    : m_pClientSessionManager(pClientSessionManager),
      m_pConnectionManager(pConnManager),
      m_cSessionType(cSessionType),
      m_dwAppDataType(dwAppDataType),
      m_dwServerType(dwServerType),
      m_pMutex(std::make_shared<CCmMutexThreadRecursive>())
{
    // May stay null when memory is short, so later uses test the pointer. The reference taken next
    // is the proxy's own and is given back in the destructor.
    m_pMultipleDataTransport = new (std::nothrow) CMmMultipleDataTransport(this, dwAppDataType);
    if (m_pMultipleDataTransport) m_pMultipleDataTransport->AddReference();
    TV_LOG_THIS(1, "CMmDataTransportProxy::CMmDataTransportProxy",
                "session_type=" << unsigned(cSessionType) << ", app_data_type=" << dwAppDataType
                                << ", server_type=" << dwServerType);
}

CMmDataTransportProxy::~CMmDataTransportProxy()
{
    TV_LOG_THIS(1, "CMmDataTransportProxy::~CMmDataTransportProxy", "");
    // Has to run before m_unlaunched is emptied: it retires the remaining transports, and one
    // whose Launch fails is added to that list.
    CMmDataTransportProxy::Disconnect(CM_OK);
    StopRebuildTimer();
    // Whatever found no thread to be deleted on goes now: nothing will call it again.
    for (Retired* r : m_unlaunched) delete r;
    m_unlaunched.clear();
    if (m_pMultipleDataTransport) {
        // The facade is reference counted and may live on after the release below, so its link to
        // this proxy is cut first.
        m_pMultipleDataTransport->ClearProxy();
        m_pMultipleDataTransport->ReleaseReference();
        m_pMultipleDataTransport = nullptr;
    }
}

// Answers for the calling thread only: a lock held by another thread gives false. Locks taken on
// the mutex without a Guard are not recorded and do not show here.
bool CMmDataTransportProxy::HoldsMutex() const { return m_mutexHolder.load() == std::this_thread::get_id(); }

IMmTransportManager* CMmDataTransportProxy::Manager()
{
    // The session's mutex comes before ours: calling up with ours held could deadlock.
    assert(!HoldsMutex());
    return m_pClientSessionManager;
}

// --- configuration ---

void CMmDataTransportProxy::SetInfo(uint32_t sev_id, uint64_t conf_id, int32_t bSupport, uint32_t dwUser)
{
    TV_LOG_THIS(1, "CMmDataTransportProxy::SetInfo",
                "_sev_id=" << sev_id << ", _conf_id=" << conf_id << ", bSupportMultiTCP=" << bSupport
                           << ", dwUserID=" << dwUser);
    // The conference and user ids reach a transport in Prepare, so a change here does not touch
    // those already prepared. The multi-TCP flag is read when the main transport connects, so it
    // must be set by then.
    _sev_id = sev_id;
    _conf_id = conf_id;
    bSupportMultiTCP = bSupport;
    dwUserID = dwUser;
}

// Only stored, in the order local password, local ufrag, remote password, remote ufrag, which
// Prepare relies on. Transports already running are not updated, unlike with SetDataCRCInfo.
void CMmDataTransportProxy::InitPeerIceInfo(CCmString strLocalIcePwd, CCmString strLocalIceUfrag,
                                            CCmString strRemoteIcePwd, CCmString strRemoteIceUfrag)
{
    m_iceInfo[0] = std::move(strLocalIcePwd);
    m_iceInfo[1] = std::move(strLocalIceUfrag);
    m_iceInfo[2] = std::move(strRemoteIcePwd);
    m_iceInfo[3] = std::move(strRemoteIceUfrag);
}

// The strings are kept for transports created later and also pushed to the running ones, so that a
// key change reaches both. Prepare reads the array in this same order.
void CMmDataTransportProxy::SetDataCRCInfo(const CCmString& strEncKey, const CCmString& strEncIv,
                                           const CCmString& strDecKey, const CCmString& strDecIv)
{
    m_crcInfo[0] = strEncKey;
    m_crcInfo[1] = strEncIv;
    m_crcInfo[2] = strDecKey;
    m_crcInfo[3] = strDecIv;
    if (m_dataTp) m_dataTp->SetDataCRCInfo(strEncKey, strEncIv, strDecKey, strDecIv);
    if (!m_bMultiSend) return;
    for (CMmDataTransport* p : m_extendDataTp)
        if (p) p->SetDataCRCInfo(strEncKey, strEncIv, strDecKey, strDecIv);
}

CmResult CMmDataTransportProxy::SetConnMode(uint32_t dwMode)
{
    m_dwConnMode = dwMode;
    if (m_dataTp) m_dataTp->SetConnMode(dwMode);
    for (CMmDataTransport* p : m_extendDataTp)
        if (p) p->SetConnMode(dwMode);
    return CM_OK;
}

// A null argument gives -1 at once; without that test it would match the first empty slot.
int32_t CMmDataTransportProxy::ExtendIndexOf(const CMmDataTransport* pDataTpt) const
{
    if (!pDataTpt) return -1;
    for (uint32_t i = 0; i < MAX_DATA_TP_NUM; ++i)
        if (m_extendDataTp[i] == pDataTpt) return static_cast<int32_t>(i);
    return -1;
}

// With a null argument and no main transport the first comparison is true, so callers test for
// null before asking. Extras count as the proxy's own only in multi mode.
bool CMmDataTransportProxy::IsOwnTransport(const CMmDataTransport* pDataTpt) const
{
    return pDataTpt == m_dataTp || (m_bMultiSend && ExtendIndexOf(pDataTpt) >= 0);
}

void CMmDataTransportProxy::SetEnabledCrcCheck(CMmDataTransport* pDataTpt)
{
    // A transport already dropped from its slot is ignored, so a late answer for it changes
    // nothing.
    if (!pDataTpt || !IsOwnTransport(pDataTpt)) return;
    pDataTpt->m_bCrcEnabled = 1;
}

void CMmDataTransportProxy::SetEnabledNewKeyCheck(const CCmString& strNewKey, CMmDataTransport* pDataTpt)
{
    if (!pDataTpt || !IsOwnTransport(pDataTpt)) return;
    pDataTpt->m_strNewKey = strNewKey;
    pDataTpt->m_bNewKeyEnabled = 1;
}

void CMmDataTransportProxy::Reset()
{
    // Clears what belongs to one connection attempt. The ids, ICE strings, CRC keys and connection
    // mode stay, because Connect comes through here first and then hands them to the new transport
    // in Prepare.
    m_cEncType = 0;
    m_dwForceConnType = 0;
    m_dwConnParam = 0;
    m_strConnParam.clear();
    m_cByType = 0;
    m_connExtra = GatewayParam();
    m_bind_mess.clear();
    // Read by the send threads.
    Guard lock(*this);
    m_bMultiSend = 0;
    m_dwPollIndex = 0;
}

// --- transports ---

CMmDataTransport* CMmDataTransportProxy::CreateDataTp()
{
    auto* p = new (std::nothrow)
        CMmDataTransport(m_pConnectionManager, m_pClientSessionManager, m_cSessionType, m_dwAppDataType, m_dwServerType);
    // Done before the transport enters a slot. DispatchData calls Send with this mutex held, and
    // the transport guards its own send state with the same one; as it is recursive, the nested
    // lock on one thread does not block.
    if (p) p->ShareMutex(m_pMutex);
    return p;
}

// Loads a transport with the stored settings. It must run before Connect, and it runs again on a
// transport that BuildDataTp reuses. The owner is set last, so events reach the proxy only from a
// transport that has its settings.
void CMmDataTransportProxy::Prepare(CMmDataTransport* pDataTpt)
{
    pDataTpt->InitPeerIceInfo(m_iceInfo[0], m_iceInfo[1], m_iceInfo[2], m_iceInfo[3]);
    pDataTpt->m_dwUserId = dwUserID;
    pDataTpt->m_llConfId = _conf_id;
    pDataTpt->SetDataCRCInfo(m_crcInfo[0], m_crcInfo[1], m_crcInfo[2], m_crcInfo[3]);
    pDataTpt->SetConnMode(m_dwConnMode);
    pDataTpt->SetOwner(this, this);
}

void CMmDataTransportProxy::DropDataTp(CMmDataTransport*& pSlot, CmResult aReason)
{
    // Held to the end, so a sending thread that picks a transport under this lock either finishes
    // its send before the drop or no longer finds the transport.
    Guard lock(*this);
    CMmDataTransport* p = pSlot;
    if (!p) return;
    auto it = std::find(m_bindDataTpts.begin(), m_bindDataTpts.end(), p);
    if (it != m_bindDataTpts.end()) m_bindDataTpts.erase(it);
    // Emptied before Disconnect, so that an event raised from inside it no longer finds the
    // transport in a slot. The parameter is a reference to the slot itself, hence the copy in p.
    pSlot = nullptr;
    p->Disconnect(aReason);
    // The object lives on after this call, possibly longer than the proxy, and without an owner it
    // has no pointer left to call back through.
    p->SetOwner(nullptr, nullptr);
    // Often inside one of p's own callbacks: it must outlive the call.
    auto* retired = new (std::nothrow) Retired(p);
    if (!retired) {
        delete p;  // out of memory: nothing better is left
        return;
    }
    // A retired transport that could not be launched has no later turn to be deleted on, so the
    // list holds it until the proxy is destroyed.
    if (retired->Launch() != CM_OK) m_unlaunched.push_back(retired);
}

void CMmDataTransportProxy::DropAll(CmResult aReason)
{
    // One lock over the whole sweep: a sending thread sees either the old set of transports or
    // none, not a half-emptied one. Empty slots are skipped inside DropDataTp.
    Guard lock(*this);
    m_bindDataTpts.clear();
    DropDataTp(m_dataTp, aReason);
    for (CMmDataTransport*& slot : m_extendDataTp) DropDataTp(slot, aReason);
}

CmResult CMmDataTransportProxy::Connect(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr,
                                        const CCmInetAddr& aTcpAddr, uint8_t enc_type, uint32_t force_con_type,
                                        uint32_t dwConnParam, CCmString strConnParam, uint8_t bytype,
                                        const GatewayParam* pExtra)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::Connect";
    TV_LOG_THIS(1, kMethod,
                "enc_type: " << unsigned(enc_type) << ", force_con_type: " << force_con_type
                             << ", bytype=" << unsigned(bytype) << ", m_dataTp=" << torvel::ThisText(m_dataTp));
    // Comes first because it also resets the parameters stored below. Run after them, it would
    // leave BuildDataTp with cleared values when it later connects the extras.
    CMmDataTransportProxy::Disconnect(CM_OK);
    m_connAddr[0] = aUdpAddr;
    m_connAddr[1] = aSslAddr;
    m_connAddr[2] = aTcpAddr;
    m_cEncType = enc_type;
    m_dwForceConnType = force_con_type;
    m_dwConnParam = dwConnParam;
    m_strConnParam = strConnParam;
    m_cByType = bytype;
    // With no extra parameters given, the member keeps the default value that Reset has just put
    // there.
    if (pExtra) m_connExtra = *pExtra;
    // Zero until OnDataTptBindSucceed brings the id for the new connection.
    _sev_id = 0;

    CMmDataTransport* p = CreateDataTp();
    if (!p) {
        TV_LOG_THIS(3, kMethod, "fail, dataTp=" << torvel::ThisText(p));
        return CM_ERROR_FAILURE;
    }
    {
        // Sending threads read the slot, so it is written under the lock. Prepare and Connect run
        // after the lock is released: a connect result reported from inside Connect would lead to
        // Manager(), which asserts that the lock is not held.
        Guard lock(*this);
        m_dataTp = p;
    }
    Prepare(p);
    return p->Connect(m_connAddr[0], m_connAddr[1], m_connAddr[2], enc_type, force_con_type, dwConnParam,
                      CCmString(strConnParam), bytype, pExtra);
}

// Connects a slot with the addresses and parameters of the last Connect. The forced connection
// type may differ from the one passed then, since OnConnect replaces it with the kind the main
// transport ended up on.
void CMmDataTransportProxy::BuildDataTp(CMmDataTransport*& pSlot)
{
    if (!pSlot) {
        CMmDataTransport* p = CreateDataTp();
        Guard lock(*this);
        pSlot = p;
    } else {
        // A transport still in the slot is reused: it is closed, prepared again and reconnected,
        // and no second object is created.
        pSlot->Disconnect(CM_OK);
    }
    TV_LOG_THIS(1, "CMmDataTransportProxy::BuildDataTp",
                "create Data channel, pDataTpt=" << torvel::ThisText(pSlot) << ", bMultiSend=" << m_bMultiSend);
    // Out of memory the slot stays empty. While the rebuild timer runs, OnTimer can try it again
    // after another kRebuildThreshold ticks.
    if (!pSlot) return;
    CMmDataTransport* p = pSlot;
    Prepare(p);
    p->Connect(m_connAddr[0], m_connAddr[1], m_connAddr[2], m_cEncType, m_dwForceConnType, m_dwConnParam,
               CCmString(m_strConnParam), m_cByType, &m_connExtra);
}

void CMmDataTransportProxy::SendBindRequest(CCmMessageBlock& aBind)
{
    // Kept as one flat copy even when there is no main transport, because SendKeptBind later
    // repeats the same bytes on connections the session is not told about.
    m_bind_mess = aBind.FlattenChained();
    if (m_dataTp) m_dataTp->SendBindRequest(aBind);
    TV_LOG_THIS(1, "CMmDataTransportProxy::SendBindRequest", "size=" << m_bind_mess.size());
}

// Binds a connection the session does not hear of: an extra one, or a main transport rebuilt by
// the timer. The block borrows m_bind_mess without owning it, so that string must not change until
// SendBindRequest returns.
void CMmDataTransportProxy::SendKeptBind(CMmDataTransport* pDataTpt, const char* aMethod)
{
    if (m_bind_mess.empty()) TV_CHECK_FAILED(aMethod, "!m_bind_mess.empty()");
    // Over the kept bytes, write position at their end; the transport copies what it keeps.
    CCmMessageBlock block(static_cast<uint32_t>(m_bind_mess.size()), m_bind_mess.data(), CCmMessageBlock::DONT_DELETE,
                          static_cast<uint32_t>(m_bind_mess.size()));
    pDataTpt->SendBindRequest(block);
}

CmResult CMmDataTransportProxy::Rebuild(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr,
                                        const CCmInetAddr& aTcpAddr, uint8_t enc_type, uint32_t force_con_type,
                                        uint8_t bytype, const GatewayParam* pParam, MmBindChannelInfo* pBindInfo,
                                        uint32_t dwDmz, CCmString strEncAddr)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::Rebuild";
    // Rebuilding is for single-connection mode. With several connections a lost one is replaced by
    // OnTimer, while the others go on carrying data.
    if (m_bMultiSend) {
        TV_LOG_THIS(1, kMethod,
                    "create Data channel, when multiple tcp, don't need rebuild, bMultiSend="
                        << m_bMultiSend << ", app_data_type=" << m_dwAppDataType);
        return CM_ERROR_FAILURE;
    }
    TV_LOG_THIS(1, kMethod, "create Data channel");
    if (!m_dataTp) {
        TV_CHECK_FAILED(kMethod, "m_dataTp");
        return CM_ERROR_FAILURE;
    }
    return m_dataTp->Rebuild(aUdpAddr, aSslAddr, aTcpAddr, enc_type, force_con_type, bytype, pParam, pBindInfo, dwDmz,
                             std::move(strEncAddr));
}

// Closes everything without telling the session; a report is up to the caller, as in OnDisconnect.
// It can be called again on an empty proxy, where there is no transport left to drop.
CmResult CMmDataTransportProxy::Disconnect(CmResult aReason)
{
    TV_LOG_THIS(1, "CMmDataTransportProxy::Disconnect", "reason=" << aReason);
    if (m_pMultipleDataTransport) m_pMultipleDataTransport->Disconnect(aReason);
    Reset();
    DropAll(aReason);
    StopRebuildTimer();
    return CM_OK;
}

// A transport found in a slot is dropped and retired. One found in no slot is not deleted, only
// taken out of the bound set.
void CMmDataTransportProxy::DeleteDataTransport(CMmDataTransport* pDataTpt)
{
    TV_LOG_THIS(1, "CMmDataTransportProxy::DeleteDataTransport", "pDataTpt=" << torvel::ThisText(pDataTpt));
    Guard lock(*this);
    if (!pDataTpt) return;
    if (pDataTpt == m_dataTp) {
        DropDataTp(m_dataTp, CM_OK);
        return;
    }
    const int32_t i = ExtendIndexOf(pDataTpt);
    if (i >= 0) {
        DropDataTp(m_extendDataTp[i], CM_OK);
        return;
    }
    RemoveBindDataTpt(pDataTpt);
}

void CMmDataTransportProxy::AddBindDataTpt(CMmDataTransport* pDataTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::AddBindDataTpt";
    Guard lock(*this);
    if (!pDataTpt) {
        TV_CHECK_FAILED(kMethod, "NULL != pDataTpt");
        return;
    }
    // A transport that already counts as bound is refused, so callers add it first and call its
    // OnDataTptBindSucceed afterwards. In between, the set holds a transport that is not yet
    // bound, which is why GetPollTpt asks HasBinded again.
    if (pDataTpt->HasBinded()) {
        TV_CHECK_FAILED(kMethod, "!pDataTpt->HasBinded()");
        return;
    }
    if (std::find(m_bindDataTpts.begin(), m_bindDataTpts.end(), pDataTpt) != m_bindDataTpts.end()) {
        TV_LOG_THIS(3, kMethod,
                    "add same data tpt, size=" << m_bindDataTpts.size() << ", pDataTpt=" << torvel::ThisText(pDataTpt));
        return;
    }
    m_bindDataTpts.push_back(pDataTpt);
    TV_LOG_THIS(1, kMethod, "size=" << m_bindDataTpts.size() << ", pDataTpt=" << torvel::ThisText(pDataTpt));
}

// Removing a transport that is not in the set does no harm. That matters in OnDisconnect, where
// one that was lost before its bind finished comes through here too.
void CMmDataTransportProxy::RemoveBindDataTpt(CMmDataTransport* pDataTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::RemoveBindDataTpt";
    if (!pDataTpt) {
        TV_CHECK_FAILED(kMethod, "NULL != pDataTpt");
        return;
    }
    Guard lock(*this);
    auto it = std::find(m_bindDataTpts.begin(), m_bindDataTpts.end(), pDataTpt);
    if (it != m_bindDataTpts.end()) m_bindDataTpts.erase(it);
    TV_LOG_THIS(1, kMethod,
                "data tpt size=" << m_bindDataTpts.size() << ", pDataTpt=" << torvel::ThisText(pDataTpt));
}

// Returns a copy, so the caller can walk it without the lock while the set changes. The copy does
// not keep the transports alive.
std::vector<CMmDataTransport*> CMmDataTransportProxy::BoundSet()
{
    Guard lock(*this);
    return m_bindDataTpts;
}

// --- sending ---

CmResult CMmDataTransportProxy::SendMultiMediaData(CCmMessageBlock* aData, uint8_t cFlag)
{
    if (!m_pMultipleDataTransport) {
        TV_CHECK_FAILED("CMmDataTransportProxy::SendMultiMediaData", "m_pMultipleDataTransport.Get()");
        return CM_ERROR_FAILURE;
    }
    return m_pMultipleDataTransport->SendData(aData, cFlag);
}

CmResult CMmDataTransportProxy::DispatchData(CCmMessageBlock& aData)
{
    // Held through the pick and the Send: no transport goes away under a send.
    Guard lock(*this);
    // In multi mode the main transport gets its share only as a member of the bound set. If the
    // pick fails the send fails too; there is no fallback to m_dataTp.
    if (m_bMultiSend) {
        CMmDataTransport* p = GetPollTpt();
        return p ? p->Send(aData) : CM_ERROR_FAILURE;
    }
    return m_dataTp ? m_dataTp->Send(aData) : CM_ERROR_FAILURE;
}

CMmDataTransport* CMmDataTransportProxy::GetPollTpt()
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::GetPollTpt";
    Guard lock(*this);
    const auto iCount = static_cast<uint32_t>(m_bindDataTpts.size());
    // Also protects the modulo below from a division by zero.
    if (iCount == 0) {
        TV_CHECK_FAILED(kMethod, "iCount > 0");
        return nullptr;
    }
    // Round robin over the current size. With three bound and the index at 7, 7 % 3 picks entry 1
    // and the index becomes 8; if one is then lost, 8 % 2 picks entry 0. The index need not be
    // adjusted when the set grows or shrinks.
    CMmDataTransport* p = m_bindDataTpts[m_dwPollIndex % iCount];
    ++m_dwPollIndex;
    if (!p) {
        TV_CHECK_FAILED(kMethod, "NULL != pDataTpt");
        return nullptr;
    }
    if (p->HasBinded()) return p;
    // Kept as it is: that one send fails and the next one moves on.
    TV_LOG_THIS(3, kMethod, "bBind=" << 0 << ", pDataTpt=" << torvel::ThisText(p));
    return nullptr;
}

// Prefers the main transport, then takes the first connected extra in slot order. The lock is
// released on return, so the pointer itself is not protected; a caller that needs that holds a
// Guard around the call, as TheSameConnType does.
CMmDataTransport* CMmDataTransportProxy::GetConnectedTpt()
{
    Guard lock(*this);
    if (m_dataTp && m_dataTp->IsConnected()) return m_dataTp;
    if (!m_bMultiSend) return nullptr;
    for (CMmDataTransport* p : m_extendDataTp)
        if (p && p->IsConnected()) return p;
    return nullptr;
}

CmResult CMmDataTransportProxy::DispatchCommand(CCmMessageBlock& aData)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::DispatchCommand";
    // The data goes out on the command transport that the manager pairs with this proxy, not on a
    // data connection. The lookup calls the manager, so the shared mutex must not be held here.
    IMmTransportManager* manager = Manager();
    if (!manager) {
        TV_CHECK_FAILED(kMethod, "NULL != m_pClientSessionManager");
        return CM_ERROR_FAILURE;
    }
    CMmCommandTransport* cmd_tpt = manager->find_corresponding_cmd_tpt(this);
    if (!cmd_tpt) {
        TV_CHECK_FAILED(kMethod, "NULL != cmd_tpt");
        return CM_ERROR_FAILURE;
    }
    return cmd_tpt->Send(aData);
}

// --- options ---

CmResult CMmDataTransportProxy::SetOption(uint32_t aCommand, void* aArg)
{
    TV_LOG_THIS(1, "CMmDataTransportProxy::SetOption", ", aCommand=" << aCommand);
    // Applied to whatever is connected now and not remembered, so a transport that connects later
    // does not get it. Single results are dropped: the answer is CM_OK even when nothing was
    // connected.
    if (m_dataTp && m_dataTp->IsConnected() && m_dataTp->m_pTransport)
        m_dataTp->m_pTransport->SetOption(aCommand, aArg);
    if (!m_bMultiSend) return CM_OK;
    for (CMmDataTransport* p : m_extendDataTp)
        if (p && p->IsConnected() && p->m_pTransport) p->m_pTransport->SetOption(aCommand, aArg);
    return CM_OK;
}

CmResult CMmDataTransportProxy::GetOption(uint32_t aCommand, void* aArg)
{
    TV_LOG_THIS(1, "CMmDataTransportProxy::GetOption", ", aCommand=" << aCommand);
    // The first connected transport decides: its result is returned as it is, and a failure there
    // does not move on to the next one.
    if (m_dataTp && m_dataTp->IsConnected() && m_dataTp->m_pTransport)
        return m_dataTp->m_pTransport->GetOption(aCommand, aArg);
    if (!m_bMultiSend) return CM_ERROR_FAILURE;
    for (CMmDataTransport* p : m_extendDataTp)
        if (p && p->IsConnected() && p->m_pTransport) return p->m_pTransport->GetOption(aCommand, aArg);
    return CM_ERROR_FAILURE;
}

// --- queries ---

uint32_t CMmDataTransportProxy::IsConnected()
{
    const bool connected = GetConnectedTpt() != nullptr;
    TV_LOG_THIS(1, "CMmDataTransportProxy::IsConnected",
                ", bConnected=" << connected << ", bMultiSend=" << m_bMultiSend);
    return connected ? 1 : 0;
}

bool CMmDataTransportProxy::HasBinded()
{
    bool bound = m_dataTp && m_dataTp->HasBinded();
    if (!bound && m_bMultiSend)
        for (CMmDataTransport* p : m_extendDataTp)
            if (p && p->HasBinded()) bound = true;
    TV_LOG_THIS(1, "CMmDataTransportProxy::HasBinded", ", bBinded=" << bound << ", bMultiSend=" << m_bMultiSend);
    return bound;
}

bool CMmDataTransportProxy::GetForceConnType(uint32_t* pOut)
{
    // The main transport is preferred, then the first bound extra. With none bound the result is
    // false and pOut is left untouched.
    CMmDataTransport* found = (m_dataTp && m_dataTp->HasBinded()) ? m_dataTp : nullptr;
    if (!found && m_bMultiSend)
        for (CMmDataTransport* p : m_extendDataTp)
            if (p && p->HasBinded()) {
                found = p;
                break;
            }
    if (!found) return false;
    const uint32_t type = found->GetConnType();
    // Whatever is neither UDP nor TCP is given as SSL, so CONN_TYPE_OTHER3 becomes SSL here while
    // OnConnect turns it into TCP. The two mappings are not interchangeable.
    if (pOut)
        *pOut = type == CMmDataTransport::CONN_TYPE_UDP   ? FORCE_CONNTYPE_UDP
                : type == CMmDataTransport::CONN_TYPE_TCP ? FORCE_CONNTYPE_TCP
                                                          : FORCE_CONNTYPE_SSL;
    return true;
}

CmResult CMmDataTransportProxy::GetTransptType(uint8_t* pOut)
{
    // Unlike GetOption, a transport that returns an error here is passed over and the next
    // connected one is asked.
    if (m_dataTp && m_dataTp->IsConnected() && m_dataTp->GetTransptType(pOut) == CM_OK) return CM_OK;
    if (!m_bMultiSend) return CM_ERROR_FAILURE;
    for (CMmDataTransport* p : m_extendDataTp)
        if (p && p->IsConnected() && p->GetTransptType(pOut) == CM_OK) return CM_OK;
    return CM_ERROR_FAILURE;
}

bool CMmDataTransportProxy::TheSameConnType(bool bUdp)
{
    Guard lock(*this);
    CMmDataTransport* p = GetConnectedTpt();
    if (!p) {
        TV_CHECK_FAILED("CMmDataTransportProxy::TheSameConnType", "FALSE");
        return false;
    }
    // Anything that is not UDP counts as TCP here, the SSL kinds included. With nothing connected
    // the function has already returned false, so TcpConnType and UdpConnType can both be false,
    // and one must not be derived by negating the other.
    const bool udp = p->GetConnType() == CMmDataTransport::CONN_TYPE_UDP;
    return udp == bUdp && p->IsConnected();
}

bool CMmDataTransportProxy::TcpConnType() { return TheSameConnType(false); }

bool CMmDataTransportProxy::UdpConnType() { return TheSameConnType(true); }

void CMmDataTransportProxy::GetConnInfoFlowType(MmStConnInfo& aInfo, uint32_t& dwFlowType)
{
    CMmDataTransport* p = GetConnectedTpt();
    // With nothing connected both outputs keep what the caller put in them.
    if (!p) {
        TV_CHECK_FAILED("CMmDataTransportProxy::GetConnInfoFlowType", "FALSE");
        return;
    }
    p->GetConnInfoFlowType(aInfo, dwFlowType);
}

uint32_t CMmDataTransportProxy::IsReceiveStunMessage()
{
    CMmDataTransport* p = GetConnectedTpt();
    if (!p) {
        TV_CHECK_FAILED("CMmDataTransportProxy::IsReceiveStunMessage", "FALSE");
        return 0;
    }
    return p->ClientStun().IsReceiveStunMessage() ? 1 : 0;
}

bool CMmDataTransportProxy::IsGoProxy()
{
    CMmDataTransport* p = GetConnectedTpt();
    return p && p->IsGoProxy();
}

bool CMmDataTransportProxy::IsProxyConnected()
{
    CMmDataTransport* p = GetConnectedTpt();
    return p && p->IsProxyConnected();
}

uint32_t CMmDataTransportProxy::GetStunRequestCount() { return m_dataTp ? m_dataTp->GetStunRequestCount() : 0; }

uint32_t CMmDataTransportProxy::RebuildProtChanging()
{
    // Always 0 in multi mode, where Rebuild refuses to start.
    if (m_bMultiSend || !m_dataTp) return 0;
    return m_dataTp->RebuildProtChanging();
}

bool CMmDataTransportProxy::IsSameDataTpt(CMmDataTransport* pDataTpt)
{
    // True for the extra transports only: the main one gives false, and so does null.
    return m_bMultiSend && ExtendIndexOf(pDataTpt) >= 0;
}

// --- events of the data transports ---

void CMmDataTransportProxy::OnConnect(uint32_t res, CMmDataTransport* pTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnConnect";
    TV_LOG_THIS(1, kMethod,
                ", pTpt=" << torvel::ThisText(pTpt) << ", res=" << res << ", app_data_type=" << m_dwAppDataType);
    // This branch is for a main transport the session is waiting for. Once the rebuild timer runs,
    // the session already has its connection, so a main transport that reconnects is handled at
    // the end of this method without a report.
    if (pTpt && pTpt == m_dataTp && !m_bRebuildTimerOn) {
        if (IMmTransportManager* manager = Manager()) {
            // The session sends its bind request from inside this report.
            manager->OnConnect(res, 0, this, 0);
            if (res != CM_OK) return;
        }
        // Tested again because the manager may have disconnected this proxy from inside the
        // report, which empties the slot.
        if (!m_dataTp) {
            TV_CHECK_FAILED(kMethod, "m_dataTp");
            return;
        }
        const uint32_t type = m_dataTp->GetConnType();
        const bool connected = m_dataTp->IsConnected() != 0;
        TV_LOG_THIS(1, kMethod,
                    ", connect_type=" << (type == CMmDataTransport::CONN_TYPE_UDP ? 0 : (connected ? 1 : 0))
                                      << ", app_data_type=" << m_dwAppDataType
                                      << ", bSupportMultiTCP=" << bSupportMultiTCP);
        // Extras need a successful connect that is not UDP, an audio app type and the support flag
        // from SetInfo. If one of these is missing, the proxy stays with its single connection.
        const bool multi = res == CM_OK && connected && type != CMmDataTransport::CONN_TYPE_UDP &&
                           IsMultiTcpAppType(m_dwAppDataType) && bSupportMultiTCP != 0;
        if (!multi) {
            Guard lock(*this);
            m_bMultiSend = 0;
            return;
        }
        // The extras are to use the kind of connection that worked for the main transport. A main
        // transport on TCP, for example, makes them connect with FORCE_CONNTYPE_TCP instead of
        // trying the other kinds again.
        m_dwForceConnType = type == CMmDataTransport::CONN_TYPE_OTHER4 ? FORCE_CONNTYPE_SSL
                            : (type == CMmDataTransport::CONN_TYPE_TCP || type == CMmDataTransport::CONN_TYPE_OTHER3)
                                ? FORCE_CONNTYPE_TCP
                                : FORCE_CONNTYPE_NONE;
        {
            // Set before the extras are built, since their bind answers are accepted only in multi
            // mode. From here on sends go through the bound set, so they fail until a first
            // transport has been added and is bound.
            Guard lock(*this);
            m_bMultiSend = 1;
        }
        TV_LOG_THIS(1, kMethod,
                    "create multiple Data channel Default, MAX_DATA_TP_NUM=" << MAX_DATA_TP_NUM
                                                                             << ", m_dwForceConnType = "
                                                                             << m_dwForceConnType);
        for (CMmDataTransport*& slot : m_extendDataTp) BuildDataTp(slot);
        return;
    }

    if (!m_bMultiSend) TV_CHECK_FAILED(kMethod, "m_bMultiSend");
    if (ExtendIndexOf(pTpt) >= 0) {
        TV_LOG_THIS(1, kMethod, ", res=" << res << ", m_bMultiSend=" << m_bMultiSend);
        // Dropping the failed extra empties its slot, and an empty slot is what OnTimer looks for
        // when it rebuilds.
        if (res != CM_OK)
            DeleteDataTransport(pTpt);
        else
            SendKeptBind(pTpt, kMethod);
    }
    if (pTpt && pTpt == m_dataTp && m_bRebuildTimerOn) {
        TV_LOG_THIS(1, kMethod, "reconnect for main DataTp, res=" << res << ", m_bMultiSend=" << m_bMultiSend);
        // The same for the main slot: after a failure it is emptied for a later attempt by
        // OnTimer, and the session is not told.
        if (res != CM_OK)
            DropDataTp(m_dataTp, CM_OK);
        else
            SendKeptBind(pTpt, kMethod);
    }
}

void CMmDataTransportProxy::OnDisconnect(uint32_t aReason, CMmDataTransport* pTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnDisconnect";
    if (!m_pClientSessionManager) {
        TV_CHECK_FAILED(kMethod, "m_pClientSessionManager");
        return;
    }
    TV_LOG_THIS(1, kMethod,
                ", pTpt=" << torvel::ThisText(pTpt) << ", aReason=" << aReason << ", bMultiSend=" << m_bMultiSend);
    // Both facts are taken before anything is dropped: Disconnect clears the multi flag, and
    // dropping the main transport empties the slot it is compared with.
    const bool multi = m_bMultiSend != 0;
    const bool wasMain = pTpt == m_dataTp;
    if (multi) {
        bool empty;
        {
            // Removal and the test for emptiness share one lock, so the answer belongs to exactly
            // this removal. The lock ends with the block because the manager may be called further
            // down.
            Guard lock(*this);
            RemoveBindDataTpt(pTpt);
            DeleteDataTransport(pTpt);
            empty = m_bindDataTpts.empty();
        }
        TV_LOG_THIS(1, kMethod, "notify up, emtpy=" << empty << ", bMultiSend=" << m_bMultiSend);
        // Hidden while others stay bound: the timer replaces the lost one.
        if (!empty) return;
    }
    // Reached in single mode or when the last bound transport is gone. It also drops extras that
    // are still connecting or waiting for a bind answer, as they cannot carry data yet.
    CMmDataTransportProxy::Disconnect(CM_OK);
    if (!multi && !wasMain) TV_CHECK_FAILED(kMethod, "pDataTpt == m_dataTp");
    // Comes last, with the proxy already emptied and no member used afterwards, so the session may
    // start a new Connect from inside the report. It gets the original reason, though the
    // transports were closed with CM_OK.
    if (IMmTransportManager* manager = Manager()) manager->OnDisconnect(aReason, 0, this, 0);
}

void CMmDataTransportProxy::OnMCSBindDataChannel(CCmMessageBlock* pmbBlock, CMmDataTransport* pDataTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnMCSBindDataChannel";
    if (!pmbBlock) {
        TV_CHECK_FAILED(kMethod, "pmbBlock");
        return;
    }
    if (!pDataTpt) {
        TV_CHECK_FAILED(kMethod, "pDataTpt");
        return;
    }
    TV_LOG_THIS(1, kMethod, "pDataTpt=" << torvel::ThisText(pDataTpt));
    // The main transport's answer goes up undecoded, and the session then comes back through
    // OnDataTptBindSucceed. Answers for extras are decoded and settled in this class.
    if (pDataTpt == m_dataTp) {
        // Also while the timer runs: a PDU 22 of the main transport is the session's.
        IMmTransportManager* manager = Manager();
        if (!manager) {
            TV_CHECK_FAILED(kMethod, "m_pClientSessionManager");
            return;
        }
        manager->OnMCSBindDataChannel(pmbBlock, this, pDataTpt);
        return;
    }
    if (!(m_bMultiSend && ExtendIndexOf(pDataTpt) >= 0)) {
        TV_LOG_THIS(3, kMethod, "not found, pDataTpt=" << torvel::ThisText(pDataTpt));
        return;
    }
    CMmBindDataChannelResponse response;
    if (response.Decode(*pmbBlock) != CM_OK) {
        TV_CHECK_FAILED(kMethod, "res == CM_OK");
        return;
    }
    OnMCSBindDataChannel(&response, pDataTpt);
}

void CMmDataTransportProxy::OnMcsBindRespNew(CCmMessageBlock* pmsg, CMmDataTransport* pDataTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnMcsBindRespNew";
    if (!pmsg) {
        TV_CHECK_FAILED(kMethod, "pmsg");
        return;
    }
    if (!pDataTpt) {
        TV_CHECK_FAILED(kMethod, "pDataTpt");
        return;
    }
    TV_LOG_THIS(1, kMethod, "pDataTpt=" << torvel::ThisText(pDataTpt));
    // Once the timer runs, a main transport's answer belongs to a rebuild made here, so it takes
    // the same path as those of the extras.
    if (pDataTpt == m_dataTp && !m_bRebuildTimerOn) {
        IMmTransportManager* manager = Manager();
        if (!manager) {
            TV_CHECK_FAILED(kMethod, "m_pClientSessionManager");
            return;
        }
        manager->OnMcsBindRespNew(pmsg, this, pDataTpt);
        return;
    }
    if (!IsOwnTransport(pDataTpt)) {
        TV_LOG_THIS(3, kMethod, "not found, pDataTpt=" << torvel::ThisText(pDataTpt));
        return;
    }
    CMmBindDataTptResponseNew response;
    if (response.Decode(*pmsg) != CM_OK) {
        TV_LOG_THIS(3, kMethod, "decode failed");
        return;
    }
    const uint32_t flags = response.m_ResvInfo.m_dwTokenTag;
    // Bit 0 turns the CRC on and bit 2 brings a new key: a value of 5 does both, a value of 1 only
    // the first. They are stored before OnMCSBindDataChannel below, so the transport's
    // OnDataTptBindSucceed runs with them in place.
    if (flags & 0x1) pDataTpt->m_bCrcEnabled = 1;
    if (flags & 0x4) {
        pDataTpt->m_strNewKey = response.m_ResvInfo.m_strFirstText;
        pDataTpt->m_bNewKeyEnabled = 1;
    }
    OnMCSBindDataChannel(&response, pDataTpt);
}

void CMmDataTransportProxy::OnMcsStunBindRespNew(uint32_t res, CMmDataTransport* pDataTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnMcsStunBindRespNew";
    if (!pDataTpt) {
        TV_CHECK_FAILED(kMethod, "pDataTpt");
        return;
    }
    TV_LOG_THIS(1, kMethod, "pDataTpt=" << torvel::ThisText(pDataTpt));
    // Same routing as in OnMcsBindRespNew, but a STUN answer arrives as a bare result code, so
    // there is nothing to decode and no flags or key to store.
    if (pDataTpt == m_dataTp && !m_bRebuildTimerOn) {
        IMmTransportManager* manager = Manager();
        if (!manager) {
            TV_CHECK_FAILED(kMethod, "m_pClientSessionManager");
            return;
        }
        manager->OnMcsStunBindRespNew(res, this, pDataTpt);
        return;
    }
    if (!IsOwnTransport(pDataTpt)) {
        TV_LOG_THIS(3, kMethod, "not found, pDataTpt=" << torvel::ThisText(pDataTpt));
        return;
    }
    OnMCSStunBindDataChannel(res, pDataTpt);
}

void CMmDataTransportProxy::OnMCSBindDataChannel(CMmBindDataChannelResponse* bdcResponse, CMmDataTransport* pDataTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnMCSBindDataChannel";
    if (!bdcResponse) {
        TV_CHECK_FAILED(kMethod, "bdcResponse");
        return;
    }
    // Of the response only the result code matters here. The newer response type is passed through
    // this overload too, after its flags have been read.
    OnMCSStunBindDataChannel(bdcResponse->m_dwResult, pDataTpt);
}

void CMmDataTransportProxy::OnMCSStunBindDataChannel(uint32_t rc, CMmDataTransport* pDataTpt)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnMCSStunBindDataChannel";
    if (!pDataTpt) {
        TV_CHECK_FAILED(kMethod, "pDataTpt");
        return;
    }
    TV_LOG_THIS(1, kMethod, "app_data_type: " << m_dwAppDataType << ", return_code: " << rc);
    // A refused bind ends in an empty slot, which OnTimer may fill again. The session is not told.
    if (rc != CM_OK) {
        TV_LOG_THIS(3, kMethod, "Error");
        DeleteDataTransport(pDataTpt);
        return;
    }
    // Must stay ahead of OnDataTptBindSucceed, because AddBindDataTpt refuses a transport that
    // already counts as bound. The conference id passed next is the stored one, since the session
    // takes no part in this bind.
    AddBindDataTpt(pDataTpt);
    pDataTpt->OnDataTptBindSucceed(_conf_id);
    // The first bind settled here starts the timer and later ones leave it running. From then on a
    // main transport that reconnects is treated as a rebuild and not reported.
    if (m_bRebuildTimerOn) return;
    TV_LOG_THIS(1, kMethod, "create rebuild connection Timer");
    StartRebuildTimer();
}

void CMmDataTransportProxy::OnDataTptBindSucceed(uint32_t sev_id, uint64_t conf_id, CMmDataTransport* ptr)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnDataTptBindSucceed";
    if (!ptr) TV_CHECK_FAILED(kMethod, "NULL != ptr");
    TV_LOG_THIS(1, kMethod, ", bMultiSend=" << m_bMultiSend << ", ptr=" << torvel::ThisText(ptr));
    // Kept for transports bound later without the session: Prepare and OnMCSStunBindDataChannel
    // use this conference id.
    _sev_id = sev_id;
    _conf_id = conf_id;
    // Before the transport's own OnDataTptBindSucceed, for the same reason as in
    // OnMCSStunBindDataChannel. This happens in single mode too, so the main transport is already
    // in the set if multi mode is in use.
    AddBindDataTpt(ptr);
    if (ptr && ptr == m_dataTp) {
        m_dataTp->OnDataTptBindSucceed(conf_id);
        if (m_pMultipleDataTransport)
            m_pMultipleDataTransport->OnDataTptBindSucceed(sev_id, conf_id, m_dataTp->GetConnType());
        return;
    }
    TV_LOG_THIS(3, kMethod, "m_dataTp=" << torvel::ThisText(m_dataTp));
}

// Like the two feedback reports below, this goes straight to the manager with the proxy as its
// sender, so the calling transport must not hold the shared mutex.
void CMmDataTransportProxy::OnStunBindReconnect()
{
    IMmTransportManager* manager = Manager();
    if (!manager) {
        TV_CHECK_FAILED("CMmDataTransportProxy::OnStunBindReconnect", "m_pClientSessionManager");
        return;
    }
    manager->OnStunBindReconnect(this);
}

void CMmDataTransportProxy::OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo& aInfo)
{
    IMmTransportManager* manager = Manager();
    if (!manager) {
        TV_CHECK_FAILED("CMmDataTransportProxy::OnMcsUplinkNetFeedBack", "NULL != m_pClientSessionManager");
        return;
    }
    manager->OnMcsUplinkNetFeedBack(aInfo, this);
}

void CMmDataTransportProxy::OnMcsDownLinkStatus(uint32_t aFirst, uint32_t aSecond, uint32_t aThird)
{
    IMmTransportManager* manager = Manager();
    if (!manager) {
        TV_CHECK_FAILED("CMmDataTransportProxy::OnMcsDownLinkStatus", "NULL != m_pClientSessionManager");
        return;
    }
    manager->OnMcsDownLinkStatus(aFirst, aSecond, aThird, this);
}

// The proxy's own reference keeps the facade for the whole call, and the hook does nothing
// that could drop it: no reference is taken per packet.
void CMmDataTransportProxy::OnRecvMediaData(CCmMessageBlock& aData)
{
    if (CMmMultipleDataTransport* facade = m_pMultipleDataTransport) facade->OnRecvMediaData(aData);
}

void CMmDataTransportProxy::OnRecvQosDataPdu(CCmMessageBlock& aData)
{
    if (CMmMultipleDataTransport* facade = m_pMultipleDataTransport) {
        // Handling this PDU may lead to the proxy being destroyed, and its own reference with it.
        // The extra one keeps the facade alive until the call returns, and after it only the local
        // pointer is used, not a member.
        facade->AddReference();
        facade->OnRecvQosDataPdu(aData);
        facade->ReleaseReference();
    }
}

void CMmDataTransportProxy::OnRecvQosControlPdu(CCmMessageBlock& aData)
{
    if (CMmMultipleDataTransport* facade = m_pMultipleDataTransport) {
        facade->AddReference();
        facade->OnRecvQosControlPdu(aData);
        facade->ReleaseReference();
    }
}

// --- the rebuild timer ---

void CMmDataTransportProxy::StartRebuildTimer()
{
    m_bRebuildTimerOn = 1;
    // If scheduling fails the flag goes back to 0, so the next successful bind tries to start the
    // timer again.
    if (m_rebuildTimer.Schedule(this, CCmTimeValue(kRebuildIntervalSec, 0), 0) != CM_OK) m_bRebuildTimerOn = 0;
}

void CMmDataTransportProxy::StopRebuildTimer()
{
    // With the flag down, a tick that still arrives returns at once in OnTimer.
    m_bRebuildTimerOn = 0;
    m_rebuildTimer.Cancel();
}

void CMmDataTransportProxy::OnTimer(CCmTimerWrapperID* aId)
{
    static constexpr const char* kMethod = "CMmDataTransportProxy::OnTimer";
    if (aId != &m_rebuildTimer || !m_bMultiSend || !m_bRebuildTimerOn) return;
    size_t validTpNum;
    {
        Guard lock(*this);
        validTpNum = m_bindDataTpts.size();
    }
    // A full set needs nothing and leaves the count as it is; the count goes back to 0 when a
    // rebuild is started below.
    if (validTpNum >= kMaxTransports) return;
    ++m_iNoEnoughTpCount;
    TV_LOG_THIS(1, kMethod,
                "bMultiSend=" << m_bMultiSend << " validTpNum=" << validTpNum
                              << " m_iNoEnoughTpCount=" << m_iNoEnoughTpCount);
    // Ticks below the threshold are only counted, which gives a transport that is still connecting
    // time to finish its bind before a new one is started.
    if (m_iNoEnoughTpCount < kRebuildThreshold) return;
    if (!m_dataTp) {
        TV_LOG_THIS(1, kMethod, "rebuild for main data Tp");
        // The timer flag is on here, so OnConnect answers this transport's connect with the kept
        // bind request and the session does not see a second connect. The main slot is refilled
        // before the extras.
        BuildDataTp(m_dataTp);
        m_iNoEnoughTpCount = 0;
        return;
    }
    for (uint32_t i = 0; i < MAX_DATA_TP_NUM; ++i) {
        // A filled slot is skipped even if its transport is not bound yet. If no slot is empty,
        // nothing is built and the count stays at or above the threshold, so the first slot to
        // become free is refilled on the next tick.
        if (m_extendDataTp[i]) continue;
        TV_LOG_THIS(1, kMethod, "rebuild for Extend data Tp i=" << i);
        BuildDataTp(m_extendDataTp[i]);
        m_iNoEnoughTpCount = 0;
        // One transport per round: with two slots empty, the second has to wait for another
        // kRebuildThreshold counted ticks.
        return;
    }
}

}  // namespace _NEWCS_
