#pragma once

// Symmetric data encryption chosen by number: 512 = AES, CBC without padding (block) or
// OFB (stream). Outputs are allocated here and released by the caller with ICmCrypto::Free.

#include <cstdint>

#include "dorn/result.h"

// The two arguments every data-crypto entry needs: a failed-check line and
// CM_ERROR_NULL_POINTER for the first one missing.
CmResult CheckDataAndKey(const char* method, const uint8_t* lpInData, const uint8_t* lpKey);

class CCmDataCryptoHandler {
public:
    // The type is compared whole: a number such as 0x10200 is not taken for 512.
    static CmResult CryptoData(uint32_t nType, const uint8_t* lpInData, int32_t iInDataLength,
                               const uint8_t* lpKey, int32_t iKeyLength, int32_t bEncrypt,
                               uint8_t*& lpOutData, int32_t& iOutDataLength, int32_t bStream,
                               const uint8_t* lpIV, int32_t iIVLength);
};

class CCmDataCrypto_AES {
public:
    static CmResult CryptoData(const uint8_t* lpInData, int32_t iInDataLength, const uint8_t* lpKey,
                               int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                               int32_t& iOutDataLength, int32_t bStream, const uint8_t* lpIV,
                               int32_t iIVLength);

    // Encryption rounds the output up to whole blocks (zero completion). Decryption needs
    // whole blocks; it writes into lpOutData when the caller passes a buffer of the input
    // length and allocates one when lpOutData is null.
    static CmResult CryptoDataBlock(const uint8_t* lpInData, int32_t iInDataLength,
                                    const uint8_t* lpKey, int32_t iKeyLength, int32_t bEncrypt,
                                    uint8_t*& lpOutData, int32_t& iOutDataLength,
                                    const uint8_t* lpIV, int32_t iIVLength);

    // OFB is its own inverse: the same call encrypts and decrypts.
    static CmResult CryptoDataStream(const uint8_t* lpInData, int32_t iInDataLength,
                                     const uint8_t* lpKey, int32_t iKeyLength, int32_t bEncrypt,
                                     uint8_t*& lpOutData, int32_t& iOutDataLength,
                                     const uint8_t* lpIV, int32_t iIVLength);
};
