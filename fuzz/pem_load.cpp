// PEM texts from anywhere, as certificates, keys, certificate requests and the host's
// answer about a kept certificate: each loads or is refused cleanly, and the certificate
// store admits only the certificate whose text it kept. The first input byte picks the use
// (its low two bits) and the host's decision (the two above them).
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <openssl/x509.h>

#include "crypto_fuzz.h"
#include "fuzz_pki.h"
#include "security/crypto.h"
#include "security/crypto_service.h"
#include "vq/cert_store.h"

namespace {

using crypto_fuzz::Check;
using crypto_fuzz::NewService;

void Release(ICmCrypto* aService)
{
    aService->Destroy();
    aService->ReleaseReference();
}

std::string WriteTemp(const char* aName, const char* aText)
{
    std::string path = "/tmp/torvel-fuzz-pem-" + std::to_string(getpid()) + "-" + aName;
    std::ofstream(path) << aText;
    return path;
}

// A CA-role service over the fuzz CA, for certificate requests.
ICmCrypto& CaService()
{
    static ICmCrypto* ca = [] {
        ICmCrypto* c = NewService();
        const std::string cert = WriteTemp("ca.pem", fuzz_pki::kCaCert);
        const std::string key = WriteTemp("ca.key", fuzz_pki::kCaKey);
        Check(c->Init(cert.c_str(), key.c_str(), "") == 0);
        std::remove(cert.c_str());
        std::remove(key.c_str());
        return c;
    }();
    return *ca;
}

void AsCertificate(const std::string& aText, uint8_t)
{
    X509* cert = CCmCrypto::load_cert_mem(aText.c_str());
    X509_free(cert);
    // A client-role service takes any text as its CA; it keeps one only when it loads.
    ICmCrypto* service = NewService();
    service->Init(aText.c_str(), fuzz_pki::kClientCert, fuzz_pki::kClientKey, "");
    Release(service);
}

void AsKey(const std::string& aText, uint8_t)
{
    EVP_PKEY* key = CCmCrypto::load_key_mem(aText.c_str(), fuzz_pki::kKeyPassword);
    EVP_PKEY_free(key);
    ICmCrypto* service = NewService();
    const CmResult verdict = service->VefityPrivateKey(aText.c_str(), fuzz_pki::kKeyPassword);
    Check(verdict == 0 || verdict == 1);
    service->ReleaseReference();
}

void AsRequest(const std::string& aText, uint8_t)
{
    char* cert = nullptr;
    if (CaService().CreateCert(aText.c_str(), 9, cert) == 0) {
        Check(cert != nullptr);
        X509* issued = CCmCrypto::load_cert_mem(cert);
        Check(issued != nullptr);
        X509_free(issued);
    } else {
        Check(cert == nullptr);
    }
    ICmCrypto::Free(cert);
}

void AsDecision(const std::string& aText, uint8_t aDecision)
{
    vq::CCmCertificateStore& store = vq::CCmCertificateStore::Instance();
    store.Clear();
    const std::string kept = fuzz_pki::kClientCert;
    const uint32_t id = store.Add(kept, "a.example", "FP");
    Check(store.GetCertificate(id) == kept);
    const int decision = aDecision % 4;
    const CmResult rv = store.SetActionForCert(aText, decision);
    Check(rv == 0 || aText != kept);
    const bool admitted = rv == 0 && decision != vq::CERT_ACTION_CANCEL && decision != vq::CERT_ACTION_REJECT;
    Check(store.IsAdmitted("a.example", "FP") == admitted);
    Check(!store.IsAdmitted("b.example", "FP"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    // The loaders take zero-terminated texts; the string keeps one after the bytes.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    static void (*const uses[])(const std::string&, uint8_t) = {AsCertificate, AsKey, AsRequest, AsDecision};
    uses[data[0] % 4](text, uint8_t(data[0] >> 2));
    return 0;
}
