/*
 * Sets up and tears down one client session, routes its timers and keeps its host options. The
 * constructor wires the session to its manager and MCC transport and derives the app data type
 * mask from the session type. SetOpt stores each accepted value in a plain field; several of those
 * fields are what the MCC request later reads through the IMmMccTransportOwner getters, so an
 * option has to be set before the request it should affect. GetOpt hands out pointers to the same
 * storage, not copies. Teardown runs in a fixed order, because Disconnect and LeaveTransports
 * still work on members.
 */
#include "session/client_session.h"

#include <cstring>
#include <new>

#include "dorn/result.h"
#include "foundation/safe_memory.h"
#include "security/crypto_service.h"
#include "security/new_mult_media_encrypt.h"
#include "session/option_ids.h"
#include "transport/mcc_transport.h"
#include "vq/channel_manager.h"
#include "session/session_buffers.h"

namespace _NEWCS_ {

namespace {

// Option values come through void*: read them without trusting their alignment.
template <class T>
T ReadValue(const void* value)
{
    T out;
    // Copies sizeof(T) bytes, so the host must pass at least that many: four for the uint32_t
    // options, one for the uint8_t ones.
    std::memcpy(&out, value, sizeof out);
    return out;
}

// The texts a host gives for options 11 and 16 end at their first NUL.
uint32_t TextLength(const char* text)
{
    // strlen needs a non-null text; SetTextOption checks for null before it calls this.
    return static_cast<uint32_t>(std::strlen(text));
}

}  // namespace

CMmClientSession::CMmClientSession(uint8_t sessionType, IMmClientSessionSink* sink,
                                   CMmClientSessionManager* manager)
    : m_managerRoad(manager), m_pClientSessionManager(manager), m_pSink(sink), m_cSessionType(sessionType)
{
    // Without a manager m_pRoad stays null, so code that uses the road has to allow for that.
    if (manager) m_pRoad = &m_managerRoad;
    TV_LOG_THIS(1, "CMmClientSession::CMmClientSession", "sess_type: " << unsigned(m_cSessionType));
    // The session passes itself as the transport's owner while still under construction. A failed
    // allocation leaves a null pointer instead of throwing, and the destructor's delete accepts
    // null.
    m_pMccTransport = new (std::nothrow) CMmMccTransport(CCmChannelManager::Instance(), this);
    AssignAppDataType();
}

CMmClientSession::~CMmClientSession()
{
    TV_LOG_THIS(
        1, "CMmClientSession::~CMmClientSession",
        "sess_type: " << unsigned(m_cSessionType) << ", cmd_tpt: " << torvel::ThisText(m_pCmdTransport));
    // Runs first, while the MCC transport, the kept join arguments and the address lists still
    // exist.
    Disconnect();
    // The reconnect and response timers end with their objects.
    m_timerStunCount.Cancel();
    m_timerMccUrl.Cancel();

    delete m_pMccTransport;
    // Cleared because LeaveTransports still runs on this object further down and must not find a
    // dangling pointer.
    m_pMccTransport = nullptr;
    delete m_pDecryption;
    m_pDecryption = nullptr;

    // The random number and the ticket are released together with their lengths; the plain
    // addresses below need only delete[].
    WipeAndFree(m_lpRandomNum, m_dwRandomNumLen);
    WipeAndFree(m_lpTicket, m_dwTicketLen);
    delete[] m_pszMCCAddr;
    m_pszMCCAddr = nullptr;
    delete[] m_pszMCSAddr;
    m_pszMCSAddr = nullptr;
    delete[] m_pszMcsIp;
    m_pszMcsIp = nullptr;
    delete[] m_lpLocationID;
    m_lpLocationID = nullptr;

    m_MCCURLList.clear();
    m_mpLocationIdRTT.clear();
    m_mpLocationIdMCCDNS.clear();
    // The command and data transports are lent by the transport sharing, so they are given back
    // here and not deleted.
    LeaveTransports();

    // Keys and ICE passwords do not outlive the session in freed memory.
    for (CCmString* secret :
         {&m_strIcePwd, &m_strPeer_IcePwd, &m_strVideoIcePwd, &m_strVideoPeer_IcePwd, &m_dataCRC_Key,
          &m_dataCRC_IVEn, &m_dataCRC_keyDe, &m_dataCRC_IVDe, &m_reserveInfo.m_strFirstText})
        CleanseText(*secret);
}

uint32_t CMmClientSession::AddReference()
{
    TV_LOG_THIS(3, "CMmClientSession::AddReference", "Not Use AutoPtr");
    return IMmClientSession::AddReference();
}

uint32_t CMmClientSession::ReleaseReference()
{
    // Logged before the release, since a release to 0 deletes the session and no member may be
    // touched after it.
    TV_LOG_THIS(3, "CMmClientSession::ReleaseReference", "Not Use AutoPtr");
    return IMmClientSession::ReleaseReference();
}

void CMmClientSession::Stop()
{
    TV_LOG_THIS(3, "CMmClientSession::Stop", "Not Use");
}

// Turns the session type into a mask of app data types, one bit for each kind of data. Types 32
// and 64 carry two kinds each: 0x08 | 0x10 gives 0x18 and 0x20 | 0x40 gives 0x60.
void CMmClientSession::AssignAppDataType()
{
    switch (m_cSessionType) {
        case 4:
            m_app_data_type = 4;
            break;
        case 8:
            m_app_data_type = 2;
            break;
        case 16:
            m_app_data_type = 1;
            break;
        case 32:
            m_app_data_type = 0x08 | 0x10;
            break;
        case 64:
            m_app_data_type = 0x20 | 0x40;
            break;
        default:
            // An unknown session type is only logged; the mask keeps its initial 0.
            TV_LOG_THIS(3, "CMmClientSession::AssignAppDataType",
                        "m_cSessionType = " << unsigned(m_cSessionType));
    }
}

// Tells the timers apart by address, which works because all four are members of this session. A
// timer of another object, or null, gives None.
CMmClientSession::Timer CMmClientSession::WhichTimer(const CCmTimerWrapperID* timer) const
{
    if (timer == &m_timerReconnect) return Timer::Reconnect;
    if (timer == &m_timerResponse) return Timer::Response;
    if (timer == &m_timerStunCount) return Timer::StunCount;
    if (timer == &m_timerMccUrl) return Timer::MccUrl;
    return Timer::None;
}

void CMmClientSession::OnTimer(CCmTimerWrapperID* timer)
{
    switch (WhichTimer(timer)) {
        case Timer::StunCount:  // the STUN request count of the data transports
        case Timer::MccUrl:     // the next MCC address of the view-only pool
            return;
        case Timer::Reconnect:  // the shared step, then the reconnect step
            // SharedTimerStep decides whether the timer's own step still runs; on false the tick
            // ends here.
            if (SharedTimerStep(Timer::Reconnect)) ReconnectStep();
            return;
        case Timer::Response:  // the shared step, then the response step
            if (SharedTimerStep(Timer::Response)) ResponseStep();
            return;
        case Timer::None:  // none of ours
            return;
    }
}

int CMmClientSession::SetOpt(uint32_t option, void* value)
{
    static constexpr const char* kMethod = "CMmClientSession::SetOpt";
    TV_LOG_THIS(1, kMethod,
                "SessionType = " << unsigned(m_cSessionType) << ", Conf id = " << m_llConfId
                                 << ", Opt type = " << option);

    // Options 11 and 16 have rules of their own for a null value.
    if (option == MM_SESSION_OPT_MCS_IP) return SetTextOption(option, static_cast<const char*>(value));
    if (option == MM_SESSION_OPT_LOCATION_ID) {
        // Unlike option 11, a null here is an error and the stored location ID stays as it was.
        if (!value) {
            TV_LOG_THIS(3, kMethod, "location id, null");
            return CM_ERROR_FAILURE;
        }
        return SetTextOption(option, static_cast<const char*>(value));
    }

    // The text serves two purposes: a null result marks the option as unknown, otherwise it is the
    // message logged when the value is null.
    const char* nullText = SessionOptionNullText(option);
    if (!nullText) {
        TV_LOG_THIS(3, kMethod, "Unknow option type");
        return CM_ERROR_FAILURE;
    }
    // A null value for a known option counts as success and changes nothing, so a return of 0 does
    // not prove that something was stored.
    if (!value) {
        TV_LOG_THIS(3, kMethod, nullText);
        return 0;
    }

    switch (option) {
        case MM_SESSION_OPT_SKIP_MCC:
            m_dwSkipMcc = ReadValue<uint32_t>(value);
            break;
        case MM_SESSION_OPT_CONNECTION_TYPE: {
            uint32_t mode = ReadValue<uint32_t>(value);
            // A mode above the last valid one is refused before the assignment, so the earlier
            // connection mode stays in force.
            if (mode > MM_SESSION_OPTION_CONNECTION_VALUE_NORMAL) {
                TV_CHECK_FAILED(
                    kMethod,
                    "((*(static_cast<DWORD*>(lpValue)) >= MM_SESSION_OPTION_CONNECTION_VALUE_UDP) && "
                    "(*(static_cast<DWORD*>(lpValue)) <= MM_SESSION_OPTION_CONNECTION_VALUE_NORMAL))");
                return CM_ERROR_FAILURE;
            }
            m_dwConnType = mode;
            break;
        }
        case MM_SESSION_OPT_MCC_HTTP:
            m_dwOptMccHttp = ReadValue<uint32_t>(value);
            break;
        case MM_SESSION_OPT_HYBRID:
            m_cOptHybrid = ReadValue<uint8_t>(value);
            break;
        // Both options write the same field, so the later call wins. GetOpt returns it under the
        // first of the two.
        case MM_SESSION_OPT_BO_SEQUENCE:
        case MM_SESSION_OPT_BO_SEQUENCE_ID:
            m_dwOptValue15 = ReadValue<uint32_t>(value);
            break;
        case MM_SESSION_OPT_SPA_LOCATION_ID:
            m_strSPALocationId = static_cast<const char*>(value);
            break;
        case MM_SESSION_OPT_PROXY_GATEWAY: {
            // A scheme before the first "//" is dropped.
            CCmString address(static_cast<const char*>(value));
            size_t slashes = address.find("//");
            m_strProxyGatewayAddr =
                slashes == CCmString::npos ? address : CCmString(address.substr(slashes + 2));
            break;
        }
        case MM_SESSION_OPT_REQUIRED_VERSION:
            m_dwRequiredVer = ReadValue<uint32_t>(value);
            break;
        case MM_SESSION_OPT_CLIENT_VERSION:
            // The value is not read: the client version is the library's.
            m_dwClientVer = kClientVersion;
            TV_LOG_THIS(1, kMethod, "Client VerInfo: " << m_dwClientVer);
            break;
        case MM_SESSION_OPT_FEATURES:
            // Bits add up over calls: 0x1 and then 0x4 leave 0x5. This option cannot clear a bit
            // that is already set.
            m_dwFeatures |= ReadValue<uint32_t>(value);
            break;
        case MM_SESSION_OPT_RESERVE_INFO:
            // Copies a whole object, so the value must point to a real, properly aligned
            // CMmReserveInfo, not to raw bytes as for the numeric options.
            m_reserveInfo = *static_cast<const CMmReserveInfo*>(value);
            break;
        case MM_SESSION_OPT_ROOM_FLAG:
            m_cOptRoomFlag = ReadValue<uint8_t>(value);
            break;
        case MM_SESSION_OPT_CERT_DECISION:
            break;  // nothing is stored
        case MM_SESSION_OPT_FEATURE_TOGGLE:
            m_dwFeatureToggle = ReadValue<uint32_t>(value);
            TV_LOG_THIS(1, kMethod, "m_dwFeatureToggle = " << m_dwFeatureToggle);
            break;
        case MM_SESSION_OPT_ENABLE_CRC:
            m_dwOptEnableCRC = ReadValue<uint32_t>(value);
            TV_LOG_THIS(1, kMethod, "CMmClientSession::SetOpt() m_dwOptEnableCRC = " << m_dwOptEnableCRC);
            break;
    }
    return 0;
}

// Option 11 keeps a NUL-terminated copy (a null text stores an empty one); option 16 keeps
// the bytes without a terminator and their count. The old copy goes only once the new one
// exists.
int CMmClientSession::SetTextOption(uint32_t option, const char* text)
{
    uint32_t length = text ? TextLength(text) : 0;
    bool terminated = option == MM_SESSION_OPT_MCS_IP;
    // The trailing () zeroes the array, which supplies the terminator. A text of 3 characters
    // takes 4 bytes for option 11 and 3 for option 16. An empty option 16 still gets a non-null
    // pointer, with length 0.
    char* copy = new (std::nothrow) char[length + (terminated ? 1 : 0)]();
    if (!copy) {
        TV_LOG_THIS(3, "CMmClientSession::SetOpt", "allocation failed, length = " << length);
        return CM_ERROR_FAILURE;
    }
    // Skipped for length 0, because text may be null then and memcpy must not be given a null
    // source.
    if (length) std::memcpy(copy, text, length);
    if (terminated) {
        delete[] m_pszMcsIp;
        m_pszMcsIp = copy;
    } else {
        delete[] m_lpLocationID;
        m_lpLocationID = reinterpret_cast<uint8_t*>(copy);
        m_dwLocationIDLen = length;
    }
    return 0;
}

// Stores in *value the address of the session's own field, so the caller sees later changes and
// must cast to the field's real type: uint8_t for the hybrid option, uint32_t for the numeric
// ones. An option not listed here fails and leaves *value untouched.
int CMmClientSession::GetOpt(uint32_t option, void** value)
{
    if (!value) {
        TV_CHECK_FAILED("CMmClientSession::GetOpt", "lpValue");
        return CM_ERROR_FAILURE;
    }
    // The pointers point into the session: read them on its thread, while it lives.
    switch (option) {
        case MM_SESSION_OPT_SKIP_MCC:
            *value = &m_dwSkipMcc;
            return 0;
        case MM_SESSION_OPT_MCC_HTTP:
            *value = &m_dwOptMccHttp;
            return 0;
        case MM_SESSION_OPT_HYBRID:
            *value = &m_cOptHybrid;
            return 0;
        case MM_SESSION_OPT_BO_SEQUENCE:
            *value = &m_dwOptValue15;
            return 0;
        // Gives the buffer itself, not the address of the member. It is null until option 16 is
        // set, has no terminator, and its length is not returned. The next successful SetOpt of
        // option 16 frees it, so a kept pointer goes stale.
        case MM_SESSION_OPT_LOCATION_ID:
            *value = m_lpLocationID;
            return 0;
        case MM_SESSION_OPT_RESERVE_INFO:
            *value = &m_reserveInfo;
            return 0;
        case MM_SESSION_OPT_FEATURE_TOGGLE:
            *value = &m_dwFeatureToggle;
            return 0;
        default:
            return CM_ERROR_FAILURE;
    }
}

}  // namespace _NEWCS_
