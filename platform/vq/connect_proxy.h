#pragma once

// The HTTP CONNECT proxy that connections of kind 0x4 go through. Set from the setting
// TORVEL_HTTP_PROXY ("[user:password@]host:port") or by the API; credentials are kept
// apart from the host and never traced.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dorn/result.h"
#include "vq/vq_export.h"

namespace vq {

struct CConnectProxy {
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
    bool IsSet() const { return !host.empty() && port != 0; }
};

VQ_API CConnectProxy GetConnectProxy();
// An empty host removes the proxy.
VQ_API void SetConnectProxy(const std::string& aHost, uint16_t aPort);
VQ_API void SetConnectProxyCredentials(const std::string& aUser, const std::string& aPassword);
// Reads a setting in the form of TORVEL_HTTP_PROXY: the user information, percent
// escapes decoded, becomes the credentials. False (and aProxy untouched) for an
// unusable text.
VQ_API bool ParseConnectProxySetting(const std::string& aText, CConnectProxy& aProxy);
// Sets the proxy, and the credentials it names, from such a text (a text without them
// keeps those set before). CM_ERROR_INVALID_ARG (and nothing changed) for an unusable text.
VQ_API CmResult SetConnectProxyFromSetting(const std::string& aText);

// The CONNECT request for a target, with Basic credentials when some are set; empty
// when the host is not a host name or an IP literal (CmIsUrlHost), so that no outside
// text can add lines to the request.
VQ_API std::string BuildConnectRequest(const CConnectProxy& aProxy, const std::string& aHost, uint16_t aPort);
// The status code (100..599) of a proxy's answer head ("HTTP/1.x 200 ..."), or 0 when it
// is not one.
VQ_API int ParseConnectStatus(const std::string& aHead);

// A proxy's answer to CONNECT as far as it has arrived. The head (up to and with its
// blank line) must fit into aLimit bytes; the bytes after it are the tunnel's.
struct CConnectAnswer {
    enum Progress { kIncomplete, kComplete, kTooLarge };
    Progress progress = kIncomplete;
    int status = 0;         // of a complete head; 0 when its status line is none
    size_t headLength = 0;  // of a complete head
};
VQ_API CConnectAnswer ParseConnectAnswer(std::string_view aBytes, size_t aLimit);

}  // namespace vq
