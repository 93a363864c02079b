/*
 * Computes SHA-1 and SHA-256 through one helper, which takes its algorithm from the process-wide
 * fetched ones and writes to the caller's buffer only on success.
 */
#include "security/ext_comm_utils.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "security/fetched_algorithms.h"

namespace {

uint8_t* Digest(const EVP_MD* md, const uint8_t* data, uint32_t length, uint8_t* out) {
    // md is null when the provider lacks the algorithm. Empty input is refused too, although a
    // hash of it exists.
    if (md == nullptr || data == nullptr || out == nullptr || length == 0) return nullptr;
    // Into a local first so that a failure leaves the caller's buffer as it was.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, md, nullptr) != 1) return nullptr;
    // Copies 20 bytes for SHA-1 and 32 for SHA-256.
    for (unsigned int i = 0; i < digestLength; ++i) out[i] = digest[i];
    OPENSSL_cleanse(digest, sizeof(digest));
    return out;
}

}  // namespace

uint8_t* IExtCommUtils::SHA1(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOut) {
    return Digest(torvel::security::FetchedSha1(), lpData, dwLength, lpOut);
}

uint8_t* IExtCommUtils::SHA256(const uint8_t* lpData, uint32_t dwLength, uint8_t* lpOut) {
    return Digest(torvel::security::FetchedSha256(), lpData, dwLength, lpOut);
}
