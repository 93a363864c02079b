#pragma once

// SDP texts for log lines: the ICE password and the SRTP keys of an offer or answer are
// secrets, the rest (candidates, codecs, ufrag) is what a reader of the log needs.

#include <string>
#include <string_view>

namespace torvel {

// A copy of sdp in which the whole value of every "a=ice-pwd:" and "a=crypto:" line is
// "***"; lines end in CR LF or LF, and each keeps its ending.
std::string MaskSdpSecrets(std::string_view sdp);

}  // namespace torvel
