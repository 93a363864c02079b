// Lifecycle of the service object, its error BIO, modes and session keys.

#include <openssl/bio.h>

#include <gtest/gtest.h>

#include "certs/cert_fixture.h"
#include "security/bio_error_trace.h"
#include "security/crypto_service.h"

using namespace cert_test;

namespace {

TEST(CryptoServiceTest, NewObjectIsUninitialisedWithDefaultTypes) {
    CryptoPtr crypto = NewCrypto();
    auto* impl = static_cast<CCmCrypto*>(crypto.get());
    EXPECT_FALSE(impl->IsInitialized());
    EXPECT_EQ(impl->GetKeyExchangeType(), 257u);
    EXPECT_EQ(impl->GetDataCryptoType(), 512u);
    EXPECT_EQ(impl->GetReference(), 1u);
}

TEST(CryptoServiceTest, SecondInitFailsUntilDestroyInBothRoles) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr client = NewCrypto();
    ASSERT_EQ(client->Init(pki.ca1.certPem.c_str(), nullptr, nullptr, nullptr), CM_OK);
    EXPECT_EQ(client->Init(nullptr, nullptr, nullptr, nullptr), CM_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(client->Init(pki.ca1.certPath.c_str(), pki.ca1.keyPath.c_str(), pki.ca1.password.c_str()),
              CM_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(log.Count("already initialized"), 2u);
    client->Destroy();
    EXPECT_EQ(client->Init(nullptr, nullptr, nullptr, nullptr), CM_OK);

    CryptoPtr ca = NewCaService(pki.ca1);
    EXPECT_EQ(ca->Init(pki.ca1.certPath.c_str(), pki.ca1.keyPath.c_str(), pki.ca1.password.c_str()),
              CM_ERROR_ALREADY_INITIALIZED);
    ca->Destroy();
    EXPECT_EQ(ca->Init(pki.ca1.certPath.c_str(), pki.ca1.keyPath.c_str(), pki.ca1.password.c_str()), CM_OK);
}

TEST(CryptoServiceTest, DestroyOnNewObjectOnlyLogs) {
    LogCapture log;
    CryptoPtr crypto = NewCrypto();
    const uint32_t before = CCmCrypto::GetBioErrorRef();
    crypto->Destroy();
    EXPECT_EQ(log.Count("CCmCrypto::Destroy crypto has not initialized yet"), 1u);
    EXPECT_EQ(CCmCrypto::GetBioErrorRef(), before);
}

TEST(CryptoServiceTest, ErrorBioLivesUntilTheLastDestroy) {
    const SharedPki& pki = Pki();
    const uint32_t base = CCmCrypto::GetBioErrorRef();
    CryptoPtr a = NewCrypto();
    CryptoPtr b = NewCrypto();
    ASSERT_EQ(a->Init(nullptr, nullptr, nullptr, nullptr), CM_OK);
    BIO* bio = CCmCrypto::GetBioError();
    ASSERT_NE(bio, nullptr);
    ASSERT_EQ(b->Init(pki.ca1.certPath.c_str(), pki.ca1.keyPath.c_str(), pki.ca1.password.c_str()), CM_OK);
    EXPECT_EQ(CCmCrypto::GetBioErrorRef(), base + 2);
    a->Destroy();
    EXPECT_EQ(CCmCrypto::GetBioError(), bio);
    b->Destroy();
    EXPECT_EQ(CCmCrypto::GetBioErrorRef(), base);
    ASSERT_EQ(base, 0u) << "a test left a service object initialised";
    EXPECT_EQ(CCmCrypto::GetBioError(), nullptr);
    ASSERT_EQ(a->Init(nullptr, nullptr, nullptr, nullptr), CM_OK);
    EXPECT_NE(CCmCrypto::GetBioError(), nullptr);
}

TEST(CryptoServiceTest, LastReleaseWithoutDestroyGivesTheErrorBioBack) {
    const SharedPki& pki = Pki();
    const uint32_t base = CCmCrypto::GetBioErrorRef();
    ICmCrypto* crypto = CreateCrypto();
    ASSERT_NE(crypto, nullptr);
    EXPECT_EQ(crypto->AddReference(), 1u);
    ASSERT_EQ(crypto->Init(pki.ca1.certPath.c_str(), pki.ca1.keyPath.c_str(), pki.ca1.password.c_str()), CM_OK);
    EXPECT_EQ(CCmCrypto::GetBioErrorRef(), base + 1);
    EXPECT_EQ(crypto->ReleaseReference(), 0u);  // the CA key goes with the object (the leak check sees it)
    EXPECT_EQ(CCmCrypto::GetBioErrorRef(), base);
}

TEST(CryptoServiceTest, FailedInitKeepsNoShareOfTheErrorBio) {
    const SharedPki& pki = Pki();
    LogCapture log;
    const uint32_t base = CCmCrypto::GetBioErrorRef();
    CryptoPtr crypto = NewCrypto();
    const std::string missing = pki.dir.Path("missing.pem");
    EXPECT_EQ(crypto->Init(missing.c_str(), pki.ca1.keyPath.c_str(), "x"), CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count(" error opening CA Certificate " + missing), 1u);
    EXPECT_EQ(log.Count("load ca certificate fail"), 1u);
    EXPECT_EQ(crypto->Init(pki.ca1.certPath.c_str(), pki.ca1.keyPath.c_str(), "wrong"), CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("load ca private key fail"), 1u);
    EXPECT_EQ(crypto->Init("not a certificate", nullptr, nullptr, nullptr), CM_ERROR_FAILURE);
    EXPECT_EQ(log.Count("load CA Certificate fail"), 1u);
    EXPECT_EQ(CCmCrypto::GetBioErrorRef(), base);
    EXPECT_FALSE(static_cast<CCmCrypto*>(crypto.get())->IsInitialized());
}

TEST(CryptoServiceTest, CaRoleInitRequiresEachArgumentAndHidesThePassword) {
    const SharedPki& pki = Pki();
    LogCapture log;
    CryptoPtr crypto = NewCrypto();
    EXPECT_EQ(crypto->Init(nullptr, "k", "p"), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(crypto->Init("c", nullptr, "p"), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(crypto->Init("c", "k", static_cast<const char*>(nullptr)), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(log.Count("Failed: cafile"), 1u);
    EXPECT_EQ(log.Count("Failed: cakeyfile"), 1u);
    EXPECT_EQ(log.Count("Failed: passwd"), 1u);
    ASSERT_EQ(crypto->Init(pki.ca1.certPath.c_str(), pki.ca1.keyPath.c_str(), pki.ca1.password.c_str()), CM_OK);
    EXPECT_EQ(log.Count(" passwd=***"), 1u);
    EXPECT_EQ(log.Count(pki.ca1.password), 0u);
}

TEST(CryptoServiceTest, SetModeByRange) {
    struct Case {
        int32_t type;
        CmResult result;
        uint32_t keyExchange;
        uint32_t dataCrypto;
    };
    const Case cases[] = {
        {255, CM_ERROR_INVALID_ARG, 257, 512}, {-1, CM_ERROR_INVALID_ARG, 257, 512},
        {256, CM_OK, 256, 512},                {511, CM_OK, 511, 512},
        {512, CM_OK, 257, 512},                {4096, CM_OK, 257, 4096},
    };
    for (const Case& c : cases) {
        LogCapture log;
        CryptoPtr crypto = NewCrypto();
        auto* impl = static_cast<CCmCrypto*>(crypto.get());
        EXPECT_EQ(crypto->SetMode(c.type), c.result) << c.type;
        EXPECT_EQ(impl->GetKeyExchangeType(), c.keyExchange) << c.type;
        EXPECT_EQ(impl->GetDataCryptoType(), c.dataCrypto) << c.type;
        if (c.result != CM_OK) {
            EXPECT_EQ(log.Count("unknown type, nType=" + std::to_string(c.type)), 1u);
        }
    }
}

TEST(CryptoServiceTest, SessionKeysOf16And32Bytes) {
    LogCapture log;
    CryptoPtr crypto = NewCrypto();
    for (int32_t length : {16, 32}) {
        uint8_t* first = nullptr;
        uint8_t* second = nullptr;
        ASSERT_EQ(crypto->CreateSessionKey(length, first), CM_OK);
        OwnedBytes a(first);
        ASSERT_EQ(crypto->CreateSessionKey(length, second), CM_OK);
        OwnedBytes b(second);
        EXPECT_NE(Bytes(first, length), Bytes(second, length));
        EXPECT_NE(Bytes(first, length), std::vector<uint8_t>(static_cast<size_t>(length), 0));
        EXPECT_EQ(log.Count(" iKeyLen=" + std::to_string(length)), 2u);
    }
    // Both halves of a 32-byte key are separate digests.
    uint8_t* key = nullptr;
    ASSERT_EQ(crypto->CreateSessionKey(32, key), CM_OK);
    OwnedBytes owned(key);
    EXPECT_NE(Bytes(key, 16), Bytes(key + 16, 16));
    uint8_t* none = nullptr;
    EXPECT_EQ(crypto->CreateSessionKey(24, none), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(log.Count(" invalid key length, iKeyLen=24"), 1u);
}

TEST(ErrorBioTest, OwnTypeAndNameAndLogsWhatIsWritten) {
    LogCapture log;
    BIO* bio = CCmBioErrorTrace::NewBio();
    ASSERT_NE(bio, nullptr);
    EXPECT_STREQ(BIO_method_name(bio), "CM_ERRTRACE_BIO");
    // 1026 is OpenSSL's file BIO; ours must not pass for one.
    EXPECT_NE(BIO_method_type(bio), BIO_TYPE_FILE);
    EXPECT_EQ(BIO_method_type(bio), CCmBioErrorTrace::Type());
    EXPECT_NE(BIO_method_type(bio) & BIO_TYPE_SOURCE_SINK, 0);
    BIO* second = CCmBioErrorTrace::NewBio();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(BIO_method_type(second), BIO_method_type(bio));
    BIO_free(second);

    EXPECT_EQ(BIO_puts(bio, "hello"), 5);
    EXPECT_EQ(BIO_printf(bio, "n=%d\n", 7), 4);
    EXPECT_EQ(log.Count("[QAL-SESSION]CCmBioErrorTrace::BIO_write str=hello"), 1u);
    EXPECT_EQ(log.Count("CCmBioErrorTrace::BIO_write str=n=7\n"), 1u);

    char buffer[8];
    EXPECT_EQ(BIO_read(bio, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(log.Count("Failed: !\"CCmBioErrorTrace::BIO_read\""), 1u);

    EXPECT_EQ(BIO_flush(bio), 1);
    EXPECT_EQ(BIO_get_close(bio), BIO_CLOSE);
    EXPECT_EQ(BIO_set_close(bio, BIO_NOCLOSE), 0);
    EXPECT_EQ(BIO_get_close(bio), BIO_NOCLOSE);
    EXPECT_EQ(BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr), 0);
    BIO_set_close(bio, BIO_CLOSE);
    BIO_free(bio);
}

}  // namespace
