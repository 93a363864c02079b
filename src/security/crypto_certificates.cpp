// The certificate side of CCmCrypto: key pairs with certificate requests, issuing
// certificates (CA role), checking that a private key opens with its password.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/session_log.h"
#include "security/crypto_service.h"
#include "security/openssl_util.h"

using torvel::security::OpenSslPtr;
using torvel::security::TakeBioContent;

namespace {

// The modulus takes 1536 / 8 = 192 bytes, so a signature or an encrypted block made with such a
// key is 192 bytes long as well.
constexpr int kRsaBits = 1536;
constexpr unsigned long kRsaExponent = 65537;
constexpr int kValidityDays = 365;  // 31,536,000 seconds

// The value uses OpenSSL's configuration syntax. A leading "critical," sets the critical flag, and
// the rest is a comma-separated list whose surrounding white space OpenSSL strips, so the tabs in
// the key usage text do not matter.
struct ExtensionText {
    int nid;
    const char* value;
};

// Issued certificates are end-entity certificates: a holder must not be able to issue
// certificates of its own that the CA's peers would accept. The Netscape type is one
// extension with all four bits (a certificate with a repeated extension is invalid).
constexpr ExtensionText kIssuedExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage,
     "critical, \t\t\t\t\t\t\t\tdigitalSignature, \t\t\t\t\t\t\t\tnonRepudiation, "
     "\t\t\t\t\t\t\t\tkeyEncipherment, \t\t\t\t\t\t\t\tdataEncipherment, "
     "\t\t\t\t\t\t\t\tkeyAgreement"},
    {NID_subject_key_identifier, "hash"},
    {NID_netscape_cert_type, "client, server, email, objsign"},
};

// Progress of the key generation, one character per event on the standard error stream.
int KeygenProgress(EVP_PKEY_CTX* ctx) {
    // Events 0 to 3 index this table, so event 2 prints '*'. A number outside that range prints
    // 'B' and does not read past the table.
    static constexpr char kMarks[] = {'.', '+', '*', '\n'};
    const int event = EVP_PKEY_CTX_get_keygen_info(ctx, 0);
    std::fputc(event >= 0 && event <= 3 ? kMarks[event] : 'B', stderr);
    // OpenSSL aborts the key generation when its callback returns 0, so this must stay nonzero.
    return 1;
}

// Returns null when a step fails. The context keeps its own copy of the exponent, so the BIGNUM
// here can be freed on return.
OpenSslPtr<EVP_PKEY> GenerateRsaKey() {
    OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    OpenSslPtr<BIGNUM> exponent(BN_new());
    // The two setters are tested with <= 0 because OpenSSL's control calls also report an
    // unsupported operation as a negative number. They must follow keygen_init, which puts the
    // context into the state that accepts them.
    if (!ctx || !exponent || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) <= 0 ||
        BN_set_word(exponent.get(), kRsaExponent) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
        return nullptr;
    }
    EVP_PKEY_CTX_set_cb(ctx.get(), &KeygenProgress);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) return nullptr;
    return OpenSslPtr<EVP_PKEY>(key);
}

// Builds the subject C=UN, CN=username and signs the request with its own key, which later lets
// CreateCert check that the requester holds the private key. The signature comes last because it
// covers both the public key and the subject.
OpenSslPtr<X509_REQ> MakeRequest(EVP_PKEY* key, const char* username) {
    OpenSslPtr<X509_REQ> req(X509_REQ_new());
    if (!req || X509_REQ_set_pubkey(req.get(), key) != 1) return nullptr;
    // This name belongs to the request, so it is edited in place and must not be freed.
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    const auto* user = reinterpret_cast<const unsigned char*>(username);
    // A length of -1 makes OpenSSL measure the text, and the following -1 and 0 append the entry
    // as a separate name component. OpenSSL limits a common name to 1 to 64 characters, so an
    // empty or longer username fails here.
    if (X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("UN"),
                                   -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, user, -1, -1, 0) != 1 ||
        X509_REQ_sign(req.get(), key, EVP_md5()) <= 0) {
        return nullptr;
    }
    return req;
}

// Call this once the public key is set: the "hash" subject key identifier is computed from the key
// in cert. It must also run before signing, because the signature covers the extensions.
bool AddExtensions(X509* cert) {
    X509V3_CTX ctx;
    // The extension texts refer to no configuration sections, so no configuration database is
    // attached.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const ExtensionText& text : kIssuedExtensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, text.nid, text.value);
        if (ext == nullptr) return false;
        const int added = X509_add_ext(cert, ext, -1);
        // X509_add_ext stores a copy, so ext is released here whether or not adding it worked.
        X509_EXTENSION_free(ext);
        if (added != 1) return false;
    }
    return true;
}

}  // namespace

CmResult CCmCrypto::CreateReqPrivatePair(const char* username, const char* passwd, char*& certReq,
                                         char*& privKey) {
    static constexpr const char* kMethod = "CCmCrypto::CreateReqPrivatePair";
    if (username == nullptr) {
        TV_CHECK_FAILED(kMethod, "username");
        return CM_ERROR_NULL_POINTER;
    }
    if (passwd == nullptr) {
        TV_CHECK_FAILED(kMethod, "passwd");
        return CM_ERROR_NULL_POINTER;
    }
    InitOpenSsl();
    CmResult rv = CM_ERROR_FAILURE;
    OpenSslPtr<EVP_PKEY> key = GenerateRsaKey();
    // A failed key generation leaves req null too, so the single test of req further down covers
    // both steps.
    OpenSslPtr<X509_REQ> req = key ? MakeRequest(key.get(), username) : nullptr;
    OpenSslPtr<BIO> keyPem(BIO_new(BIO_s_mem()));
    OpenSslPtr<BIO> reqPem(BIO_new(BIO_s_mem()));
    // The password goes through our callback, so OpenSSL never prompts on a terminal.
    if (req && keyPem && reqPem &&
        PEM_write_bio_PrivateKey(keyPem.get(), key.get(), EVP_des_ede3_cbc(), nullptr, 0,
                                 &CCmCrypto::PasswordCallback, const_cast<char*>(passwd)) == 1 &&
        PEM_write_bio_X509_REQ(reqPem.get(), req.get()) == 1) {
        char* keyText = nullptr;
        char* reqText = nullptr;
        int32_t length = 0;
        rv = TakeBioContent(keyPem.get(), true, kMethod, "privKey", keyText, length);
        if (rv == CM_OK) {
            rv = TakeBioContent(reqPem.get(), true, kMethod, "certReq", reqText, length);
            // The outputs are assigned together and only after both texts exist. On a failure the
            // caller's pointers keep their old values and there is nothing to release.
            if (rv == CM_OK) {
                privKey = keyText;
                certReq = reqText;
            } else {
                // The private key text is wiped before its memory goes back to the heap. This
                // needs a buffer of at least kPemBufferSize bytes from TakeBioContent.
                OPENSSL_cleanse(keyText, torvel::security::kPemBufferSize);
                Free(keyText);
            }
        }
    } else {
        TV_LOG_THIS(3, kMethod, " key pair or request not made");
        ErrorPrintErrors();
    }
    // OpenSSL's error queue belongs to the thread, so entries left here would show up in the error
    // report of a later, unrelated call.
    ERR_clear_error();
    return rv;
}

CmResult CCmCrypto::CreateCert(const char* certReq, uint32_t serial, char*& cert) {
    static constexpr const char* kMethod = "CCmCrypto::CreateCert";
    if (certReq == nullptr) {
        TV_CHECK_FAILED(kMethod, "certReq");
        return CM_ERROR_NULL_POINTER;
    }
    CmResult rv = CM_ERROR_FAILURE;
    // The loop body runs once. A break leaves with rv still CM_ERROR_FAILURE, lets the OpenSslPtr
    // objects release what was built so far, and reaches the shared clearing of the error queue.
    do {
        // The BIO reads certReq in place without copying it, and -1 takes the length up to the
        // terminating zero.
        OpenSslPtr<BIO> in(BIO_new_mem_buf(certReq, -1));
        OpenSslPtr<X509_REQ> req(in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!req) {
            ErrorPrintErrors();
            break;
        }
        // A get0 call lends the key: it stays owned by req and must not be freed here.
        EVP_PKEY* publicKey = X509_REQ_get0_pubkey(req.get());
        if (publicKey == nullptr) {
            ErrorPrintf("fail to get public key\n");
            break;
        }
        // The request is checked against the public key it carries. A negative result means the
        // check could not be carried out, 0 means that the signature does not match, and both end
        // without a certificate.
        const int verified = X509_REQ_verify(req.get(), publicKey);
        if (verified < 0) {
            ErrorPrintf("Signature verification error\n");
            ErrorPrintErrors();
            break;
        }
        if (verified == 0) {
            ErrorPrintf("Signature did not match the certificate request\n");
            break;
        }
        ErrorPrintf("Signature ok\n");

        OpenSslPtr<X509> issued(X509_new());
        X509_NAME* subject = X509_REQ_get_subject_name(req.get());
        // One reading of the clock for both ends keeps the validity exactly 365 days.
        time_t now = std::time(nullptr);
        // X.509 counts versions from zero, so 2 stands for version 3, the version that allows
        // extensions. The issuer set here is provisional and is replaced by the CA's subject name
        // below.
        if (!issued || X509_set_version(issued.get(), 2) != 1 ||
            X509_set_issuer_name(issued.get(), subject) != 1 ||
            X509_set_subject_name(issued.get(), subject) != 1 ||
            X509_time_adj_ex(X509_getm_notBefore(issued.get()), 0, 0, &now) == nullptr ||
            X509_time_adj_ex(X509_getm_notAfter(issued.get()), kValidityDays, 0, &now) == nullptr ||
            X509_set_pubkey(issued.get(), publicKey) != 1) {
            ErrorPrintErrors();
            break;
        }
        if (m_pCACert == nullptr) {
            ErrorPrintf("CA certificate is not available\n");
            break;
        }
        // Peers find the issuing certificate by comparing names, so the issuer must equal the CA
        // certificate's subject. The serial goes in as an unsigned value, so 4294967295 stays
        // positive.
        if (X509_set_issuer_name(issued.get(), X509_get_subject_name(m_pCACert)) != 1 ||
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(issued.get()), serial) != 1) {
            ErrorPrintErrors();
            break;
        }
        if (m_pPrivateKey == nullptr) {
            ErrorPrintf("The CA key has not been loaded\n");
            break;
        }
        // Signing is the last change to the certificate, as any later edit would invalidate the
        // signature. The && order also keeps a certificate with an incomplete extension set from
        // being signed.
        if (!AddExtensions(issued.get()) || X509_sign(issued.get(), m_pPrivateKey, EVP_md5()) <= 0) {
            ErrorPrintErrors();
            break;
        }
        OpenSslPtr<BIO> out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_X509(out.get(), issued.get()) != 1) {
            ErrorPrintErrors();
            break;
        }
        int32_t length = 0;
        rv = TakeBioContent(out.get(), true, kMethod, "cert", cert, length);
    } while (false);
    ERR_clear_error();
    return rv;
}

CmResult CCmCrypto::VefityPrivateKey(const char* strPriKey, const char* strPasswd) {
    static constexpr const char* kMethod = "CCmCrypto::VefityPrivateKey";
    if (strPriKey == nullptr) {
        TV_CHECK_FAILED(kMethod, "strPriKey");
        return CM_ERROR_NULL_POINTER;
    }
    if (strPasswd == nullptr) {
        TV_CHECK_FAILED(kMethod, "strPasswd");
        return CM_ERROR_NULL_POINTER;
    }
    // This result is an answer, not a status code. It stays 0 when the BIO cannot be made or the
    // text is not a readable key, just as for a wrong password.
    CmResult opened = 0;
    OpenSslPtr<BIO> bio(BIO_new_mem_buf(strPriKey, -1));
    if (bio) {
        // The parsed key serves only as proof and is freed at the end of this block. The callback
        // is asked only for encrypted keys, so an unencrypted PEM key gives 1 whatever the
        // password is.
        OpenSslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, &CCmCrypto::PasswordCallback,
                                                         const_cast<char*>(strPasswd)));
        if (key) {
            opened = 1;
        } else {
            ErrorPrintf("verifyPrivKey failed!\n");
            ErrorPrintErrors();
        }
    }
    ERR_clear_error();
    return opened;
}
