#pragma once

#include <cstdint>

namespace _NEWCS_ {

// The ids of IMmClientSession::SetOpt and GetOpt; any other id is refused.
enum MmSessionOption : uint32_t {
    MM_SESSION_OPT_SKIP_MCC = 3,           // u32: non-zero joins without the MCC request
    MM_SESSION_OPT_CONNECTION_TYPE = 5,    // u32: data connection mode, 0 to 3
    MM_SESSION_OPT_MCS_ADDR = 6,           // GetOpt only: the MCS address of the MCC answer
    MM_SESSION_OPT_MCC_HTTP = 10,          // u32: non-zero asks the MCC over plain HTTP
    MM_SESSION_OPT_MCS_IP = 11,            // text: MCS address hint of the MCC request
    MM_SESSION_OPT_HYBRID = 14,            // u8: hybrid flag
    MM_SESSION_OPT_BO_SEQUENCE = 15,       // u32: breakout sequence id (the field of 29)
    MM_SESSION_OPT_LOCATION_ID = 16,       // text: location ids with round-trip times
    MM_SESSION_OPT_SPA_LOCATION_ID = 18,   // text
    MM_SESSION_OPT_PROXY_GATEWAY = 19,     // text: a scheme before "//" is dropped
    MM_SESSION_OPT_REQUIRED_VERSION = 22,  // u32
    MM_SESSION_OPT_CLIENT_VERSION = 23,    // any: the value is not read
    MM_SESSION_OPT_FEATURES = 24,          // u32: OR-ed into the join's feature bits
    MM_SESSION_OPT_RESERVE_INFO = 25,      // CMmReserveInfo
    MM_SESSION_OPT_BO_SEQUENCE_ID = 29,    // u32: the field of 15
    MM_SESSION_OPT_ROOM_FLAG = 36,         // u8: room-system flag
    MM_SESSION_OPT_CERT_DECISION = 42,     // u8: the host's certificate decision
    MM_SESSION_OPT_FEATURE_TOGGLE = 45,    // u32: feature-toggle bits
    MM_SESSION_OPT_ENABLE_CRC = 48,        // u32: data CRC negotiation, 1 by default
};

// The level-3 text of SetOpt for a null value of an option that still returns 0, or null
// for an id that SetOpt does not take that way (11, 16 and unknown ids).
const char* SessionOptionNullText(uint32_t option);

}  // namespace _NEWCS_
