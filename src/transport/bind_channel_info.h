#pragma once

// What a session fills for a rebuild of one of its data connections; it reaches the
// data transport unchanged through the proxy. Global, like the other records a session
// hands its transports.

#include <cstdint>

#include "foundation/session_id.h"

struct MmBindChannelInfo {
    CMmSID m_UserId;                 // also the key of the outcome report
    CMmSID m_SessionId;
    uint64_t m_llSessionConfId = 0;  // as the join answer gave it
    uint32_t m_dwClientVersion = 0;
    uint32_t m_dwSessionType = 0;    // the engine takes its own from the data transport
    uint32_t m_bProtChange = 0;      // the rebuild may change the connection's protocol
    uint32_t m_bTokenForm = 0;       // bind with the conference id as text (196, 216)
};
