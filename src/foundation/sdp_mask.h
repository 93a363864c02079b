#pragma once

#include <string>
#include <string_view>

namespace torvel {

// The SDP text for a log line: the whole value of every "a=ice-pwd:" and "a=crypto:" line
// becomes "***"; every other byte stays as it was.
std::string MaskSdpSecrets(std::string_view sdp);

}  // namespace torvel
