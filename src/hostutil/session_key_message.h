#pragma once

// The session-key message of the text forms, before Base64, integers little-endian:
//   B (u32) | T = 8 + B + C (u32) | B bytes: the wrapped session key | C bytes: ciphertext

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dvoutil::detail {

struct SessionKeyMessage {
    const uint8_t* blob = nullptr;
    uint32_t blobLength = 0;
    const uint8_t* ciphertext = nullptr;
    uint32_t ciphertextLength = 0;
};

// The two parts of D decoded bytes; none unless D >= 8 and 8 + B <= T <= D. Bytes after
// T belong to no part.
std::optional<SessionKeyMessage> readSessionKeyMessage(const uint8_t* data, uint32_t length);

// The message of a wrapped key and a ciphertext, in Base64; empty when it does not fit.
std::string writeSessionKeyMessage(std::string_view blob, std::string_view ciphertext);

}  // namespace dvoutil::detail
