#pragma once

// The certificate, key-pair and session-key service a host obtains from CreateCrypto(),
// plus the allocating crypto statics the rest of the library shares.
//
// Ownership of outputs: every operation of this interface (virtual or static) that hands
// a buffer to its caller allocates it with new[] of the pointer's element type (uint8_t
// or char). The caller releases it with ICmCrypto::Free, which uses delete[]; never with
// free() or a plain delete. CCmBase64Algorithm follows the same rule, so its outputs are
// released with ICmCrypto::Free too.

#include <cstddef>
#include <cstdint>

#include <torvel/export.h>

#include "dorn/reference_control.h"
#include "dorn/result.h"

class TORVEL_API ICmCrypto : public ICmReferenceControl {
public:
    // Numbers of the key-exchange handlers (256, 257) and of the data-crypto handler (512);
    // the two families share one number space.
    enum CryptoType : uint32_t {
        CRYPTO_TYPE_RSA_OAEP = 256,
        CRYPTO_TYPE_PKCS7 = 257,
        CRYPTO_TYPE_AES = 512,
    };

    ICmCrypto() = default;
    ICmCrypto(const ICmCrypto&) = default;
    ICmCrypto(ICmCrypto&&) = default;
    ICmCrypto& operator=(const ICmCrypto&) = default;
    ICmCrypto& operator=(ICmCrypto&&) = default;
    ~ICmCrypto() override = default;

    // --- virtual operations, in slot order after AddReference, ReleaseReference and the
    // destructor of ICmReferenceControl ---

    // Client role. Each text is zero-terminated PEM (or the key's password) and optional.
    virtual CmResult Init(const char* cacert, const char* clientCert, const char* clientPrivKey,
                          const char* passwd) = 0;
    // CA role: file names of the CA certificate and of its private key, and the key's password.
    virtual CmResult Init(const char* cafile, const char* cakeyfile, const char* passwd) = 0;
    virtual void Destroy() = 0;
    virtual CmResult SetMode(int32_t nType) = 0;
    // New RSA key pair and certificate request; both outputs are zero-terminated PEM texts.
    virtual CmResult CreateReqPrivatePair(const char* username, const char* passwd, char*& certReq,
                                          char*& privKey) = 0;
    // CA role: issues a certificate (zero-terminated PEM) for a PEM certificate request.
    virtual CmResult CreateCert(const char* certReq, uint32_t serial, char*& cert) = 0;
    // 1 when the PEM key opens with the password, 0 when not, 0x46004006 for a missing argument.
    virtual CmResult VefityPrivateKey(const char* strPriKey, const char* strPasswd) = 0;
    virtual CmResult CreateSessionKey(int32_t iKeyLen, uint8_t*& lpKey) = 0;
    virtual CmResult EncryptSessionKey(const uint8_t* lpKey, int32_t iKeyLen, const char* strRecvCert,
                                       uint8_t*& lpEKey, int32_t& iEKeyLength) = 0;
    virtual CmResult DecryptSessionKey(const uint8_t* lpEKey, int32_t iEKeyLength, uint8_t*& lpKey,
                                       int32_t& iKeyLength) = 0;
    // Symmetric data encryption with the object's data-crypto type. lpOutData is in/out: block
    // decryption writes into a buffer the caller passes and allocates one when it is null.
    virtual CmResult CryptoData(const uint8_t* lpInData, int32_t iInDataLength, const uint8_t* lpKey,
                                int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                                int32_t& iOutDataLength, int32_t bStream, const uint8_t* lpIV,
                                int32_t iIVLength) = 0;

    // --- statics; each allocates its output for the caller (release with Free) ---

    // bEncode nonzero: standard Base64 text (zero-terminated) of the input; zero: the decoded
    // bytes of a text whose length is a multiple of 4.
    static CmResult Base64(const uint8_t* lpInData, uint32_t dwInLength, int32_t bEncode,
                           uint8_t*& lpOutData, uint32_t& dwOutLength);
    static CmResult MD5(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData);     // 16 bytes
    static CmResult SHA256(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData);  // 32 bytes
    // HMAC-SHA256(key, data): 32 bytes.
    static CmResult HMacSha256(const uint8_t* lpInData, uint32_t dwInLength, const uint8_t* lpKey,
                               uint32_t dwKeyLength, uint8_t*& lpOutData, uint32_t& dwOutLength);
    // At most 4096 bytes of the file (a longer file is cut); an empty or unreadable file fails.
    static CmResult ReadFromFile(const char* strFileName, uint8_t*& lpOutData, int32_t& iOutLength);
    // Writes the bytes to the file, replacing it; a new file is created readable by its owner only.
    static CmResult SaveToFile(const uint8_t* lpData, int32_t iDataLength, const char* strFileName);
    // Releases a buffer allocated by any operation of the crypto subsystem; null is ignored.
    static void Free(uint8_t* lpData);
    static void Free(char* lpData);
    static void Free(std::nullptr_t) {}

    // The data-crypto handler chosen by type (512 = AES) without a service object.
    static CmResult CryptoDataEx(const uint8_t* lpInData, int32_t iInDataLength, const uint8_t* lpKey,
                                 int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                                 int32_t& iOutDataLength, int32_t bStream, const uint8_t* lpIV,
                                 int32_t iIVLength, CryptoType type);
};

// A new, uninitialised service object; the caller takes the first reference. Null when it
// cannot be allocated.
extern "C" TORVEL_API ICmCrypto* CreateCrypto();
