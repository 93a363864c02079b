#pragma once

// The simulator's own certificate authority, made at start with OpenSSL's X509 functions:
// a CA, and for each server address a certificate in one of several variants that the
// client's verification must tell apart.

#include <memory>
#include <string>

namespace sim {

enum class CertVariant {
    kValid,          // issued by the CA, IP SAN of the server's address
    kExpired,        // as valid, but its validity ended yesterday
    kWrongName,      // issued by the CA for another address
    kUnknownIssuer,  // issued by a CA nobody trusts
};

const char* VariantName(CertVariant aVariant);

struct ServerCertificate {
    std::string certPem;
    std::string keyPem;
};

class CertificateAuthority {
public:
    CertificateAuthority();
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    bool Ok() const;
    const std::string& CaPem() const;
    // A certificate for an IP address (or, for a name that is no IP literal, a DNS name).
    ServerCertificate Issue(const std::string& aAddress, CertVariant aVariant);
    // Writes the CA certificate to a file (for TORVEL_CA_FILE); false on failure.
    bool WriteCaFile(const std::string& aPath) const;

private:
    struct Keys;
    std::unique_ptr<Keys> m_keys;
};

}  // namespace sim
