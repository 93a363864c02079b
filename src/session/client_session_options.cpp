// The session options that act at once (connection mode, location list, certificate
// decision), the copies GetOpt makes, and the small queries beside them.

#include <cstring>

#include "dorn/result.h"
#include "security/conf_ticket_format.h"
#include "security/new_mult_media_encrypt.h"
#include "session/client_session.h"
#include "vq/cert_store.h"
#include "session/option_ids.h"
#include "transport/data_transport_proxy.h"
#include "vq/library_services.h"

namespace _NEWCS_ {

// Applies options that take effect as soon as they are set and answers small read requests. The
// setters store the value first and then act on it: the connection mode goes to the data
// transports in the list, a location text leads to a pool build, and a certificate answer either
// reports a give-up to the host or passes through the certificate store into a new connect with
// the stored MCC address. The copy functions write into buffers the caller owns and signal in
// different ways, the address by status and the key by length.
static_assert(CERT_ACTION_REJECT == vq::CERT_ACTION_REJECT && CERT_ACTION_CANCEL == vq::CERT_ACTION_CANCEL &&
              CERT_ACTION_ACCEPT == vq::CERT_ACTION_ACCEPT);

namespace {

constexpr const char* kSetOpt = "CMmClientSession::SetOpt";
constexpr const char* kGetOpt = "CMmClientSession::GetOpt";
// An MCS address longer than this is never accepted from an MCC answer.
constexpr size_t kMaxMcsAddrLength = MM_SESSION_OPT_MCS_ADDR_BUFFER_SIZE - 1;

}  // namespace

int CMmClientSession::SetConnectionMode(const void* value)
{
    // The copy works for any alignment of the option value, but value must point to at least four
    // readable bytes.
    uint32_t mode;
    std::memcpy(&mode, value, sizeof mode);
    // A mode above NORMAL is refused before m_dwConnType is touched, so the session and its
    // transports keep the earlier mode.
    if (mode > MM_SESSION_OPTION_CONNECTION_VALUE_NORMAL) {
        TV_CHECK_FAILED(kSetOpt,
                        "((*(static_cast<DWORD*>(lpValue)) >= MM_SESSION_OPTION_CONNECTION_VALUE_UDP) && "
                        "(*(static_cast<DWORD*>(lpValue)) <= MM_SESSION_OPTION_CONNECTION_VALUE_NORMAL))");
        return CM_ERROR_FAILURE;
    }
    // Stored before the push, because SetDataTptConnMode reads the member and takes no argument.
    m_dwConnType = mode;
    SetDataTptConnMode();
    return 0;
}

void CMmClientSession::SetDataTptConnMode()
{
    // The lock covers the whole walk. LeaveTransports swaps the list out under the same mutex, so
    // it cannot take the proxies away halfway through.
    CCmMutexGuardT<CCmMutexThread> guard(m_mutexDataTpt);
    for (CMmDataTransportProxy* proxy : m_lstDataTpt) {
        if (!proxy) {
            TV_LOG_THIS(3, "CMmClientSession::SetDataTptConnMode", "Error");
            continue;
        }
        proxy->SetConnMode(m_dwConnType);
    }
}

// The text is kept, then the pool is built from it; a pool whose positions are full keeps
// its lists and the option reports the refusal.
int CMmClientSession::SetLocationOption(const char* text)
{
    int result = SetTextOption(MM_SESSION_OPT_LOCATION_ID, text);
    if (result != 0) return result;
    // SetMCCURLList returns false only when the lists it built did not all fit. Having no names at
    // all still counts as success.
    return SetMCCURLList() ? 0 : static_cast<int>(CM_ERROR_FAILURE);
}

// The host's answer to the certificate decision that the session reported with 65028.
int CMmClientSession::SetCertDecision(uint8_t flag)
{
    TV_LOG_THIS(1, kSetOpt,
                "certification flag, aFlag=" << unsigned(flag) << ", bConnectMCC=" << bConnectMCC
                                             << ", bReconnect=" << m_bReconnect
                                             << ", dwCerPendingStatus=" << dwCerPendingStatus);
    // Cancel is handled ahead of the pending check below, so the host gets its give-up report even
    // when no decision is open.
    if (flag == CERT_ACTION_CANCEL) {
        // Cleared before the sink is called, so a host that calls back from OnSessionJoin finds no
        // open decision.
        dwCerPendingStatus = 0;
        TV_LOG_THIS(1, kSetOpt, "user cancel, aFlag=" << unsigned(flag));
        if (!m_pSink) {
            TV_CHECK_FAILED(kSetOpt, "m_pSink");
            return CM_ERROR_NULL_POINTER;
        }
        m_pSink->OnSessionJoin(MM_SESSION_RESULT_GIVE_UP, MM_SESSION_RESULT_GIVE_UP, 0, 0, 0);
        return 0;
    }
    // Only a decision the session asked for reaches the certificate store: a stale key
    // must not admit a certificate nobody was shown.
    if (!(dwCerPendingStatus & 1)) {
        TV_LOG_THIS(3, kSetOpt, "certification flag, dwCerPendingStatus=" << dwCerPendingStatus);
        return 0;
    }
    // The flag goes to the store unconverted, which holds only while the host's action values
    // equal the store's; the static_assert at the top guards that. Reject and accept take the same
    // path from here.
    CmResult stored = ::SetActionForCert(m_strCertKey, flag);
    TV_LOG_THIS(1, kSetOpt, "SetActionForCert, res=" << stored);
    dwCerPendingStatus = 0;
    // During a reconnect the decision is only stored and the pending state cleared; no connect is
    // started from here.
    if (m_bReconnect) {
        TV_LOG_THIS(3, kSetOpt, "bReconnect=" << m_bReconnect);
        return 0;
    }
    int result = ConnectAgain();
    if (result != 0) {
        TV_CHECK_FAILED(kSetOpt, "CM_SUCCEEDED(cmResult)");
        return CM_ERROR_FAILURE;
    }
    return 0;
}

int CMmClientSession::ConnectAgain()
{
    // The pointer owns the address text until NormalConnect returns. Without another session's
    // address the first argument is 0 and the second null.
    std::unique_ptr<char[]> other = OtherSessionMcsAddr();
    return NormalConnect(other ? 1 : 0, other.get(), m_pszMCCAddr, m_wMCCPort, m_cSessionType, m_lpTicket,
                         m_dwTicketLen, m_lpLocationID, m_dwLocationIDLen, 0);
}

int CMmClientSession::CopyMcsAddress(void** out)
{
    // With no address known the caller's own pointer is set to null. The later failures leave both
    // the pointer and the buffer as they were.
    if (!m_pszMCSAddr || !*m_pszMCSAddr) {
        *out = nullptr;
        return CM_ERROR_FAILURE;
    }
    if (!*out) {
        TV_CHECK_FAILED(kGetOpt, "pMcsAddr");
        return CM_ERROR_FAILURE;
    }
    size_t length = std::strlen(m_pszMCSAddr);
    // The copy takes length + 1 bytes with the terminator, so the longest accepted address fills
    // MM_SESSION_OPT_MCS_ADDR_BUFFER_SIZE exactly. The caller's buffer must be that large.
    if (length > kMaxMcsAddrLength) {
        TV_LOG_THIS(3, kGetOpt, "MCS address too long, length = " << length);
        return CM_ERROR_FAILURE;
    }
    std::memcpy(*out, m_pszMCSAddr, length + 1);
    return 0;
}

// Returns the key's length instead of a status, so 0 can mean a missing buffer, a key that is too
// long or an empty key.
int CMmClientSession::CopyCertKey(void** out)
{
    if (!*out) {
        TV_CHECK_FAILED(kGetOpt, "pCerKey");
        return 0;
    }
    char* buffer = static_cast<char*>(*out);
    size_t length = m_strCertKey.size();
    if (length >= MM_SESSION_OPT_CERT_KEY_BUFFER_SIZE) {
        TV_LOG_THIS(3, kGetOpt, "certificate key too long, length = " << length);
        // A key that does not fit leaves an empty string rather than a shortened key that would
        // match nothing.
        buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, m_strCertKey.c_str(), length + 1);
    TV_LOG_THIS(1, kGetOpt, "Opt: " << MM_SESSION_OPT_CERT_DECISION << ", dwLen=" << length);
    return static_cast<int>(length);
}

void CMmClientSession::SetServerType(int32_t type)
{
    TV_LOG_THIS(1, "CMmClientSession::SetServerType", "Server Type: " << type << " , 1 means Vintu client.");
    m_lServerType = type;
    if (type == 1) SetServerType_VQ(1);
}

int CMmClientSession::SetViewonly(bool viewonly)
{
    TV_LOG_THIS(1, "CMmClientSession::SetViewonly", ",bViewonly =" << unsigned(viewonly));
    // An unchanged value ends here, because ViewOnlyFailover would tear down a session that is
    // already connecting or joined.
    if (static_cast<uint8_t>(viewonly) == m_bViewonly) return 0;
    m_bViewonly = viewonly;
    return static_cast<int>(ViewOnlyFailover());
}

uint32_t CMmClientSession::GetServerVer()
{
    // Relaxed order gives a whole value but orders no other memory, so a caller must not conclude
    // that other members written near the version are visible too.
    return m_dwServerVer.load(std::memory_order_relaxed);
}

int CMmClientSession::GetTicketVersion(uint8_t* const ticket, uint32_t length, uint8_t& version)
{
    return CMediaConfTicketFormat::GetVersion(ticket, length, version);
}

int CMmClientSession::CreateIV(uint8_t* seed, uint32_t seedLength, uint32_t a, uint32_t b, uint32_t c,
                               uint8_t* iv, uint32_t& ivLength)
{
    return CNewMultMediaEncrypt::CreateIV(seed, seedLength, a, b, c, iv, &ivLength);
}

}  // namespace _NEWCS_
