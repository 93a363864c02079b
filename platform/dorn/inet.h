#pragma once

#include "dorn/dorn_export.h"

// The library's own family values: 2 for IPv4, 23 for IPv6 (AF_INET6 is taken too).
constexpr int CM_AF_INET = 2;
constexpr int CM_AF_INET6 = 23;

// Parses a numeric address text into `out` (4 bytes for IPv4, 16 for IPv6, network
// order). 1 on success, 0 when the text is not an address of that family, -1 for an
// unknown family or a null argument.
DORN_API int cm_inet_pton(int family, const char* text, void* out);
