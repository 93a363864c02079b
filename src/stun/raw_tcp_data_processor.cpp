#include "stun/raw_tcp_data_processor.h"

#include "dorn/message_block.h"
#include "foundation/session_log.h"
#include "stun/stun_framing.h"

CRawTcpDataProcessor::CRawTcpDataProcessor()
{
    TV_LOG(1, "CRawTcpDataProcessor::CRawTcpDataProcessor", "");
}

CRawTcpDataProcessor::~CRawTcpDataProcessor()
{
    TV_LOG(1, "CRawTcpDataProcessor::~CRawTcpDataProcessor",
           "begin m_pSavedMb=" << torvel::ThisText(m_pSavedMb));
    m_pSink = nullptr;
    DropSaved();
    TV_LOG(1, "CRawTcpDataProcessor::~CRawTcpDataProcessor",
           "end m_pSavedMb=" << torvel::ThisText(m_pSavedMb));
}

namespace {

CCmMessageBlock* LastOf(CCmMessageBlock* chain)
{
    while (chain->GetNext() != nullptr) chain = chain->GetNext();
    return chain;
}

}  // namespace

void CRawTcpDataProcessor::DropSaved()
{
    if (m_pSavedMb != nullptr) m_pSavedMb->DestroyChained();
    m_pSavedMb = nullptr;
    m_pSavedTail = nullptr;
    m_dwSavedLen = 0;
    m_dwDataLen = 0;
}

void CRawTcpDataProcessor::Reset()
{
    TV_LOG(1, "CRawTcpDataProcessor::Reset",
           "begin m_pSavedMb=" << torvel::ThisText(m_pSavedMb) << ", dataLen = " << m_dwDataLen);
    DropSaved();
}

CmResult CRawTcpDataProcessor::InputReceivedData(CCmMessageBlock& data, ICmTransport* transport)
{
    const uint32_t length = data.GetChainedLength();
    if (length > 0) {
        CCmMessageBlock* copy = data.DuplicateChained();
        if (copy == nullptr) {
            TV_CHECK_FAILED("CRawTcpDataProcessor::InputReceivedData", "pMb");
            return CM_OK;
        }
        // Appended at the known tail: a stream trickling in tiny reads must not cost a
        // walk over everything saved for each one.
        if (m_pSavedMb == nullptr)
            m_pSavedMb = copy;
        else
            m_pSavedTail->Append(copy);
        m_pSavedTail = LastOf(copy);
        m_dwSavedLen += length;
    }

    while (m_dwSavedLen >= torvel::stun::kFramePrefixSize) {
        if (m_dwDataLen == 0) {
            uint8_t prefix[2];
            m_pSavedMb->Peek(prefix, sizeof prefix);
            m_dwDataLen = ((uint32_t{prefix[0]} << 8) | prefix[1]) + torvel::stun::kFramePrefixSize;
            if (m_dwDataLen > 0x10000)
                TV_LOG(2, "CRawTcpDataProcessor::InputReceivedData",
                       "the PDU is too large, length = " << m_dwDataLen);
        }
        if (m_dwSavedLen < m_dwDataLen) break;

        CCmMessageBlock* packet = m_pSavedMb;
        CCmMessageBlock* rest = packet->Disjoint(m_dwDataLen);
        if (rest == nullptr && m_dwSavedLen > m_dwDataLen) {
            // Out of memory: the chain stayed whole; a later call tries again.
            TV_CHECK_FAILED("CRawTcpDataProcessor::InputReceivedData", "pMb");
            break;
        }
        CCmMessageBlock* single = nullptr;
        if (packet->GetNext() != nullptr) {
            single = packet->CombineSingleBuffer();
            if (single == nullptr) {
                if (rest != nullptr) packet->Append(rest);
                m_pSavedTail = LastOf(packet);
                TV_CHECK_FAILED("CRawTcpDataProcessor::InputReceivedData", "pMb");
                break;
            }
        }
        // The reader's state is final before the sink runs, so that a Reset or more input
        // from inside the callback finds it consistent.
        m_pSavedMb = rest;
        // The last block changes only when the cut fell into it (rest is then that one block).
        if (rest == nullptr || rest->GetNext() == nullptr) m_pSavedTail = rest;
        m_dwSavedLen -= m_dwDataLen;
        m_dwDataLen = 0;
        if (m_pSink != nullptr)
            m_pSink->OnDataReceivedIndication(single != nullptr ? *single : *packet, transport);
        if (single != nullptr) single->DestroyChained();
        packet->DestroyChained();
    }
    return CM_OK;
}
