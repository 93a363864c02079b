#pragma once

// The stand-in for a CryptoAPI key container: one RSA-2048 pair per container name, kept
// as an unencrypted PKCS#8 PEM file in the user's key folder (mode 0600, folder 0700),
// protected by its modes alone like an ssh key. The session keys are wrapped with
// RSA-OAEP, SHA-256 and MGF1-SHA-256.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/openssl_util.h"

namespace dvoutil::detail {

// The container's file name: the UTF-8 bytes of the name, those outside [A-Za-z0-9._-]
// as "%XX", and ".pem"; the empty name is "_default".
std::string keyContainerFileName(std::u16string_view container);

class KeyContainer {
public:
    // Loads the container's pair; with `create` a container whose file is absent gets a
    // new pair first. Nothing is ever deleted: an unusable file fails the open and stays.
    // 0 on success, else an errno value (ENOENT: absent and not made).
    int open(std::u16string_view container, bool create);

    // The wrapped key (RSA-OAEP); empty on failure.
    std::string wrap(const uint8_t* key, size_t length) const;
    // The unwrapped key into out (room for `capacity` bytes); its length, or 0 on failure.
    size_t unwrap(const uint8_t* blob, size_t length, uint8_t* out, size_t capacity) const;

private:
    torvel::security::OpenSslPtr<EVP_PKEY> m_key;
};

}  // namespace dvoutil::detail
