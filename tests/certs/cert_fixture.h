#pragma once

// Shared helpers of the certificate-service tests: owned outputs, a temporary directory,
// the openssl command line, and a test CA made by openssl (not by the code under test).

#include <openssl/bio.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "security/crypto.h"
#include "support/log_capture.h"

namespace cert_test {

using LogCapture = testsupport::FreshLogCapture;

struct CryptoFree {
    void operator()(uint8_t* p) const { ICmCrypto::Free(p); }
    void operator()(char* p) const { ICmCrypto::Free(p); }
};
using OwnedBytes = std::unique_ptr<uint8_t[], CryptoFree>;
using OwnedText = std::unique_ptr<char[], CryptoFree>;

// A service object holding its first reference; Destroy and release on scope exit.
struct CryptoDeleter {
    void operator()(ICmCrypto* p) const {
        p->Destroy();
        p->ReleaseReference();
    }
};
using CryptoPtr = std::unique_ptr<ICmCrypto, CryptoDeleter>;
CryptoPtr NewCrypto();

std::vector<uint8_t> Bytes(const uint8_t* data, int32_t length);

// A directory removed with its files when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const;
    std::string Write(const std::string& name, const std::vector<uint8_t>& content) const;

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
std::vector<uint8_t> ReadBytes(const std::string& path);

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error
};
// Runs a shell command line (for the openssl program).
CommandResult RunCommand(const std::string& command);

// A CA certificate with its encrypted key, made by the openssl command line.
struct TestCa {
    std::string certPath;
    std::string keyPath;
    std::string password;
    std::string certPem;
};
// Self-signed CA "cn" in `dir` (files cn.pem, cn.key).
TestCa MakeOpensslCa(const TempDir& dir, const std::string& cn);

// A client identity whose request and key come from the service and whose certificate
// the CA-role service `ca` issued.
struct Identity {
    std::string certPem;
    std::string keyPem;
    std::string password;
};
Identity IssueIdentity(ICmCrypto& ca, const std::string& user, const std::string& password, uint32_t serial);

// A CA-role service loaded from an openssl CA.
CryptoPtr NewCaService(const TestCa& ca);
// A client-role service for `id` trusting `caPem`.
CryptoPtr NewClientService(const std::string& caPem, const Identity& id);

// One set of CAs and identities for the whole test program (made once: key generation
// is slow): ca1 and ca2 by openssl, alice and bob issued through ca1, mallory through ca2.
// It holds no initialised service object, so tests see the error BIO's own count.
struct SharedPki {
    TempDir dir;
    TestCa ca1;
    TestCa ca2;
    Identity alice;
    Identity bob;
    Identity mallory;
};
const SharedPki& Pki();

// OpenSSL objects parsed by the tests themselves.
X509* ParseCert(const std::string& pem);

// What `write` (a PEM writer, say) puts into a fresh memory BIO.
template <class Write>
std::string MemoryBioText(Write write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

}  // namespace cert_test
