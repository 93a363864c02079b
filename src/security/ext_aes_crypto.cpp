/*
 * Encrypts or decrypts one buffer with AES into memory the caller supplies, as CBC, OFB or a GCM
 * packet. The public call checks the input and key pointers, picks the mode and hands over to one
 * private routine, which checks the output buffer and runs the cipher on a context held in
 * AesWorkspace. GCM has extra steps around the cipher: get the nonce, derive a key for this
 * packet, run the cipher, then append the nonce when encrypting. Failures come back through the
 * dispatcher, which is where OpenSSL's error queue is cleared.
 */
#include "security/ext_aes_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "dorn/trace.h"
#include "foundation/session_log.h"

using torvel::security::AesWorkspace;
using torvel::security::DefaultAesIv;

namespace {

// The caller's IV when it has the right length, else the default IV. EVP works on its own
// copy inside the cipher context, so the caller's IV is never changed.
const uint8_t* PickIv(const uint8_t* iv, int32_t ivLength) {
    // A wrong length is not an error here: a 12-byte IV is silently replaced by the default one.
    // CryptoDataGCM does not use this helper and refuses such an IV instead.
    return (iv != nullptr && ivLength == 16) ? iv : DefaultAesIv();
}

}  // namespace

CmResult IExtAesCrypto::CryptoDataEx(const uint8_t* lpInData, int32_t iInDataLength,
                                     const uint8_t* lpKey, int32_t iKeyLength, int32_t bEncrypt,
                                     uint8_t*& lpOutData, int32_t& iOutDataLength, int32_t bStream,
                                     const uint8_t* lpIV, int32_t iIVLength, bool bGCM,
                                     uint64_t qwReserved) {
    // These contexts live for one call only, so nothing is reused between packets; callers with
    // many packets pass their own workspace to the other overload.
    AesWorkspace workspace;
    return CryptoDataEx(workspace, lpInData, iInDataLength, lpKey, iKeyLength, bEncrypt, lpOutData,
                        iOutDataLength, bStream, lpIV, iIVLength, bGCM, qwReserved);
}

// Judge the outcome by the return value, not by iOutDataLength: an argument check that fails early
// leaves the length as the caller had it, while a failed cipher run sets it negative.
CmResult IExtAesCrypto::CryptoDataEx(AesWorkspace& workspace, const uint8_t* lpInData,
                                     int32_t iInDataLength, const uint8_t* lpKey, int32_t iKeyLength,
                                     int32_t bEncrypt, uint8_t*& lpOutData, int32_t& iOutDataLength,
                                     int32_t bStream, const uint8_t* lpIV, int32_t iIVLength,
                                     bool bGCM, uint64_t qwReserved) {
    if (lpInData == nullptr) {
        TV_CHECK_FAILED("IExtAesCrypto::CryptoDataEx", "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    if (lpKey == nullptr) {
        TV_CHECK_FAILED("IExtAesCrypto::CryptoDataEx", "lpKey");
        return CM_ERROR_NULL_POINTER;
    }
    CmResult rv;
    // The order matters when both flags are set: GCM wins over bStream.
    if (bGCM) {
        rv = CryptoDataGCM(workspace, lpInData, iInDataLength, lpKey, iKeyLength, bEncrypt, lpOutData,
                           iOutDataLength, lpIV, iIVLength, qwReserved);
    } else if (bStream) {
        rv = CryptoDataStream(workspace, lpInData, iInDataLength, lpKey, iKeyLength, bEncrypt,
                              lpOutData, iOutDataLength, lpIV, iIVLength);
    } else {
        rv = CryptoDataBlock(workspace, lpInData, iInDataLength, lpKey, iKeyLength, bEncrypt,
                             lpOutData, iOutDataLength, lpIV, iIVLength);
    }
    // A call that succeeded left nothing in the error queue, so only a failure clears it:
    // even looking at the queue is a noticeable share of a small packet's cost.
    if (rv != CM_OK) ERR_clear_error();
    return rv;
}

CmResult IExtAesCrypto::CryptoDataBlock(AesWorkspace& workspace, const uint8_t* lpInData,
                                        int32_t iInDataLength, const uint8_t* lpKey,
                                        int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                                        int32_t& iOutDataLength, const uint8_t* lpIV,
                                        int32_t iIVLength) {
    if (lpOutData == nullptr) {
        TV_CHECK_FAILED("IExtAesCrypto::CryptoDataBlock", "lpOutData");
        return CM_ERROR_FAILURE;
    }
    // There is no padding to fill a last block, so both directions need whole blocks: 32 bytes
    // pass, 20 are refused.
    if ((iInDataLength % AES_BLOCK_SIZE) != 0) {
        TV_CHECK_FAILED("IExtAesCrypto::CryptoDataBlock", "(iInDataLength % AES_BLOCK_SIZE) == 0");
        return CM_ERROR_FAILURE;
    }
    const uint8_t* iv = PickIv(lpIV, iIVLength);
    // The core takes the key size in bits: 16, 24 and 32 bytes become 128, 192 and 256.
    const int32_t keyBits = iKeyLength * 8;
    // Of the three closing flags, the middle one is true only for CBC and the last only for GCM;
    // OFB passes all three as false.
    iOutDataLength =
        bEncrypt ? workspace.encrypt.Encrypt(lpInData, iInDataLength, lpOutData, lpKey, iv, keyBits,
                                             false, true, false)
                 : workspace.decrypt.Decrypt(lpInData, iInDataLength, lpOutData, lpKey, iv, keyBits,
                                             false, true, false);
    // A failed core is a failure, not a success with a length of -1.
    return iOutDataLength < 0 ? CM_ERROR_FAILURE : CM_OK;
}

// No block check is needed, since a stream cipher handles a partial last block: 20 bytes in give
// 20 bytes out. Decryption also runs on workspace.encrypt.
CmResult IExtAesCrypto::CryptoDataStream(AesWorkspace& workspace, const uint8_t* lpInData,
                                         int32_t iInDataLength, const uint8_t* lpKey,
                                         int32_t iKeyLength, int32_t /*bEncrypt*/,
                                         uint8_t*& lpOutData, int32_t& iOutDataLength,
                                         const uint8_t* lpIV, int32_t iIVLength) {
    if (lpOutData == nullptr) {
        TV_CHECK_FAILED("IExtAesCrypto::CryptoDataStream", "lpOutData");
        return CM_ERROR_FAILURE;
    }
    const uint8_t* iv = PickIv(lpIV, iIVLength);
    // OFB is its own inverse: one direction serves both.
    iOutDataLength = workspace.encrypt.Encrypt(lpInData, iInDataLength, lpOutData, lpKey, iv,
                                               iKeyLength * 8, false, false, false);
    return iOutDataLength < 0 ? CM_ERROR_FAILURE : CM_OK;
}

// Worked sizes: 20 plaintext bytes are completed to 32, the tag makes 48 and the nonce 60.
// Decrypting those 60 bytes yields 32, because the packet does not record the original length.
CmResult IExtAesCrypto::CryptoDataGCM(AesWorkspace& workspace, const uint8_t* lpInData,
                                      int32_t iInDataLength, const uint8_t* lpKey, int32_t iKeyLength,
                                      int32_t bEncrypt, uint8_t*& lpOutData, int32_t& iOutDataLength,
                                      const uint8_t* lpIV, int32_t iIVLength,
                                      uint64_t /*qwReserved*/) {
    if (lpOutData == nullptr) {
        TV_CHECK_FAILED("IExtAesCrypto::CryptoDataGCM", "lpOutData");
        return CM_ERROR_FAILURE;
    }
    if (lpIV == nullptr) {
        DORN_ASSERT_TRACE("IExtAesCrypto::CryptoDataGCM", "lpIV");
        return CM_ERROR_FAILURE;
    }
    // No default IV is substituted here. The IV is an input to the key derivation, not the
    // cipher's nonce, so both ends must use the same one or they derive different keys and the tag
    // does not match.
    if (iIVLength != 16) {
        DORN_ASSERT_TRACE("IExtAesCrypto::CryptoDataGCM", "iIVLength == 16");
        return CM_ERROR_FAILURE;
    }

    uint64_t r1 = 0;
    uint64_t r2 = 0;
    uint8_t nonce[IV_INDEX_SIZE];
    if (bEncrypt) {
        if (!torvel::security::DrawGcmRandom(r1, r2)) {
            iOutDataLength = -1;
            return CM_ERROR_FAILURE;
        }
        // Only the low half of r1 goes into the nonce: 0x1122334455667788 contributes 55 66 77 88.
        // Derive builds the nonce again from r1 and r2, so the sender's full r1 and the receiver's
        // shortened one lead to the same key.
        BuildGcmNonce(r1, r2, nonce);
    } else {
        // Keeps the start of the nonce inside the input and leaves at least one byte before it.
        // Lengths of 13 to 27, too short for tag and nonce together, pass this test and are left
        // to the core.
        if (iInDataLength <= IV_INDEX_SIZE) {
            TV_CHECK_FAILED("IExtAesCrypto::CryptoDataGCM", "iInDataLength > IV_INDEX_SIZE");
            return CM_ERROR_FAILURE;
        }
        std::memcpy(nonce, lpInData + iInDataLength - IV_INDEX_SIZE, IV_INDEX_SIZE);
        ReadGcmNonce(nonce, r1, r2);
    }

    // The media key only feeds the derivation; the packet is sealed with its own key.
    uint8_t packetKey[GCM_PACKET_KEY_SIZE];
    // Derive reads this as the room in packetKey and refuses less than 32.
    int32_t capacity = sizeof(packetKey);
    const bool derived =
        workspace.deriver.Derive(r1, r2, lpIV, iIVLength, lpKey, iKeyLength, packetKey, capacity) == 0;

    // A failed derivation is recorded as -1 rather than returned at once, so that every path from
    // here reaches the cleansing of packetKey.
    if (bEncrypt) {
        // 256 is the size of the derived key and does not depend on iKeyLength; the media key is
        // only hashed.
        iOutDataLength = derived ? workspace.encrypt.Encrypt(lpInData, iInDataLength, lpOutData,
                                                             packetKey, nonce, 256, false, false, true)
                                 : -1;
        // The length so far covers ciphertext and tag, so the nonce goes right behind them.
        // Nothing is appended after a failure, when the length is no valid offset.
        if (iOutDataLength >= 0) {
            std::memcpy(lpOutData + iOutDataLength, nonce, IV_INDEX_SIZE);
            iOutDataLength += IV_INDEX_SIZE;
        }
    } else {
        // The nonce is cut off, which leaves the tag as the last 16 bytes the core sees.
        iOutDataLength = derived ? workspace.decrypt.Decrypt(lpInData, iInDataLength - IV_INDEX_SIZE,
                                                             lpOutData, packetKey, nonce, 256, false,
                                                             false, true)
                                 : -1;
    }
    OPENSSL_cleanse(packetKey, sizeof(packetKey));
    // A failed derivation, a short packet or a wrong tag is a failure in both directions.
    return iOutDataLength < 0 ? CM_ERROR_FAILURE : CM_OK;
}
