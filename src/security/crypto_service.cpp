/*
 * Loads the certificates and keys of a crypto object, makes random session keys, and passes data
 * encryption and key exchange on to the handler classes. Both Init overloads take the same path:
 * refuse a second start, take a share of the error BIO common to all objects, load, and set the
 * initialised flag last. Destroy or the destructor gives that share back. SetMode picks the
 * algorithm types that EncryptSessionKey, DecryptSessionKey and CryptoData later hand to the
 * handlers, while CreateSessionKey depends on neither Init nor SetMode.
 */
#include "security/crypto_service.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/session_log.h"
#include "security/bio_error_trace.h"
#include "security/data_crypto.h"
#include "security/key_exchange.h"

// Non-null exactly while s_dwBioErrorRef is above zero. AcquireBioError and ReleaseBioError keep
// the two in step, so change them only there.
BIO* CCmCrypto::s_pBioError = nullptr;
uint32_t CCmCrypto::s_dwBioErrorRef = 0;

namespace {

constexpr int kRandomBlockSize = 1024;
constexpr size_t kSeedBufferSize = 5120;

// Mixed into the generator as extra input, never as its only seed.
constexpr char kSeedText[] =
    "torvel session key material: this text is mixed into the random generator together "
    "with readings of the system so that the state differs between hosts; it carries no "
    "secret and claims no entropy. The generator keeps its own seeding from the operating "
    "system; the readings and this text are only added to its state";
static_assert(sizeof(kSeedText) - 1 == 313, "the seed text is 313 characters");

// Copies the raw bytes of `value` to offset `used` and returns the new fill level. A value that
// does not fit is left out whole and the level stays as it was.
template <class T>
size_t Append(uint8_t* block, size_t used, size_t capacity, const T& value) {
    if (used + sizeof(value) > capacity) return used;
    std::memcpy(block + used, &value, sizeof(value));
    return used + sizeof(value);
}

// Readings of this host (free disk bytes, free memory, a millisecond tick) as extra input.
void MixSystemReadings() {
    // At most 8 + 8 + 4 = 20 bytes get used. A reading that fails is skipped and the next one
    // moves up, so `used`, not the size of the block, says how much to add.
    uint8_t block[64] = {};
    size_t used = 0;
    struct statvfs disk{};
    if (statvfs(".", &disk) == 0) {
        // Widened before multiplying: 2000000 free blocks of 4096 bytes are 8192000000, more than
        // 32 bits hold.
        const uint64_t freeBytes = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
        used = Append(block, used, sizeof(block), freeBytes);
    }
    struct sysinfo info{};
    if (sysinfo(&info) == 0) {
        // The kernel counts freeram in units of mem_unit bytes, so the product is the byte count.
        const uint64_t freeMemory = static_cast<uint64_t>(info.freeram) * info.mem_unit;
        used = Append(block, used, sizeof(block), freeMemory);
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345000000 ns give 12345. The cast keeps the low 32 bits, so the tick wraps after
    // about 49.7 days, which does no harm to a value that is only mixed in.
    const auto tick = static_cast<uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
    used = Append(block, used, sizeof(block), tick);
    // No entropy is claimed: OpenSSL's own seeding stays the source of randomness.
    RAND_add(block, static_cast<int>(used), 0.0);
    OPENSSL_cleanse(block, sizeof(block));
}

// MD5 of 1024 fresh random bytes into `out` (16 bytes).
bool DigestOfRandomBlock(uint8_t* out) {
    uint8_t random[kRandomBlockSize];
    // RAND_bytes can return 0 or -1 on failure, hence the comparison with 1. The && keeps a block
    // that was never filled from being digested.
    bool ok = RAND_bytes(random, sizeof(random)) == 1 &&
              EVP_Digest(random, sizeof(random), out, nullptr, EVP_md5(), nullptr) == 1;
    // Runs on success and on failure alike. A plain memset of a dying local could be optimised
    // away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(random, sizeof(random));
    return ok;
}

}  // namespace

// The bytes must be overwritten before clear(), which sets the size to 0 and would leave nothing
// to measure the wipe by.
void CleanseText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Yields null, not an exception, when the object cannot be allocated, so nothing is thrown across
// the C interface.
extern "C" TORVEL_API ICmCrypto* CreateCrypto() { return new (std::nothrow) CCmCrypto(); }

CCmCrypto::~CCmCrypto() {
    // A host that drops its last reference without Destroy must not leave the CA key in
    // memory or the error BIO counted for ever.
    if (IsInitialized()) {
        ReleaseLoaded();
        ReleaseBioError();
        m_dwInitialized = 0;
    }
    // Outside the branch above because Destroy does not touch the three texts: an object that is
    // no longer initialised can still hold them.
    CleanseText(m_strClientCert);
    CleanseText(m_strClientPrivKey);
    CleanseText(m_strPassword);
}

void CCmCrypto::InitOpenSsl() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void CCmCrypto::ErrorPrintf(const char* format, ...) {
    // Leaves before va_start, so this path owes no va_end.
    if (s_pBioError == nullptr) return;
    va_list args;
    va_start(args, format);
    BIO_vprintf(s_pBioError, format, args);
    va_end(args);
}

void CCmCrypto::ErrorPrintErrors() {
    if (s_pBioError != nullptr) ERR_print_errors(s_pBioError);
}

// Takes one share of the error BIO, creating it for the first holder. The count rises only on
// success, so a caller that gets an error must not call ReleaseBioError, while one that gets CM_OK
// owes exactly one call.
CmResult CCmCrypto::AcquireBioError(const char* method) {
    InitOpenSsl();
    if (s_pBioError == nullptr) {
        s_pBioError = CCmBioErrorTrace::NewBio();
        if (s_pBioError == nullptr) {
            TV_LOG(3, method, "create s_pBioError fail");
            return CM_ERROR_FAILURE;
        }
    }
    ++s_dwBioErrorRef;
    return CM_OK;
}

void CCmCrypto::ReleaseBioError() {
    // The count is unsigned: decrementing 0 would wrap to 4294967295 and the BIO would never be
    // freed.
    if (s_dwBioErrorRef == 0) return;
    // With two initialised objects the count is 2. The first release leaves 1 and the BIO open;
    // the second frees it and nulls the pointer, after which ErrorPrintf drops its text.
    if (--s_dwBioErrorRef == 0) {
        BIO_free(s_pBioError);
        s_pBioError = nullptr;
    }
}

// Both free functions accept null, so this also serves a half-finished load and the client role,
// where there is no private key. Nulling the pointers makes a second call harmless.
void CCmCrypto::ReleaseLoaded() {
    X509_free(m_pCACert);
    m_pCACert = nullptr;
    EVP_PKEY_free(m_pPrivateKey);  // clears the key material
    m_pPrivateKey = nullptr;
}

// The old text is wiped first because assign may move to a new buffer and leave the old bytes
// behind. `text` must not be null or point into `member`, which is emptied before the copy.
void CCmCrypto::StoreText(std::string& member, const char* text) {
    CleanseText(member);
    member.assign(text);
}

// Client role. Each argument is optional, and a null one leaves its member as it stood. Only the
// CA certificate is parsed here; the client texts are stored as given and parsed by LoadClientCert
// and LoadClientKey, so malformed client PEM does not fail Init.
CmResult CCmCrypto::Init(const char* cacert, const char* clientCert, const char* clientPrivKey,
                         const char* passwd) {
    static constexpr const char* kMethod = "CCmCrypto::Init";
    if (IsInitialized()) {
        TV_LOG_THIS(3, kMethod, "already initialized");
        return CM_ERROR_ALREADY_INITIALIZED;
    }
    CmResult rv = AcquireBioError(kMethod);
    if (rv != CM_OK) return rv;

    if (cacert != nullptr) {
        TV_LOG_THIS(1, kMethod, "loading CA Certificate, cacert=" << cacert);
        m_pCACert = load_cert_mem(cacert);
        if (m_pCACert == nullptr) {
            TV_LOG_THIS(3, kMethod, "load CA Certificate fail");
            // A failed Init gives its share of the error BIO back.
            ReleaseBioError();
            ERR_clear_error();
            return CM_ERROR_FAILURE;
        }
    }
    if (clientCert != nullptr) {
        TV_LOG_THIS(1, kMethod, "clientCert=" << clientCert);
        StoreText(m_strClientCert, clientCert);
    }
    if (clientPrivKey != nullptr) {
        TV_LOG_THIS(1, kMethod, "clientPrivKey=***");
        StoreText(m_strClientPrivKey, clientPrivKey);
    }
    if (passwd != nullptr) StoreText(m_strPassword, passwd);

    // Set only once everything is in place. After a failed Init it is still 0, so the destructor
    // does not give back a BIO share that the failure path has already returned.
    m_dwInitialized = 1;
    ERR_clear_error();
    return CM_OK;
}

// CA role. Here all three arguments are required, and they are checked before AcquireBioError so
// that these early returns have nothing to undo.
CmResult CCmCrypto::Init(const char* cafile, const char* cakeyfile, const char* passwd) {
    static constexpr const char* kMethod = "CCmCrypto::Init";
    if (IsInitialized()) {
        TV_LOG_THIS(3, kMethod, "already initialized");
        return CM_ERROR_ALREADY_INITIALIZED;
    }
    if (cafile == nullptr) {
        TV_CHECK_FAILED(kMethod, "cafile");
        return CM_ERROR_NULL_POINTER;
    }
    if (cakeyfile == nullptr) {
        TV_CHECK_FAILED(kMethod, "cakeyfile");
        return CM_ERROR_NULL_POINTER;
    }
    if (passwd == nullptr) {
        TV_CHECK_FAILED(kMethod, "passwd");
        return CM_ERROR_NULL_POINTER;
    }
    TV_LOG_THIS(1, kMethod, " cafile=" << cafile << " cakeyfile=" << cakeyfile << " passwd=***");
    CmResult rv = AcquireBioError(kMethod);
    if (rv != CM_OK) return rv;

    m_pCACert = load_cert(cafile, FORMAT_PEM, "CA Certificate");
    if (m_pCACert == nullptr) {
        TV_LOG_THIS(3, kMethod, "load ca certificate fail");
        ReleaseBioError();
        ERR_clear_error();
        return CM_ERROR_FAILURE;
    }
    m_pPrivateKey = load_key(cakeyfile, FORMAT_PEM, passwd, "Private key");
    if (m_pPrivateKey == nullptr) {
        TV_LOG_THIS(3, kMethod, "load ca private key fail");
        // The certificate is already loaded at this point. It has to be freed here, since the
        // destructor skips ReleaseLoaded for an object that was never initialised.
        ReleaseLoaded();
        ReleaseBioError();
        ERR_clear_error();
        return CM_ERROR_FAILURE;
    }
    m_dwInitialized = 1;
    ERR_clear_error();
    return CM_OK;
}

// Returns nothing, so a call in the wrong state shows only in the log. After a normal pass the
// object can be given to either Init again.
void CCmCrypto::Destroy() {
    if (!IsInitialized()) {
        TV_LOG_THIS(3, "CCmCrypto::Destroy", "crypto has not initialized yet");
    } else if (s_dwBioErrorRef == 0) {
        TV_CHECK_FAILED("CCmCrypto::Destroy", "s_dwBioErrorRef>0");
    } else {
        ReleaseBioError();
        ReleaseLoaded();
        m_dwInitialized = 0;
    }
    ERR_clear_error();
}

// One number sets one of two modes, chosen by range, and the other mode keeps its value. The
// larger threshold must be tested first, or a data cipher type would be stored as a key exchange
// type. A value above the known ciphers is accepted here and refused later by
// CCmDataCryptoHandler::CryptoData.
CmResult CCmCrypto::SetMode(int32_t nType) {
    if (nType >= static_cast<int32_t>(CRYPTO_TYPE_AES)) {
        m_dwDataCryptoType = static_cast<uint32_t>(nType);
    } else if (nType >= static_cast<int32_t>(CRYPTO_TYPE_RSA_OAEP)) {
        m_dwKeyExchangeType = static_cast<uint32_t>(nType);
    } else {
        TV_LOG_THIS(3, "CCmCrypto::SetMode", "unknown type, nType=" << nType);
        return CM_ERROR_INVALID_ARG;
    }
    return CM_OK;
}

// On success lpKey receives a new[] array that the caller owns; on failure it is untouched. The
// length is checked after the mixing, so a refused call still stirs the generator.
CmResult CCmCrypto::CreateSessionKey(int32_t iKeyLen, uint8_t*& lpKey) {
    static constexpr const char* kMethod = "CCmCrypto::CreateSessionKey";
    TV_LOG_THIS(1, kMethod, " iKeyLen=" << iKeyLen);
    MixSystemReadings();

    auto* seed = new (std::nothrow) uint8_t[kSeedBufferSize]();
    if (seed == nullptr) {
        TV_CHECK_FAILED(kMethod, "seed");
        return CM_ERROR_OUT_OF_MEMORY;
    }
    std::memcpy(seed, kSeedText, sizeof(kSeedText) - 1);
    // Adds the whole buffer: 313 bytes of text without the terminator, then 4807 zeros. The
    // entropy estimate of 0.0 keeps OpenSSL from counting any of it as seed.
    RAND_add(seed, static_cast<int>(kSeedBufferSize), 0.0);
    delete[] seed;

    if (iKeyLen != 16 && iKeyLen != 32) {
        TV_LOG_THIS(3, kMethod, " invalid key length, iKeyLen=" << iKeyLen);
        ERR_clear_error();
        return CM_ERROR_INVALID_ARG;
    }
    auto* key = new (std::nothrow) uint8_t[static_cast<size_t>(iKeyLen)]();
    if (key == nullptr) {
        TV_CHECK_FAILED(kMethod, "lpKey");
        return CM_ERROR_OUT_OF_MEMORY;
    }
    bool ok = DigestOfRandomBlock(key);
    // One digest yields 16 bytes. A 32-byte key takes bytes 0 to 15 from the first random block
    // and 16 to 31 from a second, independent one.
    if (ok && iKeyLen == 32) ok = DigestOfRandomBlock(key + 16);
    ERR_clear_error();
    if (!ok) {
        // A key from a generator that failed is no key.
        TV_LOG_THIS(3, kMethod, " random generator failed");
        // If only the second digest failed, the first half already holds key bytes, so the array
        // is wiped before it is freed.
        OPENSSL_cleanse(key, static_cast<size_t>(iKeyLen));
        delete[] key;
        return CM_ERROR_FAILURE;
    }
    lpKey = key;
    return CM_OK;
}

// Passes `this` along so that the handler can read the certificates and keys of this object. The
// exchange type is the one last set by SetMode, or CRYPTO_TYPE_PKCS7 by default.
CmResult CCmCrypto::EncryptSessionKey(const uint8_t* lpKey, int32_t iKeyLen, const char* strRecvCert,
                                      uint8_t*& lpEKey, int32_t& iEKeyLength) {
    static constexpr const char* kMethod = "CCmCrypto::EncryptSessionKey";
    if (lpKey == nullptr) {
        TV_CHECK_FAILED(kMethod, "lpKey");
        return CM_ERROR_NULL_POINTER;
    }
    if (strRecvCert == nullptr) {
        TV_CHECK_FAILED(kMethod, "strRecvCert");
        return CM_ERROR_NULL_POINTER;
    }
    TV_LOG_THIS(1, kMethod, " iKeyLen=" << iKeyLen << " strRecvCert=" << strRecvCert);
    CmResult rv = CCmKeyExchangehandler::EncryptSessionKey(m_dwKeyExchangeType, this, lpKey, iKeyLen,
                                                           strRecvCert, lpEKey, iEKeyLength);
    // The OpenSSL error queue belongs to the thread. Entries left in it could be taken by the
    // caller's next OpenSSL operation for its own failure.
    ERR_clear_error();
    return rv;
}

// The exchange type comes from this object and is not read from the encrypted key, so SetMode has
// to be called before this when the default does not apply.
CmResult CCmCrypto::DecryptSessionKey(const uint8_t* lpEKey, int32_t iEKeyLength, uint8_t*& lpKey,
                                      int32_t& iKeyLength) {
    static constexpr const char* kMethod = "CCmCrypto::DecryptSessionKey";
    if (lpEKey == nullptr) {
        TV_CHECK_FAILED(kMethod, "lpEKey");
        return CM_ERROR_NULL_POINTER;
    }
    TV_LOG_THIS(1, kMethod, "iEKeyLength=" << iEKeyLength);
    CmResult rv = CCmKeyExchangehandler::DecryptSessionKey(m_dwKeyExchangeType, this, lpEKey,
                                                           iEKeyLength, lpKey, iKeyLength);
    ERR_clear_error();
    return rv;
}

// Uses the cipher type held by the object; ICmCrypto::CryptoDataEx does the same work with a type
// passed by the caller. Null input is refused here even when its length is 0.
CmResult CCmCrypto::CryptoData(const uint8_t* lpInData, int32_t iInDataLength, const uint8_t* lpKey,
                               int32_t iKeyLength, int32_t bEncrypt, uint8_t*& lpOutData,
                               int32_t& iOutDataLength, int32_t bStream, const uint8_t* lpIV,
                               int32_t iIVLength) {
    CmResult rv = CheckDataAndKey("CCmCrypto::CryptoData", lpInData, lpKey);
    if (rv != CM_OK) return rv;
    rv = CCmDataCryptoHandler::CryptoData(m_dwDataCryptoType, lpInData, iInDataLength, lpKey,
                                                   iKeyLength, bEncrypt, lpOutData, iOutDataLength,
                                                   bStream, lpIV, iIVLength);
    ERR_clear_error();
    return rv;
}
