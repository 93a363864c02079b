#pragma once

#include <cstdint>

// Result codes shared by every layer. 0 is success; 0x4600xxxx are the framework's
// failures; 0x4606xxxx are network results of the transport layer (vq names them).
using CmResult = uint32_t;

constexpr CmResult CM_OK = 0;
constexpr CmResult CM_ERROR_FAILURE = 0x46004001;
constexpr CmResult CM_ERROR_OUT_OF_MEMORY = 0x46004002;
constexpr CmResult CM_ERROR_INVALID_ARG = 0x46004003;  // bad length, type or argument
constexpr CmResult CM_ERROR_NOT_IMPLEMENTED = 0x46004004;
constexpr CmResult CM_ERROR_NULL_POINTER = 0x46004006;  // missing object, null argument, not found
constexpr CmResult CM_ERROR_NOT_INITIALIZED = 0x46004008;
constexpr CmResult CM_ERROR_NOT_FOUND = 0x46004103;
constexpr CmResult CM_ERROR_NOT_JOINED = 0x46004128;  // command before the join request
constexpr CmResult CM_ERROR_ALREADY_INITIALIZED = 0x46004132;
constexpr CmResult CM_ERROR_STRING_TOO_LONG = 0x46004133;
constexpr CmResult CM_ERROR_PARTIAL_DATA = 0x46004134;  // not enough data
constexpr CmResult CM_ERROR_FOUND = 0x46004136;         // already scheduled (taken as success)
constexpr CmResult CM_ERROR_STUN_FAILOVER_FAILED = 0x46004138;

constexpr bool CM_SUCCEEDED(CmResult rv) { return rv == CM_OK || rv == CM_ERROR_FOUND; }
constexpr bool CM_FAILED(CmResult rv) { return !CM_SUCCEEDED(rv); }
