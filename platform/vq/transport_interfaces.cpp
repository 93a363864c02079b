#include "vq/transport_interfaces.h"

#include <cstdint>

#include "dorn/trace.h"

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
