// A CONNECT proxy's answer from anywhere, in any cuts: the head is found within its limit
// or refused, the same whichever way the bytes arrive, and what follows the head is the
// tunnel's, untouched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vq/connect_proxy.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

bool Same(const vq::CConnectAnswer& a, const vq::CConnectAnswer& b)
{
    return a.progress == b.progress && a.status == b.status && a.headLength == b.headLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    // The first byte picks the head limit, the second the size of the cuts.
    const size_t limit = data[0] < 128 ? size_t(data[0]) * 4 : 8 * 1024;
    const size_t step = size_t(data[1]) + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    const vq::CConnectAnswer whole = vq::ParseConnectAnswer(bytes, limit);
    Check(whole.status == 0 || (whole.status >= 100 && whole.status <= 599));
    if (whole.progress == vq::CConnectAnswer::kComplete) {
        Check(whole.headLength >= 4 && whole.headLength <= limit && whole.headLength <= bytes.size());
        Check(bytes.substr(whole.headLength - 4, 4) == "\r\n\r\n");
        // The first blank line ends the head: none lies inside it.
        Check(bytes.substr(0, whole.headLength).find("\r\n\r\n") == whole.headLength - 4);
        Check(whole.status == vq::ParseConnectStatus(std::string(bytes.substr(0, whole.headLength))));
    } else {
        Check(whole.status == 0 && whole.headLength == 0);
        Check(bytes.substr(0, limit).find("\r\n\r\n") == std::string_view::npos);
        Check((whole.progress == vq::CConnectAnswer::kTooLarge) == (bytes.size() >= limit));
    }

    // Fed as a channel gathers it: the first answer that is not incomplete is the whole's.
    std::string gathered;
    vq::CConnectAnswer cut;
    for (size_t at = 0; at < bytes.size() && cut.progress == vq::CConnectAnswer::kIncomplete; at += step) {
        gathered.append(bytes.substr(at, step));
        cut = vq::ParseConnectAnswer(gathered, limit);
    }
    Check(bytes.empty() || Same(cut, whole));
    return 0;
}
