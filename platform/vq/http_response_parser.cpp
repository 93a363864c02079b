#include "vq/http_response_parser.h"

#include <charconv>
#include <optional>

// Beast's parser keeps optional lengths that GCC's sanitizer builds take for possibly
// uninitialised (a false alarm inside Beast's field handling).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "dorn/asio.h"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include "vq/net_result.h"

namespace http = boost::beast::http;

struct CCmHttpResponseParser::Impl {
    using Parser = http::response_parser<http::string_body>;

    Impl(size_t aBodyLimit, bool aNoBody) : bodyLimit(aBodyLimit), noBody(aNoBody) { Restart(); }

    void Restart()
    {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(kHeadLimit));
        parser->body_limit(bodyLimit);
        // Not eager until the head is checked: Beast goes on into the body after a
        // Content-Length over its limit and reserves the announced length there.
        parser->eager(false);
        if (noBody) parser->skip(true);
    }

    CmResult Fail(const boost::system::error_code& aEc)
    {
        if (aEc == http::error::body_limit || aEc == http::error::header_limit ||
            aEc == http::error::buffer_overflow)
            error = CM_ERROR_NETWORK_HTTP_TOO_LARGE;
        else
            error = CM_ERROR_NETWORK_HTTP_BAD_RESPONSE;
        return error;
    }

    // The parser's own check of a Content-Length against its body limit is not
    // dependable in every Boost release: check the announced length and the body here.
    bool OverLimit() const
    {
        if (!parser->is_header_done()) return false;
        if (parser->get().body().size() > bodyLimit) return true;
        const unsigned status = parser->get().result_int();
        const bool bodyless = noBody || status / 100 == 1 || status == 204 || status == 304;
        if (bodyless) return false;
        // Read from the field rather than through content_length(): the optional it
        // returns trips the compiler's uninitialised-use analysis in sanitizer builds.
        const auto& fields = parser->get();
        auto it = fields.find(http::field::content_length);
        if (it == fields.end()) return false;
        uint64_t length = 0;
        auto value = it->value();
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        return ec != std::errc() || length > bodyLimit;
    }

    // Parses what is pending; leaves the bytes the parser has not taken yet.
    CmResult Drain()
    {
        size_t offset = 0;
        while (!complete && offset < pending.size()) {
            boost::system::error_code ec;
            size_t used =
                parser->put(boost::asio::buffer(pending.data() + offset, pending.size() - offset), ec);
            offset += used;
            if (ec == http::error::need_more) break;
            if (ec) return Fail(ec);
            // Three digits, but not below 100 (RFC 9110 section 15). Above 599 is kept:
            // the locating server answers with its own 6xx statuses.
            if (parser->is_header_done() && parser->get().result_int() < 100)
                return error = CM_ERROR_NETWORK_HTTP_BAD_RESPONSE;
            if (OverLimit()) return error = CM_ERROR_NETWORK_HTTP_TOO_LARGE;
            if (parser->is_header_done()) parser->eager(true);
            if (!parser->is_done()) {
                if (used == 0) break;
                continue;
            }
            const unsigned status = parser->get().result_int();
            if (status >= 100 && status < 200 && status != 101) {
                Restart();  // an interim answer; the final one follows
                continue;
            }
            complete = true;
        }
        pending.erase(0, offset);
        if (complete) pending.clear();
        // What waits unparsed is part of a head (once the head is checked the parser
        // takes body bytes eagerly).
        if (pending.size() > kHeadLimit) {
            error = CM_ERROR_NETWORK_HTTP_TOO_LARGE;
            return error;
        }
        return CM_OK;
    }

    size_t bodyLimit;
    bool noBody;
    std::optional<Parser> parser;
    std::string pending;
    bool complete = false;
    CmResult error = CM_OK;
    std::string empty;
};

CCmHttpResponseParser::CCmHttpResponseParser(size_t aBodyLimit, bool aNoBody)
    : m_pImpl(std::make_unique<Impl>(aBodyLimit, aNoBody))
{
}

CCmHttpResponseParser::~CCmHttpResponseParser() = default;

CmResult CCmHttpResponseParser::Feed(std::string_view aBytes)
{
    Impl& d = *m_pImpl;
    if (d.error != CM_OK) return d.error;
    if (d.complete || aBytes.empty()) return CM_OK;
    d.pending.append(aBytes.data(), aBytes.size());
    return d.Drain();
}

CmResult CCmHttpResponseParser::FeedEof()
{
    Impl& d = *m_pImpl;
    if (d.error != CM_OK) return d.error;
    if (d.complete) return CM_OK;
    if (!d.pending.empty() || !d.parser->is_header_done()) return d.error = CM_ERROR_NETWORK_PEER_CLOSED;
    boost::system::error_code ec;
    d.parser->put_eof(ec);
    if (ec || !d.parser->is_done()) return d.error = CM_ERROR_NETWORK_PEER_CLOSED;
    d.complete = true;
    return CM_OK;
}

bool CCmHttpResponseParser::IsComplete() const
{
    return m_pImpl->complete;
}

uint32_t CCmHttpResponseParser::GetStatusCode() const
{
    const Impl& d = *m_pImpl;
    if (!d.parser->is_header_done()) return 0;
    return d.parser->get().result_int();
}

bool CCmHttpResponseParser::GetHeader(std::string_view aName, std::string& aValue) const
{
    const Impl& d = *m_pImpl;
    if (!d.parser->is_header_done()) return false;
    const auto& fields = d.parser->get();
    auto it = fields.find(boost::beast::string_view(aName.data(), aName.size()));
    if (it == fields.end()) return false;
    aValue.assign(it->value().data(), it->value().size());
    return true;
}

const std::string& CCmHttpResponseParser::GetBody() const
{
    const Impl& d = *m_pImpl;
    return d.complete ? d.parser->get().body() : d.empty;
}

std::string CCmHttpResponseParser::TakeBody()
{
    Impl& d = *m_pImpl;
    if (!d.complete) return {};
    return std::move(d.parser->get().body());
}
