#pragma once

// The request a connection through an SSL gateway sends before anything else: an
// HTTP-like head that tells the gateway where to redirect. Lines end in CR LF; the
// request line is "GET /" alone, with "HTTP/1.1" on a line of its own.

#include <cstdint>
#include <string_view>

#include "dorn/result.h"
#include "dorn/string.h"
#include "transport/gateway_param.h"

namespace _NEWCS_ {

struct SslGatewayPreambleInput {
    uint32_t dwServerType = 0;     // 1: the "X-" header forms (and the media-type line)
    uint32_t dwMediaDataType = 0;  // data transports only
    bool bDataTransport = false;   // a command transport never writes the media-type line
    uint32_t dwDmz = 0;            // redirect by the encrypted address instead
    CCmString strEncAddr;          // the encrypted redirection address (DMZ only)
    const GatewayParam* pParam = nullptr;
};

// Builds the preamble into aOut. A value written into it that holds a control byte
// (below 0x20, or 0x7F) would start a header line of its own: CM_ERROR_FAILURE, aOut
// untouched, and aRefused names the field (never its value). No parameter:
// CM_ERROR_NULL_POINTER.
CmResult BuildSslGatewayPreamble(const SslGatewayPreambleInput& aIn, CCmString& aOut,
                                 std::string_view* aRefused = nullptr);

}  // namespace _NEWCS_
