/*
 * Sending adds to a byte total that a benchmark reads back to check what arrived, and the flags
 * given at construction answer the transport-type query.
 */
#pragma once

// A transport that takes every block and keeps only its length: the floor under a data
// transport's own send work.

#include <atomic>
#include <cstdint>

#include "dorn/message_block.h"
#include "vq/transport_interfaces.h"
#include "vq/transport_options.h"

class CountingTransport : public ICmTransport {
public:
    explicit CountingTransport(uint32_t aFlags = 0x01) : m_flags(aFlags) {}
    uint32_t AddReference() override { return ++m_refs; }
    // Reaching zero deletes nothing, so the object can live on the stack and must outlive its
    // holders.
    uint32_t ReleaseReference() override { return --m_refs; }
    CmResult OpenWithSink(ICmTransportSink*) override { return CM_OK; }
    ICmTransportSink* GetSink() override { return nullptr; }
    CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter*) override
    {
        // Counts the whole chain: a 2-byte prefix, 1200-byte packet and 16-byte trailer add 1218.
        m_bytes += aData.GetChainedLength();
        return CM_OK;
    }
    CmResult SetOption(uint32_t, void*) override { return CM_OK; }
    CmResult GetOption(uint32_t aCommand, void* aArg) override
    {
        // Any other command fails with aArg untouched.
        if (aCommand != CM_OPT_TRANSPORT_TRAN_TYPE) return CM_ERROR_NOT_IMPLEMENTED;
        *static_cast<uint32_t*>(aArg) = m_flags;
        return CM_OK;
    }
    CmResult Disconnect(CmResult) override { return CM_OK; }
    uint32_t GetDetailError() override { return 0; }
    uint64_t Bytes() const { return m_bytes; }

private:
    std::atomic<uint32_t> m_refs{0};
    uint32_t m_flags;
    // Not atomic, unlike the reference count, so sends must not overlap.
    uint64_t m_bytes = 0;
};
