#pragma once

#include <torvel/export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dvoutil/shared_bytes.h"

namespace dvoutil {

// The utility layer's lenient Base64: encodes the standard alphabet; decodes the standard
// and the URL-safe alphabet alike and skips every byte without a value ("=", CR, LF, ...).
enum : int { BASE64_FLAG_NOPAD = 1, BASE64_FLAG_NOCRLF = 2 };

TORVEL_API std::string base64Encode(std::string_view bytes);
TORVEL_API std::string base64Encode(const uint8_t* bytes, size_t length);
TORVEL_API std::string base64Decode(std::string_view text);
// The decoded bytes in a shared buffer as long as the text; length: how many were decoded.
TORVEL_API SharedBytes base64Decode(const char* text, size_t length);

TORVEL_API bool base64EncodeBuffer(const uint8_t* bytes, size_t length, char* out, size_t* outLength, int flags);
TORVEL_API bool base64DecodeBuffer(const char* text, size_t length, uint8_t* out, size_t* outLength);
TORVEL_API size_t base64EncodeRequiredLength(size_t length, int flags);
inline size_t base64DecodeRequiredLength(size_t length) { return length; }
TORVEL_API int base64DecodeChar(char c);

TORVEL_API bool isBase64(std::string_view text);
TORVEL_API bool isBase64Text(std::string_view text);

}  // namespace dvoutil
