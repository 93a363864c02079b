/*
 * Carries one session's data channel to its server: it connects by UDP, TCP or SSL, binds the
 * channel to a conference, sends packets and sorts what arrives to the owner and the manager.
 * Connect starts a connector, OnConnectIndication takes the resulting transport, SendBindRequest
 * sends the bind and OnDataTptBindSucceed completes it, with m_dwStatus marking the step. Media
 * sessions differ from the rest: they bind through STUN, may add a CRC trailer and frame their
 * packets on streams. Send takes the transport, connection type and trailer under a mutex and then
 * writes without it, so changes to those must be made under the same mutex.
 */
#include "transport/data_transport.h"

#include <array>
#include <new>
#include <string>

#include "foundation/pdu/session_pdu.h"
#include "foundation/session_log.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_detection_connector.h"
#include "stun/stun_framing.h"
#include "torvel/session_records.h"
#include "vq/transport_options.h"

namespace _NEWCS_ {

namespace {

// Holds the mutex for one scope, so that early returns unlock it too. The guard keeps only a
// reference, so the mutex has to outlive it.
class Locked {
public:
    explicit Locked(CCmMutexThreadRecursive& aMutex) : m_mutex(aMutex) { m_mutex.Lock(); }
    ~Locked() { m_mutex.UnLock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CCmMutexThreadRecursive& m_mutex;
};

constexpr uint32_t kMaxStreamUnit = torvel::stun::kMaxFramePayload;

// Static RTP payload types of RFC 3551 that a media session may carry.
constexpr std::array<uint8_t, 8> kStaticRtpTypes = {0, 4, 8, 9, 15, 18, 31, 34};

bool IsRtpPayloadType(uint8_t aSecondByte)
{
    // The top bit is the RTP marker and is masked off: 0xE0 gives 96, the first dynamic type. An
    // RTCP sender report has 200 here, which becomes 72 and is in neither range nor table, so it
    // is told apart from RTP.
    const uint8_t type = aSecondByte & 0x7F;
    if (type >= 96) return true;
    for (uint8_t t : kStaticRtpTypes)
        if (t == type) return true;
    return false;
}

const char* LabelOf(uint32_t aAppType)
{
    switch (aAppType) {
        case 2:
            return "[Audio]";
        case 4:
            return "[Video]";
        case 32:
            return "[ScreenShare]";
        case 64:
            return "[AudioSlide]";
        default:
            // Null tells OnConnectIndication to set no label option.
            return nullptr;
    }
}

bool IsVoiceApp(uint32_t aAppType) { return aAppType == 2 || aAppType == 16 || aAppType == 64; }
bool IsVideoApp(uint32_t aAppType) { return aAppType == 4 || aAppType == 8 || aAppType == 32; }

bool KeyLengthOk(size_t aLength) { return aLength == 16 || aLength == 24 || aLength == 32; }

// The chain's bytes into aOut, reusing its memory.
void FlattenInto(const CCmMessageBlock& aData, CCmString& aOut)
{
    aOut.clear();
    for (const CCmMessageBlock* mb = &aData; mb; mb = mb->GetNext()) {
        const uint32_t length = mb->GetTopLevelLength();
        if (length == 0) continue;
        const char* at = mb->GetTopLevelReadPtr();
        if (!at) {
            // A block that has bytes but yields no read pointer cannot be appended here, so the
            // whole chain is flattened again and replaces what was gathered so far.
            aOut = aData.FlattenChained();
            return;
        }
        aOut.append(at, length);
    }
}

// The result word at the front of a bind answer, without consuming it.
uint32_t PeekResult(CCmMessageBlock& aData)
{
    uint8_t bytes[4] = {};
    // The word is big-endian: 00 00 01 02 reads as 258. A block shorter than four bytes gives an
    // error code instead, which goes no further than the log line of the caller.
    if (aData.Peek(bytes, 4) != CM_OK) return CM_ERROR_NOT_INITIALIZED;
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

}  // namespace

CMmDataTransport::CMmDataTransport(CCmConnectionManager* pConnManager, IMmTransportManager* pClientSessionManager,
                                   uint8_t cSessionType, uint32_t dwAppType, uint32_t dwServerType)
    : m_pConnManager(pConnManager),
      m_pClientSessionManager(pClientSessionManager),
      m_dwAppType(dwAppType),
      m_clientStun(this, cSessionType, dwAppType)
{
    m_cSessionType = cSessionType;
    m_dwServerType = dwServerType;
    // Stream bytes go into m_rawTcp in OnReceive and come back through OnDataReceivedIndication,
    // so the sink has to be set before data arrives.
    m_rawTcp.SetSink(this);
    // The value may be -1, which the unsigned field keeps as 0xFFFFFFFF; the log below casts it
    // back.
    m_dwMediaDataType = static_cast<uint32_t>(MediaDataTypeOf(cSessionType, dwAppType, dwServerType));
    static constexpr const char* kMethod = "CMmDataTransport::CMmDataTransport";
    TV_LOG_THIS(1, kMethod, "app_type=" << m_dwAppType << ", ServerType " << m_dwServerType);
    if (m_dwServerType == 1)
        TV_LOG_THIS(1, kMethod,
                    "session_type=" << unsigned(cSessionType) << ", app_type=" << dwAppType
                                    << ", media_data_type=" << static_cast<int32_t>(m_dwMediaDataType));
}

CMmDataTransport::~CMmDataTransport()
{
    TV_LOG_THIS(1, "CMmDataTransport::~CMmDataTransport", "");
    // The class is named because a virtual call in a destructor goes no further than this class
    // anyway. It cancels the bind timer and drops the transport while the members they use still
    // exist.
    CMmDataTransport::Disconnect(CM_OK);
    Locked lock(*m_pMutex);
    m_pCrcModule.reset();
}

void CMmDataTransport::ShareMutex(std::shared_ptr<CCmMutexThreadRecursive> pMutex)
{
    // Null keeps the present mutex. The exchange has to happen before other threads use this
    // transport, since a guard on the old mutex does not keep out a guard on the new one.
    if (pMutex) m_pMutex = std::move(pMutex);
}

void CMmDataTransport::SetOwner(IMmDataTransportOwner* pOwner, CMmDataTransportProxy* pProxy)
{
    // A null owner is tolerated, as the calls to it are guarded. The proxy is what the manager's
    // callbacks get to tell them which channel is meant.
    m_pOwner = pOwner;
    m_pProxy = pProxy;
}

int32_t CMmDataTransport::MediaDataTypeOf(uint8_t cSessionType, uint32_t dwAppType, uint32_t dwServerType)
{
    // Only server type 1 has a media data type; for the rest -1 means none. Within it, session
    // type and app type decide together: session 32 with app type 8 gives 4, while session 64 with
    // app type 8 gives -1.
    if (dwServerType != 1) return -1;
    switch (cSessionType) {
        case 8:
            return 1;
        case 4:
            return 2;
        case 32:
            if (dwAppType == 2) return 3;
            if (dwAppType == 8) return 4;
            torvel::SessionLogThis(3, "CMmDataTransport::CMmDataTransport",
                                   "session_type=" + std::to_string(cSessionType) +
                                       ", app_type=" + std::to_string(dwAppType), nullptr);
            return -1;
        case 64:
            if (dwAppType == 64) return 5;
            if (dwAppType == 32) return 6;
            return -1;
        default:
            return -1;
    }
}

uint32_t CMmDataTransport::FlowTypeOf(uint32_t dwAppType)
{
    // The app types are single bits, from 1 to 64, and are matched whole, so a combination such as
    // 6 falls to 0, the value for no flow. App type 4, for example, becomes flow 200.
    switch (dwAppType) {
        case 1:
            return 8;
        case 2:
            return 1;
        case 4:
            return 200;
        case 8:
            return 201;
        case 16:
            return 202;
        case 32:
            return 203;
        case 64:
            return 204;
        default:
            return 0;
    }
}

uint32_t CMmDataTransport::FlowType(const char* aMethod) const
{
    const uint32_t flow = FlowTypeOf(m_dwAppType);
    // An unknown app type is logged here under the caller's method name. The 0 is still returned,
    // and it is up to the caller whether to go on: OnSend stops there, while the STUN and downlink
    // reports pass it along.
    if (!flow) TV_LOG_THIS(3, aMethod, "app_type=" << m_dwAppType);
    return flow;
}

CCmString CMmDataTransport::MakeDefaultCrcKey(uint64_t llConfId)
{
    // The conference id, big-endian, three times: both ends derive it without a message.
    CCmString key(kDefaultKeyLength, '\0');
    // The shift runs 56, 48, down to 0 and then starts over at i = 8. Id 0x0102030405060708 thus
    // gives the bytes 01 to 08, then 01 to 08 again.
    for (uint32_t i = 0; i < kDefaultKeyLength; ++i)
        key[i] = static_cast<char>((llConfId >> (8 * (7 - i % 8))) & 0xFF);
    return key;
}

bool CMmDataTransport::ParseNewKey(const CCmString& strRecord, CCmString& aKey, CCmString& aIv)
{
    size_t at = 0;
    auto next = [&](CCmString& out) {
        // Each field is a two-byte big-endian length followed by that many bytes. Both reads are
        // bounded first, so a length that points past the record fails instead of reading beyond
        // it.
        if (strRecord.size() < at + 2) return false;
        const size_t len = (size_t(uint8_t(strRecord[at])) << 8) | uint8_t(strRecord[at + 1]);
        at += 2;
        if (strRecord.size() < at + len) return false;
        out.assign(strRecord, at, len);
        at += len;
        return true;
    };
    aKey.clear();
    aIv.clear();
    // The key comes first, the IV second, and nothing may follow. A 24-byte key and a 16-byte IV
    // make 2 + 24 + 2 + 16 = 44 bytes. Zero lengths also parse, so the caller must check the sizes
    // itself.
    return next(aKey) && next(aIv) && at == strRecord.size();
}

void CMmDataTransport::SetConnected(uint32_t bConnected)
{
    Locked lock(*m_pMutex);
    m_bConnected = bConnected;
}

void CMmDataTransport::DropConnection()
{
    Locked lock(*m_pMutex);
    // The base is named because a virtual call would come back to this class's Disconnect, which
    // itself ends in this method. Only the connection goes; the bind status and the CRC settings
    // stay.
    CMmSessionTransport::Disconnect(CM_OK);
}

CmResult CMmDataTransport::Connect(const CCmInetAddr& aUdpAddr, const CCmInetAddr& aSslAddr,
                                   const CCmInetAddr& aTcpAddr, uint8_t cEncType, uint32_t dwForceConnType,
                                   uint32_t dwDmz, const CCmString& strEncAddr, uint8_t cGatewayMode,
                                   const GatewayParam* pParam)
{
    static constexpr const char* kMethod = "CMmDataTransport::Connect";
    TV_LOG_THIS(1, kMethod,
                "enc_type: " << unsigned(cEncType) << ", force_con_type: " << dwForceConnType
                             << ", conn_mode: " << m_dwConnMode << ", sess_type: " << unsigned(m_cSessionType)
                             << ", bytype=" << unsigned(cGatewayMode));
    const bool media = IsMediaSessionType(m_cSessionType);
    if (media)
        m_clientStun.InitConnParam(aUdpAddr, aSslAddr, aTcpAddr, cEncType, dwForceConnType, dwDmz, strEncAddr,
                                   cGatewayMode, pParam);
    // Clears the previous attempt before new pointers are stored. It also resets m_bCrcEnabled,
    // m_bNewKeyEnabled and m_strNewKey, so those have to be set after Connect, not before.
    Disconnect(CM_OK);
    // A forced type has no use outside media sessions. It is logged, and the connect goes on.
    if (!media && dwForceConnType != 0) TV_LOG_THIS(3, kMethod, "Error, ForceConnType: " << dwForceConnType);

    if (media) {
        auto* connector =
            new (std::nothrow) CCmStunDetectionConnector(m_cSessionType, m_dwUserId, m_llConfId, m_dwAppType,
                                                         &m_clientStun);
        if (!connector) {
            TV_LOG_THIS(3, kMethod, "Error");
            return CM_ERROR_FAILURE;
        }
        // This is the reference that m_pConnector stands for once it is stored below.
        connector->AddReference();
        connector->InitStunParameter(m_strLocalIcePwd, m_strLocalIceUfrag, m_strRemoteIcePwd, m_strRemoteIceUfrag);
        if (m_pClientSessionManager) {
            // The connector and m_clientStun get the same answer, so that a later connection of
            // either follows the same rule for local ports.
            const bool range = (m_pClientSessionManager->GetFeatureToggle(m_cSessionType) & kToggleLocalPortRange) != 0;
            connector->EnableLocalPortRange(range);
            m_clientStun.SetLocalPortRange(range);
        }
        Locked lock(*m_pMutex);
        m_pConnector = connector;
        m_pDetectionConnector = connector;
    } else {
        ICmDetectionConnector* connector = nullptr;
        if (!m_pConnManager || m_pConnManager->CreateDetectionConnectionClient(connector) != CM_OK || !connector) {
            torvel::SessionLogFailedCheck(kMethod, 142, "CM_SUCCEEDED(res)");
            return CM_ERROR_FAILURE;
        }
        Locked lock(*m_pMutex);
        m_pConnector = connector;
    }
    m_dwStatus = STATUS_CONNECTING;
    {
        Locked lock(*m_pMutex);
        // The type is unknown until a transport arrives. AssignConnType fills it in from the
        // transport's own flags.
        m_dwConnType = CONN_TYPE_NONE;
    }

    // Encrypt type 3 gives 2 and type 1 gives 0. Only the automatic mode passes this on, since a
    // fixed mode below names its single candidate itself.
    const uint32_t noPlainTcp = cEncType & 0x2;
    // The automatic mode gives all three addresses to InConnDataTpt and returns; the
    // StartDetectionConnect further down serves the fixed modes only.
    if (m_dwConnMode == CONN_MODE_AUTO) {
        InConnDataTpt(aUdpAddr, aSslAddr, aTcpAddr, noPlainTcp, media ? 0 : 1, dwForceConnType, cGatewayMode, pParam,
                      dwDmz, strEncAddr);
        return CM_OK;
    }
    CCmTimeValue now(0, 0);
    // A mode that is neither automatic, UDP nor TCP ends in one of the two SSL branches, through
    // the gateway when the gateway mode asks for it.
    if (m_dwConnMode == CONN_MODE_UDP)
        InConnDataTptByUdp(aUdpAddr, now);
    else if (m_dwConnMode == CONN_MODE_TCP)
        InConnDataTptByTcp(aTcpAddr, now, 0);
    else if (IsGatewayMode(cGatewayMode))
        SpaConnDataTptBySSL(aSslAddr, pParam, now, dwDmz, strEncAddr);
    else
        InConnDataTptBySSL(aSslAddr, now);
    CCmTimeValue timeout(kDetectionTimeoutSec);
    // CM_OK from Connect means only that the attempt has begun. Success or failure comes later
    // through OnConnectIndication.
    if (m_pConnector) m_pConnector->StartDetectionConnect(this, &timeout);
    SetConnected(0);
    return CM_OK;
}

CmResult CMmDataTransport::Disconnect(CmResult aReason)
{
    // The reason is only logged, and the owner is not told: callers that must report a loss, such
    // as OnDisconnect, do so themselves. The method also runs from the destructor and at the start
    // of Connect, so it has to work when nothing is connected.
    TV_LOG_THIS(1, "CMmDataTransport::Disconnect", "reason=" << aReason);
    IntelDisc(1, 0);  // a running rebuild ends without a report
    SetConnected(0);
    ResetBindState();
    DropConnection();
    return CM_OK;
}

void CMmDataTransport::SetMediaOptions(ICmTransport* pTransport, const char* aMethod, const char* aWho,
                                       int aRcvLine)
{
    // Expects a non-null transport. It runs for the first transport and again when
    // OnStunBindFinish brings in a replacement, so that both get the same settings. An app type
    // that is neither voice nor video gets this first option only.
    uint32_t zero = 0;
    pTransport->SetOption(CM_OPT_TRANSPORT_132, &zero);
    const uint32_t toggle = m_pClientSessionManager ? m_pClientSessionManager->GetFeatureToggle(m_cSessionType) : 0;
    TV_LOG_THIS(1, aMethod, "m_cSessionType = " << unsigned(m_cSessionType) << ", featureToggle = " << toggle);
    const std::string who = torvel::ThisText(pTransport);
    if (IsVoiceApp(m_dwAppType)) {
        // The logged value 0xb8 is DSCP 46, expedited forwarding, in the upper six bits of the TOS
        // byte.
        uint32_t tos = kTosVoice;
        pTransport->SetOption(CM_OPT_TRANSPORT_TOS, &tos);
        TV_LOG_THIS(1, aMethod, "call SetOption(CM_OPT_TRANSPORT_TOS, 0xb8), " << aWho << who);
    } else if (IsVideoApp(m_dwAppType)) {
        // The logged value 0x88 is DSCP 34 (AF41), the usual class for interactive video, which
        // ranks below the voice marking.
        uint32_t tos = kTosVideo;
        pTransport->SetOption(CM_OPT_TRANSPORT_TOS, &tos);
        TV_LOG_THIS(1, aMethod, "call SetOption(CM_OPT_TRANSPORT_TOS, 0x88), " << aWho << who);
        if (toggle & kToggleReceiveBuffer) {
            uint32_t len = kBufferLength;
            // A refused buffer size is logged but does not end the connection, which works with
            // the default size too.
            if (pTransport->SetOption(CM_OPT_TRANSPORT_RCV_BUF_LEN, &len) != CM_OK)
                torvel::SessionLogFailedCheck(aMethod, aRcvLine, "CM_SUCCEEDED(rv)");
            TV_LOG_THIS(1, aMethod, "call SetOption(CM_OPT_TRANSPORT_RCV_BUF_LEN, 128*1024), " << aWho << who);
        }
        if (toggle & kToggleSendBuffer) {
            uint32_t flags = 0;
            // The mask takes out bit 0x02, which AssignConnType reads as UDP. Flags 0x02 therefore
            // give 0 and leave the send buffer alone, while 0x01 or 0x10 give a larger one.
            if (pTransport->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &flags) == CM_OK && (flags & 0xFD & 0xFF)) {
                uint32_t len = kBufferLength;
                pTransport->SetOption(CM_OPT_TRANSPORT_SND_BUF_LEN, &len);
                TV_LOG_THIS(1, aMethod, "call SetOption(CM_OPT_TRANSPORT_SND_BUF_LEN, 128*1024), " << aWho << who);
            }
        }
    }
}

void CMmDataTransport::OnConnectIndication(CmResult aResult, ICmTransport* pTransport,
                                           ICmAcceptorConnectorId* aRequestId)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnConnectIndication";
    (void)aRequestId;
    CmResult result = aResult;
    // A success without a transport or without a manager cannot be used, so it takes the failure
    // path and the owner hears of a failure.
    if (result == CM_OK && (!pTransport || !m_pClientSessionManager)) result = CM_ERROR_FAILURE;
    if (result == CM_OK) {
        // A transport that refuses us as its sink is no connection.
        Locked lock(*m_pMutex);
        result = KeepConnectedTransport(result, pTransport);
    }
    if (result == CM_OK) {
        // Flag and status are set before the owner is told, because the owner may send its bind
        // from within OnConnect and SendBindRequest turns down any status but STATUS_CONNECTED.
        SetConnected(1);
        m_dwStatus = STATUS_CONNECTED;
        SetMediaOptions(pTransport, kMethod, "pTransport = ", 563);
        if (const char* label = LabelOf(m_dwAppType)) {
            CCmString text(label);
            pTransport->SetOption(CM_OPT_TRANSPORT_LABEL, &text);
        }
        // Has to come before the switch below, which reads the type that this call stores.
        AssignConnType(pTransport);
        if (IsMediaSessionType(m_cSessionType)) {
            uint32_t stunType = 0;
            // The STUN side has its own numbers: 1 for UDP, 2 for TCP and CONN_TYPE_OTHER3, 3 for
            // CONN_TYPE_OTHER4. If the flags could not be read, the type is still CONN_TYPE_NONE
            // and 0 is passed.
            switch (m_dwConnType) {
                case CONN_TYPE_UDP:
                    stunType = 1;
                    break;
                case CONN_TYPE_TCP:
                case CONN_TYPE_OTHER3:
                    stunType = 2;
                    break;
                case CONN_TYPE_OTHER4:
                    stunType = 3;
                    break;
                default:
                    break;
            }
            m_clientStun.Initialize(m_strLocalIcePwd, m_strLocalIceUfrag, m_strRemoteIcePwd, m_strRemoteIceUfrag,
                                    m_dwConnType == CONN_TYPE_UDP ? 1 : 0, stunType, m_dwUserId, m_llConfId);
        }
    } else {
        if (IsSSLCertError(result)) TV_LOG_THIS(3, kMethod, "data transport don't need ssl cerification");
        {
            Locked lock(*m_pMutex);
            KeepConnectedTransport(result, nullptr);
        }
        // The same clean-up as in Disconnect, so that the owner can call Connect again from a
        // clean idle state.
        SetConnected(0);
        ResetBindState();
    }
    TV_LOG_THIS(1, kMethod,
                "pTpt: " << torvel::ThisText(pTransport) << ", res: " << result << ", TptType: " << m_dwConnType);
    // Kept as the last statement, because the owner may delete this transport during the call.
    if (m_pOwner) m_pOwner->OnConnect(result, this);
}

CmResult CMmDataTransport::AssignConnType(ICmTransport* pTransport)
{
    uint32_t flags = 0;
    const CmResult rv = pTransport ? pTransport->GetOption(CM_OPT_TRANSPORT_TRAN_TYPE, &flags) : CM_ERROR_NULL_POINTER;
    // On failure the stored type stays as it was.
    if (rv != CM_OK) {
        TV_LOG_THIS(3, "CMmDataTransport::AssignConnType", "Error");
        return rv;
    }
    uint32_t type;
    // The order decides when several bits are set: 0x02 wins over all others, then any bit of
    // 0xCC, then 0x30. Flags 0x10 give CONN_TYPE_OTHER3, and 0x01 alone gives CONN_TYPE_TCP. The
    // choice matters beyond logging, since a connected type other than UDP makes Send and
    // OnReceive frame media packets.
    if (flags & 0x02)
        type = CONN_TYPE_UDP;
    else if (flags & 0xCC)
        type = CONN_TYPE_OTHER4;
    else
        type = (flags & 0x30) ? CONN_TYPE_OTHER3 : CONN_TYPE_TCP;
    Locked lock(*m_pMutex);
    m_dwConnType = type;
    return rv;
}

CMmDataTransport::SendState CMmDataTransport::TakeSendState(const CCmMessageBlock* aPacket)
{
    Locked lock(*m_pMutex);
    SendState state;
    state.transport = m_pTransport;
    if (!state.transport) return state;
    // The reference is taken under the lock and released at the end of Send. A Disconnect on
    // another thread then cannot free the transport during the write, and the lock need not be
    // held over it.
    state.transport->AddReference();
    state.stream = m_dwConnType != CONN_TYPE_UDP && m_bConnected;
    // Under the lock: one module's cipher context serves one packet at a time, and new
    // keys swap the module only between packets.
    if (aPacket && m_pCrcModule) state.trailer = m_pCrcModule->MakeTrailer(*aPacket, state.trailerBytes);
    return state;
}

CmResult CMmDataTransport::Send(CCmMessageBlock* aData)
{
    if (!aData) return CM_ERROR_FAILURE;
    return Send(*aData);
}

namespace {

// A block over bytes that outlive it: the caller's, or Send's own on the stack.
CCmMessageBlock* NewView(const char* aBytes, uint32_t aLength)
{
    return new (std::nothrow) CCmMessageBlock(aLength, aBytes, CCmMessageBlock::DONT_DELETE, aLength);
}

}  // namespace

// A media packet goes out as prefix, the caller's bytes and trailer in one chain of
// views: one gather write, with nothing copied and nothing written into the caller's
// chain (another sender may be sending the same one).
CmResult CMmDataTransport::Send(CCmMessageBlock& aData)
{
    const bool media = IsMediaSessionType(m_cSessionType);
    // Other sessions pass null and so get no trailer. The CRC covers the caller's bytes alone,
    // since the prefix is made later; OnReceiveMedia likewise removes the prefix before its check.
    SendState state = TakeSendState(media ? &aData : nullptr);
    // Gives the reference back on each way out, including the early returns below.
    struct Release {
        ICmTransport* t;
        ~Release()
        {
            if (t) t->ReleaseReference();
        }
    } release{state.transport};
    if (!state.transport) return CM_ERROR_NULL_POINTER;
    if (!media) return state.transport->SendData(aData);

    CCmMessageBlock* trailer = nullptr;
    if (state.trailer) {
        // Without memory for it the packet goes as it is, as when the cipher fails.
        trailer = NewView(reinterpret_cast<const char*>(state.trailerBytes), CMmCrcModule::kTrailerLength);
    }
    // A 1000-byte packet with a trailer counts as 1016 here. The limit below applies to this sum,
    // without the prefix.
    const uint32_t length = aData.GetChainedLength() + (trailer ? CMmCrcModule::kTrailerLength : 0);
    char prefix[torvel::stun::kFramePrefixSize];
    uint32_t prefixLength = 0;
    if (state.stream) {
        if (length > kMaxStreamUnit) {
            // The trailer is not in any chain yet, so this return has to free it.
            delete trailer;
            return CM_ERROR_INVALID_ARG;
        }
        // The formatter is given the full size, prefix included.
        CMmStunBindOperator::RtpOverTcpFormat(prefix, length + torvel::stun::kFramePrefixSize);
        prefixLength = torvel::stun::kFramePrefixSize;
    }
    // The head lies on the stack and owns the views after it: the prefix on a stream,
    // else a view of the caller's first block when that is readable.
    const char* headBytes = prefix;
    uint32_t headLength = prefixLength;
    const CCmMessageBlock* rest = &aData;
    // Viewing the first block through the head saves an allocation per datagram. When that block
    // has no readable pointer, the head stays empty and the loop below starts at aData itself.
    if (!state.stream && aData.GetTopLevelReadPtr() != nullptr) {
        headBytes = aData.GetTopLevelReadPtr();
        headLength = aData.GetTopLevelLength();
        rest = aData.GetNext();
    }
    CCmMessageBlock head(headLength, headBytes, CCmMessageBlock::DONT_DELETE, headLength);
    CCmMessageBlock* tail = &head;
    for (const CCmMessageBlock* mb = rest; mb != nullptr; mb = mb->GetNext()) {
        const char* bytes = mb->GetTopLevelReadPtr();
        // Empty blocks would add nothing to the write, so no view is made for them.
        if (bytes && mb->GetTopLevelLength() == 0) continue;
        // A read-locked block's bytes cannot be viewed: the rest goes as a duplicate,
        // locks kept, as a copy of the whole packet would.
        CCmMessageBlock* next = bytes ? NewView(bytes, mb->GetTopLevelLength()) : mb->DuplicateChained();
        // The views appended so far are freed with the head. The trailer joins the chain only
        // after the loop and must be deleted by hand.
        if (!next) {
            delete trailer;
            return CM_ERROR_FAILURE;
        }
        tail->Append(next);
        tail = next;
        // DuplicateChained has already taken all the blocks that follow, so the loop must stop
        // here or they would be sent twice. The walk finds the new end, where the trailer belongs.
        if (!bytes) {
            while (tail->GetNext() != nullptr) tail = tail->GetNext();
            break;
        }
    }
    tail->Append(trailer);
    // The head and the prefix live on this stack frame, and the views point into the caller's
    // memory.
    return state.transport->SendData(head);
}

void CMmDataTransport::SendBindRequest(CCmMessageBlock& aBind)
{
    static constexpr const char* kMethod = "CMmDataTransport::SendBindRequest";
    // Accepts one bind per connection: before the connect, and once a bind is out, the request is
    // logged and dropped.
    if (m_dwStatus != STATUS_CONNECTED) {
        TV_LOG_THIS(1, kMethod, "status=" << m_dwStatus);
        return;
    }
    if (!m_strBindMessage.empty()) TV_LOG_THIS(3, kMethod, "Error");
    // Kept as a flat copy, because a resend may come after the caller's block is gone. Being
    // non-empty also marks a bind as unanswered, and for that reason it is stored for media
    // sessions too, although their STUN request does not use its bytes.
    m_strBindMessage = aBind.FlattenChained();
    // Set before the send, so that an answer handled during it already finds the status which
    // OnDataTptBindSucceed needs to switch the CRC on.
    m_dwStatus = STATUS_BIND_SENT;
    CmResult rv;
    if (!IsMediaSessionType(m_cSessionType)) {
        TV_LOG_THIS(1, kMethod, "session type = " << unsigned(m_cSessionType));
        rv = Send(aBind);
    } else {
        TV_LOG_THIS(1, kMethod, "new session type = " << unsigned(m_cSessionType));
        rv = m_clientStun.SendStunBindRequest(m_pTransport);
    }
    // A failed send is not reported to the caller. The text is kept, so the timer or OnSend can
    // try again.
    if (rv != CM_OK) TV_LOG_THIS(3, kMethod, "send bind failed");
    TV_LOG_THIS(1, kMethod, "conntype=" << m_dwConnType);
    // Only UDP needs the timer, since a datagram may be lost without notice while a stream repeats
    // lost data itself. The number of resends is limited by kBindResendCount.
    if (m_dwConnType == CONN_TYPE_UDP)
        m_bindTimer.Schedule(this, CCmTimeValue::FromUsec(kBindResendUsec), kBindResendCount);
}

bool CMmDataTransport::IntelSendBindByTimeOut()
{
    // False means either that no bind is waiting or that the send failed; only the second is
    // logged here.
    if (m_strBindMessage.empty()) return false;
    CmResult rv;
    if (!IsMediaSessionType(m_cSessionType)) {
        // Wraps the kept text without copying it, so m_strBindMessage must not change before Send
        // returns.
        CCmMessageBlock block(static_cast<uint32_t>(m_strBindMessage.size()), m_strBindMessage.data(),
                              CCmMessageBlock::DONT_DELETE, static_cast<uint32_t>(m_strBindMessage.size()));
        rv = Send(block);
    } else {
        rv = m_clientStun.SendStunBindRequest(m_pTransport);
    }
    if (rv != CM_OK) TV_LOG_THIS(2, "CMmDataTransport::IntelSendBindByTimeOut", "rv=" << rv);
    return rv == CM_OK;
}

void CMmDataTransport::OnTimer(CCmTimerWrapperID* aId)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnTimer";
    if (aId != &m_bindTimer) {
        torvel::SessionLogFailedCheck(kMethod, 1382, "FALSE");
        return;
    }
    TV_LOG_THIS(1, kMethod, "send_bind, " << m_dwStatus);
    if (!IntelSendBindByTimeOut()) TV_LOG_THIS(2, kMethod, "send_bind, error");
}

void CMmDataTransport::OnSend(ICmTransport*, CCmTransportParameter*)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnSend";
    if (!m_pTransport) {
        TV_LOG_THIS(3, kMethod, "datatpt=null");
        return;
    }
    // A bind that is still unanswered goes out again before the manager is told. Once the bind has
    // succeeded the text is empty and this does nothing, so the result can be ignored.
    IntelSendBindByTimeOut();
    const uint32_t flow = FlowType(kMethod);
    // Flow 0 stands for an unknown app type, which the manager is not asked to handle.
    if (flow && m_pClientSessionManager) m_pClientSessionManager->OnSend(m_pProxy, flow);
}

void CMmDataTransport::OnDataTptBindSucceed(uint64_t llConfId)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnDataTptBindSucceed";
    // 0 means not bound yet. ResetBindState leaves this id alone, so after a reconnect the channel
    // can bind to the same conference only. An answer for another one is dropped with status and
    // timer unchanged.
    if (m_llBoundConfId != 0 && m_llBoundConfId != llConfId) {
        TV_LOG_THIS(3, kMethod, "mconf=" << m_llBoundConfId << ", confid=" << llConfId);
        return;
    }
    TV_LOG_THIS(1, kMethod,
                "status=" << m_dwStatus << ", sess_type=" << unsigned(m_cSessionType) << ", crc_enabled="
                          << m_bCrcEnabled << ", newkey_enabled=" << m_bNewKeyEnabled
                          << ", strNewKey len=" << m_strNewKey.size());
    // Has to precede EnableCrcFeatureToVq, which refuses an id of 0 and derives the default key
    // from it.
    m_llBoundConfId = llConfId;
    // Only the first answer passes this test. A repeated one finds STATUS_BOUND and does not set
    // the keys again.
    if (m_dwStatus == STATUS_BIND_SENT && IsMediaSessionType(m_cSessionType)) EnableCrcFeatureToVq();
    m_dwStatus = STATUS_BOUND;
    // Resends have two sources, the timer and OnSend. Cancelling stops the first and clearing the
    // text stops the second.
    m_bindTimer.Cancel();
    m_strBindMessage.clear();
}

void CMmDataTransport::EnableCrcFeatureToVq()
{
    static constexpr const char* kMethod = "CMmDataTransport::EnableCrcFeatureToVq";
    // Not having the feature is normal and returns without a log line, whereas a missing transport
    // or conference id is logged as an error.
    if (!IsMediaSessionType(m_cSessionType) || !m_bCrcEnabled) return;
    if (!m_pTransport || m_llBoundConfId == 0) {
        TV_LOG_THIS(3, kMethod, "confid=" << m_llBoundConfId);
        return;
    }
    uint32_t on = 1;
    m_pTransport->SetOption(CM_OPT_TRANSPORT_CRC_ENABLE, &on);
    if (m_bNewKeyEnabled) {
        CCmString key;
        CCmString iv;
        const bool parsed = ParseNewKey(m_strNewKey, key, iv);
        // Parsing proves only that the record is well formed. The sizes are tested as well, since
        // a record with, say, a 5-byte key would parse.
        if (!parsed || !KeyLengthOk(key.size()) || iv.size() != kIvLength) {
            // Only lengths: the key material never reaches a log.
            TV_LOG_THIS(3, kMethod,
                        "strNewKey refused, len=" << m_strNewKey.size() << ", key len=" << key.size()
                                                  << ", iv len=" << iv.size());
        } else {
            m_pTransport->SetOption(CM_OPT_TRANSPORT_CRC_KEY, &key);
            m_pTransport->SetOption(CM_OPT_TRANSPORT_CRC_IV, &iv);
        }
    } else {
        // Without a key from the server both ends use the one made from the conference id; no IV
        // option is set in this case.
        CCmString key = MakeDefaultCrcKey(m_llBoundConfId);
        m_pTransport->SetOption(CM_OPT_TRANSPORT_CRC_KEY, &key);
    }
    TV_LOG_THIS(1, kMethod,
                "status=" << m_dwStatus << ", sess_type=" << unsigned(m_cSessionType) << ", crc_enabled="
                          << m_bCrcEnabled << ", newkey_enabled=" << m_bNewKeyEnabled
                          << ", strNewKey len=" << m_strNewKey.size());
}

void CMmDataTransport::SetDataCRCInfo(const CCmString& strEncKey, const CCmString& strEncIv,
                                      const CCmString& strDecKey, const CCmString& strDecIv)
{
    static constexpr const char* kMethod = "CMmDataTransport::SetDataCRCInfo";
    TV_LOG_THIS(1, kMethod,
                "enc key len=" << strEncKey.size() << ", enc iv len=" << strEncIv.size() << ", dec key len="
                               << strDecKey.size() << ", dec iv len=" << strDecIv.size());
    // All four values or none: with one of them empty the present module stays in use.
    if (strEncKey.empty() || strEncIv.empty() || strDecKey.empty() || strDecIv.empty()) return;
    // Checked in advance because the setters return nothing; a bad length would only show as a
    // direction without a key.
    if (!CMmCrcModule::IsKeyAccepted(strEncKey, strEncIv) || !CMmCrcModule::IsKeyAccepted(strDecKey, strDecIv)) {
        TV_LOG_THIS(3, kMethod, "key lengths refused");
        return;
    }
    // A new module, swapped in: a Send in flight keeps the one it took.
    auto module = std::make_shared<CMmCrcModule>(m_llConfId, m_dwUserId, m_cSessionType);
    // Received trailers are checked with the decrypt pair, and sent ones are made with the encrypt
    // pair.
    module->SetDecryptKey(strDecKey, strDecIv);
    module->SetEncryptKey(strEncKey, strEncIv);
    // The module is keyed before the lock is taken, so a concurrent Send waits only for the
    // pointer swap.
    Locked lock(*m_pMutex);
    m_pCrcModule = std::move(module);
}

void CMmDataTransport::InitPeerIceInfo(const CCmString& strLocalIcePwd, const CCmString& strLocalIceUfrag,
                                       const CCmString& strRemoteIcePwd, const CCmString& strRemoteIceUfrag)
{
    // Must come before Connect, which copies these values into its connector; OnConnectIndication
    // passes them to m_clientStun. Calling it later does not change a connector that is already
    // running.
    m_strLocalIcePwd = strLocalIcePwd;
    m_strLocalIceUfrag = strLocalIceUfrag;
    m_strRemoteIcePwd = strRemoteIcePwd;
    m_strRemoteIceUfrag = strRemoteIceUfrag;
}

CmResult CMmDataTransport::SetConnMode(uint32_t dwMode)
{
    // Takes effect at the next Connect. The value is not checked here.
    m_dwConnMode = dwMode;
    return CM_OK;
}

CmResult CMmDataTransport::GetTransptType(uint8_t* pType)
{
    uint8_t type;
    // These numbers differ from the STUN ones in OnConnectIndication: UDP is 0 here and 1 there,
    // so the two must not be mixed.
    switch (m_dwConnType) {
        case CONN_TYPE_UDP:
            type = 0;
            break;
        case CONN_TYPE_TCP:
            type = 1;
            break;
        case CONN_TYPE_OTHER3:
            type = 2;
            break;
        case CONN_TYPE_OTHER4:
            type = 3;
            break;
        default:
            TV_LOG_THIS(3, "CMmDataTransport::GetTransptType", "Error, " << m_dwConnType);
            return CM_ERROR_FAILURE;
    }
    // Null is allowed and turns the call into a test of whether the type is known.
    if (pType) *pType = type;
    return CM_OK;
}

void CMmDataTransport::GetConnInfoFlowType(MmStConnInfo& aInfo, uint32_t& dwFlowType)
{
    static constexpr const char* kMethod = "CMmDataTransport::GetConnInfoFlowType";
    // Without a transport both outputs keep the caller's values, so callers must initialize them,
    // as ReportConnInfo does with flow 0.
    if (!m_pTransport) {
        TV_LOG_THIS(3, kMethod, "datatpt=null");
        return;
    }
    dwFlowType = FlowType(kMethod);
    CCmInetAddr peer;
    m_pTransport->GetOption(CM_OPT_TRANSPORT_PEER_ADDR, &peer);
    aInfo.m_wPort = peer.GetPort();
    aInfo.m_dwReserved = 0;
    aInfo.m_strAddr = peer.GetIpDisplayName();
}

uint32_t CMmDataTransport::GetStunRequestCount()
{
    // Requests are counted in two places, by m_clientStun and by the detection connector. With 2
    // in one and 3 in the other the answer is 5.
    uint32_t count = m_clientStun.GetStunRequestCount();
    if (ICmStunDetectionConnector* c = StunConnector()) count += c->GetStunRequestCount();
    return count;
}

bool CMmDataTransport::IsGoProxy()
{
    ICmStunDetectionConnector* c = StunConnector();
    // Without a STUN connector the answer is simply no; IsProxyConnected follows the same rule.
    return c && c->IsGoProxy();
}

bool CMmDataTransport::IsProxyConnected()
{
    ICmStunDetectionConnector* c = StunConnector();
    return c && c->IsProxyConnected();
}

void CMmDataTransport::ResetBindState()
{
    {
        // Only the connection type needs the lock, because TakeSendState reads it; the fields
        // below are not read there.
        Locked lock(*m_pMutex);
        m_dwConnType = CONN_TYPE_NONE;
    }
    // Flags and new key belong to one bind and must be supplied again for the next. m_pCrcModule
    // is left in place, so trailers go on with the keys from SetDataCRCInfo after a reconnect.
    m_bCrcEnabled = 0;
    m_bNewKeyEnabled = 0;
    m_strNewKey.clear();
    m_dwStatus = STATUS_IDLE;
    m_bindTimer.Cancel();
    m_strBindMessage.clear();
}

void CMmDataTransport::ReportConnInfo()
{
    MmStConnInfo info;
    uint32_t flow = 0;
    GetConnInfoFlowType(info, flow);
    if (m_pClientSessionManager) m_pClientSessionManager->OnDataConnInfo(info, flow, m_pProxy);
}

void CMmDataTransport::OnStunBindFinish(ICmStunDetectionConnector* pConnector, ICmTransport* pTranter)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnStunBindFinish";
    TV_LOG_THIS(1, kMethod,
                "pConnector=" << torvel::ThisText(pConnector) << ", pTranter=" << torvel::ThisText(pTranter));
    // Drops what is left of a partly received unit, which must not be joined to bytes that arrive
    // after this point.
    m_rawTcp.Reset();
    // A null pTranter means that the bind succeeded on the transport already in use. Otherwise
    // pTranter is a new transport that takes its place.
    if (!pTranter) {
        TV_LOG_THIS(1, kMethod, "success");
        // Read before the owner hears of it: the owner may delete this transport.
        IMmTransportManager* manager = m_pClientSessionManager;
        CMmDataTransportProxy* proxy = m_pProxy;
        const uint32_t flow = FlowType(kMethod);
        if (m_pOwner) m_pOwner->OnMcsStunBindRespNew(0, this);
        if (manager) manager->OnStunBindFinish(proxy, flow, false);
        return;
    }
    if (!m_pClientSessionManager) {
        torvel::SessionLogFailedCheck(kMethod, 2068, "m_pClientSessionManager");
        return;
    }
    if (!pConnector) {
        torvel::SessionLogFailedCheck(kMethod, 2069, "pConnector");
        return;
    }
    // The old transport is released further down, so taking it over as its own replacement is
    // refused.
    if (pTranter == m_pTransport) {
        torvel::SessionLogFailedCheck(kMethod, 2071, "pTranter != m_pTransport.Get()");
        return;
    }
    // Done before the old connection is dropped: if the new transport refuses the sink, the old
    // one stays in use.
    if (pTranter->OpenWithSink(static_cast<ICmTransportSink*>(this)) != CM_OK) {
        torvel::SessionLogFailedCheck(kMethod, 2074, "CM_SUCCEEDED(res)");
        return;
    }
    // Both references are taken before the base drops its own. The connector may be the very one
    // that m_pConnector holds, and it could otherwise be destroyed just before it is stored again.
    pTranter->AddReference();
    pConnector->AddReference();
    {
        Locked lock(*m_pMutex);
        // Calls the base version, so that status, bind state and CRC settings survive the change
        // of transport.
        CMmSessionTransport::Disconnect(CM_OK);
        m_pConnector = pConnector;
        m_pTransport = pTranter;
    }
    // Socket options do not carry over from the old transport, and the peer address may differ, so
    // both are dealt with again before the manager hears of the change.
    SetMediaOptions(pTranter, kMethod, "pTranter = ", 2121);
    ReportConnInfo();
    m_pClientSessionManager->OnStunBindFinish(m_pProxy, FlowType(kMethod), true);
}

void CMmDataTransport::OnDisconnect(CmResult aReason, ICmTransport* pTransport)
{
    TV_LOG_THIS(1, "CMmDataTransport::OnDisconnect",
                "pTransport = " << torvel::ThisText(pTransport) << ",reason = " << aReason);
    if (IsMediaSessionType(m_cSessionType)) {
        // A media session loses only its connection here. The bind state stays, and m_clientStun
        // decides what follows; the owner is not told at this point.
        DropConnection();
        m_clientStun.OnDisconnect(aReason, pTransport);
        return;
    }
    // The clean-up comes before the report, since the owner may delete this transport or connect
    // again from its callback.
    Disconnect(CM_OK);
    if (m_pOwner) m_pOwner->OnDisconnect(aReason, this);
}

void CMmDataTransport::OnDataTptDisconnect(uint32_t aReason)
{
    TV_LOG_THIS(1, "CMmDataTransport::OnDataTptDisconnect", "aReason=" << aReason);
    // Like the last part of OnDisconnect, but open to media sessions too: a full clean-up first,
    // then the owner gets the reason.
    Disconnect(CM_OK);
    if (m_pOwner) m_pOwner->OnDisconnect(aReason, this);
}

void CMmDataTransport::OnStunBindReconnect()
{
    if (m_pOwner) m_pOwner->OnStunBindReconnect();
}

void CMmDataTransport::OnReceive(CCmMessageBlock& aData, ICmTransport* pTransport, CCmTransportParameter* aPara)
{
    // A stream does not keep packet boundaries, so media bytes first go through m_rawTcp.
    // Datagrams and the PDUs of other sessions are taken as whole units.
    if (IsMediaSessionType(m_cSessionType) && m_bConnected && m_dwConnType != CONN_TYPE_UDP) {
        m_rawTcp.InputReceivedData(aData, pTransport);
        return;
    }
    OnReceiveSingleData(aData, pTransport, aPara);
}

void CMmDataTransport::OnDataReceivedIndication(CCmMessageBlock& aData, ICmTransport* pTransport)
{
    OnReceiveSingleData(aData, pTransport, nullptr);
}

void CMmDataTransport::OnReceivePdu(CCmMessageBlock& aData)
{
    // The type byte is looked at once: a first block that holds it (every received
    // packet) is read in line, anything else through the chain.
    uint8_t type = MM_SESSION_PDU_TYPE_BASE;
    const CCmMessageBlock& view = aData;
    const char* top = view.GetTopLevelReadPtr();
    // With an empty chain typed stays false and type keeps its initial value, so nothing is
    // consumed.
    const bool typed =
        (top && view.GetTopLevelLength() > 0) ? (type = uint8_t(*top), true) : aData.Peek(&type, 1) == CM_OK;
    // The owner sees these media types first and with the type byte still in front, so this has to
    // stay before the read below.
    if (typed &&
        (type == MM_SESSION_PDU_TYPE_VOIP_DATA_COMBINED || type == MM_SESSION_PDU_TYPE_SVC_ENGINE_DATA ||
         type == MM_SESSION_PDU_TYPE_STRELVO_VIDEO_DATA ||
         type == MM_SESSION_PDU_TYPE_MEDIA_STREAMING_DATA) &&
        m_pOwner)
        m_pOwner->OnRecvMediaData(aData);
    // Every handler gets the block after its type byte.
    if (typed) aData.Read(nullptr, 1);
    // Without a manager these types are dropped, and the return keeps them out of the unknown-type
    // log.
    IMmTransportManager* manager = m_pClientSessionManager;
    switch (type) {
        case MM_SESSION_PDU_TYPE_APP_DATA_ZOV2:
            if (manager) manager->OnMCSZOV2DataReceive(&aData, m_pProxy);
            return;
        case MM_SESSION_PDU_TYPE_VOIP_DATA_COMBINED:
            if (manager) manager->OnMCSVoipDataCombinedReceive(&aData, m_pProxy, this);
            return;
        case MM_SESSION_PDU_TYPE_APP_COMMAND_Q58:
            if (manager) manager->OnMcsSvcCmdRecv(&aData, m_pProxy);
            return;
        case MM_SESSION_PDU_TYPE_SVC_ENGINE_DATA:
            if (manager) manager->OnMcsSvcEngineDataRecv(&aData, m_pProxy);
            return;
        case MM_SESSION_PDU_TYPE_STRELVO_VIDEO_DATA:
            if (manager) manager->OnMcsStrelvoDataRecv(&aData, m_pProxy);
            return;
        case MM_SESSION_PDU_TYPE_MEDIA_STREAMING_DATA:
            if (manager) manager->OnMcsMediaStreamingDataRecv(&aData, m_pProxy);
            return;
        default:
            return OnReceiveOtherPdu(type, aData);
    }
}

// Holds the rare types and their logging. The attributes keep this code out of OnReceivePdu, which
// runs for each packet.
[[gnu::noinline, gnu::cold]] void CMmDataTransport::OnReceiveOtherPdu(uint8_t aType, CCmMessageBlock& aData)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnReceiveSingleData";
    switch (aType) {
        case MM_SESSION_PDU_TYPE_BIND_DATA_CHANNEL_RSPN:
            // The result is peeked for the log, so the owner still gets the whole answer to parse.
            TV_LOG_THIS(1, kMethod, "Bind Response, " << PeekResult(aData));
            if (m_pOwner) m_pOwner->OnMCSBindDataChannel(&aData, this);
            return;
        case MM_SESSION_PDU_TYPE_BIND_DATA_TPT_RSPN_NEW:
            TV_LOG_THIS(1, kMethod, "New Bind Response, status=" << PeekResult(aData));
            if (m_pOwner) m_pOwner->OnMcsBindRespNew(&aData, this);
            return;
        case MM_SESSION_PDU_TYPE_IGNORED_66:
            return;
        case MM_SESSION_PDU_TYPE_PROXY_NOTICE_211:
            if (m_pOwner) m_pOwner->OnRecvQosDataPdu(aData);
            return;
        case MM_SESSION_PDU_TYPE_QOS_CONTROL:
            if (m_pOwner) m_pOwner->OnRecvQosControlPdu(aData);
            return;
        default:
            break;
    }
    IMmTransportManager* manager = m_pClientSessionManager;
    // Types for the owner were dealt with above and do not need a manager. What is left is dropped
    // silently without one.
    if (!manager) return;
    if (aType == MM_SESSION_PDU_TYPE_QOS_DOWNLINK_REPORT) {
        manager->OnMcsDownLinkReport(&aData, FlowType(kMethod), m_pProxy);
        return;
    }
    TV_LOG_THIS(3, kMethod, "unknow type = " << unsigned(aType));
}

void CMmDataTransport::OnReceiveSingleData(CCmMessageBlock& aData, ICmTransport* pTransport,
                                           CCmTransportParameter*)
{
    if (!IsMediaSessionType(m_cSessionType)) return OnReceivePdu(aData);
    OnReceiveMedia(aData, pTransport);
}

void CMmDataTransport::OnReceiveMedia(CCmMessageBlock& aData, ICmTransport* pTransport)
{
    static constexpr const char* kMethod = "CMmDataTransport::OnReceiveSingleData";
    // Raw media: one flat copy for the check and the hand-over, into a buffer kept across
    // packets. A host that pumps inside the sink's callback may bring the next packet
    // here while the buffer is still handed out: that one gets a buffer of its own.
    CCmString own;
    // The outermost call uses m_rawBuffer. If its callback leads back here, the inner call sees
    // the flag and fills its own string, so the bytes the outer receiver still reads are not
    // overwritten.
    const bool nested = m_bRawBufferInUse;
    CCmString& bytes = nested ? own : m_rawBuffer;
    FlattenInto(aData, bytes);
    m_bRawBufferInUse = true;
    struct Release {
        bool& inUse;
        bool keep;
        // Restores the earlier state: an inner call leaves the flag set for the outer one, and
        // only the outermost clears it.
        ~Release() { inUse = keep; }
    } release{m_bRawBufferInUse, nested};
    uint32_t length = static_cast<uint32_t>(bytes.size());
    if (length == 0) {
        torvel::SessionLogFailedCheck(kMethod, 843, "nRead > 0");
        return;
    }
    uint32_t at = 0;
    // A unit from a stream still carries its prefix. It is stepped over through `at`, so that
    // everything below sees the same layout as in a datagram.
    if (m_dwConnType != CONN_TYPE_UDP && m_bConnected) {
        // Tested before the prefix is subtracted, since the unsigned length would otherwise wrap.
        if (length < 2) {
            torvel::SessionLogFailedCheck(kMethod, 846, "nRead >= 2");
            return;
        }
        at = torvel::stun::kFramePrefixSize;
        length -= torvel::stun::kFramePrefixSize;
    }
    // Restarted before the packet is judged, so any non-empty arrival counts as a sign of life,
    // STUN messages and later rejects included.
    m_clientStun.RestartRecvTimer();
    const uint8_t first = length ? uint8_t(bytes[at]) : 0;
    // The first byte tells the protocols apart. RTP and RTCP version 2 have 10 as their top two
    // bits, which gives 0x80 to 0xBF; STUN messages start with two zero bits.
    if (first >= 0x80 && first <= 0xBF) {
        if (length < 2) {
            torvel::SessionLogFailedCheck(kMethod, 855, "nRead >= 2");
            return;
        }
        if (m_pCrcModule) {
            // The block is only a view, so the check moves its write pointer and leaves the buffer
            // as it is. The shorter length has to be read back afterwards: 1016 bytes become 1000.
            CCmMessageBlock block(length, bytes.data() + at, CCmMessageBlock::DONT_DELETE, length);
            if (m_pCrcModule->VerifyCrcCipher(block) != CM_OK) {
                TV_LOG_THIS(3, kMethod, "verify CRC cipher failed!");
                return;
            }
            length = block.GetChainedLength();
        }
        const uint32_t rtp = IsRtpPayloadType(uint8_t(bytes[at + 1])) ? 1 : 0;
        // The pointer leads into a buffer that the next packet overwrites, so a receiver that
        // needs the bytes after the callback has to copy them.
        if (m_pClientSessionManager)
            m_pClientSessionManager->OnMcsVRXDataRecv(length, bytes.data() + at, rtp, m_pProxy, m_dwAppType);
        return;
    }
    if (first < 2) {
        // Gets the original chain, not the flat copy, so on a stream the prefix is still in front.
        m_clientStun.ProcessMessage(aData, pTransport);
        return;
    }
    // Anything else is not ours: dropped without a line.
}

}  // namespace _NEWCS_
