#pragma once

// The reading half of the length framing of media on TCP (RFC 4571): every packet is
// preceded by its length as a big-endian u16. Received bytes are chained, cut at the
// prefixes, and each whole packet, prefix included, goes to the sink in one contiguous
// block.

#include <cstdint>

#include "dorn/result.h"

class CCmMessageBlock;
class ICmTransport;

class IRawTcpDataProcessorSink {
public:
    virtual ~IRawTcpDataProcessorSink() = default;
    virtual void OnDataReceivedIndication(CCmMessageBlock& pdu, ICmTransport* transport) = 0;
};

class CRawTcpDataProcessor {
public:
    CRawTcpDataProcessor();
    virtual ~CRawTcpDataProcessor();
    CRawTcpDataProcessor(const CRawTcpDataProcessor&) = delete;
    CRawTcpDataProcessor& operator=(const CRawTcpDataProcessor&) = delete;

    void SetSink(IRawTcpDataProcessorSink* sink) { m_pSink = sink; }

    // Takes in received bytes (the caller's block stays untouched) and delivers every
    // packet they complete. The sink may call Reset or InputReceivedData from inside
    // its callback. Returns 0.
    CmResult InputReceivedData(CCmMessageBlock& data, ICmTransport* transport);

    // Drops the saved bytes and the length in progress; the sink stays.
    void Reset();

private:
    void DropSaved();

    IRawTcpDataProcessorSink* m_pSink = nullptr;
    CCmMessageBlock* m_pSavedMb = nullptr;    // received bytes not yet delivered
    CCmMessageBlock* m_pSavedTail = nullptr;  // last block of m_pSavedMb
    uint32_t m_dwDataLen = 0;                 // packet being collected, prefix included; 0: not read yet
    uint32_t m_dwSavedLen = 0;                // readable bytes of m_pSavedMb
};
