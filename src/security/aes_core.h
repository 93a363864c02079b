#pragma once

// The AES cores under every AES use of the library: CBC, OFB and GCM over OpenSSL's EVP
// interface, with ciphers fetched once per process.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The same value as OpenSSL's (deprecated) aes.h macro, which wins where it is included first.
#ifndef AES_BLOCK_SIZE
inline constexpr int32_t AES_BLOCK_SIZE = 16;
#endif

// The fetched AES cipher for 128, 192 or 256 key bits; null for any other size.
const EVP_CIPHER* GetAesCbcCipher(uint32_t keyBits);
const EVP_CIPHER* GetAesGcmCipher(uint32_t keyBits);
const EVP_CIPHER* GetAesOfbCipher(uint32_t keyBits);

// Encrypts lpInData. Without padding a trailing partial block is encrypted as if completed
// with zero bytes, so CBC writes the input length rounded up to 16 (the result is still
// the input length), OFB writes exactly the input length, and GCM writes the rounded
// length plus the 16-byte tag (its result). lpIV is 16 bytes, or the 12-byte nonce for GCM.
// Returns -1 on any failure.
int32_t EncryptData(const uint8_t* lpInData, int32_t iInDataLength, uint8_t* lpOutData,
                    const uint8_t* lpKey, const uint8_t* lpIV, int32_t iKeyBits, int32_t bPadding,
                    int32_t bCbc, int32_t bGcm);

// Decrypts CBC (whole blocks only) or a GCM ciphertext followed by its 16-byte tag; the
// tag is checked. Returns the plaintext length, or -1 on any failure.
int32_t DecryptData(const uint8_t* lpInData, int32_t iInDataLength, uint8_t* lpOutData,
                    const uint8_t* lpKey, const uint8_t* lpIV, int32_t iKeyBits, int32_t bPadding,
                    int32_t bCbc, int32_t bGcm);

namespace torvel::security {

// The 16-byte IV that CBC and OFB use when the caller gives none (or one whose length is
// not 16). It must match the peers that decrypt what we encrypt, so it is a setting: the
// environment variable TORVEL_AES_DEFAULT_IV (32 hex digits), read once at first use.
// Without it (or when its value is not 32 hex digits) the default is 16 zero bytes.
const uint8_t* DefaultAesIv();
std::optional<std::array<uint8_t, 16>> ParseAesIvSetting(std::string_view text);

// One cipher context reused across calls. It remembers the cipher, key and direction it
// was keyed with, so a call with the same key only resets the IV: no lookup, allocation
// or key schedule per packet. Not thread-safe; one owner at a time.
class AesCipherContext {
public:
    AesCipherContext() = default;
    ~AesCipherContext();
    AesCipherContext(const AesCipherContext&) = delete;
    AesCipherContext& operator=(const AesCipherContext&) = delete;

    // Same contracts as EncryptData and DecryptData.
    int32_t Encrypt(const uint8_t* in, int32_t inLength, uint8_t* out, const uint8_t* key,
                    const uint8_t* iv, int32_t keyBits, bool padding, bool cbc, bool gcm);
    int32_t Decrypt(const uint8_t* in, int32_t inLength, uint8_t* out, const uint8_t* key,
                    const uint8_t* iv, int32_t keyBits, bool padding, bool cbc, bool gcm);

private:
    bool Prepare(const EVP_CIPHER* cipher, const uint8_t* key, int32_t keyBytes, const uint8_t* iv,
                 int encrypt, bool padding);
    bool PrepareBlocks(const uint8_t* key, int32_t keyBits, int encrypt);
    bool EncryptCbcBlock(const uint8_t* in, uint8_t* out, const uint8_t* key, const uint8_t* iv,
                         int32_t keyBits);
    bool DecryptCbcBlocks(const uint8_t* in, int32_t inLength, uint8_t* out, const uint8_t* key,
                          const uint8_t* iv, int32_t keyBits);
    void Forget();

    EVP_CIPHER_CTX* m_ctx = nullptr;
    // CBC decryption without padding, and CBC encryption of a single block, run on a block
    // (ECB) context keyed once, whose blocks are then chained by hand: a packet needs no
    // re-initialisation for its IV.
    EVP_CIPHER_CTX* m_blocks = nullptr;
    int32_t m_blocksKeyBytes = 0;  // 0: m_blocks is not keyed
    int m_blocksEncrypt = 0;       // the direction m_blocks is keyed for
    uint8_t m_blocksKey[32] = {};
    const EVP_CIPHER* m_cipher = nullptr;  // what m_ctx is keyed for; null: not usable
    int m_encrypt = -1;
    bool m_padding = false;
    int32_t m_keyBytes = 0;
    uint8_t m_key[32] = {};
};

}  // namespace torvel::security
