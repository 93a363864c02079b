/*
 * Splits an absolute URL into its parts and fills the two URL classes from the result. CmParseUrl
 * cuts off the scheme, then the authority, then takes fragment, query and path from what remains.
 * It works on a local CmUrlParts and hands that over at the very end, and Init and Parse assign
 * their members after a good parse, so a failure leaves the earlier contents alone. Apart from the
 * lower-cased scheme, parts are kept as written, with no percent decoding. CmHostAndPort joins
 * host and port again for both classes.
 */
#include "vq/http_url.h"

#include <arpa/inet.h>

#include <string>

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool IsSchemeText(std::string_view text)
{
    if (text.empty() || !IsAlpha(text[0])) return false;
    for (char c : text)
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// A registered name: unreserved characters and percent escapes (RFC 3986 section 3.2.2).
bool IsRegName(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '%') return false;
    return true;
}

bool HasBlankOrControl(std::string_view text)
{
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

bool CmIsUrlHost(std::string_view host)
{
    // A dotted IPv4 address already passes here as a registered name, so the code below is for
    // text such as ::1, whose colons IsRegName refuses.
    if (IsRegName(host)) return true;
    if (host.empty() || host.size() > INET6_ADDRSTRLEN || HasBlankOrControl(host)) return false;
    // inet_pton needs a terminated string, which a view does not promise. The control check above
    // has refused NUL bytes, at which it would stop reading early.
    std::string literal(host);
    in6_addr v6;
    return ::inet_pton(AF_INET6, literal.c_str(), &v6) == 1;
}

CmResult CmParseUrl(std::string_view text, CmUrlParts& parts)
{
    if (HasBlankOrControl(text)) return CM_ERROR_INVALID_ARG;
    size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || !IsSchemeText(text.substr(0, schemeEnd))) return CM_ERROR_INVALID_ARG;

    CmUrlParts out;
    for (char c : text.substr(0, schemeEnd)) out.scheme.push_back(ToLower(c));
    std::string_view rest = text.substr(schemeEnd + 3);

    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // substr throws for a start of npos, so a URL that ends with its authority is handled apart.
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    // The last @ separates the user info: a@b@h gives user info a@b and host h.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out.userInfo = CCmString(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    out.authority = CCmString(authority);

    std::string_view portText;
    bool hasPort = false;
    // Brackets are looked at before any search for a colon, because the address itself contains
    // colons.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return CM_ERROR_INVALID_ARG;
        // For [::1]:80 close is 4, so three characters from index 1 give ::1, and what follows the
        // bracket is :80.
        std::string literal(authority.substr(1, close - 1));
        in6_addr v6;
        if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return CM_ERROR_INVALID_ARG;
        out.host = literal;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return CM_ERROR_INVALID_ARG;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // Without a colon, substr(0, npos) takes the whole authority. With several, the first one
        // ends the host and the digit check below refuses the rest as a port.
        size_t colon = authority.find(':');
        std::string_view host = authority.substr(0, colon);
        if (!IsRegName(host)) return CM_ERROR_INVALID_ARG;
        out.host = CCmString(host);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            hasPort = true;
        }
    }

    // Stays in force when the port is missing or empty; portGiven is then false.
    out.port = CCmUri::GetDefaultPort(out.scheme);
    // An empty port after the colon means the default one (RFC 3986 section 3.2.3).
    if (hasPort && !portText.empty()) {
        // Five digits reach 99999 at most, so value cannot overflow before the range check.
        // Leading zeros count towards the five.
        if (portText.size() > 5) return CM_ERROR_INVALID_ARG;
        uint32_t value = 0;
        for (char c : portText) {
            if (!IsDigit(c)) return CM_ERROR_INVALID_ARG;
            value = value * 10 + uint32_t(c - '0');
        }
        if (value > 0xFFFF) return CM_ERROR_INVALID_ARG;
        out.port = static_cast<uint16_t>(value);
        out.portGiven = true;
    }

    // The fragment goes first because it may itself hold a question mark: /a#b?c is path /a with
    // fragment b?c and no query.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        out.fragment = CCmString(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        out.query = CCmString(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    out.path = CCmString(rest);
    parts = std::move(out);
    return CM_OK;
}

CCmString CmHostAndPort(const CCmString& host, uint16_t port, uint16_t defaultPort)
{
    // A colon can only mean an IPv6 literal, since a registered name cannot hold one. With port
    // 8080 and default 80, ::1 becomes [::1]:8080.
    CCmString text = host.find(':') != CCmString::npos ? CCmString("[" + host + "]") : host;
    if (port == defaultPort) return text;
    text += ":";
    text += std::to_string(port);
    return text;
}

CCmHttpUrl::~CCmHttpUrl() = default;

CmResult CCmHttpUrl::Init(std::string_view url)
{
    CmUrlParts parts;
    CmResult rv = CmParseUrl(url, parts);
    if (rv != CM_OK) return rv;
    if (parts.scheme != "http" && parts.scheme != "https") return CM_ERROR_INVALID_ARG;
    m_strScheme = parts.scheme;
    m_strHost = parts.host;
    // A request line needs a non-empty target, so a missing path is stored as a slash.
    m_strPath = parts.path.empty() ? CCmString("/") : parts.path;
    m_strQuery = parts.query;
    m_wPort = parts.port;
    return CM_OK;
}

CCmString CCmHttpUrl::GetPathAndQuery() const
{
    if (m_strQuery.empty()) return m_strPath;
    return CCmString(m_strPath + "?" + m_strQuery);
}

CCmString CCmHttpUrl::GetNameAndPort() const
{
    return CmHostAndPort(m_strHost, m_wPort, CCmUri::GetDefaultPort(m_strScheme));
}

CCmUri::~CCmUri() = default;

CmResult CCmUri::Parse(std::string_view uri)
{
    CmUrlParts parts;
    CmResult rv = CmParseUrl(uri, parts);
    if (rv != CM_OK) return rv;
    m_strScheme = parts.scheme;
    m_strUserInfo = parts.userInfo;
    m_strAuthority = parts.authority;
    m_strHost = parts.host;
    m_wPort = parts.port;
    // Unlike Init, this keeps an empty path empty.
    m_strPath = parts.path;
    m_strQuery = parts.query;
    m_strFragment = parts.fragment;
    m_strText = CCmString(uri);
    return CM_OK;
}

uint16_t CCmUri::GetDefaultPort(std::string_view scheme)
{
    static constexpr struct {
        std::string_view scheme;
        uint16_t port;
    } kPorts[] = {
        {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"rtsp", 554}, {"sip", 5060}, {"sips", 5061},
    };
    // The table is in lower case and compared exactly, so the scheme is lowered first.
    std::string lower;
    for (char c : scheme) lower.push_back(ToLower(c));
    for (const auto& entry : kPorts)
        if (entry.scheme == lower) return entry.port;
    return 0;
}

CCmString CCmUri::GetNameAndPort() const
{
    return CmHostAndPort(m_strHost, m_wPort, GetDefaultPort(m_strScheme));
}
