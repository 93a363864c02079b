/*
 * Fetches AES ciphers and digests from OpenSSL on first use and hands out the same pointers
 * afterwards; callers must not free them.
 */
#include "security/fetched_algorithms.h"

#include <openssl/evp.h>

namespace torvel::security {
namespace {

struct AesTable {
    // The rows must follow the order of AesMode, whose value is the index: kGcm with 256 bits
    // reads ciphers[2][2].
    EVP_CIPHER* ciphers[4][3] = {};  // [mode][128, 192, 256]

    AesTable() {
        static const char* const kNames[4][3] = {
            {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
            {"AES-128-OFB", "AES-192-OFB", "AES-256-OFB"},
            {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"},
            {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
        };
        for (int mode = 0; mode < 4; ++mode) {
            for (int size = 0; size < 3; ++size) {
                // A failed fetch leaves null in its slot and is not retried; the other slots still
                // work.
                ciphers[mode][size] = EVP_CIPHER_fetch(nullptr, kNames[mode][size], nullptr);
            }
        }
    }
};

}  // namespace

const EVP_CIPHER* FetchedAes(AesMode mode, uint32_t keyBits) {
    // Initialised once, even when several threads arrive together; the digest getters rely on the
    // same rule.
    static const AesTable table;
    int size = 0;
    switch (keyBits) {
        case 128: size = 0; break;
        case 192: size = 1; break;
        case 256: size = 2; break;
        default: return nullptr;
    }
    return table.ciphers[static_cast<int>(mode)][size];
}

const EVP_MD* FetchedMd5() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

const EVP_MD* FetchedSha1() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

const EVP_MD* FetchedSha256() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace torvel::security
