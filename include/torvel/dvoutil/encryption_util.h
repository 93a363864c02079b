#pragma once

// Payload encryption of the utility layer: the encryptor and decryptor that a channel makes
// from its "encryption" name and key, and the session-key text forms offered to hosts.
//
// Bytes forms: AES-CBC with a zero IV and PKCS#7 padding; the key is the first 32 (16 for
// the exact name "aes128") bytes of SHA-256 over the first L bytes of the password's
// UTF-16LE form, L its length in code units. Peers derive keys this way, so it stays. An
// empty password stands for the user's SID text; SID texts of one length share their
// hashed half, so channels keyed that way rest on objects only their owner can open.
//
// Text forms: a fresh AES key, wrapped with RSA-OAEP (SHA-256, MGF1-SHA-256) under the
// RSA-2048 pair of a per-user key container, and the text encrypted with it, all in one
// Base64 message. The pairs are PEM files in the user's key folder (see settings.h:
// TORVEL_DVO_KEY_DIR), made on first use and never deleted; like ssh keys they rely on
// their modes alone.
//
// Results are empty on every failure, never the input; nothing throws.

#include <torvel/export.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dvoutil/shared_bytes.h"

namespace dvoutil {

class TORVEL_API IEncryptionUtil : public std::enable_shared_from_this<IEncryptionUtil> {
public:
    virtual SharedBytes encrypt(const uint8_t* data, int length) = 0;
    virtual std::u16string encrypt(const std::u16string& text) = 0;
    // UTF-8 in and out.
    virtual std::string encrypt(const std::string& text) = 0;
    virtual ~IEncryptionUtil() = default;
};

class TORVEL_API IDecryptionUtil : public std::enable_shared_from_this<IDecryptionUtil> {
public:
    virtual SharedBytes dencrypt(const uint8_t* data, int length) = 0;
    virtual std::u16string decrypt(const std::u16string& message) = 0;
    virtual std::string decrypt(const std::string& message) = 0;
    virtual ~IDecryptionUtil() = default;
};

class TORVEL_API EncryptionUtil : public IEncryptionUtil, public IDecryptionUtil {
public:
    // "aes", "aes128", "aes256" (any case) make an EncryptionUtil, "dpapi" (any case) an
    // EncryptionUtil_DPAPI (the key is ignored); any other name gives an empty pointer.
    // Every call makes a new object with its own key.
    static std::shared_ptr<IEncryptionUtil> createEncryptor(const std::u16string& name, const std::u16string& key);
    static std::shared_ptr<IEncryptionUtil> createEncryptor(const std::string& name, const std::string& key);
    static std::shared_ptr<IDecryptionUtil> createDecryptor(const std::u16string& name, const std::u16string& key);
    static std::shared_ptr<IDecryptionUtil> createDecryptor(const std::string& name, const std::string& key);

    // Sets the key up from the password (the SID text when it is empty). A failed setup
    // leaves the object without a key: its bytes forms then give empty results.
    EncryptionUtil(const std::u16string& name, const std::u16string& password);
    ~EncryptionUtil() override;
    EncryptionUtil(const EncryptionUtil&) = delete;
    EncryptionUtil& operator=(const EncryptionUtil&) = delete;

    // Bytes forms. Null data or a length below 1 gives the empty result. The output of
    // encrypt is the bare ciphertext, 16 * (length / 16 + 1) bytes. One object may be
    // shared between threads; its calls then run one at a time.
    SharedBytes encrypt(const uint8_t* data, int length) override;
    SharedBytes dencrypt(const uint8_t* data, int length) override;

    // Text forms: the session-key message with flags 0.
    std::u16string encrypt(const std::u16string& text) override;
    std::string encrypt(const std::string& text) override;
    std::u16string decrypt(const std::u16string& message) override;
    std::string decrypt(const std::string& message) override;

    // Try the containers in order until one gives a non-empty result. `flags` (Windows
    // key-set flags) mean nothing here and are ignored.
    virtual std::u16string decryptWithSessionKey(const std::u16string& message, uint32_t flags);
    virtual std::u16string encryptWithSessionKey(const std::u16string& text, uint32_t flags);

    // One attempt with one container; the encryption makes the container's pair when its
    // file is absent, the decryption never makes one.
    std::u16string doEncryptionWithSessionKey(const std::u16string& text, const std::u16string& container,
                                              uint32_t flags);
    std::u16string doDecriptionWithSessionKey(const std::u16string& message, const std::u16string& container,
                                              uint32_t flags);

    // Derives the key; false (and no key) when the toggle "forceCryptAcquireContextFail"
    // is set or the digest fails.
    bool setupKey(const std::u16string& password);
    // Wipes the key and frees the cipher context.
    void releaseHandles();

private:
    struct Cipher;

    std::u16string m_name;
    std::mutex m_mutex;  // the cipher context has one user at a time
    std::unique_ptr<Cipher> m_cipher;
};

// The user's SID text ("S-1-22-1-" and the effective uid) as UTF-16.
TORVEL_API std::u16string getProcessUserSidString();
// The effective user's login name; empty when the passwd database has no entry.
TORVEL_API std::u16string getUserNameW();

}  // namespace dvoutil
