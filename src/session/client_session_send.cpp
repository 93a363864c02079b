// Sending: media and application data through the data-transport proxies, commands,
// role changes, channel requests, client information and large RTCP packets through the
// command transport; and the set-up of the media encryptor the send path uses.

#include <atomic>
#include <cstring>
#include <new>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dvoutil/scrub.h"
#include "foundation/pdu/command_pdus.h"
#include "foundation/pdu/data_pdus.h"
#include "foundation/pdu/session_requests.h"
#include "security/new_mult_media_encrypt.h"
#include "session/client_session.h"
#include "transport/command_transport.h"
#include "transport/data_transport.h"
#include "transport/data_transport_proxy.h"

namespace _NEWCS_ {

namespace {

// Consecutive failed sends of each SendData form, shared by every session of the process.
std::atomic<uint32_t> g_blockSendFailures{0};
// Counted apart from the block form, so a success in one form does not end a run of failures in
// the other.
std::atomic<uint32_t> g_textSendFailures{0};

constexpr uint32_t kFailureLogEvery = 200;
// Measured over the whole block chain, and a packet of exactly 1200 bytes still goes through the
// proxy; from 1201 on, RTCP over UDP takes the command transport.
constexpr uint32_t kRtcpUdpLimit = 1200;
constexpr uint32_t kVoipClearHeader = 17;
// The largest length that the uint16_t casts in SendDataNew keep; 65,536 would turn into 0.
constexpr uint32_t kU16Limit = 0xFFFF;
constexpr uint32_t kEncryptBufferSize = 1536;

// Holds m_mutexDataTpt for a scope; a lock that failed is not undone.
class DataTptLock {
public:
    // Takes the lock at once and records whether that worked, so the destructor gives back exactly
    // what was taken.
    explicit DataTptLock(CCmMutexThread& mutex) : m_mutex(mutex), m_locked(mutex.Lock() == CM_OK) {}
    ~DataTptLock()
    {
        if (m_locked) m_mutex.UnLock();
    }
    // A copied guard would unlock the same mutex a second time at the end of its own scope.
    DataTptLock(const DataTptLock&) = delete;
    DataTptLock& operator=(const DataTptLock&) = delete;

private:
    CCmMutexThread& m_mutex;
    bool m_locked;
};

// The block a PDU is encoded into: exactly its encoded size.
template <class Pdu>
CmResult EncodeInto(const Pdu& pdu, uint32_t length, CCmMessageBlock*& block)
{
    // On CM_OK the caller owns the block and has to delete it. On every failure block is null, so
    // callers can return without freeing anything.
    block = new (std::nothrow) CCmMessageBlock(length);
    if (!block) return CM_ERROR_OUT_OF_MEMORY;
    const CmResult res = pdu.Encode(*block);
    if (res != CM_OK) {
        delete block;
        block = nullptr;
    }
    return res;
}

}  // namespace

// Narrows the transport's answer to the uint8_t in which the send methods take a flow type.
uint8_t CMmClientSession::FlowTypeOfAppData(uint32_t appDataType)
{
    return static_cast<uint8_t>(CMmDataTransport::FlowTypeOf(appDataType));
}

// Session types 32 and 64 have two proxies, told apart by the flow type.
static uint32_t SendAppDataType(uint8_t sessionType, uint32_t ownType, uint8_t flowType)
{
    // Here the flow of the packet at hand decides; the other types look up by their own
    // m_app_data_type, whatever flow type the caller gave.
    if (sessionType == 32 || sessionType == 64) return CMmClientSession::FlowTypeToAppDataType(flowType);
    return ownType;
}

// Common path of the block and the text form of SendData. Lookup and send happen under one hold of
// m_mutexDataTpt, so nobody who takes that mutex can get in between. hadProxy lets the caller tell
// a missing proxy from a send that was refused.
CmResult CMmClientSession::SendThroughDataTpt(CCmMessageBlock& packet, uint8_t flowType, bool isRtcp,
                                              const char* method, bool& hadProxy)
{
    DataTptLock lock(m_mutexDataTpt);
    CMmDataTransportProxy* proxy = GetDataTptByAppDataType(SendAppDataType(m_cSessionType, m_app_data_type, flowType));
    hadProxy = proxy != nullptr;
    if (!proxy) {
        TV_CHECK_FAILED(method, "p_data_tpt");
        return CM_ERROR_NULL_POINTER;
    }
    // Both conditions matter: a 1300-byte RTCP packet on a UDP proxy is wrapped for the command
    // transport, while a media packet of that size stays with the proxy. The transport lock is
    // still held during that detour, and its result is counted like that of a normal send.
    if (isRtcp && proxy->UdpConnType() && packet.GetChainedLength() > kRtcpUdpLimit)
        return SendRTCPDataPdu(packet, flowType, isRtcp);
    return proxy->SendMultiMediaData(&packet, m_cSessionType);
}

// A send that fails again and again is logged once in kFailureLogEvery times; a flow without
// a proxy is no failed send.
template <class Log>
static int CountedSendResult(CmResult res, bool hadProxy, std::atomic<uint32_t>& failures, Log log)
{
    // Neither raises nor resets the counter, and res is not looked at.
    if (!hadProxy) return CM_ERROR_NULL_POINTER;
    if (res == CM_OK) {
        // One success ends the run, so the next failure is logged at once.
        failures.store(0);
        return 0;
    }
    // fetch_add returns the count before the increment, so failures 1, 201 and 401 of an unbroken
    // run are logged and the ones between are not. Being atomic, it gives each of several failing
    // sessions its own number.
    if (failures.fetch_add(1) % kFailureLogEvery == 0) log();
    return CM_ERROR_FAILURE;
}

// The packet stays the caller's. Whatever error the transport gave, the caller sees just 0,
// CM_ERROR_FAILURE or, without a proxy, CM_ERROR_NULL_POINTER.
int CMmClientSession::SendData(CCmMessageBlock& packet, uint8_t flowType, bool isRtcp)
{
    static constexpr const char* kMethod = "CMmClientSession::SendData";
    // Read before the transport lock is taken, as a quick refusal; the lookup under the lock still
    // decides whether there is a proxy to send on.
    if (m_dwSessionStatus.load() != STATUS_DATA_BOUND) return CM_ERROR_FAILURE;
    bool hadProxy = false;
    const CmResult res = SendThroughDataTpt(packet, flowType, isRtcp, kMethod, hadProxy);
    return CountedSendResult(res, hadProxy, g_blockSendFailures, [&] {
        TV_LOG_THIS(3, kMethod, kMethod << ":" << __LINE__ << " Failed: res == CM_OK");
    });
}

int CMmClientSession::SendData(uint32_t length, const char* data, uint8_t flowType)
{
    static constexpr const char* kMethod = "CMmClientSession::SendData";
    if (m_dwSessionStatus.load() != STATUS_DATA_BOUND) return CM_ERROR_FAILURE;
    if (!data) {
        TV_CHECK_FAILED(kMethod, "lpData");
        return CM_ERROR_NULL_POINTER;
    }
    // An empty payload gives the same code as a null pointer, so the result alone does not tell
    // the two apart; the check text does.
    if (length == 0) {
        TV_CHECK_FAILED(kMethod, "dwLength > 0");
        return CM_ERROR_NULL_POINTER;
    }
    // The block lives in this stack frame and is built on the caller's own pointer, so data has to
    // stay readable until the call returns.
    CCmMessageBlock block(length, data, CCmMessageBlock::DONT_DELETE, length);
    bool hadProxy = false;
    // The false keeps this form off the RTCP detour, whatever the length.
    const CmResult res = SendThroughDataTpt(block, flowType, false, kMethod, hadProxy);
    return CountedSendResult(res, hadProxy, g_textSendFailures, [&] { TV_CHECK_FAILED(kMethod, "res == CM_OK"); });
}

// Passes everything on with an ext of 0; SendDataNew makes the same status check again for those
// who call it directly.
int CMmClientSession::SendData(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence,
                               uint32_t length, uint8_t* data, uint16_t flags, uint16_t extra)
{
    if (m_dwSessionStatus.load() != STATUS_DATA_BOUND) return CM_ERROR_FAILURE;
    return SendDataNew(sid, tag, flowType, kind, sequence, length, data, flags, extra, 0);
}

// The session type picks the PDU: 8 a combined VoIP PDU, 4 a CMmAppDataSvcEngine, 32 an
// AppMediaStreamingData. The two unnamed parameters, which SendData fills with kind and sequence,
// are ignored. The encoded block is this method's own and is freed on each path that created one.
int CMmClientSession::SendDataNew(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t, uint16_t, uint32_t length,
                                  uint8_t* data, uint16_t flags, uint16_t extra, uint32_t ext)
{
    static constexpr const char* kMethod = "CMmClientSession::SendDataNew";
    if (m_dwSessionStatus.load() != STATUS_DATA_BOUND) return CM_ERROR_FAILURE;
    const uint32_t appDataType = FlowTypeToAppDataType(flowType);
    // The types are compared as bits: a session whose m_app_data_type is 24 takes flows that map
    // to 8 or 16 and refuses one that maps to 4. A flow type that maps to 0 is refused too.
    if (appDataType == 0 || (appDataType & m_app_data_type) == 0) {
        TV_LOG_THIS(3, kMethod,
                    "flow_type, " << unsigned(flowType) << ", sess_type: " << unsigned(m_cSessionType)
                                  << ", app_data_type: " << appDataType
                                  << ", m_app_data_type: " << m_app_data_type);
        return CM_ERROR_FAILURE;
    }
    // The last else below treats whatever passes here as type 32, so a new session type needs a
    // change in both places.
    if (m_cSessionType != 4 && m_cSessionType != 8 && m_cSessionType != 32) {
        TV_CHECK_FAILED(kMethod, "FALSE");
        return CM_ERROR_FAILURE;
    }
    // PDUs 80 and 209 carry a 16-bit length: a longer payload would be cut on the wire.
    if (m_cSessionType != 8 && length > kU16Limit) {
        TV_CHECK_FAILED(kMethod, "dwLength <= 0xFFFF");
        return CM_ERROR_INVALID_ARG;
    }
    const char* payload = reinterpret_cast<const char*>(data);
    CCmMessageBlock* block = nullptr;
    CmResult res;
    {
        // Held from the encryption through the send: the encryptor's output buffer is
        // shared by its callers, and InitEncryptEx replaces the encryptor under this lock.
        DataTptLock lock(m_mutexDataTpt);
        if (m_cSessionType == 8) {
            // The member serves the send side as encryptor, whatever its name says; sessions of
            // types 4 and 32 do not use it here.
            if (m_pDecryption) {
                uint8_t* out = nullptr;
                uint32_t outLength = 0;
                // Success is 0. The output then replaces the caller's payload and length together,
                // since its size need not be that of the input.
                if (m_pDecryption->MultiMediaDataEncrypt(data, length, &out, &outLength, kVoipClearHeader) != 0) {
                    TV_CHECK_FAILED(kMethod, "res == CM_OK");
                    return CM_ERROR_FAILURE;
                }
                payload = reinterpret_cast<const char*>(out);
                length = outLength;
                // Set on the encrypted path alone, so the receiver of m_wValues[0] can tell the
                // two kinds apart: flags of 0x0002 go out as 0x0102.
                flags |= 0x100;
            }
            CMmVOIPDataCombinedPDUQ58 pdu;
            pdu.m_ChannelId = sid;
            pdu.m_wValues[0] = flags;
            pdu.m_wValues[1] = extra;
            // Takes the full 32-bit length, unlike the casts in the other branches; its result
            // tells whether the packet was accepted, and a refused one is not encoded.
            res = pdu.AppendPacket(payload, length);
            if (res == CM_OK) res = EncodeInto(pdu, pdu.GetLength(), block);
        } else if (m_cSessionType == 4) {
            CMmAppDataSvcEngine pdu;
            pdu.m_byDataKind = 1;
            pdu.m_wValue = flags;
            pdu.m_UserId = m_UserID;
            pdu.m_SourceId = sid;
            pdu.m_byValue = tag;
            pdu.m_SessionId = m_dwSessionId;
            // Just the low byte of ext travels: 0x1FF would go out as 0xFF.
            pdu.m_Ext = MmDataExtRecord(0, 0, static_cast<uint8_t>(ext));
            pdu.m_byValue2 = flowType;
            // The cast loses nothing, because types 4 and 32 were held to 65,535 bytes above.
            pdu.SetData(payload, static_cast<uint16_t>(length));
            res = EncodeInto(pdu, pdu.GetLength(), block);
        } else {
            AppMediaStreamingData pdu;
            // The same values sit in other fields than in the type-4 PDU: there flow type and tag
            // are m_byValue2 and m_byValue, here m_bySecond and m_byThird.
            pdu.m_bySecond = flowType;
            pdu.m_wValue = flags;
            pdu.m_SessionId = m_dwSessionId;
            pdu.m_UserId = m_UserID;
            pdu.m_SourceId = sid;
            pdu.m_byThird = tag;
            pdu.m_Ext = MmDataExtRecord(0, 0, static_cast<uint8_t>(ext));
            pdu.SetData(payload, static_cast<uint16_t>(length));
            res = EncodeInto(pdu, pdu.GetLen(), block);
        }
        // The three branches meet here. block is still null after a failure, so there is nothing
        // to free.
        if (res != CM_OK) {
            TV_CHECK_FAILED(kMethod, "res == CM_OK");
            return CM_ERROR_FAILURE;
        }
        // Type 32 has two proxies and needs the app data type of this flow; types 4 and 8 look up
        // by the session's own.
        CMmDataTransportProxy* proxy =
            GetDataTptByAppDataType(m_cSessionType == 32 ? appDataType : m_app_data_type);
        if (!proxy) {
            delete block;
            TV_CHECK_FAILED(kMethod, "p_data_tpt");
            return CM_ERROR_NULL_POINTER;
        }
        res = proxy->SendMultiMediaData(block, m_cSessionType);
    }
    // The block belongs to this method throughout the send, so it goes whether or not the send
    // worked.
    delete block;
    if (res != CM_OK) {
        TV_CHECK_FAILED(kMethod, "res == CM_OK");
        return CM_ERROR_FAILURE;
    }
    return 0;
}

// Wraps a packet for the command transport; CMmClientSessionManager::OnRTCPData handles the same
// PDU on the way in. isRtcp is merely logged. A failed send returns the transport's own code, not
// a general one.
int CMmClientSession::SendRTCPDataPdu(CCmMessageBlock& packet, uint8_t flowType, uint8_t isRtcp)
{
    static constexpr const char* kMethod = "CMmClientSession::SendRTCPDataPdu";
    TV_LOG_THIS(1, kMethod,
                "flowType =" << unsigned(flowType) << ", isRtcp = " << unsigned(isRtcp)
                             << ", size = " << packet.GetChainedLength());
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return CM_ERROR_FAILURE;
    }
    // The PDU takes the packet as one piece, so a chain of blocks is flattened first.
    CMmRTCPDataPDU pdu(FlowTypeToAppDataType(flowType), packet.FlattenChained());
    CCmMessageBlock* block = nullptr;
    if (EncodeInto(pdu, pdu.GetLength(), block) != CM_OK) return CM_ERROR_FAILURE;
    const CmResult res = m_pCmdTransport->Send(*block);
    delete block;
    return res;
}

// The join gates of commands and role changes; 0 when the command may go.
static int CommandGate(const CMmClientSession& s, const char* method)
{
    // Both refusals return CM_ERROR_NOT_JOINED; the log text is what tells a held-back join from
    // one that is not confirmed yet.
    if (s.delayJoinMcs) {
        TV_LOG(2, method, ", ignore all commands before SendJoinRequest!");
        return CM_ERROR_NOT_JOINED;
    }
    if (!s.bJoinConfirmed) {
        TV_LOG(2, method, ", session NOT joined, ignore all commands!");
        return CM_ERROR_NOT_JOINED;
    }
    return 0;
}

// Encodes a command PDU (76 or 51) and sends it on the command transport.
template <class Pdu>
static int SendCommandPdu(CMmClientSession& s, const char* method, CMmSID target, uint8_t kind, uint32_t length,
                          uint8_t* data, uint16_t value)
{
    Pdu pdu;
    pdu.m_byCommand = kind;
    pdu.m_PeerId = target;
    pdu.m_wValue = value;
    pdu.m_SessionId = s.m_dwSessionId;
    pdu.SetData(reinterpret_cast<const char*>(data), length);
    CCmMessageBlock* block = nullptr;
    // Command bytes of 65,535 or more do not fit the string form: nothing goes out.
    if (EncodeInto(pdu, pdu.GetLength() + Pdu::kSendBlockExtra, block) != CM_OK) {
        TV_CHECK_FAILED(method, "res == CM_OK");
        return CM_ERROR_INVALID_ARG;
    }
    // The callers have tested this pointer already; a null one at this point also means freeing
    // the block.
    if (!s.m_pCmdTransport) {
        delete block;
        TV_CHECK_FAILED(method, "m_pCmdTransport");
        return CM_ERROR_NULL_POINTER;
    }
    const CmResult res = s.m_pCmdTransport->Send(*block);
    delete block;
    return res;
}

// The transport is tested before the join gate, so a session with neither gets
// CM_ERROR_NULL_POINTER, not CM_ERROR_NOT_JOINED.
int CMmClientSession::SendCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value)
{
    static constexpr const char* kMethod = "CMmClientSession::SendCommand";
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return CM_ERROR_NULL_POINTER;
    }
    if (int gate = CommandGate(*this, kMethod)) return gate;
    return SendCommandPdu<CMmApplicationCommandPduQ58>(*this, kMethod, target, kind, length, data, value);
}

// Differs from SendCommand in the PDU and in having no join gate: a play command goes out even
// while the join is held back or unconfirmed.
int CMmClientSession::SendPlayCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data,
                                      uint16_t value)
{
    static constexpr const char* kMethod = "CMmClientSession::SendPlayCommand";
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return CM_ERROR_NULL_POINTER;
    }
    return SendCommandPdu<CMmApplicationCommandPDUZOV2>(*this, kMethod, target, kind, length, data, value);
}

int CMmClientSession::ChangeRole(uint32_t userId, uint32_t role)
{
    static constexpr const char* kMethod = "CMmClientSession::ChangeRole";
    TV_LOG_THIS(1, kMethod,
                "SessionType = " << unsigned(m_cSessionType) << ", UserID = " << userId << ", dwRole = " << role);
    // Here the gate comes before the transport test, the reverse of SendCommand, so an unjoined
    // session without a transport gets CM_ERROR_NOT_JOINED.
    if (int gate = CommandGate(*this, kMethod)) return gate;
    CMmChangeRoleRequest pdu(m_dwSessionId, userId, role, 0);
    CCmMessageBlock* block = nullptr;
    if (EncodeInto(pdu, CMmChangeRoleRequest::GetLength(), block) != CM_OK) {
        TV_CHECK_FAILED(kMethod, "res == CM_OK");
        return CM_ERROR_INVALID_ARG;
    }
    if (!m_pCmdTransport) {
        delete block;
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return CM_ERROR_NULL_POINTER;
    }
    const CmResult res = m_pCmdTransport->Send(*block);
    delete block;
    return res;
}

int CMmClientSession::JoinChannel(uint32_t userId, uint32_t channelId, uint32_t value)
{
    TV_LOG_THIS(1, "CMmClientSession::JoinChannel",
                "SessionType = " << unsigned(m_cSessionType) << ", Conf id = " << m_llConfId
                                 << ", UserID = " << userId << ", ChannelID = " << channelId);
    return JoinChannelImpl(userId, channelId, value);
}

int CMmClientSession::LeaveChannel(uint32_t userId, uint32_t channelId, uint32_t value)
{
    TV_LOG_THIS(1, "CMmClientSession::LeaveChannel",
                "SessionType = " << unsigned(m_cSessionType) << ", Conf id = " << m_llConfId
                                 << ", UserID = " << userId << ", ChannelID = " << channelId);
    return LeaveChannelImpl(userId, channelId, value);
}

// 15 and 17 share their encoder; the session appends the last u32 itself.
static int SendChannelRequest(CMmClientSession& s, const char* method, CMmChannelJoinAndLeavePDU& pdu,
                              uint32_t userId, uint32_t value)
{
    // A session asks for its own user alone; another id is refused before anything is encoded.
    if (userId != s.m_UserID) {
        TV_CHECK_FAILED(method, "UserID == m_UserID");
        return CM_ERROR_FAILURE;
    }
    if (!s.m_pCmdTransport) {
        TV_CHECK_FAILED(method, "m_pCmdTransport");
        return CM_ERROR_NULL_POINTER;
    }
    // Has to hold the encoded PDU and the u32 written after it.
    CCmMessageBlock block(CMmChannelJoinAndLeavePDU::kRequestBlockSize);
    if (pdu.Encode(block) != CM_OK) {
        TV_CHECK_FAILED(method, "res == CM_OK");
        return CM_ERROR_INVALID_ARG;
    }
    // Must follow Encode, because the value goes behind the PDU's bytes. On a little-endian host
    // the swap puts the highest byte first: 0x01020304 lies in memory as 01 02 03 04.
    if (block.WriteValue(__builtin_bswap32(value)) != CM_OK) {
        TV_CHECK_FAILED(method, "CM_SUCCEEDED(cmResult)");
        return CM_ERROR_FAILURE;
    }
    return s.m_pCmdTransport->Send(block);
}

int CMmClientSession::JoinChannelImpl(uint32_t userId, uint32_t channelId, uint32_t value)
{
    // The PDU takes the channel before the user, the reverse of this method's parameters; both are
    // uint32_t, so a mix-up would compile.
    CMmChannelJoinPDURequest pdu(m_dwSessionId, channelId, userId);
    pdu.m_dwReserved = 0;
    return SendChannelRequest(*this, "CMmClientSession::JoinChannelImpl", pdu, userId, value);
}

int CMmClientSession::LeaveChannelImpl(uint32_t userId, uint32_t channelId, uint32_t value)
{
    CMmChannelLeavePDURequest pdu(m_dwSessionId, channelId, userId);
    // Keeps the low 32 bits of the id; a join sends 0 in this field.
    pdu.m_dwReserved = static_cast<uint32_t>(m_llSessConfId);
    return SendChannelRequest(*this, "CMmClientSession::LeaveChannelImpl", pdu, userId, value);
}

int CMmClientSession::SendClientInfo(const char* text)
{
    static constexpr const char* kMethod = "CMmClientSession::SendClientInfo";
    // Has to come before the log, which already reads the text.
    if (!text) {
        TV_CHECK_FAILED(kMethod, "pszClientInfo");
        return CM_ERROR_NULL_POINTER;
    }
    // Mode 2 masks e-mail addresses; the PDU carries the text as given.
    TV_LOG_THIS(1, kMethod, "strClientInfo=" << dvoutil::scrub(text, 2));
    TV_LOG_THIS(1, kMethod, "m_pCmdTransport=" << torvel::ThisText(m_pCmdTransport));
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return CM_ERROR_NULL_POINTER;
    }
    CMmPduSessionClientInfo pdu(CCmString(text), m_cSessionType);
    CCmMessageBlock* block = nullptr;
    if (EncodeInto(pdu, pdu.GetLength(), block) != CM_OK) {
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(cmResult)");
        return CM_ERROR_FAILURE;
    }
    const CmResult res = m_pCmdTransport->Send(*block);
    delete block;
    return res;
}

// Builds an encryptor from info and puts it in the place of m_pDecryption. The result of
// Initialize is returned to the caller but does not decide the swap: the new object is installed
// either way.
int CMmClientSession::InitEncryptEx(MmSessionEncryptInfoEx* info)
{
    static constexpr const char* kMethod = "CMmClientSession::InitEncryptEx";
    TV_LOG_THIS(1, kMethod, "");
    if (!info) {
        TV_CHECK_FAILED(kMethod, "pMcsEncryptInfo");
        return CM_ERROR_NULL_POINTER;
    }
    // Set up aside, then swapped in under the senders' lock.
    auto* fresh = new (std::nothrow) CNewMultMediaEncrypt();
    if (!fresh) {
        // The old encryptor goes under the lock, since a sender may be using its buffer at this
        // moment.
        DataTptLock lock(m_mutexDataTpt);
        delete m_pDecryption;
        m_pDecryption = nullptr;
        TV_CHECK_FAILED(kMethod, "m_pDecryption");
        return CM_ERROR_NULL_POINTER;
    }
    TV_LOG_THIS(1, kMethod,
                "random length = " << info->m_strRandom.size() << ", iv length = " << info->m_strIV.size());
    // The conference id is cut to its low 32 bits, and m_dwConfParamB goes in ahead of
    // m_dwConfParamA. Random text and IV are passed as pointers into info, which must outlive the
    // call.
    const int res = fresh->Initialize(1, info->m_strRandom.c_str(), nullptr, static_cast<uint32_t>(m_llConfId),
                                      m_dwConfParamB, m_dwConfParamA, 0, kEncryptBufferSize,
                                      reinterpret_cast<const uint8_t*>(info->m_strIV.data()),
                                      static_cast<int>(info->m_strIV.size()),
                                      static_cast<uint16_t>(info->m_nKeyVersion), false);
    CNewMultMediaEncrypt* old;
    {
        DataTptLock lock(m_mutexDataTpt);
        old = m_pDecryption;
        m_pDecryption = fresh;
    }
    // Freed after the lock is released: SendDataNew reads m_pDecryption and uses its buffer under
    // that lock, so once the swap is done it can no longer be working with the old object.
    delete old;
    return res;
}

}  // namespace _NEWCS_
