#pragma once

// HTTP proxy support of the library: which CONNECT proxy an HTTP channel goes through,
// the proxy credentials, and the question to the host when a proxy asks for them.
//
// The proxies come from the standard settings of the environment, read by InitProxy:
// https_proxy (or HTTPS_PROXY) for https URLs, http_proxy (or HTTP_PROXY) for http URLs,
// no_proxy (or NO_PROXY) for the hosts that go direct. Loopback hosts never go through
// a proxy. The https proxy is also the one that TLS connections of kind 0x4 use, unless
// the setting TORVEL_HTTP_PROXY named one already (vq/connect_proxy.h).
//
// Credentials set by the host are kept in memory only, sent as Basic authentication
// (RFC 7617) in Proxy-Authorization, and never traced.

#include <cstdint>
#include <string>

#include "dorn/result.h"
#include "dorn/string.h"
#include "vq/vq_export.h"

// The host's side of proxy authentication.
class VQ_API ICmHttpProxyNotification {
public:
    // A proxy answered 407: the host asks its user and answers with
    // SetProxyUsernameAndPassword; until then IsAuthDialogPopup() is non-zero and no
    // further question is raised. Called on the thread of the channel that met the 407.
    virtual void OnProxyAuthenticationRequired(const CCmString& aProxyHost, uint16_t aProxyPort) = 0;
    virtual ~ICmHttpProxyNotification();
};

// (Re)reads the proxy settings of the environment. Always 0.
VQ_API CmResult InitProxy();
// Kept for the library; nothing depends on the value yet. Always 0.
VQ_API CmResult SetBrowserType(uint32_t aType);
// Null texts are taken as empty; an empty user name removes the credentials. Ends the
// host's question (IsAuthDialogPopup() becomes 0). Always 0.
VQ_API CmResult SetProxyUsernameAndPassword(const char* aUserName, const char* aPassword);
// Null unregisters. The object stays the host's and must outlive its registration.
VQ_API CmResult RegisterProxyNotifaction(ICmHttpProxyNotification* aNotification);
// Non-zero while the host is asked for proxy credentials.
VQ_API uint32_t IsAuthDialogPopup();
// Marks (aFlag non-zero) or unmarks a gateway host the session is about to connect to.
VQ_API CmResult SetSPAHostFlag(const CCmString& aHost, uint32_t aFlag);

namespace vq {

struct CProxyRoute {
    bool viaProxy = false;
    std::string host;
    uint16_t port = 0;
};

// The CONNECT proxy for a channel to this scheme and host (direct when none applies).
VQ_API CProxyRoute HttpProxyFor(const std::string& aScheme, const std::string& aHost);
// "localhost", names under ".localhost", 127.0.0.0/8 and ::1 (also v4-mapped).
VQ_API bool IsLoopbackHost(const std::string& aHost);
// A no_proxy list: comma or blank separated names ("*" for every host); a name matches
// itself and the names under it; a leading "." or "*." is ignored; ports are ignored.
VQ_API bool MatchesNoProxy(const std::string& aList, const std::string& aHost);
// "[user[:password]@]host:port", "http://[user[:password]@]host[:port][/]"; the port
// defaults to 80. False for an empty or unusable text (an https:// proxy is refused: the
// library speaks plain HTTP to its proxy). The user information, as written, goes to
// aUserInfo when one is given; it is never part of aHost.
VQ_API bool ParseProxySetting(const std::string& aText, std::string& aHost, uint16_t& aPort,
                              std::string* aUserInfo = nullptr);

// A proxy answered 407 (a channel calls this before it reports the failure).
VQ_API void ReportProxyAuthRequired(const std::string& aProxyHost, uint16_t aProxyPort);
VQ_API uint32_t GetBrowserType();
VQ_API bool IsSPAHost(const std::string& aHost);
// Forgets everything this file holds (tests).
VQ_API void ResetProxySupport();

}  // namespace vq
