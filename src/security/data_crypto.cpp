/*
 * Encrypts and decrypts buffers with AES. CryptoDataEx and CCmCrypto::CryptoData both enter
 * through CCmDataCryptoHandler, which accepts only the AES type, and CCmDataCrypto_AES then splits
 * on bStream. Block mode works on whole 16-byte blocks with separate encrypt and decrypt calls,
 * while stream mode makes the same call in both directions. Both modes check key and lengths
 * before they allocate, and set the output arguments only on success.
 */
#include "security/data_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <new>

#include "foundation/session_log.h"
#include "security/aes_core.h"
#include "security/crypto.h"

namespace {

// Lengths are in bytes: AES-128, AES-192 and AES-256.
bool IsAesKeyLength(int32_t length) { return length == 16 || length == 24 || length == 32; }

// 0 stays 0, 1 and 16 give 16, and 20 gives (20 + 15) / 16 * 16 = 32. The sum would overflow near
// INT32_MAX, so CheckInput has to bound the length first.
int32_t RoundUpToBlock(int32_t length) {
    return (length + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
}

// An IV counts only when it is exactly 16 bytes long; a null one or another length selects the
// default without an error. Both sides must make the same choice, or the data does not decrypt.
const uint8_t* ChooseIv(const uint8_t* lpIV, int32_t iIVLength) {
    return (lpIV != nullptr && iIVLength == AES_BLOCK_SIZE) ? lpIV : torvel::security::DefaultAesIv();
}

// The core takes any key pointer it is given, so the size is checked here: a wrong size
// would otherwise come back as a zero-filled "ciphertext".
CmResult CheckInput(const char* method, const uint8_t* lpInData, int32_t iInDataLength,
                    const uint8_t* lpKey, int32_t iKeyLength) {
    if (lpKey == nullptr) {
        TV_CHECK_FAILED(method, "lpKey");
        return CM_ERROR_NULL_POINTER;
    }
    // Null data is fine when the length is 0. A null pointer with a negative length passes this
    // test and is refused by the range check below.
    if (lpInData == nullptr && iInDataLength > 0) {
        TV_CHECK_FAILED(method, "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    if (!IsAesKeyLength(iKeyLength)) {
        TV_LOG(3, method, " invalid key length, iKeyLength=" << iKeyLength);
        return CM_ERROR_INVALID_ARG;
    }
    // Leaves room for rounding up: the largest length allowed is 2147483631, and adding 15 gives
    // 2147483646, which still fits.
    if (iInDataLength < 0 || iInDataLength > INT32_MAX - AES_BLOCK_SIZE) {
        TV_LOG(3, method, " invalid data length, iInDataLength=" << iInDataLength);
        return CM_ERROR_INVALID_ARG;
    }
    return CM_OK;
}

// A length of 0 still yields a non-null pointer, so null means only that memory ran out.
uint8_t* AllocateOutput(const char* method, int32_t length) {
    auto* out = new (std::nothrow) uint8_t[static_cast<size_t>(length)]();
    if (out == nullptr) TV_CHECK_FAILED(method, "lpOutData");
    return out;
}

// `length` must be the size that was allocated, because the whole buffer is wiped. After a failed
// decryption it may hold part of the plaintext.
void ReleaseOutput(uint8_t* out, int32_t length) {
    OPENSSL_cleanse(out, static_cast<size_t>(length));
    ICmCrypto::Free(out);
}

}  // namespace

// Shared entry check of CCmCrypto::CryptoData and ICmCrypto::CryptoDataEx. It is stricter than
// CheckInput, which lets null data pass when the length is 0.
CmResult CheckDataAndKey(const char* method, const uint8_t* lpInData, const uint8_t* lpKey) {
    if (lpInData == nullptr) {
        TV_CHECK_FAILED(method, "lpInData");
        return CM_ERROR_NULL_POINTER;
    }
    if (lpKey == nullptr) {
        TV_CHECK_FAILED(method, "lpKey");
        return CM_ERROR_NULL_POINTER;
    }
    return CM_OK;
}

CmResult CCmDataCryptoHandler::CryptoData(uint32_t nType, const uint8_t* lpInData,
                                          int32_t iInDataLength, const uint8_t* lpKey,
                                          int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                                          int32_t& iOutDataLength, int32_t bStream,
                                          const uint8_t* lpIV, int32_t iIVLength) {
    // SetMode stores any value from CRYPTO_TYPE_AES upwards, so this is where an unsupported
    // cipher type is turned down.
    if (nType == ICmCrypto::CRYPTO_TYPE_AES) {
        return CCmDataCrypto_AES::CryptoData(lpInData, iInDataLength, lpKey, iKeyLength, bEncrypt,
                                             lpOutData, iOutDataLength, bStream, lpIV, iIVLength);
    }
    TV_LOG(3, "CCmDataCryptoHandler::CryptoData", "unknown type, nType=" << nType);
    return CM_ERROR_INVALID_ARG;
}

CmResult CCmDataCrypto_AES::CryptoData(const uint8_t* lpInData, int32_t iInDataLength,
                                       const uint8_t* lpKey, int32_t iKeyLength, int32_t bEncrypt,
                                       uint8_t*& lpOutData, int32_t& iOutDataLength, int32_t bStream,
                                       const uint8_t* lpIV, int32_t iIVLength) {
    if (bStream != 0) {
        return CryptoDataStream(lpInData, iInDataLength, lpKey, iKeyLength, bEncrypt, lpOutData,
                                iOutDataLength, lpIV, iIVLength);
    }
    return CryptoDataBlock(lpInData, iInDataLength, lpKey, iKeyLength, bEncrypt, lpOutData,
                           iOutDataLength, lpIV, iIVLength);
}

// Encryption allocates a new output and overwrites the lpOutData pointer without freeing what it
// held. Decryption writes into lpOutData when it is not null, and that buffer must hold
// iInDataLength bytes; set it to null to have one allocated.
CmResult CCmDataCrypto_AES::CryptoDataBlock(const uint8_t* lpInData, int32_t iInDataLength,
                                            const uint8_t* lpKey, int32_t iKeyLength,
                                            int32_t bEncrypt, uint8_t*& lpOutData,
                                            int32_t& iOutDataLength, const uint8_t* lpIV,
                                            int32_t iIVLength) {
    static constexpr const char* kMethod = "CCmDataCrypto_AES::CryptoDataBlock";
    CmResult rv = CheckInput(kMethod, lpInData, iInDataLength, lpKey, iKeyLength);
    if (rv != CM_OK) return rv;
    const uint8_t* iv = ChooseIv(lpIV, iIVLength);
    // EncryptData and DecryptData take the key size in bits: 16 bytes become 128.
    const int32_t keyBits = iKeyLength * 8;

    if (bEncrypt != 0) {
        // The original length is not kept in the output. 20 bytes encrypt to 32 and decrypt to 32,
        // so the caller has to remember the 20.
        const int32_t outLength = RoundUpToBlock(iInDataLength);
        uint8_t* out = AllocateOutput(kMethod, outLength);
        if (out == nullptr) return CM_ERROR_OUT_OF_MEMORY;
        if (EncryptData(lpInData, iInDataLength, out, lpKey, iv, keyBits, 0, 1, 0) < 0) {
            ReleaseOutput(out, outLength);
            return CM_ERROR_FAILURE;
        }
        lpOutData = out;
        iOutDataLength = outLength;
        return CM_OK;
    }

    // Block ciphertext is a whole number of blocks: 20 leaves a remainder of 4 and is refused,
    // while 0 passes and gives an empty result.
    if (iInDataLength % AES_BLOCK_SIZE != 0) {
        TV_CHECK_FAILED(kMethod, "(iInDataLength % AES_BLOCK_SIZE) == 0");
        return CM_ERROR_FAILURE;
    }
    // Remembered before `out` is chosen, because afterwards the two cases look alike. It decides
    // who frees the buffer on failure.
    const bool allocated = lpOutData == nullptr;
    uint8_t* out = allocated ? AllocateOutput(kMethod, iInDataLength) : lpOutData;
    if (out == nullptr) return CM_ERROR_OUT_OF_MEMORY;
    if (DecryptData(lpInData, iInDataLength, out, lpKey, iv, keyBits, 0, 1, 0) < 0) {
        // A buffer supplied by the caller is neither wiped nor freed here; it stays the caller's.
        if (allocated) ReleaseOutput(out, iInDataLength);
        return CM_ERROR_FAILURE;
    }
    lpOutData = out;
    iOutDataLength = iInDataLength;
    return CM_OK;
}

// The direction is ignored because one EncryptData call serves both: running the output through
// again with the same key and IV restores the input. The output is newly allocated in either
// direction, even when lpOutData is not null.
CmResult CCmDataCrypto_AES::CryptoDataStream(const uint8_t* lpInData, int32_t iInDataLength,
                                             const uint8_t* lpKey, int32_t iKeyLength,
                                             int32_t /*bEncrypt*/, uint8_t*& lpOutData,
                                             int32_t& iOutDataLength, const uint8_t* lpIV,
                                             int32_t iIVLength) {
    static constexpr const char* kMethod = "CCmDataCrypto_AES::CryptoDataStream";
    CmResult rv = CheckInput(kMethod, lpInData, iInDataLength, lpKey, iKeyLength);
    if (rv != CM_OK) return rv;
    // Room for whole blocks, 32 bytes for an input of 20. The length reported to the caller is the
    // count EncryptData returns, not this capacity.
    const int32_t capacity = RoundUpToBlock(iInDataLength);
    uint8_t* out = AllocateOutput(kMethod, capacity);
    if (out == nullptr) return CM_ERROR_OUT_OF_MEMORY;
    const int32_t written = EncryptData(lpInData, iInDataLength, out, lpKey,
                                        ChooseIv(lpIV, iIVLength), iKeyLength * 8, 0, 0, 0);
    if (written < 0) {
        ReleaseOutput(out, capacity);
        return CM_ERROR_FAILURE;
    }
    lpOutData = out;
    iOutDataLength = written;
    return CM_OK;
}

// Takes the cipher type as an argument and reads no object state, so neither Init nor SetMode
// plays a part. Ownership of lpOutData follows the rules of the mode that bStream selects.
CmResult ICmCrypto::CryptoDataEx(const uint8_t* lpInData, int32_t iInDataLength, const uint8_t* lpKey,
                                 int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                                 int32_t& iOutDataLength, int32_t bStream, const uint8_t* lpIV,
                                 int32_t iIVLength, CryptoType type) {
    CmResult rv = CheckDataAndKey("ICmCrypto::CryptoDataEx", lpInData, lpKey);
    if (rv != CM_OK) return rv;
    rv = CCmDataCryptoHandler::CryptoData(static_cast<uint32_t>(type), lpInData,
                                                   iInDataLength, lpKey, iKeyLength, bEncrypt,
                                                   lpOutData, iOutDataLength, bStream, lpIV, iIVLength);
    ERR_clear_error();
    return rv;
}
