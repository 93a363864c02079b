/*
 * Turns PEM certificates and private keys, from memory or from files, into OpenSSL objects. The
 * memory loaders wrap the text in a BIO and the file loaders get theirs from OpenFile; both then
 * go through ReadCert or ReadKey, which parse and report errors. A loaded object belongs to the
 * caller, while the BIO is closed when the loader returns. Failures are logged and come back as
 * null, except that a null text gives null silently. RequireClientTexts separately checks that the
 * client texts held by the object are present.
 */
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include "foundation/session_log.h"
#include "security/crypto_service.h"
#include "security/openssl_util.h"

using torvel::security::OpenSslPtr;

namespace {

// A read-only memory BIO over a zero-terminated text.
OpenSslPtr<BIO> TextBio(const char* text) {
    // The BIO points into text and does not copy it, so text must outlive the BIO.
    return OpenSslPtr<BIO>(BIO_new_mem_buf(text, -1));
}

}  // namespace

OpenSslPtr<BIO> CCmCrypto::OpenFile(const char* method, const char* file, const char* description) {
    OpenSslPtr<BIO> bio(BIO_new(BIO_s_file()));
    if (!bio) {
        TV_LOG(3, method, "create BIO fail");
        ErrorPrintf("Create BIO fail\n");
        ErrorPrintErrors();
        return nullptr;
    }
    // A null file name takes the same path as a file that cannot be opened, and the messages then
    // print an empty name because a null pointer must not reach the stream or %s.
    if (file == nullptr || BIO_read_filename(bio.get(), file) <= 0) {
        TV_LOG(3, method, " error opening " << description << " " << (file ? file : ""));
        ErrorPrintf("Error opening %s %s\n", description, file ? file : "");
        ErrorPrintErrors();
        return nullptr;
    }
    return bio;
}

// The private key is required in either case; the certificate is checked only when the flag is
// set, and first, so it is the one logged when both are missing.
bool CCmCrypto::RequireClientTexts(const char* method, bool certificate) const {
    if (certificate && m_strClientCert.empty()) {
        TV_LOG(3, method, " client certificate is not available ");
        return false;
    }
    if (m_strClientPrivKey.empty()) {
        TV_LOG(3, method, " client private key is not available ");
        return false;
    }
    return true;
}

// OpenSSL takes the returned count as the password length, so no terminating zero is written. With
// size 1024, "secret" copies 6 bytes and returns 6; a password longer than size is cut to size. A
// null password returns 0. Writing and reading keys share this callback, so both cut a password by
// the same rule.
int CCmCrypto::PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
    const auto* password = static_cast<const char*>(userdata);
    if (password == nullptr || buf == nullptr || size <= 0) return 0;
    const int length = static_cast<int>(std::min<size_t>(std::strlen(password), static_cast<size_t>(size)));
    std::memcpy(buf, password, static_cast<size_t>(length));
    return length;
}

X509* CCmCrypto::ReadCert(BIO* bio, const char* method) {
    // The AUX reader accepts OpenSSL's trusted certificate blocks as well as ordinary ones.
    X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
        TV_LOG(3, method, "unable to load certificate");
        ErrorPrintf("unable to load certificate\n");
        ErrorPrintErrors();
    }
    return cert;
}

// The password travels as the callback's user data, which is why const is cast away;
// PasswordCallback only reads it. An encrypted key with a null pass fails to load.
EVP_PKEY* CCmCrypto::ReadKey(BIO* bio, const char* pass, const char* method, const char* description) {
    // Our callback also keeps OpenSSL from prompting on a terminal when there is no password.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, &CCmCrypto::PasswordCallback, const_cast<char*>(pass));
    if (key == nullptr) {
        TV_LOG(3, method, "unable to load " << description);
        ErrorPrintf("unable to load %s\n", description);
        ErrorPrintErrors();
    }
    return key;
}

X509* CCmCrypto::load_cert_mem(const char* text) {
    static constexpr const char* kMethod = "CCmCrypto::load_cert_mem";
    if (text == nullptr) return nullptr;
    OpenSslPtr<BIO> bio = TextBio(text);
    if (!bio) {
        TV_LOG(3, kMethod, "create BIO fail");
        return nullptr;
    }
    return ReadCert(bio.get(), kMethod);
}

EVP_PKEY* CCmCrypto::load_key_mem(const char* text, const char* pass) {
    static constexpr const char* kMethod = "CCmCrypto::load_key_mem";
    if (text == nullptr) return nullptr;
    OpenSslPtr<BIO> bio = TextBio(text);
    if (!bio) {
        TV_LOG(3, kMethod, "create BIO fail");
        return nullptr;
    }
    return ReadKey(bio.get(), pass, kMethod, "key");
}

X509* CCmCrypto::load_cert(const char* file, int format, const char* description) {
    static constexpr const char* kMethod = "CCmCrypto::load_cert";
    // The format is checked before the file is opened, so an unsupported one fails without
    // touching the file.
    if (format != FORMAT_PEM) {
        TV_LOG(3, kMethod, " bad input format specified for " << description);
        ErrorPrintf("bad input format specified for %s\n", description);
        return nullptr;
    }
    OpenSslPtr<BIO> bio = OpenFile(kMethod, file, description);
    return bio ? ReadCert(bio.get(), kMethod) : nullptr;
}

EVP_PKEY* CCmCrypto::load_key(const char* file, int format, const char* pass, const char* description) {
    static constexpr const char* kMethod = "CCmCrypto::load_key";
    if (format != FORMAT_PEM) {
        TV_LOG(3, kMethod, "bad input format specified for key file");
        ErrorPrintf("bad input format specified for key file\n");
        return nullptr;
    }
    OpenSslPtr<BIO> bio = OpenFile(kMethod, file, description);
    // The BIO is tested first because OpenFile has already reported its own failure, and ReadKey
    // would add a second, misleading message.
    return bio ? ReadKey(bio.get(), pass, kMethod, description) : nullptr;
}
