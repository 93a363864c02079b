#include <cstdint>
#include <cstdlib>
#include <string>

#include "vq/http_url.h"
#include "vq/inet_addr.h"

// URLs and address texts from anywhere parse or are refused cleanly; what parses has a
// host and prints back a Host value the parser takes again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    CmUrlParts parts;
    if (CmParseUrl(text, parts) == CM_OK) {
        if (parts.host.empty()) std::abort();
        CCmUri uri;
        if (uri.Parse(text) != CM_OK) std::abort();
        std::string again = uri.GetScheme() + "://" + uri.GetNameAndPort() + "/";
        CmUrlParts reparsed;
        if (CmParseUrl(again, reparsed) != CM_OK || reparsed.host != parts.host || reparsed.port != parts.port)
            std::abort();
    }
    CCmHttpUrl url;
    url.Init(text);

    CCmInetAddr addr;
    addr.Set(text.c_str());
    addr.GetIpDisplayName();
    CCmInetAddr other(text.c_str(), 443);
    (void)(addr < other);
    (void)(addr == other);
    return 0;
}
