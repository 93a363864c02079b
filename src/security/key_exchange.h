#pragma once

// Session-key exchange chosen by number: 256 wraps the key with RSA-OAEP (SHA-1, MGF1
// with SHA-1) for the recipient certificate's public key; 257 wraps it in PEM PKCS#7
// signedAndEnveloped data signed with the client's certificate and key. Wrapped and
// unwrapped keys are allocated here and released by the caller with ICmCrypto::Free.

#include <openssl/types.h>

#include <cstdint>

#include "dorn/result.h"

class CCmCrypto;

class CCmKeyExchangehandler {
public:
    // Types are compared whole: a number such as 0x10100 is not taken for 256.
    static CmResult EncryptSessionKey(uint32_t nType, CCmCrypto* pCrypto, const uint8_t* lpKey,
                                      int32_t iKeyLen, const char* strRecvCert, uint8_t*& lpEKey,
                                      int32_t& iEKeyLength);
    static CmResult DecryptSessionKey(uint32_t nType, CCmCrypto* pCrypto, const uint8_t* lpEKey,
                                      int32_t iEKeyLength, uint8_t*& lpKey, int32_t& iKeyLength);

    // The recipient of a wrapped key must hold a certificate issued directly by the
    // object's CA; returns it (the caller frees it) or null after a log line.
    static X509* LoadRecipient(const CCmCrypto* pCrypto, const char* strRecvCert, const char* method);
    // A store that trusts only `ca` and accepts only certificates it issued itself (no
    // intermediates). Null when it cannot be made.
    static X509_STORE* NewCaStore(X509* ca);
};

class CCmKeyExchange_RSA {
public:
    static CmResult EncryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpKey, int32_t iKeyLen,
                                      const char* strRecvCert, uint8_t*& lpEKey, int32_t& iEKeyLength);
    // A failed unwrap returns no buffer.
    static CmResult DecryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpEKey, int32_t iEKeyLength,
                                      uint8_t*& lpKey, int32_t& iKeyLength);
};

class CCmKeyExchange_PKCS7 {
public:
    static CmResult EncryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpKey, int32_t iKeyLen,
                                      const char* strRecvCert, uint8_t*& lpEKey, int32_t& iEKeyLength);
    // Every signer must verify against the object's CA certificate.
    static CmResult DecryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpEKey, int32_t iEKeyLength,
                                      uint8_t*& lpKey, int32_t& iKeyLength);

    // OpenSSL's verdict on each certificate of a signer's chain, reported to the error BIO
    // and returned unchanged.
    static int verify_callback(int ok, X509_STORE_CTX* ctx);
};
