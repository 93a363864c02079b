#pragma once

// Owning pointers for the OpenSSL objects of the certificate service, freed with their
// own free functions on every path, and the service's fixed-size PEM outputs.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "dorn/result.h"

namespace torvel::security {

struct OpenSslFree {
    void operator()(BIO* p) const { BIO_free_all(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(PKCS7* p) const { PKCS7_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// Outputs of PEM texts and unwrapped contents are buffers of this size.
constexpr int32_t kPemBufferSize = 4096;

// Reads a BIO to its end into a new zero-filled kPemBufferSize buffer (char or uint8_t).
// With `terminated` the content must leave room for a terminating zero. Content that does
// not fit is refused rather than cut (a cut PEM text or key is worthless): CM_ERROR_FAILURE,
// as for no content at all; an allocation failure logs the failed-check line for `name`
// under `method` and returns CM_ERROR_OUT_OF_MEMORY. `length` is the count read; `out` is
// set only on success.
template <class Byte>
CmResult TakeBioContent(BIO* bio, bool terminated, const char* method, const char* name, Byte*& out,
                        int32_t& length);

}  // namespace torvel::security
