#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vq/http_response_parser.h"

// An HTTP server's bytes from anywhere, in any cuts: the parser completes within its
// limits or refuses; it never takes more body than its limit, whole or cut.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // The first byte picks the body limit and the second the size of the cuts.
    const size_t limit = data[0] < 128 ? size_t(data[0]) * 16 : CCmHttpResponseParser::kDefaultBodyLimit;
    const size_t step = size_t(data[1] % 32) + 1;
    const bool noBody = data[1] & 0x80;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    CCmHttpResponseParser whole(limit, noBody);
    CmResult wholeResult = whole.Feed(bytes);
    if (wholeResult == CM_OK) wholeResult = whole.FeedEof();

    CCmHttpResponseParser cut(limit, noBody);
    CmResult cutResult = CM_OK;
    for (size_t at = 0; at < bytes.size() && cutResult == CM_OK; at += step)
        cutResult = cut.Feed(bytes.substr(at, step));
    if (cutResult == CM_OK) cutResult = cut.FeedEof();

    for (CCmHttpResponseParser* p : {&whole, &cut}) {
        if (!p->IsComplete()) continue;
        if (p->GetBody().size() > limit) std::abort();
        uint32_t status = p->GetStatusCode();
        if (status < 100 || status > 999) std::abort();
        std::string value;
        p->GetHeader("Content-Length", value);
    }
    // How the bytes were cut never changes whether a response came out of them.
    if (whole.IsComplete() != cut.IsComplete()) std::abort();
    if (whole.IsComplete() &&
        (whole.GetBody() != cut.GetBody() || whole.GetStatusCode() != cut.GetStatusCode()))
        std::abort();
    return 0;
}
