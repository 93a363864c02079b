#include "foundation/sdp_mask.h"

#include <array>

namespace torvel {

std::string MaskSdpSecrets(std::string_view sdp)
{
    static constexpr std::array<std::string_view, 2> kSecretAttributes = {"a=ice-pwd:", "a=crypto:"};
    std::string out;
    out.reserve(sdp.size());
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(pos, end - pos);
        bool masked = false;
        for (std::string_view attribute : kSecretAttributes) {
            if (line.substr(0, attribute.size()) == attribute) {
                out.append(attribute);
                out.append("***");
                masked = true;
                break;
            }
        }
        if (!masked) out.append(line);
        // The line ends as it ended in the source ("\r\n", "\n" or "\r").
        size_t next = end;
        while (next < sdp.size() && (sdp[next] == '\r' || sdp[next] == '\n')) {
            out.push_back(sdp[next]);
            ++next;
            if (sdp[next - 1] == '\n') break;
        }
        pos = next;
    }
    return out;
}

}  // namespace torvel
