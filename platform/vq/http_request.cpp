/*
 * Turns a method, target, host, fields and body into the text of one HTTP/1.1 request, with Beast
 * doing the formatting, and supplies the character checks for methods and header text that callers
 * run beforehand.
 */
#include "vq/http_request.h"

#include <sstream>

#include "dorn/asio.h"

namespace vq {

namespace http = boost::beast::http;

bool IsHttpToken(std::string_view aText)
{
    if (aText.empty()) return false;
    for (unsigned char c : aText) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool IsSafeHeaderValue(std::string_view aValue)
{
    // Reading bytes as unsigned keeps 0x80 and above out of the control range; as negative signed
    // values they would be refused.
    for (unsigned char c : aValue)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

bool MethodCarriesBody(std::string_view aMethod)
{
    return aMethod != "GET" && aMethod != "HEAD";
}

std::string BuildHttpRequest(const std::string& aMethod, const std::string& aTarget, const std::string& aHost,
                             const CHttpHeaders& aHeaders, std::string_view aBody)
{
    http::request<http::string_body> request;
    request.method_string(aMethod);
    request.target(aTarget);
    request.version(11);
    request.set(http::field::host, aHost);
    // set replaces a field of the same name, so among duplicates the last one goes out.
    for (const auto& [name, value] : aHeaders) request.set(name, value);
    if (!aBody.empty() || MethodCarriesBody(aMethod)) {
        request.body().assign(aBody.data(), aBody.size());
        request.content_length(aBody.size());
    }
    // Comes after the caller's fields so that it overrides a Connection given there.
    request.set(http::field::connection, "close");
    std::ostringstream text;
    text << request;
    return text.str();
}

}  // namespace vq
