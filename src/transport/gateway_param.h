#pragma once

// The SSL gateway a connection goes through, as the session describes it. Global, since
// the STUN code keeps a pointer to it under this name.

#include <cstdint>

#include "dorn/string.h"

struct GatewayParam {
    CCmString strGatewayAddr;  // "host:port" the gateway redirects to
    CCmString strLocationId;   // may be empty
    uint16_t wOption = 0;      // kept for the STUN code; the connect operations do not read it
};
