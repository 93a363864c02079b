/*
 * Gives the transport interfaces their out-of-line defaults: each transport draws an id byte from
 * one process-wide counter as it is constructed, and the optional calls do nothing or give a
 * neutral answer unless a derived class overrides them.
 */
#include "vq/transport_interfaces.h"

#include <atomic>
#include <cstdint>

#include "dorn/trace.h"

namespace {

std::atomic<uint32_t> g_transportsMade{0};

uint8_t NextTransportIdByte()
{
    // The remainder runs from 0 to 254, so adding 1 keeps 0 out: counts 0, 254 and 255 give 1, 255
    // and 1.
    return static_cast<uint8_t>(g_transportsMade.fetch_add(1, std::memory_order_relaxed) % 255 + 1);
}

}  // namespace

ICmTransport::ICmTransport() : m_byIdByte(NextTransportIdByte()) {}

// Nothing is taken from the source: the base starts afresh and a new byte is drawn.
ICmTransport::ICmTransport(const ICmTransport&) : ICmReferenceControl(), m_byIdByte(NextTransportIdByte()) {}

ICmTransportSink::~ICmTransportSink() = default;
ICmAcceptorConnectorSink::~ICmAcceptorConnectorSink() = default;
ICmConnectorStatusSink::~ICmConnectorStatusSink() = default;
ICmChannelServerSink::~ICmChannelServerSink() = default;

void ICmConnectorNotifier::SetNotifySink(ICmConnectorStatusSink*) {}
ICmConnectorNotifier::~ICmConnectorNotifier() = default;

uint32_t ICmAcceptorConnectorId::getExtId()
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

void ICmAcceptorConnectorId::setExtId(uint32_t) {}

uint32_t ICmAcceptor::GetDetailErrorCount()
{
    return 0;
}

int32_t ICmAcceptor::GetDetailError(CCmConnDetailError*, uint32_t)
{
    DORN_ERROR_TRACE("ICmAcceptor::GetDetailError, Not Implement.");
    return -1;
}

CmResult ICmAcceptor::GetListenAddress(CCmInetAddr&)
{
    return CM_ERROR_NOT_IMPLEMENTED;
}

bool ICmAcceptor::IsListening()
{
    return false;
}

CmResult ICmAcceptor::CreateConnector(ICmConnector*&)
{
    return CM_ERROR_NOT_IMPLEMENTED;
}

uint32_t ICmChannel::GetDetailError()
{
    return 0;
}

uint32_t ICmChannelHttpServer::GetDetailError()
{
    return 0;
}
