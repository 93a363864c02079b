#pragma once

// AES for the media path into a buffer the caller supplies: CBC without padding (block),
// OFB (stream) and the GCM packet. The caller's IV is never changed.

#include <cstdint>

#include <torvel/export.h>

#include "dorn/result.h"
#include "security/aes_core.h"
#include "security/gcm_packet.h"

namespace torvel::security {

// The contexts one user of the AES functions keeps across calls, so that packet after
// packet needs no cipher lookup and no context allocation.
struct AesWorkspace {
    AesCipherContext encrypt;
    AesCipherContext decrypt;
    GcmKeyDeriver deriver;
};

}  // namespace torvel::security

class TORVEL_API IExtAesCrypto {
public:
    IExtAesCrypto& operator=(const IExtAesCrypto&) { return *this; }
    IExtAesCrypto& operator=(IExtAesCrypto&&) { return *this; }

    // bGCM selects the GCM packet (lpKey is the media key from which each packet's key is
    // derived; lpIV of 16 bytes is required), else bStream selects OFB, else CBC. CBC and
    // OFB use the default IV unless iIVLength is 16. lpOutData must hold: CBC the input
    // length (a multiple of 16); OFB the input length; GCM encryption the input length
    // rounded up to 16 plus 28, GCM decryption the input length - 28. Returns 0 with
    // iOutDataLength set, or a failure code (the AES core's failure included). The last
    // argument is not used.
    static CmResult CryptoDataEx(const uint8_t* lpInData, int32_t iInDataLength, const uint8_t* lpKey,
                                 int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                                 int32_t& iOutDataLength, int32_t bStream, const uint8_t* lpIV,
                                 int32_t iIVLength, bool bGCM, uint64_t qwReserved);
    // The same, reusing the caller's contexts.
    static CmResult CryptoDataEx(torvel::security::AesWorkspace& workspace, const uint8_t* lpInData,
                                 int32_t iInDataLength, const uint8_t* lpKey, int32_t iKeyLength,
                                 int32_t bEncrypt, uint8_t*& lpOutData, int32_t& iOutDataLength,
                                 int32_t bStream, const uint8_t* lpIV, int32_t iIVLength, bool bGCM,
                                 uint64_t qwReserved);

private:
    static CmResult CryptoDataBlock(torvel::security::AesWorkspace& workspace, const uint8_t* lpInData,
                                    int32_t iInDataLength, const uint8_t* lpKey, int32_t iKeyLength,
                                    int32_t bEncrypt, uint8_t*& lpOutData, int32_t& iOutDataLength,
                                    const uint8_t* lpIV, int32_t iIVLength);
    static CmResult CryptoDataStream(torvel::security::AesWorkspace& workspace, const uint8_t* lpInData,
                                     int32_t iInDataLength, const uint8_t* lpKey, int32_t iKeyLength,
                                     int32_t bEncrypt, uint8_t*& lpOutData, int32_t& iOutDataLength,
                                     const uint8_t* lpIV, int32_t iIVLength);
    static CmResult CryptoDataGCM(torvel::security::AesWorkspace& workspace, const uint8_t* lpInData,
                                  int32_t iInDataLength, const uint8_t* lpKey, int32_t iKeyLength,
                                  int32_t bEncrypt, uint8_t*& lpOutData, int32_t& iOutDataLength,
                                  const uint8_t* lpIV, int32_t iIVLength, uint64_t qwReserved);
};
