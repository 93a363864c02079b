#pragma once

// The request side of an HTTP/1.1 client exchange: what a method and header may hold,
// and the request text an HTTP client channel sends.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vq/vq_export.h"

namespace vq {

using CHttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A token of RFC 9110 section 5.6.2 (methods and field names).
VQ_API bool IsHttpToken(std::string_view aText);
// A field value without control bytes, blanks, CR or LF (nothing that could end the
// field or the head early).
VQ_API bool IsSafeHeaderValue(std::string_view aValue);
// Methods other than GET and HEAD announce their body even when it is empty.
VQ_API bool MethodCarriesBody(std::string_view aMethod);

// The request: the request line, Host, the caller's fields in their order (a caller's
// Host replaces the default one and moves to its own place), Content-Length, "Connection:
// close", and the body. A non-empty body goes out on any method (HTTP/1.1 allows one on
// GET: the locating request sends its first block that way); an empty one is announced
// as Content-Length 0 except on GET and HEAD, which then carry no Content-Length. The
// inputs must have passed the checks above.
VQ_API std::string BuildHttpRequest(const std::string& aMethod, const std::string& aTarget,
                                    const std::string& aHost, const CHttpHeaders& aHeaders,
                                    std::string_view aBody);

}  // namespace vq
