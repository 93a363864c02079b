/*
 * Encrypts and decrypts buffers with AES in CBC, GCM or OFB through OpenSSL, remembering the last
 * key so that repeated calls can skip key setup. EncryptData and DecryptData use a fresh
 * AesCipherContext per call; a caller that keeps one gets the reuse, but it has no lock and serves
 * one call at a time. Unpadded CBC on a single block, or on separate buffers when decrypting, runs
 * through an ECB context with the chaining done here; other work goes through Prepare and the EVP
 * update and final calls. Results are byte counts, or -1 on failure.
 */
#include "security/aes_core.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/session_log.h"
#include "security/fetched_algorithms.h"

using torvel::security::AesCipherContext;
using torvel::security::AesMode;
using torvel::security::FetchedAes;

namespace {

// Feeds the zero completion of a trailing partial block.
const uint8_t kZeroBlock[AES_BLOCK_SIZE] = {};

// Leaves room for the rounding and the tag without overflowing an int32_t.
constexpr int32_t kMaxInput = INT32_MAX - 2 * AES_BLOCK_SIZE;

// Returns 0 to 15, or -1, which the caller must test before shifting the value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Runs once, for the static in DefaultAesIv, so a later change of the environment has no effect.
// An unset variable gives the default without a log line.
std::array<uint8_t, 16> LoadDefaultIv() {
    const char* setting = std::getenv("TORVEL_AES_DEFAULT_IV");
    if (setting != nullptr) {
        if (auto iv = torvel::security::ParseAesIvSetting(setting)) return *iv;
        // The value itself is not logged: it is key material.
        TV_LOG(2, "DefaultAesIv", "TORVEL_AES_DEFAULT_IV is not 32 hex digits, using the default");
    }
    return {};
}

// Compares a key with the one the context holds, in time that depends on the length only:
// word by word, without the byte loop of CRYPTO_memcmp on every packet.
bool SameKeyBytes(const uint8_t* a, const uint8_t* b, size_t length) {
    // Differences are gathered with OR and tested once at the end, so there is no early exit at
    // the first mismatch. AES keys of 16, 24 or 32 bytes are covered by the word loop alone.
    uint64_t diff = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t x = 0;
        uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        diff |= x ^ y;
    }
    for (; i < length; ++i) diff |= static_cast<uint64_t>(a[i] ^ b[i]);
    return diff == 0;
}

// GCM wins when both flags are set; with neither, the mode is OFB.
AesMode ModeOf(bool cbc, bool gcm) {
    return gcm ? AesMode::kGcm : (cbc ? AesMode::kCbc : AesMode::kOfb);
}

}  // namespace

const EVP_CIPHER* GetAesCbcCipher(uint32_t keyBits) { return FetchedAes(AesMode::kCbc, keyBits); }
const EVP_CIPHER* GetAesGcmCipher(uint32_t keyBits) { return FetchedAes(AesMode::kGcm, keyBits); }
const EVP_CIPHER* GetAesOfbCipher(uint32_t keyBits) { return FetchedAes(AesMode::kOfb, keyBits); }

// The one-shot form: key setup is paid on each call, and the context's destructor wipes its key
// copy on return.
int32_t EncryptData(const uint8_t* lpInData, int32_t iInDataLength, uint8_t* lpOutData,
                    const uint8_t* lpKey, const uint8_t* lpIV, int32_t iKeyBits, int32_t bPadding,
                    int32_t bCbc, int32_t bGcm) {
    AesCipherContext context;
    return context.Encrypt(lpInData, iInDataLength, lpOutData, lpKey, lpIV, iKeyBits, bPadding != 0,
                           bCbc != 0, bGcm != 0);
}

int32_t DecryptData(const uint8_t* lpInData, int32_t iInDataLength, uint8_t* lpOutData,
                    const uint8_t* lpKey, const uint8_t* lpIV, int32_t iKeyBits, int32_t bPadding,
                    int32_t bCbc, int32_t bGcm) {
    AesCipherContext context;
    return context.Decrypt(lpInData, iInDataLength, lpOutData, lpKey, lpIV, iKeyBits, bPadding != 0,
                           bCbc != 0, bGcm != 0);
}

namespace torvel::security {

// The static is initialised once, even with several threads calling. The pointer stays valid
// afterwards and covers 16 raw bytes.
const uint8_t* DefaultAesIv() {
    static const std::array<uint8_t, 16> iv = LoadDefaultIv();
    return iv.data();
}

// Takes exactly 32 hex digits in either case, high digit first: "a5" becomes 10 << 4 | 5 = 165. A
// prefix, a space or another length gives nullopt.
std::optional<std::array<uint8_t, 16>> ParseAesIvSetting(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> iv{};
    for (size_t i = 0; i < iv.size(); ++i) {
        int high = HexDigit(text[2 * i]);
        int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        iv[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return iv;
}

// The key copies are wiped before the contexts go. EVP_CIPHER_CTX_free accepts null, so a context
// that was not needed is no special case.
AesCipherContext::~AesCipherContext() {
    Forget();
    EVP_CIPHER_CTX_free(m_ctx);
    EVP_CIPHER_CTX_free(m_blocks);
}

// Makes the records match no request, so the next call sets up cipher and key afresh; the context
// objects stay allocated. A key length of 0 is enough to invalidate the ECB record, whatever its
// direction says.
void AesCipherContext::Forget() {
    m_cipher = nullptr;
    m_encrypt = -1;
    m_keyBytes = 0;
    OPENSSL_cleanse(m_key, sizeof(m_key));
    m_blocksKeyBytes = 0;
    OPENSSL_cleanse(m_blocksKey, sizeof(m_blocksKey));
}

// Readies the ECB context for a key and direction. A full match skips OpenSSL's initialisation
// altogether, which works because ECB has no IV and whole blocks leave no state behind.
bool AesCipherContext::PrepareBlocks(const uint8_t* key, int32_t keyBits, int encrypt) {
    const int32_t keyBytes = keyBits / 8;
    if (m_blocksKeyBytes == keyBytes && m_blocksEncrypt == encrypt &&
        SameKeyBytes(m_blocksKey, key, static_cast<size_t>(keyBytes))) {
        return true;
    }
    const EVP_CIPHER* ecb = FetchedAes(AesMode::kEcb, static_cast<uint32_t>(keyBits));
    if (ecb == nullptr) return false;
    if (m_blocks == nullptr && (m_blocks = EVP_CIPHER_CTX_new()) == nullptr) return false;
    // Cleared first, so a failure halfway through cannot leave the old key recorded for a context
    // that no longer holds it.
    m_blocksKeyBytes = 0;
    // With padding on, decryption would hold back the last block and the length check in
    // DecryptCbcBlocks would fail.
    if (EVP_CipherInit_ex2(m_blocks, ecb, key, nullptr, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(m_blocks, 0) != 1) {
        return false;
    }
    std::memcpy(m_blocksKey, key, static_cast<size_t>(keyBytes));
    m_blocksKeyBytes = keyBytes;
    m_blocksEncrypt = encrypt;
    return true;
}

// CBC encryption of one block: C = E(P xor IV).
bool AesCipherContext::EncryptCbcBlock(const uint8_t* in, uint8_t* out, const uint8_t* key,
                                       const uint8_t* iv, int32_t keyBits) {
    if (!PrepareBlocks(key, keyBits, 1)) return false;
    // The input is fully read into this buffer before out is written, so in and out may be the
    // same block.
    uint8_t mixed[AES_BLOCK_SIZE];
    for (size_t at = 0; at < sizeof(mixed); at += 8) {
        uint64_t x = 0;
        uint64_t v = 0;
        std::memcpy(&x, in + at, 8);
        std::memcpy(&v, iv + at, 8);
        x ^= v;
        std::memcpy(mixed + at, &x, 8);
    }
    int written = 0;
    const bool ok = EVP_EncryptUpdate(m_blocks, out, &written, mixed, AES_BLOCK_SIZE) == 1 &&
                    written == AES_BLOCK_SIZE;
    // Plaintext xor IV reveals the plaintext to whoever knows the IV, so it is wiped on failure as
    // well.
    OPENSSL_cleanse(mixed, sizeof(mixed));
    return ok;
}

// CBC decryption: P[i] = D(C[i]) xor C[i-1], with C[-1] the IV. The blocks are deciphered
// in one call, then chained; the input must not overlap the output.
bool AesCipherContext::DecryptCbcBlocks(const uint8_t* in, int32_t inLength, uint8_t* out,
                                        const uint8_t* key, const uint8_t* iv, int32_t keyBits) {
    if (!PrepareBlocks(key, keyBits, 0)) return false;
    int written = 0;
    if (EVP_DecryptUpdate(m_blocks, out, &written, in, inLength) != 1 || written != inLength) {
        return false;
    }
    const auto length = static_cast<size_t>(inLength);
    for (size_t at = 0; at < length; at += 8) {
        // The first 16 bytes chain with the IV; at offset 24 the partner is in + 8, in the
        // previous ciphertext block. That ciphertext is still read after out has been filled,
        // hence the ban on overlap.
        const uint8_t* chain = at < AES_BLOCK_SIZE ? iv + at : in + at - AES_BLOCK_SIZE;
        uint64_t x = 0;
        uint64_t c = 0;
        std::memcpy(&x, out + at, 8);
        std::memcpy(&c, chain, 8);
        x ^= c;
        std::memcpy(out + at, &x, 8);
    }
    return true;
}

bool AesCipherContext::Prepare(const EVP_CIPHER* cipher, const uint8_t* key, int32_t keyBytes,
                               const uint8_t* iv, int encrypt, bool padding) {
    if (m_ctx == nullptr && (m_ctx = EVP_CIPHER_CTX_new()) == nullptr) return false;
    // Compares pointers, so reuse depends on FetchedAes returning the same pointer for the same
    // mode and key size; a different one only costs a full setup.
    const bool sameCipher = m_cipher == cipher;
    // The cipher and direction belong to the match because a key schedule is valid for that
    // combination only. The IV is passed on each call regardless, so a message starts from its own
    // IV. No GCM IV length is set here, so OpenSSL's default of 12 bytes applies.
    const bool sameKey = sameCipher && m_encrypt == encrypt && m_keyBytes == keyBytes &&
                         SameKeyBytes(m_key, key, static_cast<size_t>(keyBytes));
    // A null cipher keeps the provider context; a null key keeps the key schedule.
    int rc = EVP_CipherInit_ex2(m_ctx, sameCipher ? nullptr : cipher, sameKey ? nullptr : key, iv,
                                encrypt, nullptr);
    // After a failed initialisation the context may be half changed, so the record must not claim
    // the old key.
    if (rc != 1) {
        Forget();
        return false;
    }
    // Padding means something to CBC only. Switching it off on a GCM or OFB context would
    // make every later initialisation apply the setting again, at a cost per packet.
    if (cipher == FetchedAes(AesMode::kCbc, static_cast<uint32_t>(keyBytes) * 8) &&
        (!sameCipher || m_padding != padding)) {
        if (EVP_CIPHER_CTX_set_padding(m_ctx, padding ? 1 : 0) != 1) {
            Forget();
            return false;
        }
        m_padding = padding;
    }
    // Recorded only after OpenSSL accepted everything, so the record describes a context that is
    // ready.
    if (!sameKey) {
        m_cipher = cipher;
        m_encrypt = encrypt;
        m_keyBytes = keyBytes;
        std::memcpy(m_key, key, static_cast<size_t>(keyBytes));
    }
    return true;
}

// Input of 20 bytes shows the sizes out must hold. Unpadded CBC writes 32 but returns 20; padded
// CBC writes and returns 32. GCM returns 36 with the padding flag and 48 without it, tag included;
// OFB without padding returns 20. Padded CBC adds a whole block to input that is already aligned,
// so 16 bytes become 32.
int32_t AesCipherContext::Encrypt(const uint8_t* in, int32_t inLength, uint8_t* out,
                                  const uint8_t* key, const uint8_t* iv, int32_t keyBits,
                                  bool padding, bool cbc, bool gcm) {
    const AesMode mode = ModeOf(cbc, gcm);
    const EVP_CIPHER* cipher = FetchedAes(mode, static_cast<uint32_t>(keyBits));
    if (cipher == nullptr || inLength < 0 || inLength > kMaxInput || out == nullptr ||
        key == nullptr || iv == nullptr || (in == nullptr && inLength > 0)) {
        return -1;
    }
    // One CBC block is a xor and a single cipher call, which spares initialising the CBC context
    // with a new IV.
    if (mode == AesMode::kCbc && !padding && inLength == AES_BLOCK_SIZE) {
        if (EncryptCbcBlock(in, out, key, iv, keyBits)) return inLength;
        Forget();
        return -1;
    }
    if (!Prepare(cipher, key, keyBits / 8, iv, 1, padding)) return -1;

    int written = 0;
    int chunk = 0;
    bool ok = true;
    if (inLength > 0) {
        ok = EVP_EncryptUpdate(m_ctx, out, &chunk, in, inLength) == 1;
        written += chunk;
    }
    // Without padding, CBC and GCM cover the input completed with zero bytes to a whole
    // block; OFB is a stream mode and keeps the input length.
    const int32_t rest = inLength % AES_BLOCK_SIZE;
    // For 20 bytes the rest is 4, so 12 zero bytes follow.
    if (ok && !padding && rest != 0 && mode != AesMode::kOfb) {
        ok = EVP_EncryptUpdate(m_ctx, out + written, &chunk, kZeroBlock, AES_BLOCK_SIZE - rest) == 1;
        written += chunk;
    }
    if (ok) {
        // Emits the last block of padded CBC and completes the GCM tag, which can be read only
        // after this call.
        ok = EVP_EncryptFinal_ex(m_ctx, out + written, &chunk) == 1;
        written += chunk;
    }
    if (ok && gcm) {
        ok = EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_GCM_GET_TAG, 16, out + written) == 1;
        written += 16;
    }
    if (!ok) {
        Forget();
        return -1;
    }
    return (gcm || padding) ? written : inLength;
}

// Unpadded output keeps any zero completion: 48 bytes of GCM input give 32, even if 20 were
// encrypted. GCM plaintext reaches out before the tag is checked, so a caller must discard out
// when the result is -1.
int32_t AesCipherContext::Decrypt(const uint8_t* in, int32_t inLength, uint8_t* out,
                                  const uint8_t* key, const uint8_t* iv, int32_t keyBits,
                                  bool padding, bool cbc, bool gcm) {
    const AesMode mode = ModeOf(cbc, gcm);
    const EVP_CIPHER* cipher = FetchedAes(mode, static_cast<uint32_t>(keyBits));
    bool ok = cipher != nullptr && inLength >= 0 && inLength <= kMaxInput && out != nullptr &&
              key != nullptr && iv != nullptr && (in != nullptr || inLength == 0);
    // GCM carries its tag in the last 16 bytes; CBC decrypts whole blocks only.
    if (ok && gcm && inLength < 16) ok = false;
    if (ok && mode == AesMode::kCbc && inLength % AES_BLOCK_SIZE != 0) ok = false;
    const int32_t cipherLength = gcm ? inLength - 16 : inLength;
    const auto span = static_cast<size_t>(cipherLength);
    // In-place or overlapping buffers fall through to the EVP path, since the manual chaining
    // needs the ciphertext intact. Empty input goes there too.
    if (ok && mode == AesMode::kCbc && !padding && cipherLength > 0 &&
        (out + span <= in || in + span <= out)) {
        if (DecryptCbcBlocks(in, cipherLength, out, key, iv, keyBits)) return cipherLength;
        Forget();
        TV_CHECK_FAILED("DecryptData", "(rc == 1)");
        return -1;
    }
    ok = ok && Prepare(cipher, key, keyBits / 8, iv, 0, padding);

    int written = 0;
    int chunk = 0;
    if (ok && cipherLength > 0) {
        ok = EVP_DecryptUpdate(m_ctx, out, &chunk, in, cipherLength) == 1;
        written += chunk;
    }
    if (ok && gcm) {
        // The expected tag must be set before the final call, which compares it. The cast is
        // needed because the control call takes a non-const pointer.
        ok = EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                 const_cast<uint8_t*>(in + cipherLength)) == 1;
    }
    if (ok) {
        // This is where a wrong GCM tag or malformed CBC padding turns into a failure.
        ok = EVP_DecryptFinal_ex(m_ctx, out + written, &chunk) == 1;
        written += chunk;
    }
    if (!ok) {
        Forget();
        TV_CHECK_FAILED("DecryptData", "(rc == 1)");
        return -1;
    }
    return written;
}

}  // namespace torvel::security
