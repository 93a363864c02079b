#pragma once

#include <cstdint>

#include "dorn/result.h"
#include "vq/vq_export.h"

class ICmConnector;
class ICmDetectionConnector;

// The process's connection manager: makes the connectors of every connection kind
// through the installed network backend (vq/net_backend.h).
class VQ_API CCmConnectionManager {
public:
    // Sending priority of a transport parameter.
    enum CPriority : uint32_t {
        CPRIORITY_HIGH = 1,
        CPRIORITY_NORMAL = 2,
        CPRIORITY_LOW = 3,
    };

    // The manager, valid for the life of the process.
    static CCmConnectionManager* Instance();

    // A connector for the connection-type bits (UDP 0x2, TCP 0x1 and 0x8000, TLS 0x8,
    // TLS through the HTTP CONNECT proxy 0x4; any of 0x70000000: packaged, one PDU per
    // block; 0x100: the address's user data goes first). 0 and a connector holding one
    // reference, or CM_ERROR_NETWORK_BAD_TYPE for a type of no known kind. aAttribute is
    // the caller's thread number, kept with the connector.
    CmResult CreateConnectionClient(uint32_t aType, ICmConnector*& aConnector, uint32_t aAttribute = 0);

    // A connector that tries several candidate connections (one reference).
    CmResult CreateDetectionConnectionClient(ICmDetectionConnector*& aConnector);

    // Whether a connection type is a stream: any bit of its low byte other than 0x02
    // (UDP) set.
    static bool IsTCP(uint32_t aType) { return (aType & 0xFF & ~0x02u) != 0; }

private:
    CCmConnectionManager() = default;
};
