#pragma once

// The response side of an HTTP/1.x client exchange (RFC 9112): the head, then a body
// delimited by Content-Length, by chunked coding or by the close of the connection.
// Bytes arrive in any cuts; nothing from the wire is trusted for a size: the head and the
// body each have a limit that is checked before anything grows.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dorn/result.h"
#include "vq/vq_export.h"

class VQ_API CCmHttpResponseParser {
public:
    static constexpr size_t kDefaultBodyLimit = 1u << 20;
    static constexpr size_t kHeadLimit = 16u * 1024;

    // aNoBody: the request was HEAD, so the response carries no body whatever it says.
    explicit CCmHttpResponseParser(size_t aBodyLimit = kDefaultBodyLimit, bool aNoBody = false);
    ~CCmHttpResponseParser();
    CCmHttpResponseParser(const CCmHttpResponseParser&) = delete;
    CCmHttpResponseParser& operator=(const CCmHttpResponseParser&) = delete;

    // Takes the next bytes. CM_OK while more are needed and once the response is
    // complete (bytes after it are ignored); CM_ERROR_NETWORK_HTTP_TOO_LARGE for a head
    // or body over its limit; CM_ERROR_NETWORK_HTTP_BAD_RESPONSE for bytes that are not a
    // response. An error stays: later calls return it again. Interim 1xx answers (other
    // than 101) are skipped.
    CmResult Feed(std::string_view aBytes);
    // The peer closed the stream: completes a body delimited by the close; otherwise
    // CM_ERROR_NETWORK_PEER_CLOSED when the response is incomplete.
    CmResult FeedEof();

    bool IsComplete() const;
    // 0 until the head of the final response has been read.
    uint32_t GetStatusCode() const;
    // The first field of that name (any case); false when there is none.
    bool GetHeader(std::string_view aName, std::string& aValue) const;
    const std::string& GetBody() const;
    std::string TakeBody();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
