// Session-key wrapping: RSA-OAEP (type 256) against the openssl command line, PKCS#7
// signed-and-enveloped data (type 257) between service objects, and the signer checks.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "certs/cert_fixture.h"
#include "support/hex.h"

using namespace cert_test;

namespace {

// Wraps session keys for a recipient, unwraps them again, and checks result codes, buffers and log
// texts. Wrap and Unwrap turn the service calls into values that outlive the raw buffers. A client
// from NewClientService uses PKCS#7 until SetMode selects something else, and RsaClient selects
// RSA-OAEP. BuildMessage and ExpiredSigner produce PKCS#7 messages and certificates directly with
// OpenSSL, to reach the signer checks that run while unwrapping. LogCapture objects are created
// before the calls whose lines they count, so the expected counts cover all that happened since.
const std::vector<uint8_t> kKey16 = testsupport::Hex("00112233445566778899aabbccddeeff");

struct Wrapped {
    CmResult result = CM_ERROR_FAILURE;
    std::vector<uint8_t> bytes;
    bool buffer = false;  // a buffer was handed out
};

// The recipient is given only as a certificate text. The CA it is checked against, and for PKCS#7
// also the signing certificate and key, come from the service object passed as from.
Wrapped Wrap(ICmCrypto& from, const std::vector<uint8_t>& key, const std::string& recipientPem) {
    Wrapped out;
    uint8_t* wrapped = nullptr;
    int32_t length = 0;
    out.result = from.EncryptSessionKey(key.data(), static_cast<int32_t>(key.size()), recipientPem.c_str(),
                                        wrapped, length);
    // Takes the pointer on failure as well, where it may still be null; the result code does not
    // decide who owns the buffer.
    OwnedBytes owned(wrapped);
    out.buffer = wrapped != nullptr;
    out.bytes = Bytes(wrapped, length);
    return out;
}

// The private key comes from the service object to, so the choice of object decides who tries to
// open the message.
Wrapped Unwrap(ICmCrypto& to, const std::vector<uint8_t>& wrapped) {
    Wrapped out;
    uint8_t* key = nullptr;
    int32_t length = 0;
    out.result = to.DecryptSessionKey(wrapped.data(), static_cast<int32_t>(wrapped.size()), key, length);
    OwnedBytes owned(key);
    out.buffer = key != nullptr;
    out.bytes = Bytes(key, length);
    return out;
}

// Copies the characters without a terminating zero, since the unwrap call gets an explicit length.
std::vector<uint8_t> ToBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The caller owns the returned key and frees it with EVP_PKEY_free; a text that cannot be read
// gives null. With no callback set, OpenSSL takes the last argument as the passphrase, and it does
// not use it for an unencrypted PEM.
EVP_PKEY* ParseKey(const std::string& pem, const std::string& password) {
    // The BIO reads straight from pem without copying it, so it must not outlive the string.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password.c_str()));
    BIO_free(bio);
    return key;
}

// The texts BuildMessage needs for one signature. The password stays empty for a key stored
// unencrypted.
struct Signer {
    std::string certPem;
    std::string keyPem;
    std::string password;
};

// A signed-and-enveloped message built here with OpenSSL, for shapes the service never
// makes itself: several signers, extra certificates, no signer at all.
std::vector<uint8_t> BuildMessage(const std::string& recipientPem, const std::vector<Signer>& signers,
                                  const std::vector<std::string>& extraCerts, const std::vector<uint8_t>& content) {
    PKCS7* p7 = PKCS7_new();
    // The type has to be set first, because adding signers, certificates and recipients depends on
    // it.
    PKCS7_set_type(p7, NID_pkcs7_signedAndEnveloped);
    std::vector<X509*> certs;
    std::vector<EVP_PKEY*> keys;
    for (const Signer& s : signers) {
        X509* cert = ParseCert(s.certPem);
        EVP_PKEY* key = ParseKey(s.keyPem, s.password);
        // This only registers the signer; the signature itself is made in PKCS7_dataFinal, so the
        // key has to stay usable until then. info belongs to p7 and is not freed separately.
        PKCS7_SIGNER_INFO* info = PKCS7_add_signature(p7, cert, key, EVP_sha1());
        // With a signed attribute present, the signature covers the attributes, including a digest
        // of the content, and not the content directly. Pkcs7MessageShape shows that the service's
        // own messages carry this attribute too.
        PKCS7_add_signed_attribute(info, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
        // Embeds the signer's certificate so that the receiver can find it. p7 takes its own
        // reference, so the one from ParseCert still has to be released at the end.
        PKCS7_add_certificate(p7, cert);
        certs.push_back(cert);
        keys.push_back(key);
    }
    for (const std::string& pem : extraCerts) {
        X509* cert = ParseCert(pem);
        PKCS7_add_certificate(p7, cert);
        certs.push_back(cert);
    }
    // Must come before PKCS7_dataInit, which creates the random content key for this cipher and
    // encrypts it for each recipient added so far.
    PKCS7_set_cipher(p7, EVP_aes_128_cbc());
    X509* recipient = ParseCert(recipientPem);
    PKCS7_add_recipient(p7, recipient);
    // Returns a chain of BIOs that digests and encrypts whatever is written to it. The null
    // argument makes OpenSSL collect the output in a memory BIO of its own.
    BIO* chain = PKCS7_dataInit(p7, nullptr);
    BIO_write(chain, content.data(), static_cast<int>(content.size()));
    // Pushes out the last padded cipher block. Without it the encrypted content would be
    // incomplete when PKCS7_dataFinal collects it.
    BIO_flush(chain);
    // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a value,
    // and the cleanup below still runs after a failure.
    EXPECT_EQ(PKCS7_dataFinal(p7, chain), 1);
    BIO_free_all(chain);
    // The service reads PKCS#7 as PEM text, so the message is written that way and not as DER.
    const std::string pem = MemoryBioText([p7](BIO* bio) { PEM_write_bio_PKCS7(bio, p7); });
    std::vector<uint8_t> out(pem.begin(), pem.end());
    X509_free(recipient);
    for (X509* cert : certs) X509_free(cert);
    for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
    PKCS7_free(p7);
    return out;
}

Signer AsSigner(const Identity& id) { return Signer{id.certPem, id.keyPem, id.password}; }

// Each client made here trusts CA 1, whoever the identity is.
CryptoPtr RsaClient(const Identity& id) {
    CryptoPtr client = NewClientService(Pki().ca1.certPem, id);
    client->SetMode(ICmCrypto::CRYPTO_TYPE_RSA_OAEP);
    return client;
}

TEST(KeyExchangeTest, UnknownTypesAreRefused) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
    // SetMode takes the unknown type without complaint; wrapping and unwrapping are what refuse
    // it, with one log line each.
    ASSERT_EQ(alice->SetMode(258), CM_OK);
    EXPECT_EQ(Wrap(*alice, kKey16, pki.bob.certPem).result, CM_ERROR_INVALID_ARG);
    EXPECT_EQ(Unwrap(*alice, kKey16).result, CM_ERROR_INVALID_ARG);
    EXPECT_EQ(log.Count("unknown type, nType=258", 3), 2u);
}

TEST(KeyExchangeTest, RsaWrapRoundTripAndModulusSizedOutput) {
    const SharedPki& pki = Pki();
    CryptoPtr alice = RsaClient(pki.alice);
    CryptoPtr bob = RsaClient(pki.bob);
    for (size_t size : {16u, 32u}) {
        const std::vector<uint8_t> key(kKey16.begin(), kKey16.end());
        std::vector<uint8_t> sessionKey = key;
        // For 16 this leaves the key as it is; for 32 it appends sixteen bytes of 0x5a.
        sessionKey.resize(size, 0x5a);
        // OAEP with SHA-1 leaves room for 192 - 2 * 20 - 2 = 150 bytes under a 1536-bit key, so
        // both sizes fit in one RSA block.
        Wrapped wrapped = Wrap(*alice, sessionKey, pki.bob.certPem);
        ASSERT_EQ(wrapped.result, CM_OK);
        EXPECT_EQ(wrapped.bytes.size(), 192u);  // 1536-bit modulus
        Wrapped unwrapped = Unwrap(*bob, wrapped.bytes);
        ASSERT_EQ(unwrapped.result, CM_OK);
        EXPECT_EQ(unwrapped.bytes, sessionKey);
        // OAEP is randomised.
        EXPECT_NE(Wrap(*alice, sessionKey, pki.bob.certPem).bytes, wrapped.bytes);
    }
}

// Runs each direction against an independent implementation, because a round trip between two
// service objects would also pass if both made the same padding mistake.
TEST(KeyExchangeTest, RsaWrapInteroperatesWithOpensslPkeyutl) {
    const SharedPki& pki = Pki();
    TempDir dir;
    const std::string bobCert = dir.Write("bob.pem", pki.bob.certPem);
    const std::string bobKey = dir.Write("bob.key", pki.bob.keyPem);
    // Label digest and MGF1 digest are both spelled out, since a mismatch in either makes
    // decryption fail.
    const std::string oaep = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";

    CryptoPtr alice = RsaClient(pki.alice);
    Wrapped wrapped = Wrap(*alice, kKey16, pki.bob.certPem);
    ASSERT_EQ(wrapped.result, CM_OK);
    const std::string wrappedPath = dir.Write("wrapped.bin", wrapped.bytes);
    CommandResult decrypted = RunCommand("openssl pkeyutl -decrypt -inkey " + bobKey + " -passin pass:" + pki.bob.password +
                                  oaep + " -in " + wrappedPath + " -out " + dir.Path("plain.bin"));
    ASSERT_EQ(decrypted.status, 0) << decrypted.output;
    EXPECT_EQ(ReadBytes(dir.Path("plain.bin")), kKey16);

    const std::string keyPath = dir.Write("key.bin", kKey16);
    // With -certin the public key is taken from Bob's certificate, the same input that Wrap gets.
    CommandResult encrypted = RunCommand("openssl pkeyutl -encrypt -certin -inkey " + bobCert + oaep + " -in " + keyPath +
                                  " -out " + dir.Path("byopenssl.bin"));
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;
    CryptoPtr bob = RsaClient(pki.bob);
    Wrapped unwrapped = Unwrap(*bob, ReadBytes(dir.Path("byopenssl.bin")));
    ASSERT_EQ(unwrapped.result, CM_OK);
    EXPECT_EQ(unwrapped.bytes, kKey16);
}

TEST(KeyExchangeTest, FailedRsaUnwrapReturnsNoBuffer) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr alice = RsaClient(pki.alice);
    CryptoPtr bob = RsaClient(pki.bob);
    Wrapped wrapped = Wrap(*alice, kKey16, pki.bob.certPem);
    ASSERT_EQ(wrapped.result, CM_OK);
    std::vector<uint8_t> tampered = wrapped.bytes;
    tampered[100] ^= 0x01;
    // Three ways to fail: the right length with one flipped bit, 10 bytes, and 193 bytes, one more
    // than the modulus holds.
    const std::vector<std::vector<uint8_t>> inputs = {tampered, std::vector<uint8_t>(10, 1),
                                                      std::vector<uint8_t>(wrapped.bytes.size() + 1, 1)};
    for (const auto& input : inputs) {
        Wrapped unwrapped = Unwrap(*bob, input);
        EXPECT_EQ(unwrapped.result, CM_ERROR_FAILURE);
        EXPECT_FALSE(unwrapped.buffer);
    }
    // A lower bound, since one failure may leave several entries in OpenSSL's error queue.
    EXPECT_GE(log.Count("str=RSA operation error\n"), 3u);
    // Alice's key cannot open what was wrapped for Bob.
    EXPECT_EQ(Unwrap(*alice, wrapped.bytes).result, CM_ERROR_FAILURE);
}

TEST(KeyExchangeTest, WrapRefusesRecipientsTheCaDidNotIssue) {
    const SharedPki& pki = Pki();
    for (uint32_t type : {256u, 257u}) {
        // Created anew for each type, so the counts below start from zero in both rounds.
        LogCapture log;
        CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
        alice->SetMode(static_cast<int32_t>(type));
        // Neither was issued by CA 1: Mallory's certificate comes from CA 2, and the other is the
        // certificate of CA 2 itself.
        for (const std::string* pem : {&pki.mallory.certPem, &pki.ca2.certPem}) {
            Wrapped wrapped = Wrap(*alice, kKey16, *pem);
            EXPECT_EQ(wrapped.result, CM_ERROR_FAILURE) << type;
            EXPECT_FALSE(wrapped.buffer);
        }
        EXPECT_EQ(log.Count(" recipient certificate not issued by the CA"), 2u) << type;
        EXPECT_EQ(Wrap(*alice, kKey16, "no certificate").result, CM_ERROR_FAILURE);
        EXPECT_EQ(log.Count("unable to load certificate"), 2u);  // the log line and the error-BIO text

        // Init succeeds without a CA text. The lack shows only when Wrap has to check the
        // recipient, which is then refused and not accepted unchecked.
        CryptoPtr noCa = NewCrypto();
        ASSERT_EQ(noCa->Init(nullptr, pki.alice.certPem.c_str(), pki.alice.keyPem.c_str(), pki.alice.password.c_str()),
                  CM_OK);
        noCa->SetMode(static_cast<int32_t>(type));
        EXPECT_EQ(Wrap(*noCa, kKey16, pki.bob.certPem).result, CM_ERROR_FAILURE);
        EXPECT_EQ(log.Count(" CA certificate is not available "), 1u);
    }
}

TEST(KeyExchangeTest, Pkcs7RoundTripBetweenTwoClients) {
    const SharedPki& pki = Pki();
    CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
    CryptoPtr bob = NewClientService(pki.ca1.certPem, pki.bob);
    for (const auto& key : {kKey16, std::vector<uint8_t>(32, 0xa5)}) {
        Wrapped wrapped = Wrap(*alice, key, pki.bob.certPem);
        ASSERT_EQ(wrapped.result, CM_OK);
        const std::string pem(wrapped.bytes.begin(), wrapped.bytes.end());
        // A position of 0 means that the output starts with the PEM header, so the wrapped key is
        // text and not binary as with RSA-OAEP.
        EXPECT_EQ(pem.rfind("-----BEGIN PKCS7-----", 0), 0u);
        Wrapped unwrapped = Unwrap(*bob, wrapped.bytes);
        ASSERT_EQ(unwrapped.result, CM_OK);
        EXPECT_EQ(unwrapped.bytes, key);
        // Only the recipient opens it.
        EXPECT_EQ(Unwrap(*alice, wrapped.bytes).result, CM_ERROR_FAILURE);
    }
}

// Takes a wrapped message apart with OpenSSL alone, to fix the format other programs have to read:
// one recipient, one signer with SHA-1, AES-128-CBC, and the signer's own certificate enclosed.
TEST(KeyExchangeTest, Pkcs7MessageShape) {
    const SharedPki& pki = Pki();
    CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
    Wrapped wrapped = Wrap(*alice, kKey16, pki.bob.certPem);
    ASSERT_EQ(wrapped.result, CM_OK);
    BIO* bio = BIO_new_mem_buf(wrapped.bytes.data(), static_cast<int>(wrapped.bytes.size()));
    PKCS7* p7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(p7, nullptr);
    // Has to be fatal, because d is a union and the member read next is valid only for this type.
    ASSERT_TRUE(PKCS7_type_is_signedAndEnveloped(p7));
    // Points into p7, as do the certificate, signer and attribute read from it below. None of them
    // is freed separately, and none may be used after PKCS7_free.
    PKCS7_SIGN_ENVELOPE* body = p7->d.signed_and_enveloped;
    EXPECT_EQ(OBJ_obj2nid(body->enc_data->content_type), NID_pkcs7_data);
    EXPECT_EQ(OBJ_obj2nid(body->enc_data->algorithm->algorithm), NID_aes_128_cbc);
    EXPECT_EQ(sk_PKCS7_RECIP_INFO_num(body->recipientinfo), 1);
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(body->signer_info), 1);
    ASSERT_EQ(sk_X509_num(body->cert), 1);
    X509* alicesCert = ParseCert(pki.alice.certPem);
    // X509_cmp returns 0 for equal certificates.
    EXPECT_EQ(X509_cmp(sk_X509_value(body->cert, 0), alicesCert), 0);
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(body->signer_info, 0);
    EXPECT_EQ(OBJ_obj2nid(signer->digest_alg->algorithm), NID_sha1);
    ASN1_TYPE* contentType = PKCS7_get_signed_attribute(signer, NID_pkcs9_contentType);
    ASSERT_NE(contentType, nullptr);
    EXPECT_EQ(OBJ_obj2nid(contentType->value.object), NID_pkcs7_data);
    X509_free(alicesCert);
    PKCS7_free(p7);
}

TEST(KeyExchangeTest, Pkcs7SignerMustBeIssuedDirectlyByTheCa) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr bob = NewClientService(pki.ca1.certPem, pki.bob);

    // Mallory trusts CA 1 (so Bob is a valid recipient) but her own certificate is CA 2's.
    CryptoPtr mallory = NewClientService(pki.ca1.certPem, pki.mallory);
    Wrapped fromMallory = Wrap(*mallory, kKey16, pki.bob.certPem);
    // Wrapping checks the recipient's certificate but not the sender's own, so Mallory gets a
    // complete message and the refusal is left to Bob.
    ASSERT_EQ(fromMallory.result, CM_OK);
    Wrapped refused = Unwrap(*bob, fromMallory.bytes);
    EXPECT_EQ(refused.result, CM_ERROR_FAILURE);
    EXPECT_FALSE(refused.buffer);
    EXPECT_EQ(log.Count(" PKCS7_dataVerify() failed"), 1u);
    EXPECT_GE(log.Count("str=verify error:num="), 1u);

    // Bob trusting another CA refuses Alice's message the same way.
    CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
    Wrapped fromAlice = Wrap(*alice, kKey16, pki.bob.certPem);
    // Bob's own certificate and key are unchanged, so the trusted CA is the only difference from a
    // client that can open this message.
    CryptoPtr bobTrustingCa2 = NewClientService(pki.ca2.certPem, pki.bob);
    EXPECT_EQ(Unwrap(*bobTrustingCa2, fromAlice.bytes).result, CM_ERROR_FAILURE);

    // A signer certified by an intermediate of CA 1, with the intermediate in the message.
    TempDir dir;
    // Two extension sections for the commands below: ca lets the intermediate sign certificates,
    // and leaf describes an end user's mail certificate that suits the smimesign purpose.
    const std::string ext = dir.Write("ext.cnf", std::string("[ca]\nbasicConstraints=critical,CA:TRUE\n"
                                                             "keyUsage=critical,keyCertSign,digitalSignature\n"
                                                             "[leaf]\nbasicConstraints=CA:FALSE\n"
                                                             "keyUsage=digitalSignature,keyEncipherment\n"
                                                             "nsCertType=email\n"));
    const std::string pass = " -passin pass:" + pki.ca1.password;
    // With -nodes the new keys are stored unencrypted, so later commands need no passphrase for
    // them and the Signer below has an empty password.
    ASSERT_EQ(RunCommand("openssl req -new -newkey rsa:2048 -nodes -subj /CN=inter -keyout " + dir.Path("inter.key") +
                  " -out " + dir.Path("inter.csr")).status, 0);
    ASSERT_EQ(RunCommand("openssl x509 -req -in " + dir.Path("inter.csr") + " -CA '" + pki.ca1.certPath + "' -CAkey '" +
                  pki.ca1.keyPath + "'" + pass + " -set_serial 77 -extfile " + ext + " -extensions ca -out " +
                  dir.Path("inter.pem")).status, 0);
    ASSERT_EQ(RunCommand("openssl req -new -newkey rsa:2048 -nodes -subj /CN=ivan -keyout " + dir.Path("ivan.key") +
                  " -out " + dir.Path("ivan.csr")).status, 0);
    ASSERT_EQ(RunCommand("openssl x509 -req -in " + dir.Path("ivan.csr") + " -CA " + dir.Path("inter.pem") + " -CAkey " +
                  dir.Path("inter.key") + " -set_serial 78 -extfile " + ext + " -extensions leaf -out " +
                  dir.Path("ivan.pem")).status, 0);
    // The chain itself is sound: openssl accepts it.
    EXPECT_EQ(RunCommand("openssl verify -purpose smimesign -CAfile '" + pki.ca1.certPath + "' -untrusted " +
                  dir.Path("inter.pem") + " " + dir.Path("ivan.pem")).status, 0);
    const Signer ivan{ReadFile(dir.Path("ivan.pem")), ReadFile(dir.Path("ivan.key")), ""};
    // The intermediate travels inside the message, so the refusal cannot be put down to a
    // certificate that Bob was unable to find.
    const auto viaIntermediate = BuildMessage(pki.bob.certPem, {ivan}, {ReadFile(dir.Path("inter.pem"))}, kKey16);
    EXPECT_EQ(Unwrap(*bob, viaIntermediate).result, CM_ERROR_FAILURE);
}

// A certificate of CA 1 whose validity ended yesterday, made here with OpenSSL.
Signer ExpiredSigner(const SharedPki& pki) {
    // Apart from its dates the certificate is meant to be in order: it is signed with the real key
    // of CA 1, so that expiry is the reason for a refusal.
    EVP_PKEY* caKey = ParseKey(ReadFile(pki.ca1.keyPath), pki.ca1.password);
    X509* ca = ParseCert(pki.ca1.certPem);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 99);
    // This is the certificate's own name object, so adding the entry changes the certificate
    // directly and name must not be freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("old"), -1, -1, 0);
    // Has to equal the subject of the CA, because verification finds the issuer by name.
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    // The validity runs from 48 to 24 hours before now. The times are relative, so the test does
    // not depend on the day it runs.
    X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), -86400);
    X509_set_pubkey(cert, key);
    // Comes after all fields are set, because the signature covers them and a later change would
    // invalidate it.
    X509_sign(cert, caKey, EVP_sha256());
    Signer signer{MemoryBioText([cert](BIO* b) { PEM_write_bio_X509(b, cert); }),
                  MemoryBioText([key](BIO* b) {
                      PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
                  }),
                  ""};
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return signer;
}

TEST(KeyExchangeTest, Pkcs7ExpiredSignerIsReportedAndRefused) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr bob = NewClientService(pki.ca1.certPem, pki.bob);
    const auto message = BuildMessage(pki.bob.certPem, {ExpiredSigner(pki)}, {}, kKey16);
    EXPECT_EQ(Unwrap(*bob, message).result, CM_ERROR_FAILURE);
    // 10 is OpenSSL's X509_V_ERR_CERT_HAS_EXPIRED. The notAfter line checked next gives the date
    // along with the error.
    EXPECT_EQ(log.Count("str=verify error:num=10:certificate has expired\n"), 1u);
    EXPECT_EQ(log.Count("str=notAfter="), 1u);
}

TEST(KeyExchangeTest, Pkcs7EverySignerIsVerified) {
    const SharedPki& pki = Pki();
    CryptoPtr bob = NewClientService(pki.ca1.certPem, pki.bob);
    // Bob is recipient and second signer at once, which is allowed since CA 1 issued his
    // certificate too.
    const auto twoGood = BuildMessage(pki.bob.certPem, {AsSigner(pki.alice), AsSigner(pki.bob)}, {}, kKey16);
    Wrapped both = Unwrap(*bob, twoGood);
    ASSERT_EQ(both.result, CM_OK);
    EXPECT_EQ(both.bytes, kKey16);
    // The bad signer is added after the good one, so code that stopped at the first valid
    // signature would accept this message.
    const auto badSecond = BuildMessage(pki.bob.certPem, {AsSigner(pki.alice), AsSigner(pki.mallory)}, {}, kKey16);
    EXPECT_EQ(Unwrap(*bob, badSecond).result, CM_ERROR_FAILURE);
    // The control case: the same construction with Alice alone is accepted, so Mallory's signature
    // is what spoiled the previous message.
    const auto single = BuildMessage(pki.bob.certPem, {AsSigner(pki.alice)}, {}, kKey16);
    EXPECT_EQ(Unwrap(*bob, single).result, CM_OK);
}

TEST(KeyExchangeTest, Pkcs7WithoutSignersOrTamperedIsRefused) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr bob = NewClientService(pki.ca1.certPem, pki.bob);

    // The stack takes over the parsed certificate, and sk_X509_pop_free releases both together.
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, ParseCert(pki.bob.certPem));
    BIO* in = BIO_new_mem_buf(kKey16.data(), static_cast<int>(kKey16.size()));
    // Produces an enveloped message, a type that has no signers. PKCS7_BINARY keeps OpenSSL from
    // converting line ends, which would alter a key that happens to contain such bytes.
    PKCS7* enveloped = PKCS7_encrypt(recipients, in, EVP_aes_128_cbc(), PKCS7_BINARY);
    ASSERT_NE(enveloped, nullptr);
    const std::string pem = MemoryBioText([enveloped](BIO* bio) { PEM_write_bio_PKCS7(bio, enveloped); });
    const std::vector<uint8_t> unsigned_(pem.begin(), pem.end());
    BIO_free(in);
    PKCS7_free(enveloped);
    sk_X509_pop_free(recipients, X509_free);
    // The message is encrypted for Bob, so he is the right recipient; the missing signature alone
    // has to be enough for a refusal.
    Wrapped refused = Unwrap(*bob, unsigned_);
    EXPECT_EQ(refused.result, CM_ERROR_FAILURE);
    EXPECT_FALSE(refused.buffer);
    EXPECT_EQ(log.Count(" there are no signatures on this data"), 1u);

    CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
    Wrapped wrapped = Wrap(*alice, kKey16, pki.bob.certPem);
    ASSERT_EQ(wrapped.result, CM_OK);
    std::vector<uint8_t> tampered = wrapped.bytes;
    // The middle of the PEM text lies in the base64 body, well away from the header and footer
    // lines.
    char& c = reinterpret_cast<char&>(tampered[tampered.size() / 2]);
    // Picks a letter that differs from the present one, so the text is changed whatever stood
    // there.
    c = c == 'A' ? 'B' : 'A';
    EXPECT_EQ(Unwrap(*bob, tampered).result, CM_ERROR_FAILURE);
    // The frame is valid PEM, but AAAA decodes to three zero bytes, which are no PKCS#7 structure.
    EXPECT_EQ(Unwrap(*bob, ToBytes("-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n")).result, CM_ERROR_FAILURE);
    // Only a lower bound, because it depends on the changed character whether the tampered message
    // fails while being read or at a later step.
    EXPECT_GE(log.Count(" PEM_read_bio_PKCS7() failed"), 1u);
}

TEST(KeyExchangeTest, Pkcs7NeedsTheClientTexts) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr bare = NewCrypto();
    // Init accepts missing client texts; each operation reports what it lacks. An object with only
    // a CA can neither sign a message nor open one.
    ASSERT_EQ(bare->Init(pki.ca1.certPem.c_str(), nullptr, nullptr, nullptr), CM_OK);
    EXPECT_EQ(Wrap(*bare, kKey16, pki.bob.certPem).result, CM_ERROR_FAILURE);
    // The input is not PKCS#7 either, yet the log names the missing certificate, so that is
    // reported even for unreadable input.
    EXPECT_EQ(Unwrap(*bare, ToBytes("x")).result, CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count(" client certificate is not available ", 3), 2u);

    CryptoPtr certOnly = NewCrypto();
    ASSERT_EQ(certOnly->Init(pki.ca1.certPem.c_str(), pki.alice.certPem.c_str(), nullptr, nullptr), CM_OK);
    EXPECT_EQ(Wrap(*certOnly, kKey16, pki.bob.certPem).result, CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count(" client private key is not available ", 3), 1u);

    CryptoPtr noCa = NewCrypto();
    // Everything except the CA is present here, so the missing CA is the one reason reported.
    ASSERT_EQ(noCa->Init(nullptr, pki.bob.certPem.c_str(), pki.bob.keyPem.c_str(), pki.bob.password.c_str()), CM_OK);
    EXPECT_EQ(Unwrap(*noCa, ToBytes("x")).result, CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("str=CA certificate is not loaded\n"), 1u);
}

TEST(KeyExchangeTest, Pkcs7WrapTooLongForItsBufferIsRefusedNotCut) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
    // Base64 turns 3 bytes into 4 characters, so 4000 bytes of content alone need more than 5300,
    // beyond the 4096 named in the log line. A message cut at that point could not be opened by
    // anyone.
    Wrapped wrapped = Wrap(*alice, std::vector<uint8_t>(4000, 7), pki.bob.certPem);
    EXPECT_EQ(wrapped.result, CM_ERROR_FAILURE);
    EXPECT_FALSE(wrapped.buffer);
    EXPECT_EQ(log.Count(" BIO_read() fail, iEKeyLength=4096"), 1u);
}

TEST(KeyExchangeTest, NoSecretInAnyLogLine) {
    const SharedPki& pki = Pki();
    // Opened before the clients are made, because their initialisation handles the private keys
    // and its log lines have to be searched too.
    LogCapture log;
    CryptoPtr alice = NewClientService(pki.ca1.certPem, pki.alice);
    CryptoPtr bob = NewClientService(pki.ca1.certPem, pki.bob);
    // One line per client, showing that the key argument is logged as a mask.
    EXPECT_EQ(log.Count("clientPrivKey=***", 1), 2u);
    std::vector<uint8_t> secrets[2];
    for (int32_t type : {257, 256}) {
        // Both sides have to switch together, since each type reads only its own wrapped form.
        alice->SetMode(type);
        bob->SetMode(type);
        uint8_t* key = nullptr;
        ASSERT_EQ(alice->CreateSessionKey(16, key), CM_OK);
        OwnedBytes owned(key);
        const std::vector<uint8_t> sessionKey = Bytes(key, 16);
        Wrapped wrapped = Wrap(*alice, sessionKey, pki.bob.certPem);
        ASSERT_EQ(Unwrap(*bob, wrapped.bytes).bytes, sessionKey);
        // Failures print OpenSSL's errors into the log; they must not carry the key either.
        EXPECT_NE(Unwrap(*alice, wrapped.bytes).result, CM_OK);
        // The comparison serves as the index: 0 for type 257 and 1 for type 256, so both keys are
        // kept for the search below.
        secrets[type == 256] = sessionKey;
    }
    // The middle line of each private key PEM, the passwords, the session keys.
    auto middleLine = [](const std::string& pem) {
        // Starts at the next line break after the midpoint, which skips the header lines that
        // different PEM texts share. 40 characters stay within one base64 line of 64, so the
        // sample has no line break that a log might drop.
        const size_t at = pem.find('\n', pem.size() / 2);
        return pem.substr(at + 1, 40);
    };
    // Session keys are searched for both as hex text and as raw bytes, since a careless log line
    // could print either form.
    const std::vector<std::string> forbidden = {
        middleLine(pki.alice.keyPem), middleLine(pki.bob.keyPem), pki.alice.password, pki.bob.password,
        testsupport::ToHex(secrets[0]), testsupport::ToHex(secrets[1]),
        std::string(secrets[0].begin(), secrets[0].end()), std::string(secrets[1].begin(), secrets[1].end())};
    // Guards against an empty pass: with no captured lines the loop below would check nothing and
    // succeed.
    ASSERT_GT(log.Lines().size(), 10u);
    for (const auto& line : log.Lines()) {
        for (const auto& secret : forbidden) EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
}

}  // namespace
