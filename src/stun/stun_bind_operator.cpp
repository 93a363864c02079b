/*
 * Runs the STUN check of one connection: it signs and sends Binding requests, answers those of the
 * peer, and turns each authenticated message into bits of m_dwState, from which the finish queries
 * are computed. Initialize has to come first, because the passwords and the UDP flag steer all
 * later coding. Requests and responses both leave through SendStunMessage, which encodes, frames
 * on a stream and sends. ProcessStunMessage goes the other way: strip the prefix, decode, check
 * integrity, then answer a request or match a response to an id sent earlier.
 */
#include "stun/stun_bind_operator.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <new>

#include "dorn/message_block.h"
#include "foundation/session_log.h"
#include "stun/stun_codec.h"
#include "stun/stun_framing.h"
#include "stun/stun_random.h"
#include "vq/inet_addr.h"
#include "vq/transport_interfaces.h"
#include "vq/transport_options.h"

namespace {

// This side is always the controlled agent; the tie-breaker is the same in every request.
constexpr uint64_t kTieBreaker = 0x6D5A2C41F0B3977EULL;

// The id byte of a transport: goes into the transaction id, the USERNAME padding and the
// flow attribute, so that the server can tell a client's connections apart.
uint8_t TransportIdByte(const ICmTransport* aTrptId)
{
    // Dereferences without a test, so the caller must have refused a null transport first, as
    // SendStunRequest does.
    return aTrptId->GetIdByte();
}

using MessagePtr = std::unique_ptr<tagStunMessage>;

// The argument tests of the senders, with the failure line of the one that fails.
bool HaveMessageAndTransport(const char* aMethod, const tagStunMessage* pStunMsg, const ICmTransport* aTrptId)
{
    if (!pStunMsg) {
        TV_CHECK_FAILED(aMethod, "pStunMsg");
        return false;
    }
    if (!aTrptId) {
        TV_CHECK_FAILED(aMethod, "aTrptId");
        return false;
    }
    return true;
}

MessagePtr NewMessage()
{
    // Running out of memory gives a null pointer, not an exception, and callers test for it. The
    // byte-wise zero fill turns off every attribute flag and requires tagStunMessage to stay a
    // plain data type.
    auto* msg = new (std::nothrow) tagStunMessage;
    if (msg) std::memset(msg, 0, sizeof *msg);
    return MessagePtr(msg);
}

}  // namespace

IMmStunOperator::IMmStunOperator() = default;
IMmStunOperator::IMmStunOperator(const IMmStunOperator&) = default;
IMmStunOperator& IMmStunOperator::operator=(const IMmStunOperator&) = default;
IMmStunOperator::~IMmStunOperator() = default;

CMmStunBindOperator::CMmStunBindOperator(uint32_t aMode) : m_dwMode(aMode) {}
// A copy also takes the state bits, the counters and the ring of in-flight ids, so it accepts
// answers to requests that the source object sent.
CMmStunBindOperator::CMmStunBindOperator(const CMmStunBindOperator& other) = default;
CMmStunBindOperator& CMmStunBindOperator::operator=(const CMmStunBindOperator& other) = default;
CMmStunBindOperator::~CMmStunBindOperator() = default;

CmResult CMmStunBindOperator::Initialize(CCmString str_IcePwd, CCmString str_IceUfrag, CCmString strPeer_IcePwd,
                                         CCmString strPeer_IceUfrag, int aUDP)
{
    m_strIcePwd = std::move(str_IcePwd);
    m_strIceUfrag = std::move(str_IceUfrag);
    m_strPeerIcePwd = std::move(strPeer_IcePwd);
    m_strPeerIceUfrag = std::move(strPeer_IceUfrag);
    m_bIsUDP = aUDP ? 1 : 0;
    // Only the state bits start afresh here; the request counter, the detection setting and the
    // in-flight ring keep their contents.
    m_dwState = 0;
    TV_LOG_THIS(1, "CMmStunBindOperator::Initialize",
                ", str_IcePwd=***, str_IceUfrag=" << m_strIceUfrag << ", strPeer_IcePwd=***, strPeer_IceUfrag="
                                                  << m_strPeerIceUfrag << ", bIsUDP=" << m_bIsUDP);
    // An empty password is only logged and the call still succeeds; the refusal comes later,
    // message by message, in ProcessStunMessage.
    if (m_strIcePwd.empty() || m_strPeerIcePwd.empty())
        TV_LOG_THIS(2, "CMmStunBindOperator::Initialize", "empty ice password, messages it should check are dropped");
    return CM_OK;
}

bool CMmStunBindOperator::IsStunMessage(CCmMessageBlock& aData)
{
    return torvel::stun::IsStunPacket(aData, m_bIsUDP != 0);
}

int CMmStunBindOperator::IsStunBindFinish() const
{
    // Both bits of a pair are needed. In checking mode a state of 0x31 (request sent, detection
    // finished, candidate sent) is not enough; the matching answer makes it 0x33, which contains
    // the required 0x22.
    const bool checking = (m_dwMode & STUN_MODE_CHECKING) &&
                          (m_dwState & (STUN_STATE_CANDIDATE_MATCHED | STUN_STATE_CANDIDATE_SENT)) ==
                              (STUN_STATE_CANDIDATE_MATCHED | STUN_STATE_CANDIDATE_SENT);
    const bool answering = (m_dwMode & STUN_MODE_ANSWERING) &&
                           (m_dwState & (STUN_STATE_REQUEST_RECEIVED | STUN_STATE_RESPONSE_SENT)) ==
                               (STUN_STATE_REQUEST_RECEIVED | STUN_STATE_RESPONSE_SENT);
    return checking || answering ? 1 : 0;
}

int CMmStunBindOperator::IsStunDetectFinish() const
{
    // Needs 0x11: an answered detection counts only when this side has also sent a request without
    // the candidate flag.
    return (m_dwMode & STUN_MODE_CHECKING) && (m_dwState & (STUN_STATE_REQUEST_SENT | STUN_STATE_DETECT_FINISHED)) ==
                                                  (STUN_STATE_REQUEST_SENT | STUN_STATE_DETECT_FINISHED)
               ? 1
               : 0;
}

int CMmStunBindOperator::IsStunCandidateSent() const
{
    return (m_dwMode & STUN_MODE_CHECKING) && (m_dwState & STUN_STATE_CANDIDATE_SENT) ? 1 : 0;
}

uint32_t CMmStunBindOperator::GetStunRequestCount()
{
    // Reading resets the counter, so each call returns the requests sent successfully since the
    // previous call.
    const uint32_t count = m_dwRequestCount;
    m_dwRequestCount = 0;
    return count;
}

void CMmStunBindOperator::RememberRequest(const uint8_t* aId)
{
    // The ring overwrites its oldest slot without looking whether it is still in use: the 17th id
    // replaces the first, and a late answer to that first request is then treated as unknown.
    std::memcpy(m_inFlight[m_dwNextInFlight].data(), aId, STUN_TRANSACTION_ID_SIZE);
    m_inFlightUsed[m_dwNextInFlight] = true;
    m_dwNextInFlight = (m_dwNextInFlight + 1) % kInFlight;
}

bool CMmStunBindOperator::TakeRequest(const uint8_t* aId)
{
    for (size_t i = 0; i < kInFlight; ++i) {
        if (m_inFlightUsed[i] && std::memcmp(m_inFlight[i].data(), aId, STUN_TRANSACTION_ID_SIZE) == 0) {
            m_inFlightUsed[i] = false;  // a replayed answer counts nothing
            return true;
        }
    }
    return false;
}

CmResult CMmStunBindOperator::SendStunRequest(ICmTransport* aTrptId, uint8_t aSessionType, CMmSID aUserId,
                                              uint64_t aConfId, int aUseCandidate, std::string* aCandidateId)
{
    static constexpr const char* kMethod = "CMmStunBindOperator::SendStunRequest";
    if (!aTrptId) {
        TV_CHECK_FAILED(kMethod, "aTrptId");
        return CM_ERROR_FAILURE;
    }
    // A request is built and sent within this call: the record lives on the stack.
    tagStunMessage record;
    // Attributes that are not set below must read as absent, hence the zero fill before anything
    // is written.
    std::memset(&record, 0, sizeof record);
    tagStunMessage* const msg = &record;
    // Kept because SendStunResponse may later send a check of its own and has no other source for
    // these three values.
    m_bySessionType = aSessionType;
    m_dwUserId = aUserId;
    m_ullConfId = aConfId;

    const uint8_t idByte = TransportIdByte(aTrptId);
    msg->msgHdr.type = STUN_MSG_BindRequestMsg;
    stunlib_createId(msg->msgHdr.id, torvel::stun::RandomU32(), idByte);
    if (aUseCandidate && aCandidateId) {
        // On a first send the text is empty and receives the new id; on a resend it replaces the
        // new id. A text of any other length is overwritten, not used.
        if (aCandidateId->size() == STUN_TRANSACTION_ID_SIZE)
            std::memcpy(msg->msgHdr.id, aCandidateId->data(), STUN_TRANSACTION_ID_SIZE);
        else
            aCandidateId->assign(reinterpret_cast<const char*>(msg->msgHdr.id), STUN_TRANSACTION_ID_SIZE);
    }

    // The receiver's fragment comes first: with a peer fragment "abcd" and our own "wxyz" the name
    // is "abcd:wxyz".
    const CCmString name = m_strPeerIceUfrag + ":" + m_strIceUfrag;
    stunlib_addUserName(msg, name.c_str(), idByte);
    TV_LOG_THIS(1, kMethod, "strName=" << name << ", aTrptId = " << aTrptId << ", bUseCandidate = " << aUseCandidate
                                       << ", bUDP = " << m_bIsUDP);

    uint16_t flowType = 0;
    // Any session type not listed leaves flowType at 0, and the request then goes out without the
    // flow attribute.
    switch (aSessionType) {
    case 8: flowType = 1; break;
    case 4: flowType = 2; break;
    case 64: flowType = 3; break;
    default: break;
    }
    if (flowType) {
        stunlib_addQimvoflow(msg, flowType, m_dwUserId, m_ullConfId, idByte);
        TV_LOG(1, kMethod,
               "CMmStunBindOperator::SendStunRequest(), sessionType = "
                   << unsigned(aSessionType) << ", flowType = " << flowType << ", userId = " << m_dwUserId
                   << ", confId = " << m_ullConfId << ", aTrptId = " << aTrptId);
    }

    msg->hasControlled = 1;
    msg->controlled = kTieBreaker;
    msg->hasPriority = 1;
    msg->priority = kPriority;
    msg->useCandidate = aUseCandidate ? 1 : 0;

    // A request is signed with the password of the side that will check it, so the peer's is used
    // here and our own in SendStunResponse.
    const CmResult rv = SendStunMessage(m_strPeerIcePwd, msg, aTrptId);
    // A request that was not sent must leave no trace: counting it or remembering its id would
    // claim an answer that cannot come.
    if (rv == CM_OK) {
        ++m_dwRequestCount;
        m_dwState |= aUseCandidate ? STUN_STATE_CANDIDATE_SENT : STUN_STATE_REQUEST_SENT;
        RememberRequest(msg->msgHdr.id);
    }
    return rv;
}

CmResult CMmStunBindOperator::SendStunMessage(CCmString aKey, tagStunMessage* pStunMsg, ICmTransport* aTrptId)
{
    static constexpr const char* kMethod = "CMmStunBindOperator::SendStunMessage";
    if (!HaveMessageAndTransport(kMethod, pStunMsg, aTrptId)) return CM_ERROR_FAILURE;
    // The message is encoded two bytes into the buffer, so a stream can put its prefix in front
    // without moving anything. A 100-byte message goes out as 102 bytes from the start of the
    // buffer on a stream, and as 100 bytes from offset 2 on UDP.
    uint8_t buffer[kBufferSize] = {};
    const uint32_t prefix = torvel::stun::kFramePrefixSize;
    const uint32_t n = stunlib_encodeMessage(pStunMsg, buffer + prefix, kBufferSize - prefix,
                                             reinterpret_cast<const uint8_t*>(aKey.data()),
                                             static_cast<uint32_t>(aKey.size()), nullptr);
    if (n == 0) {
        TV_LOG_THIS(2, kMethod, "stunlib_encodeMessage failed");
        return CM_ERROR_FAILURE;
    }
    const char* start = reinterpret_cast<const char*>(buffer + prefix);
    uint32_t length = n;
    if (!m_bIsUDP) {
        // The result needs no test: the buffer is not null, and the length lies between 3 and
        // kBufferSize, far below the limit of the prefix.
        RtpOverTcpFormat(reinterpret_cast<char*>(buffer), n + prefix);
        start = reinterpret_cast<const char*>(buffer);
        length = n + prefix;
    }
    CCmMessageBlock block(length);
    CmResult rv = block.Write(start, length);
    if (CM_FAILED(rv)) {
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(rv)");
        return CM_ERROR_FAILURE;
    }
    rv = aTrptId->SendData(block, nullptr);
    if (rv != CM_OK) {
        TV_LOG_THIS(3, kMethod, "write data to block failed");
        return rv;
    }
    TV_LOG_THIS(1, kMethod, "");
    return CM_OK;
}

CmResult CMmStunBindOperator::ProcessStunMessage(CCmMessageBlock& aData, ICmTransport* aTrptId,
                                                 std::string* aCandidateId)
{
    static constexpr const char* kMethod = "CMmStunBindOperator::ProcessStunMessage";
    // Starts as dropped, so each early return below reports the message as one to ignore. The flag
    // is cleared only once the integrity check has passed, and some later branches set it again.
    m_bLastDropped = true;
    if (!m_bIsUDP) {
        // This moves the read pointer of the caller's own block, so the same block must not be
        // passed in twice: the second pass would cut two bytes off the message itself.
        if (aData.AdvanceTopLevelReadPtr(torvel::stun::kFramePrefixSize) != CM_OK) {
            TV_LOG_THIS(3, kMethod, "offset two bytes failed");
            return CM_ERROR_FAILURE;
        }
        TV_LOG_THIS(1, kMethod, "msg tcp len=" << aData.GetTopLevelLength());
    }
    // Only the top-level block is read, so the whole message has to lie in one contiguous block;
    // CRawTcpDataProcessor delivers stream packets that way.
    const auto* bytes = reinterpret_cast<const uint8_t*>(aData.GetTopLevelReadPtr());
    const uint32_t length = aData.GetTopLevelLength();
    tagStunMessage msg;
    if (!bytes || !stunlib_DecodeMessage(bytes, length, &msg, nullptr, nullptr)) {
        TV_LOG_THIS(3, kMethod, "stunlib_DecodeMessage failed");
        return CM_ERROR_FAILURE;
    }

    // Indications carry no integrity here and ask for nothing: ignored.
    if (stunlib_isIndication(&msg)) return CM_ERROR_FAILURE;

    // Every request and answer is checked; an unset password checks nothing, so it
    // refuses everything instead of letting it through.
    const CCmString& key = stunlib_isRequest(&msg) ? m_strIcePwd : m_strPeerIcePwd;
    if (key.empty() || !stunlib_checkIntegrity(bytes, length, &msg, reinterpret_cast<const uint8_t*>(key.data()),
                                               static_cast<uint32_t>(key.size()))) {
        TV_LOG_THIS(2, kMethod, "CheckMsgIntegrity failed");
        return CM_ERROR_FAILURE;
    }
    m_bLastDropped = false;

    if (stunlib_isRequest(&msg)) {
        if (msg.msgHdr.type != STUN_MSG_BindRequestMsg) {
            m_bLastDropped = true;  // only Binding requests are answered
            return CM_ERROR_FAILURE;
        }
        // Set before the answer is tried, so a failed send leaves this bit without
        // STUN_STATE_RESPONSE_SENT, and the answering side does not count as finished.
        m_dwState |= STUN_STATE_REQUEST_RECEIVED;
        if (SendStunResponse(&msg, aTrptId) != CM_OK) return CM_ERROR_FAILURE;
        m_dwState |= STUN_STATE_RESPONSE_SENT;
        return CM_OK;
    }
    // An authenticated error response fails without being marked as dropped, which tells the owner
    // to give the connection up.
    if (!stunlib_isSuccessResponse(&msg)) return CM_ERROR_FAILURE;

    // While a candidate id is outstanding, it is the only one accepted. A late answer to a
    // detection request lands in the else branch and is dropped, yet returns CM_OK.
    if (aCandidateId && !aCandidateId->empty()) {
        if (aCandidateId->size() == STUN_TRANSACTION_ID_SIZE &&
            std::memcmp(aCandidateId->data(), msg.msgHdr.id, STUN_TRANSACTION_ID_SIZE) == 0) {
            // Frees a ring slot of the candidate; its result is ignored, since the id comparison
            // has already proved the match.
            TakeRequest(msg.msgHdr.id);
            m_dwState |= STUN_STATE_CANDIDATE_MATCHED;
            aCandidateId->clear();
            TV_LOG_THIS(1, kMethod, "candidate match success, m_dwState = " << m_dwState << ", bUDP = " << m_bIsUDP);
        } else {
            m_bLastDropped = true;
            TV_LOG_THIS(3, kMethod, "candidate match fail, m_dwState = " << m_dwState << ", bUDP = " << m_bIsUDP);
        }
        return CM_OK;
    }

    // Only an answer to a request of ours counts, and each one only once.
    if (!TakeRequest(msg.msgHdr.id)) {
        m_bLastDropped = true;
        TV_LOG_THIS(2, kMethod, "no request in flight for the response, m_dwState = " << m_dwState);
        return CM_OK;
    }
    if (m_bDetection) {
        // In detection mode one answer is not enough: the first raises the counter to 1, the
        // second to 2, which sets the bit and starts the counter over.
        if (++m_dwDetectCount >= 2) {
            m_dwState |= STUN_STATE_DETECT_FINISHED;
            m_dwDetectCount = 0;
            TV_LOG_THIS(1, kMethod, "m_bDetection = true, match success, m_dwState = " << m_dwState);
        }
    } else {
        m_dwState |= STUN_STATE_DETECT_FINISHED;
        TV_LOG_THIS(1, kMethod, "m_bDetection = false, match success, m_dwState = " << m_dwState);
    }
    return CM_OK;
}

CmResult CMmStunBindOperator::SendStunResponse(tagStunMessage* pStunMsg, ICmTransport* aTrptId)
{
    static constexpr const char* kMethod = "CMmStunBindOperator::SendStunResponse";
    if (!HaveMessageAndTransport(kMethod, pStunMsg, aTrptId)) return CM_ERROR_FAILURE;
    TV_LOG_THIS(1, kMethod, "m_bIsUDP=" << m_bIsUDP);
    CCmInetAddr peer;
    aTrptId->GetOption(CM_OPT_TRANSPORT_PEER_ADDR2, &peer);
    if (pStunMsg->msgHdr.type != STUN_MSG_BindRequestMsg) return CM_ERROR_FAILURE;

    tagStunMessage response;
    std::memset(&response, 0, sizeof response);
    response.msgHdr.type = STUN_MSG_BindResponseMsg;
    // The requester recognises its answer by this id, so it is copied unchanged.
    std::memcpy(response.msgHdr.id, pStunMsg->msgHdr.id, STUN_TRANSACTION_ID_SIZE);
    SetXorAddr(&response, peer);
    const CmResult rv = SendStunMessage(m_strIcePwd, &response, aTrptId);

    // A check of our own follows the server's, as ICE triggers it.
    if ((m_dwMode & STUN_MODE_CHECKING) && !(m_dwState & STUN_STATE_REQUEST_SENT)) {
        // Runs even when the response could not be sent, and its own failure does not alter the
        // returned result, which is that of the response. Session type, user and conference are
        // those of the last SendStunRequest, or 0 if there was none.
        if (SendStunRequest(aTrptId, m_bySessionType, m_dwUserId, m_ullConfId, 0, nullptr) == CM_OK)
            m_dwState |= STUN_STATE_REQUEST_SENT;
    }
    return rv;
}

void CMmStunBindOperator::SetXorAddr(tagStunMessage* msg, const CCmInetAddr& aAddr)
{
    if (!msg) {
        TV_CHECK_FAILED("CMmStunBindOperator::SetXorAddr", "msg");
        return;
    }
    msg->hasXorMappedAddress = 1;
    if (aAddr.GetType() == CM_ADDR_TYPE_IPV4) {
        // The IPv4 address is converted from network to host byte order for the setter, while the
        // IPv6 address below is handed over as its raw bytes.
        stunlib_setIP4Address(&msg->xorMappedAddress, ntohl(aAddr.GetIpAddrIn4Bytes()), aAddr.GetPort());
    } else if (aAddr.GetType() == CM_ADDR_TYPE_IPV6) {
        stunlib_setIP6Address(&msg->xorMappedAddress, aAddr.GetIpv6Bytes(), aAddr.GetPort());
    }
}

tagStunMessage* CMmStunBindOperator::GetStunMessageIceUfrag(CCmMessageBlock& aData, int aUDP, CCmString& aIceUfrag)
{
    static constexpr const char* kMethod = "CMmStunBindOperator::GetStunMessageIceUfrag";
    TV_LOG(1, kMethod, "bUDP=" << aUDP);
    // Works without an operator object, so the caller has to say whether the block carries a
    // length prefix. As in ProcessStunMessage, skipping it moves the caller's read pointer.
    if (!aUDP) {
        if (aData.AdvanceTopLevelReadPtr(torvel::stun::kFramePrefixSize) != CM_OK) {
            TV_LOG(3, kMethod, "offset two bytes failed");
            return nullptr;
        }
        TV_LOG(1, kMethod, "msg tcp len=" << aData.GetTopLevelLength());
    }
    MessagePtr msg = NewMessage();
    if (!msg) {
        TV_CHECK_FAILED(kMethod, "pStunMsg");
        return nullptr;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(aData.GetTopLevelReadPtr());
    if (!bytes || !stunlib_DecodeMessage(bytes, aData.GetTopLevelLength(), msg.get(), nullptr, nullptr)) {
        TV_LOG(3, kMethod, "decode bind msg failed");
        return nullptr;
    }
    if (!msg->hasUsername || msg->username.length == 0) {
        TV_LOG(3, kMethod, "could not get user name in bind request");
        return nullptr;
    }
    // Assigned by length, not up to a terminator, and without splitting: the caller receives the
    // full user name, including any part after a colon. The integrity of the message has not been
    // checked at this point.
    aIceUfrag.assign(msg->username.text, msg->username.length);
    TV_LOG(1, kMethod, "strIceUfrag=" << aIceUfrag);
    // Until here every failure path frees the record through MessagePtr; from here on the caller
    // has to delete it.
    return msg.release();
}
