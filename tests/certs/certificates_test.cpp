// Key pairs, certificate requests and issued certificates, checked by the openssl command
// line and by OpenSSL's own parsers.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "certs/cert_fixture.h"

using namespace cert_test;

namespace {

std::string RequestPem(X509_REQ* req) {
    return MemoryBioText([req](BIO* bio) { PEM_write_bio_X509_REQ(bio, req); });
}

TEST(CertificatesTest, RequestAndEncryptedKeyOpenWithOpenssl) {
    TempDir dir;
    LogCapture log;
    CryptoPtr crypto = NewCrypto();
    char* request = nullptr;
    char* key = nullptr;
    ASSERT_EQ(crypto->CreateReqPrivatePair("carol", "carol-pw", request, key), CM_OK);
    OwnedText ownedRequest(request);
    OwnedText ownedKey(key);
    const std::string reqPath = dir.Write("req.pem", std::string(request));
    const std::string keyPath = dir.Write("key.pem", std::string(key));

    CommandResult verified = RunCommand("openssl req -in " + reqPath + " -verify -noout");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
    CommandResult subject = RunCommand("openssl req -in " + reqPath + " -noout -subject -nameopt RFC2253");
    EXPECT_NE(subject.output.find("subject=CN=carol,C=UN"), std::string::npos) << subject.output;

    EXPECT_EQ(std::string(key).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    CommandResult opened = RunCommand("openssl pkey -in " + keyPath + " -passin pass:carol-pw -noout -text");
    EXPECT_EQ(opened.status, 0) << opened.output;
    EXPECT_NE(opened.output.find("Private-Key: (1536 bit"), std::string::npos);
    EXPECT_NE(opened.output.find("publicExponent: 65537"), std::string::npos);
    EXPECT_NE(RunCommand("openssl pkey -in " + keyPath + " -passin pass:other -noout").status, 0);
    EXPECT_NE(RunCommand("openssl asn1parse -in " + keyPath).output.find("des-ede3-cbc"), std::string::npos);

    EXPECT_EQ(crypto->VefityPrivateKey(key, "carol-pw"), 1u);
    EXPECT_EQ(crypto->VefityPrivateKey(key, "other"), 0u);
    EXPECT_EQ(crypto->VefityPrivateKey(nullptr, "x"), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(crypto->VefityPrivateKey(key, nullptr), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(log.Count("carol-pw"), 0u);
}

TEST(CertificatesTest, RequestArgumentsAndUnusableInput) {
    CryptoPtr crypto = NewCrypto();
    char* request = nullptr;
    char* key = nullptr;
    EXPECT_EQ(crypto->CreateReqPrivatePair(nullptr, "pw", request, key), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(crypto->CreateReqPrivatePair("dave", nullptr, request, key), CM_ERROR_NULL_POINTER);
    // A common name has at most 64 characters.
    EXPECT_EQ(crypto->CreateReqPrivatePair(std::string(65, 'x').c_str(), "pw", request, key), CM_ERROR_FAILURE);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(key, nullptr);
    // An empty password still encrypts the key, and only it opens the key again.
    ASSERT_EQ(crypto->CreateReqPrivatePair("dave", "", request, key), CM_OK);
    OwnedText ownedRequest(request);
    OwnedText ownedKey(key);
    EXPECT_EQ(std::string(key).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(crypto->VefityPrivateKey(key, ""), 1u);
    EXPECT_EQ(crypto->VefityPrivateKey(key, "x"), 0u);
}

TEST(CertificatesTest, IssuedCertificateVerifiesWithOpensslAgainstItsCaOnly) {
    const SharedPki& pki = Pki();
    TempDir dir;
    const std::string certPath = dir.Write("alice.pem", pki.alice.certPem);
    for (const char* options : {"", "-purpose smimesign", "-purpose smimeencrypt"}) {
        CommandResult ok = RunCommand("openssl verify " + std::string(options) + " -CAfile '" + pki.ca1.certPath + "' " + certPath);
        EXPECT_EQ(ok.status, 0) << options << ": " << ok.output;
    }
    EXPECT_NE(RunCommand("openssl verify -CAfile '" + pki.ca2.certPath + "' " + certPath).status, 0);
    // Not a CA: a certificate issued by it is refused.
    TempDir child;
    RunCommand("openssl req -new -newkey rsa:2048 -nodes -subj /CN=child -keyout " + child.Path("k.pem") +
        " -out " + child.Path("r.pem"));
    const std::string aliceKey = dir.Write("alice.key", pki.alice.keyPem);
    CommandResult signedByAlice =
        RunCommand("openssl x509 -req -in " + child.Path("r.pem") + " -CA " + certPath + " -CAkey " + aliceKey +
            " -passin pass:" + pki.alice.password + " -set_serial 5 -out " + child.Path("c.pem"));
    ASSERT_EQ(signedByAlice.status, 0) << signedByAlice.output;
    CommandResult chained = RunCommand("openssl verify -CAfile '" + pki.ca1.certPath + "' -untrusted " + certPath + " " +
                                child.Path("c.pem"));
    EXPECT_NE(chained.status, 0) << chained.output;
}

TEST(CertificatesTest, IssuedCertificateFields) {
    const SharedPki& pki = Pki();
    X509* cert = ParseCert(pki.alice.certPem);
    X509* ca = ParseCert(pki.ca1.certPem);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(X509_get_version(cert), 2);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days * 86400 + seconds, 31536000);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca)), 0);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
    EXPECT_STREQ(subject, "/C=UN/CN=alice");
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1001);

    const int expected[] = {NID_basic_constraints, NID_key_usage, NID_subject_key_identifier,
                            NID_netscape_cert_type};
    ASSERT_EQ(X509_get_ext_count(cert), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))), expected[i]) << i;
    }
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert, 0)), 1);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert, 1)), 1);
    const uint32_t flags = X509_get_extension_flags(cert);
    EXPECT_EQ(flags & EXFLAG_INVALID, 0u);
    EXPECT_EQ(flags & EXFLAG_CA, 0u);
    EXPECT_EQ(X509_check_ca(cert), 0);
    EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                                                KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT |
                                                                KU_KEY_AGREEMENT));
    auto* nsType = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_netscape_cert_type, nullptr, nullptr));
    ASSERT_NE(nsType, nullptr);
    for (int bit = 0; bit < 8; ++bit) {
        // client, server, email, objsign
        EXPECT_EQ(ASN1_BIT_STRING_get_bit(nsType, bit), bit < 4 ? 1 : 0) << bit;
    }
    ASN1_BIT_STRING_free(nsType);
    EXPECT_NE(X509_get0_subject_key_id(cert), nullptr);
    X509_free(cert);
    X509_free(ca);
}

TEST(CertificatesTest, CreateCertFailures) {
    const SharedPki& pki = Pki();
    CryptoPtr issuer = NewCaService(pki.ca1);
    LogCapture log;
    char* cert = nullptr;
    EXPECT_EQ(issuer->CreateCert(nullptr, 1, cert), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(issuer->CreateCert("garbage", 1, cert), CM_ERROR_FAILURE);

    // A request whose signature was made with another key than the one it carries.
    EVP_PKEY* carried = EVP_RSA_gen(1024);
    EVP_PKEY* signing = EVP_RSA_gen(1024);
    X509_REQ* req = X509_REQ_new();
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("forged"), -1, -1, 0);
    X509_REQ_set_pubkey(req, carried);
    X509_REQ_sign(req, signing, EVP_sha256());
    const std::string forged = RequestPem(req);
    X509_REQ_free(req);
    EVP_PKEY_free(carried);
    EVP_PKEY_free(signing);
    EXPECT_EQ(issuer->CreateCert(forged.c_str(), 1, cert), CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("str=Signature did not match the certificate request\n"), 1u);
    EXPECT_EQ(cert, nullptr);

    char* request = nullptr;
    char* key = nullptr;
    CryptoPtr maker = NewCrypto();
    ASSERT_EQ(maker->CreateReqPrivatePair("erin", "erin-pw", request, key), CM_OK);
    OwnedText ownedRequest(request);
    OwnedText ownedKey(key);
    CryptoPtr client = NewClientService(pki.ca1.certPem, pki.alice);
    log.Clear();
    EXPECT_EQ(client->CreateCert(request, 7, cert), CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("str=Signature ok\n"), 1u);
    EXPECT_EQ(log.Count("str=The CA key has not been loaded\n"), 1u);
    CryptoPtr bare = NewCrypto();
    ASSERT_EQ(bare->Init(nullptr, nullptr, nullptr, nullptr), CM_OK);
    EXPECT_EQ(bare->CreateCert(request, 7, cert), CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("str=CA certificate is not available\n"), 1u);
    EXPECT_EQ(cert, nullptr);
}

}  // namespace
