#include "security/gcm_packet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "security/fetched_algorithms.h"

namespace {

// IV, key and nonce together; a longer input is refused (with a 16-byte IV: a key of more
// than 72 bytes).
constexpr int32_t kMaxDigestInput = 100;

std::atomic<torvel::security::GcmRandomSource> g_randomSource{nullptr};

void PutBe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t GetBe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

}  // namespace

void BuildGcmNonce(uint64_t r1, uint64_t r2, uint8_t nonce[IV_INDEX_SIZE]) {
    PutBe32(nonce, static_cast<uint32_t>(r1));
    PutBe32(nonce + 4, static_cast<uint32_t>(r2 >> 32));
    PutBe32(nonce + 8, static_cast<uint32_t>(r2));
}

void ReadGcmNonce(const uint8_t nonce[IV_INDEX_SIZE], uint64_t& r1, uint64_t& r2) {
    r1 = GetBe32(nonce);
    r2 = static_cast<uint64_t>(GetBe32(nonce + 4)) << 32 | GetBe32(nonce + 8);
}

int32_t DeriveGcmPacketKey(uint64_t r1, uint64_t r2, const uint8_t* lpIV, int32_t iIVLength,
                           const uint8_t* lpKey, int32_t iKeyLength, uint8_t* lpOut,
                           int32_t& iCapacity) {
    torvel::security::GcmKeyDeriver deriver;
    return deriver.Derive(r1, r2, lpIV, iIVLength, lpKey, iKeyLength, lpOut, iCapacity);
}

namespace torvel::security {

void SetGcmRandomSource(GcmRandomSource source) { g_randomSource.store(source); }

bool DrawGcmRandom(uint64_t& r1, uint64_t& r2) {
    GcmRandomSource source = g_randomSource.load();
    unsigned char bytes[16];
    const int rc = source != nullptr ? source(bytes, 16) : RAND_bytes(bytes, 16);
    if (rc != 1) return false;
    r1 = 0;
    r2 = 0;
    for (int i = 7; i >= 0; --i) {
        r1 = r1 << 8 | bytes[i];
        r2 = r2 << 8 | bytes[8 + i];
    }
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return true;
}

GcmKeyDeriver::~GcmKeyDeriver() {
    EVP_MD_CTX_free(m_digest);
    EVP_KDF_CTX_free(m_kdf);
}

bool GcmKeyDeriver::Ready() {
    if (m_digest != nullptr && m_kdf != nullptr) return true;
    if (FetchedSha256() == nullptr || FetchedSshKdf() == nullptr) return false;
    if (m_digest == nullptr && (m_digest = EVP_MD_CTX_new()) == nullptr) return false;
    if (m_kdf == nullptr) {
        EVP_KDF_CTX* kdf = EVP_KDF_CTX_new(FetchedSshKdf());
        if (kdf == nullptr) return false;
        // The digest is set once; each packet passes only its own inputs.
        char digestName[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_KDF_CTX_set_params(kdf, params) != 1) {
            EVP_KDF_CTX_free(kdf);
            return false;
        }
        m_kdf = kdf;
    }
    return true;
}

int32_t GcmKeyDeriver::Derive(uint64_t r1, uint64_t r2, const uint8_t* iv, int32_t ivLength,
                              const uint8_t* key, int32_t keyLength, uint8_t* out,
                              int32_t& capacity) {
    if (capacity < GCM_PACKET_KEY_SIZE || out == nullptr) return -1;
    if (iv == nullptr || key == nullptr || ivLength < 0 || keyLength <= 0 ||
        ivLength > kMaxDigestInput - IV_INDEX_SIZE - keyLength) {
        return -1;
    }
    if (!Ready()) return -1;

    uint8_t nonce[IV_INDEX_SIZE];
    BuildGcmNonce(r1, r2, nonce);

    // D = SHA-256(IV || K || nonce).
    uint8_t digest[32];
    unsigned int digestLength = 0;
    bool ok = EVP_DigestInit_ex2(m_digest, FetchedSha256(), nullptr) == 1 &&
              EVP_DigestUpdate(m_digest, iv, static_cast<size_t>(ivLength)) == 1 &&
              EVP_DigestUpdate(m_digest, key, static_cast<size_t>(keyLength)) == 1 &&
              EVP_DigestUpdate(m_digest, nonce, sizeof(nonce)) == 1 &&
              EVP_DigestFinal_ex(m_digest, digest, &digestLength) == 1 && digestLength == 32;

    // RFC 4253 section 7.2 through OpenSSL's SSHKDF: HASH(K || H || "C" || session_id), with
    // K the media key as raw bytes (no mpint encoding), H the 8 R2 bytes of the nonce and
    // session_id the digest D: the two inputs after K in the order the derivation passes
    // them. This reading has to agree with the conference servers.
    if (ok) {
        char type[] = "C";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key),
                                              static_cast<size_t>(keyLength)),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_XCGHASH, nonce + 4, 8),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_SESSION_ID, digest, 32),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, type, 1),
            OSSL_PARAM_construct_end(),
        };
        ok = EVP_KDF_derive(m_kdf, out, GCM_PACKET_KEY_SIZE, params) == 1;
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    if (!ok) {
        OPENSSL_cleanse(out, GCM_PACKET_KEY_SIZE);
        return -1;
    }
    capacity = GCM_PACKET_KEY_SIZE;
    return 0;
}

}  // namespace torvel::security
