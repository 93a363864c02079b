/*
 * Keeps one RSA key pair per container name in a PEM file and uses it to wrap and unwrap short
 * keys. KeyContainer::open maps the name to a file name, loads or makes the PEM text and parses it
 * into m_key. wrap and unwrap work with that pair and report failure through an empty or zero
 * result, as they also do when no open has succeeded.
 */
#include "hostutil/key_container.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <vector>

#include "dvoutil/string_util.h"
#include "hostutil/user_key_store.h"
#include "security/fetched_algorithms.h"

namespace dvoutil::detail {
namespace {

using torvel::security::FetchedSha256;
using torvel::security::OpenSslPtr;

constexpr char kMethod[] = "dvoutil::KeyContainer::open";
constexpr size_t kRsaBits = 2048;

bool plainByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A new pair as PEM text; empty on failure.
std::string makePairPem()
{
    OpenSslPtr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", kRsaBits));
    OpenSslPtr<BIO> bio(BIO_new(BIO_s_secmem()));
    std::string pem;
    if (key && bio && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        // This only lends a pointer into the BIO's own buffer, so the text is copied before bio
        // goes out of scope.
        const long length = BIO_get_mem_data(bio.get(), &data);
        if (length > 0 && data != nullptr) pem.assign(data, static_cast<size_t>(length));
    }
    // OpenSSL's error queue belongs to the thread; entries left here would show up as the failure
    // of some later, unrelated call.
    ERR_clear_error();
    return pem;
}

// OAEP with SHA-256 for the label hash and for MGF1.
bool setOaepSha256(EVP_PKEY_CTX* ctx)
{
    // The padding mode has to come first, since the OAEP digest setter is refused under another
    // padding. wrap and unwrap must both use these settings or nothing decrypts. With a 2048-bit
    // key they leave room for 256 - 2 * 32 - 2 = 190 bytes of input.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, FetchedSha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, FetchedSha256()) > 0;
}

}  // namespace

std::string keyContainerFileName(std::u16string_view container)
{
    if (container.empty()) return "_default.pem";
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : StringUtil::unicodetoUtf8(container)) {
        // Where char is signed, a byte from 0x80 up would be negative and the shift below would
        // index before kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (plainByte(byte)) {
            name.push_back(c);
        } else {
            // A slash (0x2F) becomes "%2F", so a name cannot lead out of the key folder. The
            // percent sign is escaped too: "%2F" as input gives "%252F".
            name.push_back('%');
            name.push_back(kHex[byte >> 4]);
            name.push_back(kHex[byte & 15]);
        }
    }
    return name + ".pem";
}

int KeyContainer::open(std::u16string_view container, bool create)
{
    // Dropped first, so a failed open leaves no key rather than the previous container's.
    m_key.reset();
    const std::string fileName = keyContainerFileName(container);
    std::string pem;
    if (const int error = loadKeyFile(kMethod, fileName, create ? makePairPem : std::function<std::string()>(), pem))
        return error;
    // The BIO reads pem in place without copying, so the text may be wiped only after the parse.
    OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    OpenSslPtr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    OPENSSL_cleanse(pem.data(), pem.size());
    ERR_clear_error();
    // Larger RSA keys are accepted; other key types and shorter keys are not.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < 2048) {
        logUnusableKeyFile(kMethod, fileName);
        return EBADMSG;
    }
    m_key = std::move(key);
    return 0;
}

std::string KeyContainer::wrap(const uint8_t* key, size_t length) const
{
    std::string out;
    if (!m_key) return out;
    OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    size_t size = 0;
    // The call with a null output only asks for the room needed, 256 bytes for a 2048-bit key.
    if (ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 && setOaepSha256(ctx.get()) &&
        EVP_PKEY_encrypt(ctx.get(), nullptr, &size, key, length) == 1) {
        out.resize(size);
        if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), &size, key, length) == 1)
            out.resize(size);
        else
            out.clear();
    }
    ERR_clear_error();
    return out;
}

size_t KeyContainer::unwrap(const uint8_t* blob, size_t length, uint8_t* out, size_t capacity) const
{
    if (!m_key) return 0;
    OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    size_t size = 0;
    size_t result = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 && setOaepSha256(ctx.get()) &&
        EVP_PKEY_decrypt(ctx.get(), nullptr, &size, blob, length) == 1) {
        // The size asked for is an upper bound set by the modulus, usually far above the real
        // length. Decrypting into a buffer of that size lets the true length be checked against
        // capacity before out is touched.
        std::vector<uint8_t> plain(size);
        if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, blob, length) == 1 && size <= capacity) {
            std::copy(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(size), out);
            result = size;
        }
        // Wipes the whole buffer, also when the key did not fit or the decryption failed.
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    ERR_clear_error();
    return result;
}

}  // namespace dvoutil::detail
