#pragma once

#include <cstdint>
#include <string_view>

#include "dorn/mutex.h"
#include "dorn/reference_control.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "vq/vq_export.h"

// The parts of an absolute URL, scheme://[userinfo@]host[:port][/path][?query][#fragment]
// (RFC 3986 section 3). The scheme is lower-cased; an IPv6 literal host is kept without
// its brackets; a missing port is the scheme's default (0 for an unknown scheme).
struct CmUrlParts {
    CCmString scheme;
    CCmString userInfo;
    CCmString authority;  // as written, userinfo excluded
    CCmString host;
    uint16_t port = 0;
    bool portGiven = false;
    CCmString path;  // "" when the URL has none
    CCmString query;  // without the "?"
    CCmString fragment;  // without the "#"
};

// 0, or CM_ERROR_INVALID_ARG for text that is not such a URL: no scheme or "://", an
// empty or malformed host, an unclosed or invalid IPv6 literal, a port that is not a
// decimal number up to 65535, blanks or control characters anywhere.
VQ_API CmResult CmParseUrl(std::string_view text, CmUrlParts& parts);

// Whether a text is a host as a URL or a CONNECT request carries it: a registered name
// (letters, digits, "-", ".", "_", "~" and percent escapes) or an IPv6 literal without
// its brackets. Blanks, CR, LF and every other control or delimiter byte are refused.
VQ_API bool CmIsUrlHost(std::string_view host);

// "host" when the port is the default one, else "host:port"; an IPv6 host is put in
// brackets (RFC 3986 section 3.2.2) so that the port stays apart from the address.
VQ_API CCmString CmHostAndPort(const CCmString& host, uint16_t port, uint16_t defaultPort);

// An http or https URL, made by the channel manager for an HTTP client. Used on one
// thread.
class VQ_API CCmHttpUrl : public CCmReferenceControlT<CCmMutexNullSingleThread> {
public:
    CCmHttpUrl() = default;
    CCmHttpUrl(const CCmHttpUrl&) = default;
    CCmHttpUrl& operator=(const CCmHttpUrl&) = default;
    ~CCmHttpUrl() override;

    // CM_ERROR_INVALID_ARG for a malformed URL or a scheme other than http and https;
    // the object is then left as it was.
    CmResult Init(std::string_view url);

    const CCmString& GetScheme() const { return m_strScheme; }
    const CCmString& GetHostName() const { return m_strHost; }
    // "/" when the URL names no path.
    const CCmString& GetPath() const { return m_strPath; }
    const CCmString& GetQuery() const { return m_strQuery; }
    // The request target of an HTTP request line: path, then "?" and the query if any.
    CCmString GetPathAndQuery() const;
    uint16_t GetPort() const { return m_wPort; }
    void SetPortA(uint16_t port) { m_wPort = port; }
    bool IsSecure() const { return m_strScheme == "https"; }
    // The value of a Host header.
    CCmString GetNameAndPort() const;

private:
    CCmString m_strScheme;
    CCmString m_strHost;
    CCmString m_strPath;
    CCmString m_strQuery;
    uint16_t m_wPort = 0;
};

// A URI of any scheme. Shared between threads by reference count.
class VQ_API CCmUri : public CCmReferenceControlT<CCmMutexThread> {
public:
    CCmUri() = default;
    CCmUri(const CCmUri&) = default;
    CCmUri& operator=(const CCmUri&) = default;
    ~CCmUri() override;

    // CM_ERROR_INVALID_ARG for a malformed URI; the object is then left as it was.
    CmResult Parse(std::string_view uri);

    // 80 for http and ws, 443 for https and wss, 21 for ftp, 554 for rtsp, 5060 for
    // sip, 5061 for sips; 0 for any other scheme. Case does not matter.
    static uint16_t GetDefaultPort(std::string_view scheme);

    // The host alone when the port is the scheme's default, else "host:port".
    CCmString GetNameAndPort() const;

    const CCmString& GetScheme() const { return m_strScheme; }
    const CCmString& GetUserInfo() const { return m_strUserInfo; }
    const CCmString& GetAuthority() const { return m_strAuthority; }
    const CCmString& GetHostName() const { return m_strHost; }
    uint16_t GetPort() const { return m_wPort; }
    void SetPortA(uint16_t port) { m_wPort = port; }
    const CCmString& GetPath() const { return m_strPath; }
    const CCmString& GetQuery() const { return m_strQuery; }
    const CCmString& GetFragment() const { return m_strFragment; }
    const CCmString& GetUriText() const { return m_strText; }

private:
    CCmString m_strScheme;
    CCmString m_strUserInfo;
    CCmString m_strAuthority;
    CCmString m_strHost;
    uint16_t m_wPort = 0;
    CCmString m_strPath;
    CCmString m_strQuery;
    CCmString m_strFragment;
    CCmString m_strText;
};
