/*
 * Wraps a session key for a recipient's certificate and unwraps one with the client's private key.
 * The handler picks the scheme by number; the RSA path is implemented here. Wrapping first
 * verifies the recipient against the object's CA and only then uses the certificate's public key.
 * Results are handed to the caller only after the whole operation has succeeded, so the output
 * arguments of a failed RSA call keep their old values.
 */
#include "security/key_exchange.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <new>

#include "foundation/session_log.h"
#include "security/crypto.h"
#include "security/crypto_service.h"
#include "security/openssl_util.h"

using torvel::security::OpenSslPtr;

namespace {

// OAEP as the wire requires it: SHA-1 for the label hash and for MGF1.
bool SetOaepSha1(EVP_PKEY_CTX* ctx) {
    // The padding mode has to be set first, because OpenSSL accepts the two OAEP digest settings
    // only on a context already in OAEP mode. Both ends must use the same digests or unwrapping
    // fails.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) > 0;
}

// Null counts as not RSA, so a key that failed to load takes the same exit as one of the wrong
// kind. RSA-PSS keys have another id and are refused.
bool IsRsa(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// Returns null instead of throwing, which lets callers report CM_ERROR_OUT_OF_MEMORY.
uint8_t* AllocateZeroed(const char* method, const char* name, size_t size) {
    auto* out = new (std::nothrow) uint8_t[size]();
    if (out == nullptr) TV_CHECK_FAILED(method, name);
    return out;
}

// The size must be that of the whole allocation, so that no part of an unwrapped key stays in
// freed memory.
void ReleaseSecret(uint8_t* buffer, size_t size) {
    OPENSSL_cleanse(buffer, size);
    ICmCrypto::Free(buffer);
}

}  // namespace

CmResult CCmKeyExchangehandler::EncryptSessionKey(uint32_t nType, CCmCrypto* pCrypto, const uint8_t* lpKey,
                                                  int32_t iKeyLen, const char* strRecvCert, uint8_t*& lpEKey,
                                                  int32_t& iEKeyLength) {
    switch (nType) {
    case ICmCrypto::CRYPTO_TYPE_RSA_OAEP:
        return CCmKeyExchange_RSA::EncryptSessionKey(pCrypto, lpKey, iKeyLen, strRecvCert, lpEKey, iEKeyLength);
    case ICmCrypto::CRYPTO_TYPE_PKCS7:
        return CCmKeyExchange_PKCS7::EncryptSessionKey(pCrypto, lpKey, iKeyLen, strRecvCert, lpEKey,
                                                       iEKeyLength);
    default:
        TV_LOG(3, "CCmKeyExchangehandler::EncryptSessionKey", "unknown type, nType=" << nType);
        return CM_ERROR_INVALID_ARG;
    }
}

CmResult CCmKeyExchangehandler::DecryptSessionKey(uint32_t nType, CCmCrypto* pCrypto, const uint8_t* lpEKey,
                                                  int32_t iEKeyLength, uint8_t*& lpKey, int32_t& iKeyLength) {
    switch (nType) {
    case ICmCrypto::CRYPTO_TYPE_RSA_OAEP:
        return CCmKeyExchange_RSA::DecryptSessionKey(pCrypto, lpEKey, iEKeyLength, lpKey, iKeyLength);
    case ICmCrypto::CRYPTO_TYPE_PKCS7:
        return CCmKeyExchange_PKCS7::DecryptSessionKey(pCrypto, lpEKey, iEKeyLength, lpKey, iKeyLength);
    default:
        TV_LOG(3, "CCmKeyExchangehandler::DecryptSessionKey", "unknown type, nType=" << nType);
        return CM_ERROR_INVALID_ARG;
    }
}

// The store takes its own reference to the CA, so the caller's certificate is not consumed. The
// returned store belongs to the caller.
X509_STORE* CCmKeyExchangehandler::NewCaStore(X509* ca) {
    OpenSslPtr<X509_STORE> store(X509_STORE_new());
    // Depth 0: the end-entity certificate must be signed by the CA itself.
    if (!store || X509_STORE_add_cert(store.get(), ca) != 1 || X509_STORE_set_depth(store.get(), 0) != 1) {
        return nullptr;
    }
    return store.release();
}

X509* CCmKeyExchangehandler::LoadRecipient(const CCmCrypto* pCrypto, const char* strRecvCert,
                                           const char* method) {
    if (pCrypto->GetCACert() == nullptr) {
        TV_LOG(3, method, " CA certificate is not available ");
        CCmCrypto::ErrorPrintf("CA certificate is not loaded\n");
        return nullptr;
    }
    OpenSslPtr<X509> cert(CCmCrypto::load_cert_mem(strRecvCert));
    if (!cert) return nullptr;
    OpenSslPtr<X509_STORE> store(NewCaStore(pCrypto->GetCACert()));
    // Declared after cert and store because the context only borrows them: destruction runs in
    // reverse order, so the context goes first.
    OpenSslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // The null last argument means that no intermediate certificates are offered for the chain. A
    // store that could not be made is caught here as well.
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
        TV_LOG(3, method, " X509_STORE_CTX_init() failed");
        return nullptr;
    }
    // Only 1 means verified; OpenSSL may also return a negative value, which a plain truth test
    // would accept.
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        TV_LOG(3, method, " recipient certificate not issued by the CA, error=" << error << ":"
                                                                                << X509_verify_cert_error_string(error));
        CCmCrypto::ErrorPrintf("recipient certificate not verified: %s\n", X509_verify_cert_error_string(error));
        return nullptr;
    }
    return cert.release();
}

CmResult CCmKeyExchange_RSA::EncryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpKey, int32_t iKeyLen,
                                               const char* strRecvCert, uint8_t*& lpEKey, int32_t& iEKeyLength) {
    static constexpr const char* kMethod = "CCmKeyExchange_RSA::EncryptSessionKey";
    if (lpKey == nullptr || iKeyLen <= 0) {
        TV_CHECK_FAILED(kMethod, "lpKey && iKeyLen > 0");
        return CM_ERROR_INVALID_ARG;
    }
    OpenSslPtr<X509> cert(CCmKeyExchangehandler::LoadRecipient(pCrypto, strRecvCert, kMethod));
    if (!cert) return CM_ERROR_FAILURE;
    // Borrowed from cert, so it is not freed here and cert must stay alive until the encryption is
    // done.
    EVP_PKEY* publicKey = X509_get0_pubkey(cert.get());
    if (!IsRsa(publicKey)) {
        TV_LOG(3, kMethod, " recipient key is not RSA");
        return CM_ERROR_FAILURE;
    }
    // RSA output is as long as the modulus: 256 bytes for a 2048-bit key.
    const auto size = static_cast<size_t>(EVP_PKEY_get_size(publicKey));
    uint8_t* out = AllocateZeroed(kMethod, "lpEKey", size);
    if (out == nullptr) return CM_ERROR_OUT_OF_MEMORY;

    OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    // Goes in as the room at out and comes back as the number of bytes written.
    size_t written = size;
    // OAEP with SHA-1 takes 42 bytes of the modulus, so a 2048-bit key can wrap at most 214 bytes;
    // a longer lpKey fails in EVP_PKEY_encrypt and ends below as CM_ERROR_FAILURE.
    if (ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 && SetOaepSha1(ctx.get()) &&
        EVP_PKEY_encrypt(ctx.get(), out, &written, lpKey, static_cast<size_t>(iKeyLen)) == 1 && written > 0) {
        lpEKey = out;
        iEKeyLength = static_cast<int32_t>(written);
        return CM_OK;
    }
    CCmCrypto::ErrorPrintf("RSA operation error\n");
    CCmCrypto::ErrorPrintErrors();
    ICmCrypto::Free(out);
    return CM_ERROR_FAILURE;
}

CmResult CCmKeyExchange_RSA::DecryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpEKey, int32_t iEKeyLength,
                                               uint8_t*& lpKey, int32_t& iKeyLength) {
    static constexpr const char* kMethod = "CCmKeyExchange_RSA::DecryptSessionKey";
    // Comes before the argument check, so a failure here gives CM_ERROR_FAILURE even when lpEKey
    // is null.
    if (!pCrypto->RequireClientTexts(kMethod, false)) return CM_ERROR_FAILURE;
    if (lpEKey == nullptr || iEKeyLength <= 0) {
        TV_CHECK_FAILED(kMethod, "lpEKey && iEKeyLength > 0");
        return CM_ERROR_INVALID_ARG;
    }
    OpenSslPtr<EVP_PKEY> key(pCrypto->LoadClientKey());
    if (!IsRsa(key.get())) return CM_ERROR_FAILURE;
    // An upper bound, as the unwrapped key is shorter than the modulus: a 16-byte key sits at the
    // start of a 256-byte buffer and iKeyLength becomes 16.
    const auto size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    uint8_t* out = AllocateZeroed(kMethod, "lpKey", size);
    if (out == nullptr) return CM_ERROR_OUT_OF_MEMORY;

    OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t written = size;
    // The padding digests must be set after the init call, which puts the context into decrypt
    // mode. OAEP can carry an empty message, hence the test that something was written.
    if (ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 && SetOaepSha1(ctx.get()) &&
        EVP_PKEY_decrypt(ctx.get(), out, &written, lpEKey, static_cast<size_t>(iEKeyLength)) == 1 &&
        written > 0) {
        lpKey = out;
        iKeyLength = static_cast<int32_t>(written);
        return CM_OK;
    }
    CCmCrypto::ErrorPrintf("RSA operation error\n");
    CCmCrypto::ErrorPrintErrors();
    // Wipes by size, not by written, which a failed decryption may have changed. The wrapping path
    // frees without wiping because its buffer is meant for ciphertext.
    ReleaseSecret(out, size);
    return CM_ERROR_FAILURE;
}
