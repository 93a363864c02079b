#include "certs/cert_fixture.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace cert_test {

CryptoPtr NewCrypto() {
    ICmCrypto* crypto = CreateCrypto();
    if (crypto == nullptr) throw std::runtime_error("CreateCrypto failed");
    crypto->AddReference();
    return CryptoPtr(crypto);
}

std::vector<uint8_t> Bytes(const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return {};
    return std::vector<uint8_t>(data, data + length);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "torvel-certs-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    const std::string path = Path(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string TempDir::Write(const std::string& name, const std::vector<uint8_t>& content) const {
    return Write(name, std::string(content.begin(), content.end()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    const std::string text = ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TestCa MakeOpensslCa(const TempDir& dir, const std::string& cn) {
    TestCa ca;
    ca.certPath = dir.Path(cn + ".pem");
    ca.keyPath = dir.Path(cn + ".key");
    ca.password = "pw-" + cn;
    const CommandResult made =
        RunCommand("openssl req -x509 -newkey rsa:2048 -sha256 -days 30 -subj '/C=UN/O=torvel/CN=" + cn +
            "' -keyout '" + ca.keyPath + "' -out '" + ca.certPath + "' -passout pass:" + ca.password);
    if (made.status != 0) throw std::runtime_error("openssl req -x509 failed: " + made.output);
    ca.certPem = ReadFile(ca.certPath);
    return ca;
}

Identity IssueIdentity(ICmCrypto& ca, const std::string& user, const std::string& password, uint32_t serial) {
    char* request = nullptr;
    char* key = nullptr;
    CryptoPtr maker = NewCrypto();
    if (maker->CreateReqPrivatePair(user.c_str(), password.c_str(), request, key) != CM_OK) {
        throw std::runtime_error("CreateReqPrivatePair failed");
    }
    OwnedText ownedRequest(request);
    OwnedText ownedKey(key);
    char* cert = nullptr;
    if (ca.CreateCert(request, serial, cert) != CM_OK) throw std::runtime_error("CreateCert failed");
    OwnedText ownedCert(cert);
    return Identity{cert, key, password};
}

CryptoPtr NewCaService(const TestCa& ca) {
    CryptoPtr service = NewCrypto();
    if (service->Init(ca.certPath.c_str(), ca.keyPath.c_str(), ca.password.c_str()) != CM_OK) {
        throw std::runtime_error("CA-role Init failed");
    }
    return service;
}

CryptoPtr NewClientService(const std::string& caPem, const Identity& id) {
    CryptoPtr service = NewCrypto();
    if (service->Init(caPem.c_str(), id.certPem.c_str(), id.keyPem.c_str(), id.password.c_str()) != CM_OK) {
        throw std::runtime_error("client-role Init failed");
    }
    return service;
}

X509* ParseCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
}

namespace {

SharedPki* g_pki = nullptr;

class PkiEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete g_pki;
        g_pki = nullptr;
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

}  // namespace

const SharedPki& Pki() {
    if (g_pki == nullptr) {
        auto* pki = new SharedPki;
        pki->ca1 = MakeOpensslCa(pki->dir, "TestCA1");
        pki->ca2 = MakeOpensslCa(pki->dir, "TestCA2");
        CryptoPtr issuer1 = NewCaService(pki->ca1);
        CryptoPtr issuer2 = NewCaService(pki->ca2);
        pki->alice = IssueIdentity(*issuer1, "alice", "alice-pw", 1001);
        pki->bob = IssueIdentity(*issuer1, "bob", "bob-pw", 1002);
        pki->mallory = IssueIdentity(*issuer2, "mallory", "mallory-pw", 1003);
        g_pki = pki;
    }
    return *g_pki;
}

}  // namespace cert_test
