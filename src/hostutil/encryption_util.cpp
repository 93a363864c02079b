/*
 * Encrypts and decrypts raw bytes and text with AES, and chooses between this class and the DPAPI
 * one by name. The byte overloads use one key, which setupKey derives from a password or the
 * process user's SID and keeps in m_cipher under m_mutex. The text overloads leave that key alone:
 * they draw a random session key per message, wrap it with a key container and return both as one
 * text message. Decryption tries the same containers in the same order until one yields text.
 * Failures come back as empty results.
 */
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <torvel/dvoutil/encryption_util.h>
#include <torvel/dvoutil/encryption_util_dpapi.h>
#include <torvel/dvoutil/static_feature_toggles.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "dvoutil/base64.h"
#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"
#include "hostutil/key_container.h"
#include "hostutil/session_key_message.h"
#include "hostutil/settings.h"
#include "security/aes_core.h"
#include "security/fetched_algorithms.h"

// Error codes in log lines are errno values: EINVAL for a length the cipher cannot take,
// EBADMSG for a wrong key or bad padding, and the key folder's errno for key files.

namespace dvoutil {
namespace {

using torvel::security::AesCipherContext;

constexpr char kDencrypt[] = "dvoutil::EncryptionUtil::dencrypt";
constexpr char kDoDecription[] = "dvoutil::EncryptionUtil::doDecriptionWithSessionKey";

// CryptoAPI's default for a key without an IV set: sixteen zero bytes.
constexpr uint8_t kZeroIv[16] = {};
constexpr size_t kMaxKeyBytes = 32;
// Leaves room for the padding block within what the cipher context takes.
constexpr size_t kMaxPlain = INT32_MAX - 64;

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

// Only the exact name "aes128" selects AES-128.
int32_t keyBitsOf(const std::u16string& name) { return name == u"aes128" ? 128 : 256; }

// Padding adds 1 to 16 bytes, so a full block grows by a whole one: 15 bytes give 16, 16 give 32.
size_t paddedLength(size_t length) { return (length / 16 + 1) * 16; }

// Low byte first, whatever the machine's own order: u"ab" gives 61 00 62 00, and two more zero
// bytes when terminated, which is where fromUtf16le stops.
std::string utf16le(const std::u16string& text, bool terminated)
{
    std::string bytes;
    bytes.reserve(2 * text.size() + 2);
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    if (terminated) bytes.append(2, '\0');
    return bytes;
}

// The UTF-16LE code units up to the first zero unit (or the last whole unit).
std::u16string fromUtf16le(const uint8_t* bytes, size_t length)
{
    std::u16string text;
    // An odd last byte is left out. The bytes 61 00 00 00 62 00 give "a": text behind an embedded
    // zero unit does not come back.
    for (size_t i = 0; i + 1 < length; i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

const std::u16string& containerBase()
{
    static const std::u16string base =
        StringUtil::utf8toUnicode(settings::load(settings::kKeyContainer, settings::parseNonEmptyText));
    return base;
}

// "<base>_<SID>", "<base>_<user>", "<base>" and the empty name; the system's flags-0
// repetition of "<base>" is one attempt here, since flags mean nothing.
std::vector<std::u16string> containerOrder()
{
    std::vector<std::u16string> order;
    const auto add = [&order](std::u16string container) {
        if (order.empty() || order.back() != container) order.push_back(std::move(container));
    };
    const std::u16string& base = containerBase();
    if (const auto sid = getProcessUserSidString(); !sid.empty()) add(base + u"_" + sid);
    if (const auto user = getUserNameW(); !user.empty()) add(base + u"_" + user);
    add(base);
    add(u"");
    return order;
}

// The lowered name only picks the class; the constructor gets the name as given. keyBitsOf
// compares that exactly, so "AES128" is accepted here and gets 256 bits, while "aes128" gets 128.
// Null for an unknown name, which callers have to check.
template <class Interface>
std::shared_ptr<Interface> create(const std::u16string& name, const std::u16string& key)
{
    const std::u16string lowered = StringUtil::toLower(name);
    if (lowered == u"aes" || lowered == u"aes128" || lowered == u"aes256")
        return std::make_shared<EncryptionUtil>(name, key);
    if (lowered == u"dpapi") return std::make_shared<EncryptionUtil_DPAPI>();
    return nullptr;
}

void cleanse(std::string& bytes)
{
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

// The derived key together with the context that uses it. The destructor wipes the key, so
// dropping the object is all that releaseHandles has to do.
struct EncryptionUtil::Cipher {
    AesCipherContext context;
    uint8_t key[kMaxKeyBytes] = {};
    int32_t keyBits = 0;
    ~Cipher() { OPENSSL_cleanse(key, sizeof key); }
};

std::shared_ptr<IEncryptionUtil> EncryptionUtil::createEncryptor(const std::u16string& name, const std::u16string& key)
{
    return create<IEncryptionUtil>(name, key);
}

std::shared_ptr<IEncryptionUtil> EncryptionUtil::createEncryptor(const std::string& name, const std::string& key)
{
    return createEncryptor(StringUtil::utf8toUnicode(name), StringUtil::utf8toUnicode(key));
}

std::shared_ptr<IDecryptionUtil> EncryptionUtil::createDecryptor(const std::u16string& name, const std::u16string& key)
{
    return create<IDecryptionUtil>(name, key);
}

std::shared_ptr<IDecryptionUtil> EncryptionUtil::createDecryptor(const std::string& name, const std::string& key)
{
    return createDecryptor(StringUtil::utf8toUnicode(name), StringUtil::utf8toUnicode(key));
}

// A failed setupKey is not reported here: the object then exists without a cipher and its byte
// overloads return empty results, while the text overloads do not need that key. An empty password
// stands for the process user's SID.
EncryptionUtil::EncryptionUtil(const std::u16string& name, const std::u16string& password) : m_name(name)
{
    setupKey(password.empty() ? getProcessUserSidString() : password);
}

EncryptionUtil::~EncryptionUtil() { releaseHandles(); }

// The old cipher is dropped first, so a failure on the way leaves none rather than the previous
// one. The new one is built without the lock and moved in under it, so other threads see either no
// cipher or a complete one.
bool EncryptionUtil::setupKey(const std::u16string& password)
{
    const int32_t keyBits = keyBitsOf(m_name);
    releaseHandles();
    if (StaticFeatureToggles::isEnabled("forceCryptAcquireContextFail", false)) return false;

    auto cipher = std::make_unique<Cipher>();
    std::string encoded = utf16le(password, false);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const EVP_MD* sha256 = torvel::security::FetchedSha256();
    // The first L bytes of the 2L encoded bytes, as the peers hash them.
    const bool hashed = sha256 != nullptr &&
                        EVP_Digest(encoded.data(), password.size(), digest, &digestLength, sha256, nullptr) == 1 &&
                        digestLength == kMaxKeyBytes;
    cleanse(encoded);
    if (!hashed) {
        ERR_clear_error();
        OPENSSL_cleanse(digest, sizeof digest);
        logger().error(LogItem("CryptHashData,"), LogItem(toString(EIO)));
        return false;
    }
    // The key is the front of the digest: 16 of its 32 bytes for 128 bits, all 32 for 256.
    std::memcpy(cipher->key, digest, static_cast<size_t>(keyBits / 8));
    OPENSSL_cleanse(digest, sizeof digest);
    cipher->keyBits = keyBits;
    std::lock_guard lock(m_mutex);
    m_cipher = std::move(cipher);
    return true;
}

void EncryptionUtil::releaseHandles()
{
    // Declared before the lock, so it is destroyed after the unlock: wiping the key does not hold
    // up other threads.
    std::unique_ptr<Cipher> released;
    std::lock_guard lock(m_mutex);
    released.swap(m_cipher);
}

// Runs with the key from setupKey. Null data, a length below 1 or above kMaxPlain, or a missing
// cipher gives an empty result without a log line; a cipher failure is logged.
SharedBytes EncryptionUtil::encrypt(const uint8_t* data, int length)
{
    if (data == nullptr || length < 1 || static_cast<size_t>(length) > kMaxPlain) return {};
    SharedBytes out;
    {
        // The lock is held through the whole operation, since the cipher context is shared and
        // releaseHandles could otherwise destroy it in the middle.
        std::lock_guard lock(m_mutex);
        if (!m_cipher) return {};
        auto buffer = std::make_shared_for_overwrite<uint8_t[]>(paddedLength(static_cast<size_t>(length)));
        const int32_t written = m_cipher->context.Encrypt(data, length, buffer.get(), m_cipher->key, kZeroIv,
                                                          m_cipher->keyBits, true, true, false);
        if (written > 0) out = {static_cast<uint32_t>(written), std::move(buffer)};
    }
    if (!out.data) {
        ERR_clear_error();
        logger().error(LogItem(toString(EIO)));
    }
    return out;
}

// Reverses the byte encrypt with the same key. Success may have length 0, so failure shows in the
// null data pointer and not in the length.
SharedBytes EncryptionUtil::dencrypt(const uint8_t* data, int length)
{
    if (data == nullptr || length < 1) return {};
    SharedBytes out;
    {
        std::lock_guard lock(m_mutex);
        if (!m_cipher) return {};
        auto buffer = std::make_shared_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
        const int32_t written = m_cipher->context.Decrypt(data, length, buffer.get(), m_cipher->key, kZeroIv,
                                                          m_cipher->keyBits, true, true, false);
        if (written >= 0) {
            out = {static_cast<uint32_t>(written), std::move(buffer)};
        } else {
            // A failed decryption may have written some plain text already.
            OPENSSL_cleanse(buffer.get(), static_cast<size_t>(length));
        }
    }
    if (!out.data) {
        ERR_clear_error();
        // 20 bytes are no whole number of blocks and log EINVAL; 32 bytes that fail log EBADMSG.
        logger().error(LogItem(kDencrypt), LogItem(toString(length % 16 != 0 ? EINVAL : EBADMSG), "errorCode"));
    }
    return out;
}

std::u16string EncryptionUtil::encrypt(const std::u16string& text) { return encryptWithSessionKey(text, 0); }

std::string EncryptionUtil::encrypt(const std::string& text)
{
    return StringUtil::unicodetoUtf8(encrypt(StringUtil::utf8toUnicode(text)));
}

std::u16string EncryptionUtil::decrypt(const std::u16string& message) { return decryptWithSessionKey(message, 0); }

std::string EncryptionUtil::decrypt(const std::string& message)
{
    return StringUtil::unicodetoUtf8(decrypt(StringUtil::utf8toUnicode(message)));
}

// Moves on to the next container when one cannot be opened or cannot wrap the key. Even an empty
// text has something to encrypt, its terminator, so an empty result means failure and not empty
// input.
std::u16string EncryptionUtil::encryptWithSessionKey(const std::u16string& text, uint32_t flags)
{
    for (const auto& container : containerOrder()) {
        std::u16string message = doEncryptionWithSessionKey(text, container, flags);
        if (!message.empty()) return message;
    }
    return {};
}

// The first container that yields text wins. An empty text counts as a miss, so a message that
// holds one is tried on all containers and comes back the same as a failure. Failed attempts log
// on their own.
std::u16string EncryptionUtil::decryptWithSessionKey(const std::u16string& message, uint32_t flags)
{
    if (message.empty()) return {};
    for (const auto& container : containerOrder()) {
        std::u16string text = doDecriptionWithSessionKey(message, container, flags);
        if (!text.empty()) return text;
    }
    return {};
}

std::u16string EncryptionUtil::doEncryptionWithSessionKey(const std::u16string& text, const std::u16string& container,
                                                          uint32_t /*flags*/)
{
    std::string plain = utf16le(text, true);
    if (plain.size() > kMaxPlain) return {};
    detail::KeyContainer keys;
    if (keys.open(container, true) != 0) return {};

    const int32_t keyBits = keyBitsOf(m_name);
    const auto keyBytes = static_cast<size_t>(keyBits / 8);
    uint8_t sessionKey[kMaxKeyBytes];
    std::string blob;
    std::string ciphertext(paddedLength(plain.size()), '\0');
    int32_t written = -1;
    // A fresh key per message. It must be wrapped before it is wiped below, since the blob is the
    // reader's only way to it.
    if (RAND_priv_bytes(sessionKey, static_cast<int>(keyBytes)) == 1) {
        blob = keys.wrap(sessionKey, keyBytes);
        AesCipherContext context;
        if (!blob.empty())
            written = context.Encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int32_t>(plain.size()),
                                      reinterpret_cast<uint8_t*>(ciphertext.data()), sessionKey, kZeroIv, keyBits,
                                      true, true, false);
    }
    OPENSSL_cleanse(sessionKey, sizeof sessionKey);
    cleanse(plain);
    ERR_clear_error();
    if (written <= 0) return {};
    ciphertext.resize(static_cast<size_t>(written));
    return StringUtil::utf8toUnicode(detail::writeSessionKeyMessage(blob, ciphertext));
}

std::u16string EncryptionUtil::doDecriptionWithSessionKey(const std::u16string& message, const std::u16string& container,
                                                          uint32_t /*flags*/)
{
    const std::string text = StringUtil::unicodetoUtf8(message);
    // The decoder skips bytes outside the alphabet: only the lengths below tell what came.
    const SharedBytes decoded = base64Decode(text.data(), text.size());
    const auto parts = detail::readSessionKeyMessage(decoded.data.get(), decoded.length);
    if (!parts) {
        logger().error(LogItem(kDoDecription), LogItem("bad encryption message, crupted"));
        return {};
    }

    detail::KeyContainer keys;
    int error = keys.open(container, false);
    uint8_t sessionKey[kMaxKeyBytes];
    // The key size comes from the unwrapped key and not from m_name, so a 128-bit message opens in
    // an object named for 256 bits too. A container that did not open leaves 0 here and keeps its
    // own errno.
    size_t keyBytes = error != 0 ? 0 : keys.unwrap(parts->blob, parts->blobLength, sessionKey, sizeof sessionKey);
    std::u16string result;
    if (keyBytes == 16 || keyBytes == 32) {
        std::vector<uint8_t> plain(parts->ciphertextLength);
        AesCipherContext context;
        const int32_t written = parts->ciphertextLength > kMaxPlain
                                    ? -1
                                    : context.Decrypt(parts->ciphertext, static_cast<int32_t>(parts->ciphertextLength),
                                                      plain.data(), sessionKey, kZeroIv,
                                                      static_cast<int32_t>(keyBytes * 8), true, true, false);
        if (written >= 0)
            result = fromUtf16le(plain.data(), static_cast<size_t>(written));
        else
            error = parts->ciphertextLength % 16 != 0 ? EINVAL : EBADMSG;
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    } else if (error == 0) {
        error = EBADMSG;
    }
    OPENSSL_cleanse(sessionKey, sizeof sessionKey);
    // Clears what OpenSSL queued on this thread, so that a later caller does not find old errors.
    ERR_clear_error();
    if (error != 0) logger().error(LogItem(kDoDecription), LogItem(toString(error), "errorCode"));
    return result;
}

}  // namespace dvoutil
