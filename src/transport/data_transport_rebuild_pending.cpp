#include "transport/data_transport.h"

// Placeholders until the rebuild engine is in: no engine can be started yet.
namespace _NEWCS_ {

CmResult CMmDataTransport::Rebuild(const CCmInetAddr&, const CCmInetAddr&, const CCmInetAddr&, uint8_t, uint32_t,
                                   uint8_t, const GatewayParam*, MmBindChannelInfo*, uint32_t, CCmString)
{
    return CM_ERROR_NULL_POINTER;
}

uint32_t CMmDataTransport::RebuildProtChanging() { return 0; }

}  // namespace _NEWCS_
