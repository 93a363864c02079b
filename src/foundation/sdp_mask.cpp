/*
 * Copies an SDP text line by line and replaces the value of secret attributes with a fixed mark,
 * leaving other lines and all line endings unchanged.
 */
#include "foundation/sdp_mask.h"

#include <array>

namespace torvel {
namespace {

constexpr std::array<std::string_view, 2> kSecretAttributes{"a=ice-pwd:", "a=crypto:"};

}  // namespace

std::string MaskSdpSecrets(std::string_view sdp)
{
    std::string out;
    out.reserve(sdp.size());
    while (!sdp.empty()) {
        const size_t lf = sdp.find('\n');
        std::string_view line = sdp.substr(0, lf);
        std::string_view ending;
        // For "a=ice-pwd:abc\r\n" the ending is "\r\n" and the line loses its CR, giving
        // "a=ice-pwd:***\r\n". A last line without LF has an empty ending.
        if (lf != std::string_view::npos) {
            const bool cr = !line.empty() && line.back() == '\r';
            ending = sdp.substr(lf - (cr ? 1 : 0), cr ? 2 : 1);
            line.remove_suffix(cr ? 1 : 0);
        }
        sdp.remove_prefix(lf == std::string_view::npos ? sdp.size() : lf + 1);
        bool secret = false;
        for (std::string_view name : kSecretAttributes) {
            if (line.substr(0, name.size()) == name) {
                out.append(name).append("***");
                secret = true;
                break;
            }
        }
        if (!secret) out.append(line);
        out.append(ending);
    }
    return out;
}

}  // namespace torvel
