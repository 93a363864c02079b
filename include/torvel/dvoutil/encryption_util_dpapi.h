#pragma once

// The "dpapi" encryptor: text protected for the current user alone, in place of the
// Windows data-protection API. Each user has a random 32-byte master key in a key file
// of the user's key folder (made on first use, never replaced); a blob is AES-256-GCM
// under it, with the entropy (derived from the user's SID text) and the data description
// as additional data, so it opens only for the same user, entropy and description. The
// master key relies on the file's modes alone, like an ssh key: a folder or file not
// owned by the user, or open to group or others, is refused.
//
// Only the text forms work; the bytes forms log "NOT IMPLEMENTED" and give nothing.

#include <torvel/dvoutil/encryption_util.h>
#include <torvel/export.h>

#include <string>

namespace dvoutil {

class TORVEL_API EncryptionUtil_DPAPI : public IEncryptionUtil, public IDecryptionUtil {
public:
    SharedBytes encrypt(const uint8_t* data, int length) override;
    std::u16string encrypt(const std::u16string& text) override;
    // The Base64 text of the protected blob; empty for an empty text or on failure.
    std::string encrypt(const std::string& text) override;

    SharedBytes dencrypt(const uint8_t* data, int length) override;
    std::u16string decrypt(const std::u16string& message) override;
    std::string decrypt(const std::string& message) override;

    // The blob of `plain` under this entropy and the configured description.
    SharedBytes encrypt(const std::string& entropy, const std::string& plain);
    // The plain text of a blob made for this user, entropy and description; else empty.
    std::string decrypt(const std::string& entropy, const SharedBytes& blob);
    // The entropy prefix, then "_" and the SID text (or, without one, the user name).
    std::string makeEntropy();
};

}  // namespace dvoutil
