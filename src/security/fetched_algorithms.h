#pragma once

// OpenSSL algorithms fetched once per process and kept for its life. An explicitly
// fetched algorithm skips the name lookup that the EVP_aes_*() / EVP_sha*() forms repeat
// at every initialisation. Each getter returns null when the provider lacks the algorithm.

#include <openssl/types.h>

#include <cstdint>

namespace torvel::security {

enum class AesMode { kCbc, kOfb, kGcm, kEcb };

const EVP_CIPHER* FetchedAes(AesMode mode, uint32_t keyBits);  // null for other key sizes
const EVP_MD* FetchedMd5();
const EVP_MD* FetchedSha1();
const EVP_MD* FetchedSha256();

}  // namespace torvel::security
