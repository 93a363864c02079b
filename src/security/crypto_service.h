#pragma once

// The one implementation of ICmCrypto. An object works in the client role (CA certificate,
// client certificate and key as PEM texts, the key's password) or in the CA role (CA
// certificate and key from files), chosen by the Init overload the host calls.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dorn/mutex.h"
#include "dorn/reference_control.h"
#include "security/crypto.h"
#include "security/openssl_util.h"

class CCmCrypto : public ICmCrypto, public CCmReferenceControlT<CCmMutexThread> {
public:
    // The only input format of the loaders.
    static constexpr int FORMAT_PEM = 3;

    CCmCrypto() = default;
    ~CCmCrypto() override;
    CCmCrypto(const CCmCrypto&) = delete;
    CCmCrypto& operator=(const CCmCrypto&) = delete;

    uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
    uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }

    CmResult Init(const char* cacert, const char* clientCert, const char* clientPrivKey,
                  const char* passwd) override;
    CmResult Init(const char* cafile, const char* cakeyfile, const char* passwd) override;
    void Destroy() override;
    CmResult SetMode(int32_t nType) override;
    CmResult CreateReqPrivatePair(const char* username, const char* passwd, char*& certReq,
                                  char*& privKey) override;
    CmResult CreateCert(const char* certReq, uint32_t serial, char*& cert) override;
    CmResult VefityPrivateKey(const char* strPriKey, const char* strPasswd) override;
    CmResult CreateSessionKey(int32_t iKeyLen, uint8_t*& lpKey) override;
    CmResult EncryptSessionKey(const uint8_t* lpKey, int32_t iKeyLen, const char* strRecvCert,
                               uint8_t*& lpEKey, int32_t& iEKeyLength) override;
    CmResult DecryptSessionKey(const uint8_t* lpEKey, int32_t iEKeyLength, uint8_t*& lpKey,
                               int32_t& iKeyLength) override;
    CmResult CryptoData(const uint8_t* lpInData, int32_t iInDataLength, const uint8_t* lpKey,
                        int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                        int32_t& iOutDataLength, int32_t bStream, const uint8_t* lpIV,
                        int32_t iIVLength) override;

    // What the key-exchange handlers read.
    bool IsInitialized() const { return m_dwInitialized != 0; }
    X509* GetCACert() const { return m_pCACert; }
    // The client texts a key exchange needs (the certificate only when `certificate`), with
    // the log line for the first one missing.
    bool RequireClientTexts(const char* method, bool certificate) const;
    // The client certificate and key parsed from their texts; null after the loader's log line.
    X509* LoadClientCert() const { return load_cert_mem(m_strClientCert.c_str()); }
    EVP_PKEY* LoadClientKey() const { return load_key_mem(m_strClientPrivKey.c_str(), m_strPassword.c_str()); }
    uint32_t GetKeyExchangeType() const { return m_dwKeyExchangeType; }
    uint32_t GetDataCryptoType() const { return m_dwDataCryptoType; }

    // The error BIO shared by all objects (null before the first Init and after the last
    // Destroy), and the number of initialised objects that hold it.
    static BIO* GetBioError() { return s_pBioError; }
    static uint32_t GetBioErrorRef() { return s_dwBioErrorRef; }
    // Print into the error BIO; dropped while there is none.
    static void ErrorPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void ErrorPrintErrors();

    // PEM loaders; each yields null (after its log line and error-BIO text) on failure.
    static X509* load_cert_mem(const char* text);
    static EVP_PKEY* load_key_mem(const char* text, const char* pass);
    static X509* load_cert(const char* file, int format, const char* description);
    static EVP_PKEY* load_key(const char* file, int format, const char* pass, const char* description);
    // Hands the password (the callback's user data, a zero-terminated text) to OpenSSL.
    static int PasswordCallback(char* buf, int size, int rwflag, void* userdata);

    static void InitOpenSsl();

private:
    // A file BIO open for reading, or null after the log line and error-BIO text.
    static torvel::security::OpenSslPtr<BIO> OpenFile(const char* method, const char* file,
                                                                       const char* description);
    // PEM parsing with the failure's log line and error-BIO text.
    static X509* ReadCert(BIO* bio, const char* method);
    static EVP_PKEY* ReadKey(BIO* bio, const char* pass, const char* method, const char* description);
    CmResult AcquireBioError(const char* method);
    void ReleaseBioError();
    void ReleaseLoaded();
    void StoreText(std::string& member, const char* text);

    static BIO* s_pBioError;
    static uint32_t s_dwBioErrorRef;

    uint32_t m_dwInitialized = 0;
    X509* m_pCACert = nullptr;
    EVP_PKEY* m_pPrivateKey = nullptr;
    std::string m_strClientCert;
    std::string m_strClientPrivKey;
    std::string m_strPassword;
    uint32_t m_dwKeyExchangeType = CRYPTO_TYPE_PKCS7;
    uint32_t m_dwDataCryptoType = CRYPTO_TYPE_AES;
};

// Overwrites a text's bytes before it is emptied (keys, passwords).
void CleanseText(std::string& text);
