/*
 * Protects text through detail::protect and hands it out as Base64; decryption takes the same way
 * back through detail::unprotect. Both directions build the entropy afresh from a configured
 * prefix and the process user, mask it and pass it to the store, so nothing is kept in the object
 * between calls. The description stored with a blob must match as well. The raw byte overloads are
 * not available here and log that.
 */
#include <openssl/crypto.h>
#include <torvel/dvoutil/encryption_util_dpapi.h>

#include <cerrno>

#include "dvoutil/base64.h"
#include "dvoutil/log_item.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"
#include "hostutil/protected_store.h"
#include "hostutil/settings.h"

namespace dvoutil {
namespace {

constexpr char kEncrypt[] = "dvoutil::EncryptionUtil_DPAPI::encrypt";
constexpr char kDencrypt[] = "dvoutil::EncryptionUtil_DPAPI::dencrypt";
constexpr char kDecrypt[] = "dvoutil::EncryptionUtil_DPAPI::decrypt";

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

// Read once per process. The text is stored with a blob and compared when it is opened, so blobs
// made under another setting are refused.
const std::string& description()
{
    static const std::string value = settings::load(settings::kProtectedDescription, settings::parseProtectedDescription);
    return value;
}

const std::string& entropyPrefix()
{
    static const std::string value = settings::load(settings::kEntropyPrefix, settings::parseEntropyPrefix);
    return value;
}

uint8_t entropyMask()
{
    static const uint8_t value = settings::load(settings::kEntropyMask, settings::parseByteValue);
    return value;
}

// The entropy as the store takes it: every byte masked; wiped when it goes.
class EntropyBlob {
public:
    explicit EntropyBlob(const std::string& entropy) : m_bytes(entropy)
    {
        // XOR with one mask byte: a mask of 0x0F, for example, would turn 'A' (0x41) into 0x4E.
        // Both directions mask alike, so the store gets equal bytes for equal entropy.
        for (char& c : m_bytes) c = static_cast<char>(c ^ entropyMask());
    }
    ~EntropyBlob()
    {
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    EntropyBlob(const EntropyBlob&) = delete;
    EntropyBlob& operator=(const EntropyBlob&) = delete;
    // Points into this object, which must outlive the view's use.
    std::string_view view() const { return m_bytes; }

private:
    std::string m_bytes;
};

}  // namespace

SharedBytes EncryptionUtil_DPAPI::encrypt(const uint8_t* /*data*/, int /*length*/)
{
    logger().error(LogItem(kEncrypt), LogItem("NOT IMPLEMENTED"));
    return {};
}

SharedBytes EncryptionUtil_DPAPI::dencrypt(const uint8_t* /*data*/, int /*length*/)
{
    logger().error(LogItem(kDencrypt), LogItem("NOT IMPLEMENTED"));
    return {};
}

std::u16string EncryptionUtil_DPAPI::encrypt(const std::u16string& text)
{
    return StringUtil::utf8toUnicode(encrypt(StringUtil::unicodetoUtf8(text)));
}

// Empty text returns empty without a log line; decrypt, in contrast, reports empty input.
std::string EncryptionUtil_DPAPI::encrypt(const std::string& text)
{
    if (text.empty()) return {};
    const SharedBytes blob = encrypt(makeEntropy(), text);
    if (!blob.data || blob.length == 0) {
        logger().error(LogItem(kEncrypt), LogItem("encrypt failed", "\"encrypt failed\""));
        return {};
    }
    return base64Encode(blob.data.get(), blob.length);
}

std::u16string EncryptionUtil_DPAPI::decrypt(const std::u16string& message)
{
    const std::string plain = decrypt(StringUtil::unicodetoUtf8(message));
    return plain.empty() ? std::u16string() : StringUtil::utf8toUnicode(plain);
}

std::string EncryptionUtil_DPAPI::decrypt(const std::string& message)
{
    if (message.empty()) {
        logger().error(LogItem(kDecrypt), LogItem("input is empty", "\"input is empty\""));
        return {};
    }
    const std::string entropy = makeEntropy();
    return decrypt(entropy, base64Decode(message.data(), message.size()));
}

SharedBytes EncryptionUtil_DPAPI::encrypt(const std::string& entropy, const std::string& plain)
{
    if (plain.empty()) return {};
    const EntropyBlob entropyBlob(entropy);
    int error = 0;
    SharedBytes blob = detail::protect(entropyBlob.view(), description(), plain, error);
    if (!blob.data) logger().error(LogItem(kEncrypt), LogItem(toString(error), "errorCode"));
    return blob;
}

std::string EncryptionUtil_DPAPI::decrypt(const std::string& entropy, const SharedBytes& blob)
{
    if (!blob.data || blob.length == 0) return {};
    const EntropyBlob entropyBlob(entropy);
    int error = 0;
    std::string stored;
    auto plain = detail::unprotect(entropyBlob.view(), blob.data.get(), blob.length, stored, error);
    // A blob that opened under another description is still refused.
    if (plain && (plain->empty() || stored != description())) {
        // The text is wiped and dropped before the check below, so that a refused blob takes the
        // same way out as one that did not open. A blob holding empty text is refused too, which
        // matches encrypt, as that makes none.
        OPENSSL_cleanse(plain->data(), plain->size());
        plain.reset();
        error = EBADMSG;
    }
    if (!plain) {
        logger().error(LogItem(kDecrypt), LogItem(toString(error), "errorCode"));
        return {};
    }
    return std::move(*plain);
}

// Falls back from the SID to the user name, then to the bare prefix: with prefix "p" and SID "S-1"
// the result is "p_S-1". The store gets the same entropy for opening a blob only while prefix and
// user stay the same.
std::string EncryptionUtil_DPAPI::makeEntropy()
{
    std::u16string identity = getProcessUserSidString();
    if (identity.empty()) identity = getUserNameW();
    const std::string text = StringUtil::unicodetoUtf8(identity);
    return text.empty() ? entropyPrefix() : entropyPrefix() + "_" + text;
}

}  // namespace dvoutil
