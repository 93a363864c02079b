/*
 * Runs a small in-memory certificate authority on OpenSSL that issues server certificates, good
 * ones and ones with a chosen defect. The constructor makes two self-signed roots; Issue makes a
 * fresh key, picks name, validity and signing root by variant, and returns certificate and key as
 * PEM text. Make builds both roots and server certificates. Failures travel as null pointers or
 * empty strings, so callers test Ok or the PEM texts.
 */
#include "sim/certs.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>

namespace sim {

namespace {

// Deleters that hand OpenSSL objects back to the library, so that an early return in Make or Issue
// frees what was built so far.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when key generation fails; both callers test for it.
PkeyPtr NewKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool AddExtension(X509* aCert, X509* aIssuer, int aNid, const std::string& aValue)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names subject and issuer because some values are computed from them: "hash" for
    // the subject key identifier is taken from the subject's public key.
    X509V3_set_ctx(&ctx, aIssuer, aCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, aNid, aValue.c_str());
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
    // Position -1 appends.
    bool ok = X509_add_ext(aCert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for aSubject's key, signed by aIssuerKey (aIssuer null: self-signed).
X509Ptr Make(EVP_PKEY* aKey, const std::string& aCommonName, X509* aIssuer, EVP_PKEY* aIssuerKey, bool aCa,
             const std::string& aSan, long aNotBeforeDays, long aNotAfterDays)
{
    // One counter for the whole process, so certificates from both roots and from several
    // authorities get different serial numbers.
    static std::atomic<long> serial{1};
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Days become seconds relative to now: -1 gives -86400, a start one day back, which leaves
    // room for a peer whose clock runs behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), aNotBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), aNotAfterDays * 86400);
    // The key must be in place before the extensions are added, since the key identifier is hashed
    // from it.
    X509_set_pubkey(cert.get(), aKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("torvel-sim"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(aCommonName.c_str()),
                               -1, -1, 0);
    X509* issuer = aIssuer ? aIssuer : cert.get();
    // Comes after the subject entries are set: a self-signed certificate copies its own subject
    // here and would otherwise get an empty issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    bool ok = true;
    if (aCa) {
        ok = AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    } else {
        // aSan is used only in this branch; a root passes it empty.
        ok = AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
             AddExtension(cert.get(), issuer, NID_subject_alt_name, aSan);
    }
    // Signing comes last, because the signature covers all fields set above. X509_sign returns the
    // signature's size, so zero or less means failure.
    if (!ok || X509_sign(cert.get(), aIssuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// Empty on failure. The text is copied out while the BIO still owns the memory that data points
// to.
std::string CertPem(X509* aCert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio && PEM_write_bio_X509(bio, aCert) == 1) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    return out;
}

// Works like CertPem. With no cipher and no passphrase the key is written unencrypted.
std::string KeyPem(EVP_PKEY* aKey)
{
    BIO* bio = BIO_new(BIO_s_mem());
    std::string out;
    if (bio && PEM_write_bio_PrivateKey(bio, aKey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    return out;
}

std::string SanOf(const std::string& aAddress)
{
    unsigned char buffer[16];
    if (inet_pton(AF_INET, aAddress.c_str(), buffer) == 1 || inet_pton(AF_INET6, aAddress.c_str(), buffer) == 1)
        return "IP:" + aAddress;
    return "DNS:" + aAddress;
}

}  // namespace

const char* VariantName(CertVariant aVariant)
{
    switch (aVariant) {
    case CertVariant::kValid: return "valid";
    case CertVariant::kExpired: return "expired";
    case CertVariant::kWrongName: return "wrong-name";
    case CertVariant::kUnknownIssuer: return "unknown-issuer";
    }
    return "?";
}

// Both roots with their keys, and the PEM text of the first one. Kept in the source file, so the
// header needs no OpenSSL types.
struct CertificateAuthority::Keys {
    PkeyPtr caKey;
    X509Ptr ca;
    PkeyPtr otherKey;  // the CA nobody trusts
    X509Ptr other;
    std::string caPem;
};

CertificateAuthority::CertificateAuthority() : m_keys(std::make_unique<Keys>())
{
    m_keys->caKey = NewKey();
    m_keys->otherKey = NewKey();
    // A failure leaves the certificates null, which Ok then reports; the constructor itself does
    // not throw for it.
    if (!m_keys->caKey || !m_keys->otherKey) return;
    m_keys->ca = Make(m_keys->caKey.get(), "torvel-sim CA", nullptr, m_keys->caKey.get(), true, "", -1, 30);
    m_keys->other =
        Make(m_keys->otherKey.get(), "torvel-sim untrusted CA", nullptr, m_keys->otherKey.get(), true, "", -1, 30);
    if (m_keys->ca) m_keys->caPem = CertPem(m_keys->ca.get());
}

CertificateAuthority::~CertificateAuthority() = default;

bool CertificateAuthority::Ok() const { return m_keys->ca && m_keys->other; }

const std::string& CertificateAuthority::CaPem() const { return m_keys->caPem; }

ServerCertificate CertificateAuthority::Issue(const std::string& aAddress, CertVariant aVariant)
{
    ServerCertificate out;
    // Both PEM texts are filled together at the end, so an early return hands back the result as
    // it was constructed.
    if (!Ok()) return out;
    PkeyPtr key = NewKey();
    if (!key) return out;
    X509* issuer = m_keys->ca.get();
    EVP_PKEY* issuerKey = m_keys->caKey.get();
    std::string name = aAddress;
    long notBefore = -1;
    long notAfter = 30;
    switch (aVariant) {
    case CertVariant::kValid:
        break;
    case CertVariant::kExpired:
        // The validity window runs from 30 days ago to yesterday, so it was once valid and has
        // ended.
        notBefore = -30;
        notAfter = -1;
        break;
    case CertVariant::kWrongName:
        name = aAddress == "192.0.2.1" ? "192.0.2.2" : "192.0.2.1";
        break;
    case CertVariant::kUnknownIssuer:
        // The signature is sound, but its root is not the one that CaPem and WriteCaFile give out,
        // so the chain leads to an issuer the client lacks.
        issuer = m_keys->other.get();
        issuerKey = m_keys->otherKey.get();
        break;
    }
    X509Ptr cert = Make(key.get(), name, issuer, issuerKey, false, SanOf(name), notBefore, notAfter);
    if (!cert) return out;
    out.certPem = CertPem(cert.get());
    out.keyPem = KeyPem(key.get());
    return out;
}

bool CertificateAuthority::WriteCaFile(const std::string& aPath) const
{
    // Replaces an existing file. When it cannot be opened the stream is already failed, and the
    // result is false.
    std::ofstream file(aPath, std::ios::binary | std::ios::trunc);
    file << m_keys->caPem;
    return static_cast<bool>(file);
}

}  // namespace sim
