/*
 * Seals and opens byte strings with AES-256-GCM under a master key that lives in a key file.
 * protect writes head, nonce, ciphertext and tag into one buffer; unprotect finds them again
 * through readProtectedBlob. Both feed the head and then the entropy blob as additional data, so a
 * blob opens only with the entropy it was sealed with. The key is loaded for each call and wiped
 * when the call ends, and failures come back as errno values.
 */
#include "hostutil/protected_store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "hostutil/user_key_store.h"
#include "security/fetched_algorithms.h"
#include "security/openssl_util.h"

namespace dvoutil::detail {
namespace {

using torvel::security::AesMode;
using torvel::security::FetchedAes;
using torvel::security::OpenSslPtr;

constexpr char kMethod[] = "dvoutil::ProtectedStore::masterKey";
constexpr char kMagic[4] = {'D', 'V', 'P', '1'};
constexpr size_t kMasterKeyBytes = 32;
// The length is stored in a single byte, so 255 is the most the head can describe.
constexpr size_t kMaxDescription = 255;
// What one EVP update takes (an int), with room for the head.
constexpr size_t kMaxSealed = INT_MAX - 512;

// The master key as the file holds it; a file of another size is not a key of ours.
class MasterKey {
public:
    ~MasterKey() { OPENSSL_cleanse(m_key, sizeof m_key); }
    // Only protect passes create as true. Without it no maker is handed over, since a newly made
    // key could not open a blob that already exists.
    int load(bool create)
    {
        std::string bytes;
        const auto make = [] {
            std::string key(kMasterKeyBytes, '\0');
            // A failed draw gives an empty string, so 32 zero bytes are not passed on as a key.
            if (RAND_priv_bytes(reinterpret_cast<uint8_t*>(key.data()), static_cast<int>(key.size())) != 1) key.clear();
            return key;
        };
        int error = loadKeyFile(kMethod, kMasterKeyFile, create ? std::function<std::string()>(make) : nullptr, bytes);
        if (error == 0 && bytes.size() != kMasterKeyBytes) {
            logUnusableKeyFile(kMethod, kMasterKeyFile);
            error = EBADMSG;
        }
        if (error == 0) std::memcpy(m_key, bytes.data(), kMasterKeyBytes);
        // The destructor wipes only m_key, so this copy is wiped here, also when its size was
        // refused.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
        return error;
    }
    const uint8_t* get() const { return m_key; }

private:
    uint8_t m_key[kMasterKeyBytes] = {};
};

// The null output pointer is what makes EVP take the input as additional data. Successive calls
// extend one stream with no separator; the head carries its own description length, so the point
// where the entropy begins stays unambiguous.
bool addAad(EVP_CIPHER_CTX* ctx, const uint8_t* bytes, size_t length)
{
    int ignored = 0;
    return length == 0 || EVP_CipherUpdate(ctx, nullptr, &ignored, bytes, static_cast<int>(length)) == 1;
}

}  // namespace

std::optional<ProtectedBlob> readProtectedBlob(const uint8_t* data, size_t length)
{
    // The length test comes before the read of the description length at offset 4.
    if (data == nullptr || length < sizeof kMagic + 1 || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    const size_t descriptionLength = data[sizeof kMagic];
    const size_t headLength = sizeof kMagic + 1 + descriptionLength;
    // With an empty description the head is 5 bytes, so the shortest blob is 5 + 12 + 16 = 33.
    // This also guarantees that sealedLength is at least the tag size, which unprotect subtracts
    // from it.
    if (length < headLength + kProtectedNonceBytes + kProtectedTagBytes) return std::nullopt;
    // The description and both pointers refer into the caller's buffer, which must outlive the
    // result.
    ProtectedBlob blob;
    blob.description = std::string_view(reinterpret_cast<const char*>(data) + sizeof kMagic + 1, descriptionLength);
    blob.headLength = headLength;
    blob.nonce = data + headLength;
    blob.sealed = blob.nonce + kProtectedNonceBytes;
    blob.sealedLength = length - headLength - kProtectedNonceBytes;
    return blob;
}

SharedBytes protect(std::string_view entropyBlob, std::string_view description, std::string_view plain, int& error)
{
    error = EINVAL;
    if (plain.empty() || description.size() > kMaxDescription || plain.size() > kMaxSealed ||
        entropyBlob.size() > kMaxSealed)
        return {};
    MasterKey key;
    if ((error = key.load(true)) != 0) return {};

    const size_t headLength = sizeof kMagic + 1 + description.size();
    // A 3-byte description and 10 bytes of plain text give a head of 8 and a total of 8 + 12 + 10
    // + 16 = 46. The size limits above keep the total within an int.
    const size_t total = headLength + kProtectedNonceBytes + plain.size() + kProtectedTagBytes;
    auto out = std::make_shared_for_overwrite<uint8_t[]>(total);
    uint8_t* p = out.get();
    std::memcpy(p, kMagic, sizeof kMagic);
    p[sizeof kMagic] = static_cast<uint8_t>(description.size());
    if (!description.empty()) std::memcpy(p + sizeof kMagic + 1, description.data(), description.size());
    uint8_t* nonce = p + headLength;
    uint8_t* sealed = nonce + kProtectedNonceBytes;

    OpenSslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int last = 0;
    // The order matters: the nonce is filled before the init reads it, the additional data goes in
    // before the plain text, and the tag exists only after the final call. The head must already
    // be written, as it is authenticated from the output buffer.
    const bool ok =
        ctx && RAND_bytes(nonce, static_cast<int>(kProtectedNonceBytes)) == 1 &&
        EVP_EncryptInit_ex2(ctx.get(), FetchedAes(AesMode::kGcm, 256), key.get(), nonce, nullptr) == 1 &&
        addAad(ctx.get(), p, headLength) &&
        addAad(ctx.get(), reinterpret_cast<const uint8_t*>(entropyBlob.data()), entropyBlob.size()) &&
        EVP_EncryptUpdate(ctx.get(), sealed, &written, reinterpret_cast<const uint8_t*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), sealed + written, &last) == 1 &&
        static_cast<size_t>(written + last) == plain.size() &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kProtectedTagBytes),
                            sealed + plain.size()) == 1;
    // OpenSSL's error queue belongs to the thread, so entries left here could be taken for a later
    // call's failure.
    ERR_clear_error();
    if (!ok) {
        error = EIO;
        return {};
    }
    error = 0;
    return {static_cast<uint32_t>(total), std::move(out)};
}

std::optional<std::string> unprotect(std::string_view entropyBlob, const uint8_t* data, size_t length,
                                     std::string& description, int& error)
{
    description.clear();
    const auto blob = readProtectedBlob(data, length);
    if (!blob || blob->sealedLength > kMaxSealed || entropyBlob.size() > kMaxSealed) {
        error = EINVAL;
        return std::nullopt;
    }
    MasterKey key;
    if ((error = key.load(false)) != 0) return std::nullopt;

    const size_t cipherLength = blob->sealedLength - kProtectedTagBytes;
    std::string plain(cipherLength, '\0');
    OpenSslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int last = 0;
    auto* out = reinterpret_cast<uint8_t*>(plain.data());
    const bool ok =
        ctx && EVP_DecryptInit_ex2(ctx.get(), FetchedAes(AesMode::kGcm, 256), key.get(), blob->nonce, nullptr) == 1 &&
        addAad(ctx.get(), data, blob->headLength) &&
        addAad(ctx.get(), reinterpret_cast<const uint8_t*>(entropyBlob.data()), entropyBlob.size()) &&
        (cipherLength == 0 ||
         EVP_DecryptUpdate(ctx.get(), out, &written, blob->sealed, static_cast<int>(cipherLength)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kProtectedTagBytes),
                            const_cast<uint8_t*>(blob->sealed + cipherLength)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + written, &last) == 1;
    ERR_clear_error();
    if (!ok) {
        // The buffer may hold plain text that failed authentication, so it is wiped before it is
        // freed.
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
        error = EBADMSG;
        return std::nullopt;
    }
    error = 0;
    // Part of the authenticated head, so it is handed out only once the tag has matched.
    description.assign(blob->description);
    return plain;
}

}  // namespace dvoutil::detail
