#pragma once

// The per-user protected store under the "dpapi" encryptor. A blob:
//   "DVP1" | description length (u8) | description | nonce (12) | ciphertext | tag (16)
// sealed with AES-256-GCM under the user's master key; the additional data is the blob's
// head (magic, length, description) followed by the entropy blob (the caller's masked
// entropy bytes).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dvoutil/shared_bytes.h"

namespace dvoutil::detail {

inline constexpr size_t kProtectedNonceBytes = 12;
inline constexpr size_t kProtectedTagBytes = 16;

struct ProtectedBlob {
    std::string_view description;
    size_t headLength = 0;  // magic, length byte and description: the start of the AAD
    const uint8_t* nonce = nullptr;
    const uint8_t* sealed = nullptr;  // ciphertext and tag
    size_t sealedLength = 0;
};

// The fields of a blob; none when the magic is wrong or a length runs past the end.
std::optional<ProtectedBlob> readProtectedBlob(const uint8_t* data, size_t length);

// Name of the master key file in the key folder.
inline constexpr char kMasterKeyFile[] = "protected-store.key";

// Seals `plain` (not empty) under a fresh random nonce; the master key is made when absent. Empty with error (an
// errno value) set on failure.
SharedBytes protect(std::string_view entropyBlob, std::string_view description, std::string_view plain, int& error);

// Opens a blob; its description comes back in `description`. None, with error set, when
// the blob is malformed, the key is missing or the tag does not match.
std::optional<std::string> unprotect(std::string_view entropyBlob, const uint8_t* blob, size_t length,
                                     std::string& description, int& error);

}  // namespace dvoutil::detail
