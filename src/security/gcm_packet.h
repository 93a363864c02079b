#pragma once

// The GCM packet of the media path: ciphertext (the plaintext completed with zero bytes to
// a multiple of 16), the 16-byte tag, then the 12-byte nonce. Each packet has its own
// AES-256 key, derived from the nonce, the IV and the media key.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

constexpr int32_t GCM_TAG_SIZE = 16;
constexpr int32_t IV_INDEX_SIZE = 12;  // the nonce at the end of a packet
constexpr int32_t GCM_PACKET_OVERHEAD = GCM_TAG_SIZE + IV_INDEX_SIZE;
constexpr int32_t GCM_PACKET_KEY_SIZE = 32;

// Nonce bytes 0-3: the low 32 bits of R1, big-endian; bytes 4-11: R2, big-endian.
void BuildGcmNonce(uint64_t r1, uint64_t r2, uint8_t nonce[IV_INDEX_SIZE]);
// The inverse; R1 comes back with its high 32 bits zero, which the derivation never sees.
void ReadGcmNonce(const uint8_t nonce[IV_INDEX_SIZE], uint64_t& r1, uint64_t& r2);

// P = SSHKDF-SHA256(K, type "C") with the 8 R2 bytes and SHA-256(IV || K || nonce) as its two
// further inputs (RFC 4253 section 7.2). iCapacity is the room at lpOut (32 needed) and becomes 32 on success.
// Returns 0, or -1 on failure.
int32_t DeriveGcmPacketKey(uint64_t r1, uint64_t r2, const uint8_t* lpIV, int32_t iIVLength,
                           const uint8_t* lpKey, int32_t iKeyLength, uint8_t* lpOut,
                           int32_t& iCapacity);

namespace torvel::security {

// Source of the two random values of each nonce: the per-thread pool of system random
// bytes by default. Tests install their own to build packets that an independent reference
// can reproduce; null restores the default. Returns 1 on success, like RAND_bytes.
using GcmRandomSource = int (*)(unsigned char* buffer, int length);
void SetGcmRandomSource(GcmRandomSource source);
// Draws R1 and R2 (8 bytes each, read little-endian). False when the source fails.
bool DrawGcmRandom(uint64_t& r1, uint64_t& r2);

// The per-packet key derivation: two SHA-256 hashes on a state kept on the stack, with no
// context set-up, lookup or allocation per packet.
class GcmKeyDeriver {
public:

    // Same contract as DeriveGcmPacketKey.
    int32_t Derive(uint64_t r1, uint64_t r2, const uint8_t* iv, int32_t ivLength, const uint8_t* key,
                   int32_t keyLength, uint8_t* out, int32_t& capacity);

private:
    struct Part {
        const uint8_t* data;
        size_t length;
    };
    static bool Hash(std::initializer_list<Part> parts, uint8_t out[32]);
};

}  // namespace torvel::security
