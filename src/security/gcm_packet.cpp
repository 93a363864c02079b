// The two per-packet hashes run on OpenSSL's SHA-256 block functions over a context that is a
// plain value on the stack: an EVP digest context of OpenSSL 3 reallocates its provider state
// on every initialisation, which costs a small packet more than the hashing.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "security/gcm_packet.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>

#include "foundation/random_pool.h"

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
    const bool drawn = source != nullptr ? source(bytes, 16) == 1 : torvel::RandomBytes(bytes, 16);
    if (!drawn) return false;
    r1 = 0;
    r2 = 0;
    for (int i = 7; i >= 0; --i) {
        r1 = r1 << 8 | bytes[i];
        r2 = r2 << 8 | bytes[8 + i];
    }
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return true;
}

bool GcmKeyDeriver::Hash(std::initializer_list<Part> parts, uint8_t out[32]) {
    SHA256_CTX state;
    bool ok = SHA256_Init(&state) == 1;
    for (const Part& part : parts) ok = ok && SHA256_Update(&state, part.data, part.length) == 1;
    ok = ok && SHA256_Final(out, &state) == 1;
    // The state has digested the key.
    OPENSSL_cleanse(&state, sizeof(state));
    return ok;
}

int32_t GcmKeyDeriver::Derive(uint64_t r1, uint64_t r2, const uint8_t* iv, int32_t ivLength,
                              const uint8_t* key, int32_t keyLength, uint8_t* out,
                              int32_t& capacity) {
    if (capacity < GCM_PACKET_KEY_SIZE || out == nullptr) return -1;
    if (iv == nullptr || key == nullptr || ivLength < 0 || keyLength <= 0 ||
        ivLength > kMaxDigestInput - IV_INDEX_SIZE - keyLength) {
        return -1;
    }
    uint8_t nonce[IV_INDEX_SIZE];
    BuildGcmNonce(r1, r2, nonce);
    const auto ivBytes = static_cast<size_t>(ivLength);
    const auto keyBytes = static_cast<size_t>(keyLength);

    // D = SHA-256(IV || K || nonce).
    uint8_t digest[32];
    bool ok = Hash({{iv, ivBytes}, {key, keyBytes}, {nonce, sizeof(nonce)}}, digest);

    // RFC 4253 section 7.2, the first block being all 32 bytes: HASH(K || H || "C" ||
    // session_id), with K the media key as raw bytes (no mpint encoding), H the 8 R2 bytes
    // of the nonce and session_id the digest D. This is what OpenSSL's SSHKDF computes for
    // these inputs, and it has to agree with the conference servers.
    static const uint8_t kType = 'C';
    ok = ok && Hash({{key, keyBytes}, {nonce + 4, 8}, {&kType, 1}, {digest, sizeof(digest)}}, out);
    OPENSSL_cleanse(digest, sizeof(digest));
    if (!ok) {
        OPENSSL_cleanse(out, GCM_PACKET_KEY_SIZE);
        return -1;
    }
    capacity = GCM_PACKET_KEY_SIZE;
    return 0;
}

}  // namespace torvel::security
