/*
 * Wraps a session key for one recipient as PEM text holding a PKCS#7 structure signed by the
 * client and enveloped for the recipient, and unwraps such text again. Encrypting loads the
 * recipient's certificate, lets BuildEnvelope assemble the structure and WriteContent push the key
 * through it, then copies the PEM text out. Decrypting opens the envelope with the client's key
 * and reads the content before verifying the signatures against a store made from the CA
 * certificate, because verification uses the digest gathered during that read. The caller's key
 * parameters are set after the last signature has passed.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>

#include "foundation/session_log.h"
#include "security/crypto.h"
#include "security/crypto_service.h"
#include "security/key_exchange.h"
#include "security/openssl_util.h"

using torvel::security::kPemBufferSize;
using torvel::security::OpenSslPtr;
using torvel::security::TakeBioContent;

namespace {

// Compared with a certificate's depth in its chain, where the leaf is 0: a failure at depth 6 or
// deeper is recorded as a chain that is too long.
constexpr int kMaxReportedDepth = 6;

// Writes the key through the PKCS#7 BIO chain and finishes the structure.
bool WriteContent(const char* method, PKCS7* p7, const uint8_t* lpKey, int32_t iKeyLen) {
    // Signer, cipher and recipient must already be set: PKCS7_dataInit creates the content key,
    // encrypts it for the recipient and builds the digest and cipher filters from those settings.
    OpenSslPtr<BIO> chain(PKCS7_dataInit(p7, nullptr));
    if (!chain) {
        TV_LOG(3, method, " PKCS7_dataInit fail");
        return false;
    }
    // The write feeds digest and cipher, the flush makes the cipher emit its last padded block,
    // and PKCS7_dataFinal then signs and stores the ciphertext in p7. A 16-byte key becomes 32
    // bytes of ciphertext, as CBC padding adds a full block.
    if (BIO_write(chain.get(), lpKey, iKeyLen) != iKeyLen || BIO_flush(chain.get()) != 1 ||
        PKCS7_dataFinal(p7, chain.get()) != 1) {
        TV_LOG(3, method, " PKCS7_dataFinal fail");
        return false;
    }
    return true;
}

// The signed-and-enveloped structure: one signer (the client), its certificate, AES-128-CBC
// content encryption, one recipient.
OpenSslPtr<PKCS7> BuildEnvelope(const char* method, const CCmCrypto* pCrypto, const EVP_CIPHER* cipher,
                                X509* recipient, const uint8_t* lpKey, int32_t iKeyLen) {
    OpenSslPtr<PKCS7> p7(PKCS7_new());
    OpenSslPtr<EVP_PKEY> key(pCrypto->LoadClientKey());
    // The type is set first because a structure without a suitable type refuses signers, ciphers
    // and recipients.
    if (!p7 || !key || PKCS7_set_type(p7.get(), NID_pkcs7_signedAndEnveloped) != 1) return nullptr;
    OpenSslPtr<X509> signer(pCrypto->LoadClientCert());
    if (!signer) {
        TV_LOG(3, method, "load cert fail");
        return nullptr;
    }
    // info is owned by p7 and must not be freed here. p7 holds its own references to certificate
    // and key, so the local pointers may end with this function.
    PKCS7_SIGNER_INFO* info = PKCS7_add_signature(p7.get(), signer.get(), key.get(), EVP_sha1());
    if (info == nullptr) {
        TV_LOG(3, method, "PKCS7_add_signature fail");
        return nullptr;
    }
    // With signed attributes present, OpenSSL signs the attribute set, which includes the message
    // digest. The embedded certificate lets DecryptSessionKey find the signer's public key inside
    // the structure.
    if (PKCS7_add_signed_attribute(info, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)) != 1 ||
        PKCS7_add_certificate(p7.get(), signer.get()) != 1) {
        return nullptr;
    }
    if (PKCS7_set_cipher(p7.get(), cipher) != 1) {
        TV_LOG(3, method, "PKCS7_set_cipher fail");
        return nullptr;
    }
    if (PKCS7_add_recipient(p7.get(), recipient) == nullptr) {
        TV_LOG(3, method, " PKCS7_add_recipient fail");
        return nullptr;
    }
    if (!WriteContent(method, p7.get(), lpKey, iKeyLen)) return nullptr;
    return p7;
}

}  // namespace

CmResult CCmKeyExchange_PKCS7::EncryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpKey, int32_t iKeyLen,
                                                 const char* strRecvCert, uint8_t*& lpEKey,
                                                 int32_t& iEKeyLength) {
    static constexpr const char* kMethod = "CCmKeyExchange_PKCS7::EncryptSessionKey";
    if (!pCrypto->RequireClientTexts(kMethod, true)) return CM_ERROR_FAILURE;
    if (lpKey == nullptr || iKeyLen <= 0) {
        TV_CHECK_FAILED(kMethod, "lpKey && iKeyLen > 0");
        return CM_ERROR_INVALID_ARG;
    }
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("aes-128-cbc");
    if (cipher == nullptr) {
        TV_LOG(3, kMethod, "no cipher selected");
        CCmCrypto::ErrorPrintf("No cipher selected");
        return CM_ERROR_FAILURE;
    }
    OpenSslPtr<X509> recipient(CCmKeyExchangehandler::LoadRecipient(pCrypto, strRecvCert, kMethod));
    if (!recipient) return CM_ERROR_FAILURE;

    OpenSslPtr<PKCS7> p7 = BuildEnvelope(kMethod, pCrypto, cipher, recipient.get(), lpKey, iKeyLen);
    if (!p7) {
        CCmCrypto::ErrorPrintErrors();
        return CM_ERROR_FAILURE;
    }
    OpenSslPtr<BIO> pem(BIO_new(BIO_s_mem()));
    if (!pem) {
        TV_LOG(3, kMethod, " create BIO fail");
        return CM_ERROR_FAILURE;
    }
    if (PEM_write_bio_PKCS7(pem.get(), p7.get()) != 1) {
        CCmCrypto::ErrorPrintErrors();
        return CM_ERROR_FAILURE;
    }
    int32_t length = 0;
    // A local length is used so that iEKeyLength keeps its old value unless the copy succeeds.
    CmResult rv = TakeBioContent(pem.get(), false, kMethod, "lpEKey", lpEKey, length);
    if (rv == CM_OK) {
        iEKeyLength = length;
    } else if (rv == CM_ERROR_FAILURE) {
        TV_LOG(3, kMethod, " BIO_read() fail, iEKeyLength=" << length);
    }
    return rv;
}

CmResult CCmKeyExchange_PKCS7::DecryptSessionKey(CCmCrypto* pCrypto, const uint8_t* lpEKey, int32_t iEKeyLength,
                                                 uint8_t*& lpKey, int32_t& iKeyLength) {
    static constexpr const char* kMethod = "CCmKeyExchange_PKCS7::DecryptSessionKey";
    // Logs, optionally adds to the crypto error output and yields the failure code, so an exit is
    // one return. Passing the text through "%s" keeps a percent sign in it from being read as a
    // format.
    auto fail = [](const char* logText, const char* errorText) {
        TV_LOG(3, kMethod, logText);
        if (errorText != nullptr) CCmCrypto::ErrorPrintf("%s", errorText);
        return CM_ERROR_FAILURE;
    };
    if (!pCrypto->RequireClientTexts(kMethod, true)) return CM_ERROR_FAILURE;
    if (lpEKey == nullptr || iEKeyLength <= 0) {
        TV_CHECK_FAILED(kMethod, "lpEKey && iEKeyLength > 0");
        return CM_ERROR_INVALID_ARG;
    }
    OpenSslPtr<X509_STORE_CTX> storeCtx(X509_STORE_CTX_new());
    if (!storeCtx) return fail(" X509_STORE_CTX_new() failed", nullptr);
    if (pCrypto->GetCACert() == nullptr) {
        return fail(" CA certificate is not available ", "CA certificate is not loaded\n");
    }
    OpenSslPtr<X509> cert(pCrypto->LoadClientCert());
    if (!cert) return fail(" load_cert_mem() failed", "load_cert_mem() failed!\n");
    OpenSslPtr<EVP_PKEY> key(pCrypto->LoadClientKey());
    if (!key) return fail(" load_key_mem() failed", "load_key_mem() failed!\n");

    OpenSslPtr<BIO> in(BIO_new_mem_buf(lpEKey, iEKeyLength));
    if (!in) return fail(" BIO_new() failed", "BIO_new() failed!\n");
    OpenSslPtr<PKCS7> p7(PEM_read_bio_PKCS7(in.get(), nullptr, nullptr, nullptr));
    if (!p7) return fail(" PEM_read_bio_PKCS7() failed", "PEM_read_bio_PKCS7() failed!\n");

    OpenSslPtr<X509_STORE> store(CCmKeyExchangehandler::NewCaStore(pCrypto->GetCACert()));
    if (!store) return fail(" X509_STORE_new() failed", nullptr);
    // Set on the store because PKCS7_dataVerify initialises storeCtx from it, and the context
    // inherits the callback.
    X509_STORE_set_verify_cb(store.get(), &CCmKeyExchange_PKCS7::verify_callback);
    ERR_clear_error();

    // The certificate selects the recipient entry by issuer and serial number, and the key unlocks
    // the content key in it. The null argument means the ciphertext is inside p7, not in a
    // detached BIO.
    OpenSslPtr<BIO> data(PKCS7_dataDecode(p7.get(), key.get(), nullptr, cert.get()));
    if (!data) {
        CCmCrypto::ErrorPrintErrors();
        return fail(" PKCS7_dataDecode() failed", "problems decoding PKCS7_dataDecode() failed.\n");
    }
    uint8_t* content = nullptr;
    int32_t length = 0;
    // Reading to the end also drives the digest filters in data; verifying earlier would compare
    // an incomplete digest.
    CmResult rv = TakeBioContent(data.get(), false, kMethod, "lpKey", content, length);
    if (rv == CM_ERROR_OUT_OF_MEMORY) return rv;
    if (rv != CM_OK) {
        TV_LOG(3, kMethod, " BIO_read() failed, iKeyLength=" << length);
        return CM_ERROR_FAILURE;
    }
    // From here content holds key material, so a rejection goes through release, which wipes
    // before freeing. The wipe spans kPemBufferSize bytes, not length, and so relies on a block at
    // least that large.
    auto release = [&] {
        OPENSSL_cleanse(content, kPemBufferSize);
        ICmCrypto::Free(content);
        return CM_ERROR_FAILURE;
    };

    // The stack belongs to p7 and is not freed. An empty one needs its own refusal, since the loop
    // below would run zero times and accept unsigned content.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) <= 0) {
        std::fputs("there are no signatures on this data\n", stderr);
        TV_LOG(3, kMethod, " there are no signatures on this data");
        return release();
    }
    ERR_clear_error();
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, i);
        // Checks the signer's certificate chain against store, then its signature. One failed
        // signer rejects the whole message.
        if (PKCS7_dataVerify(store.get(), storeCtx.get(), data.get(), p7.get(), signer) <= 0) {
            TV_LOG(3, kMethod, " PKCS7_dataVerify() failed");
            CCmCrypto::ErrorPrintErrors();
            return release();
        }
    }
    lpKey = content;
    iKeyLength = length;
    return CM_OK;
}

// OpenSSL calls this during chain checks, with ok at 0 for a failure. It adds diagnostics and may
// replace the error code, but returns ok unchanged, so a failed check still stops verification.
int CCmKeyExchange_PKCS7::verify_callback(int ok, X509_STORE_CTX* ctx) {
    X509* current = X509_STORE_CTX_get_current_cert(ctx);
    if (ok == 0) {
        const int error = X509_STORE_CTX_get_error(ctx);
        CCmCrypto::ErrorPrintf("verify error:num=%d:%s\n", error, X509_verify_cert_error_string(error));
        if (X509_STORE_CTX_get_error_depth(ctx) >= kMaxReportedDepth) {
            X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        }
    }
    BIO* bio = CCmCrypto::GetBioError();
    if (current == nullptr) return ok;
    // Read again because the depth rule may have replaced the error: an expired certificate at
    // depth 2 prints its notAfter date, while one at depth 6 now counts as a chain too long and
    // prints none.
    switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: {
        // One zeroed byte more than the size passed on, so a long name that is cut stays
        // terminated.
        char issuer[256 + 1] = {};
        X509_NAME_oneline(X509_get_issuer_name(current), issuer, sizeof(issuer) - 1);
        CCmCrypto::ErrorPrintf("issuer= %s\n", issuer);
        break;
    }
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        CCmCrypto::ErrorPrintf("notBefore=");
        if (bio != nullptr) ASN1_TIME_print(bio, X509_get0_notBefore(current));
        CCmCrypto::ErrorPrintf("\n");
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        CCmCrypto::ErrorPrintf("notAfter=");
        if (bio != nullptr) ASN1_TIME_print(bio, X509_get0_notAfter(current));
        CCmCrypto::ErrorPrintf("\n");
        break;
    default:
        break;
    }
    return ok;
}
