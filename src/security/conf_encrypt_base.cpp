/*
 * Turns key inputs into AES and HMAC keys and runs Base64, AES, MD5 and HMAC-SHA256 on top of
 * ICmCrypto. The Derive methods end in StoreKey, and Encrypt, Decrypt and HMacSha256 then work
 * with whatever keys are stored, so a derivation has to come first; SetIV likewise affects only
 * the AES calls after it. Encrypt and Decrypt share Crypt, MD5 and HMacSha256 share Digest, and
 * each operation replaces its own member buffer. Output parameters are written only on success.
 * Each buffer is kept in step with its length field, except the MD5 result, whose length is fixed.
 */
#include "security/conf_encrypt_base.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <vector>

#include "foundation/session_log.h"
#include "security/crypto.h"
#include "security/ext_comm_utils.h"
#include "security/ticket_common.h"

using torvel::security::DuplicateBytes;
using torvel::security::ReleaseBytes;

namespace {

// The digest and MAC operations take at most this many input bytes.
constexpr uint32_t kMaxDigestInput = 2048;
// An MD5 digest has no length field of its own, so this constant stands in for it wherever such a
// buffer is copied or released.
constexpr uint32_t kMd5Length = 16;
constexpr uint32_t kSharedKeyLength = 32;

// A null text has length 0, so the derivations can pass a null pointer on together with a matching
// length.
uint32_t TextLength(const char* text) { return text ? static_cast<uint32_t>(std::strlen(text)) : 0; }

// Replaces two characters in place and keeps the length. The else-if makes each byte change at
// most once; for decoding, "ab-_" becomes "ab+/".
void SwapChars(uint8_t* data, uint32_t length, char from1, char to1, char from2, char to2)
{
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] == static_cast<uint8_t>(from1))
            data[i] = static_cast<uint8_t>(to1);
        else if (data[i] == static_cast<uint8_t>(from2))
            data[i] = static_cast<uint8_t>(to2);
    }
}

}  // namespace

// Keeps only the address of the texts, so they must outlive this context and every copy made from
// it.
CConfEncryptBase::CConfEncryptBase(const Texts& texts) : m_texts(&texts)
{
    TV_LOG(1, Method(m_texts->className), "");
}

// The in-class initialisers have already set the buffers to null, so CopyFrom has nothing old to
// release here.
CConfEncryptBase::CConfEncryptBase(const CConfEncryptBase& other) : m_texts(other.m_texts) { CopyFrom(other); }

CConfEncryptBase& CConfEncryptBase::operator=(const CConfEncryptBase& other)
{
    // Without this test, self-assignment would release the very buffers that CopyFrom is about to
    // read.
    if (this != &other) {
        ReleaseAll();
        m_texts = other.m_texts;
        CopyFrom(other);
    }
    return *this;
}

CConfEncryptBase::~CConfEncryptBase()
{
    TV_LOG(1, Method(std::string("~") + m_texts->className), "");
    ReleaseAll();
}

std::string CConfEncryptBase::Method(std::string_view operation) const
{
    std::string method(m_texts->className);
    method += "::";
    method += operation;
    return method;
}

void CConfEncryptBase::LogError(std::string_view operation, const Text& text, uint32_t number) const
{
    if (text.withNumber)
        TV_LOG(3, Method(operation), text.text << number);
    else
        TV_LOG(3, Method(operation), text.text);
}

// Overwrites the pointers without releasing them, so a caller with live buffers must run
// ReleaseAll first, as the assignment operator does.
void CConfEncryptBase::CopyFrom(const CConfEncryptBase& other)
{
    // Every buffer is duplicated: two contexts never release the same one.
    auto copy = torvel::security::DuplicateBytesOrNull;
    m_pBase64Buffer = copy(other.m_pBase64Buffer, other.m_dwBase64Length);
    // A null copy gets length 0, whether the source was empty or the duplication failed. The same
    // rule is applied to each buffer with a length field below, so a length never describes bytes
    // that are not there.
    m_dwBase64Length = m_pBase64Buffer ? other.m_dwBase64Length : 0;
    m_pDecryptBuffer = copy(other.m_pDecryptBuffer, other.m_dwDecryptLength);
    m_dwDecryptLength = m_pDecryptBuffer ? other.m_dwDecryptLength : 0;
    m_pEncryptBuffer = copy(other.m_pEncryptBuffer, other.m_dwEncryptLength);
    m_dwEncryptLength = m_pEncryptBuffer ? other.m_dwEncryptLength : 0;
    m_pEncryptkey = copy(other.m_pEncryptkey, other.m_dwKeyLength);
    m_dwKeyLength = m_pEncryptkey ? other.m_dwKeyLength : 0;
    m_pMD5Buffer = copy(other.m_pMD5Buffer, kMd5Length);
    m_pHMACBuffer = copy(other.m_pHMACBuffer, other.m_dwHMACLength);
    m_dwHMACLength = m_pHMACBuffer ? other.m_dwHMACLength : 0;
    m_pIV = copy(other.m_pIV, other.m_dwIVLength);
    m_dwIVLength = m_pIV ? other.m_dwIVLength : 0;
    m_pHMACkey = copy(other.m_pHMACkey, other.m_dwHMACkeyLength);
    m_dwHMACkeyLength = m_pHMACkey ? other.m_dwHMACkeyLength : 0;
    m_bStream = other.m_bStream;
}

// ReleaseBytes is given each buffer's length, so the lengths are cleared only after the last
// release.
void CConfEncryptBase::ReleaseAll()
{
    ReleaseBytes(m_pBase64Buffer, m_dwBase64Length);
    ReleaseBytes(m_pDecryptBuffer, m_dwDecryptLength);
    ReleaseBytes(m_pEncryptBuffer, m_dwEncryptLength);
    ReleaseBytes(m_pEncryptkey, m_dwKeyLength);
    ReleaseBytes(m_pMD5Buffer, kMd5Length);
    ReleaseBytes(m_pHMACBuffer, m_dwHMACLength);
    ReleaseBytes(m_pIV, m_dwIVLength);
    ReleaseBytes(m_pHMACkey, m_dwHMACkeyLength);
    m_dwBase64Length = m_dwDecryptLength = m_dwEncryptLength = m_dwKeyLength = 0;
    m_dwHMACLength = m_dwIVLength = m_dwHMACkeyLength = 0;
}

int CConfEncryptBase::Base64(const uint8_t* lpInData, uint32_t dwInLength, int bEncode, uint8_t*& lpOutData,
                             uint32_t& dwOutLength, int bUrlSafe)
{
    const std::string method = Method("Base64");
    TV_LOG(1, method, "");
    if (lpInData == nullptr) TV_CHECK_FAILED(method, "lpInData");
    // Refused before the old result is released, so a null or empty input leaves the previous
    // Base64 result usable.
    if (lpInData == nullptr || dwInLength == 0) {
        TV_LOG(3, method, m_texts->base64Null);
        return CM_ERROR_FAILURE;
    }
    // From here on the previous result is gone, even if the conversion fails. The input must
    // therefore not be the result of an earlier Base64 call on the same context.
    ReleaseBytes(m_pBase64Buffer, m_dwBase64Length);
    m_dwBase64Length = 0;

    uint8_t* result = nullptr;
    uint32_t resultLength = 0;
    CmResult rv;
    if (bEncode == 0) {
        // The caller's text is never changed; the copy may hold a key and is wiped.
        std::vector<uint8_t> text(lpInData, lpInData + dwInLength);
        // The decoder is given the standard alphabet, so the URL-safe characters are mapped back
        // before the call. Only the exact value 1 asks for this.
        if (bUrlSafe == 1) SwapChars(text.data(), dwInLength, '-', '+', '_', '/');
        rv = ICmCrypto::Base64(text.data(), dwInLength, 0, result, resultLength);
        OPENSSL_cleanse(text.data(), text.size());
        if (rv != CM_OK) {
            TV_LOG(3, method, m_texts->base64DecodeError << rv);
            return CM_ERROR_FAILURE;
        }
    } else {
        rv = ICmCrypto::Base64(lpInData, dwInLength, 1, result, resultLength);
        if (rv != CM_OK) {
            TV_LOG(3, method, m_texts->base64EncodeError << rv);
            return CM_ERROR_FAILURE;
        }
        // The encoder's output already belongs to this call, so it can be changed in place;
        // swapping single characters leaves resultLength right.
        if (bUrlSafe == 1) SwapChars(result, resultLength, '+', '-', '/', '_');
    }
    m_pBase64Buffer = result;
    m_dwBase64Length = resultLength;
    lpOutData = result;
    dwOutLength = resultLength;
    return CM_OK;
}

int CConfEncryptBase::Encrypt(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData,
                              uint32_t& dwOutLength)
{
    return Crypt(true, lpInData, dwInLength, lpOutData, dwOutLength);
}

int CConfEncryptBase::Decrypt(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData,
                              uint32_t& dwOutLength)
{
    return Crypt(false, lpInData, dwInLength, lpOutData, dwOutLength);
}

// Serves both directions. Encrypt and Decrypt keep separate buffers, so the result of one can be
// fed to the other, but a result must not be fed back into the operation that produced it, because
// its buffer is released before the input is read.
int CConfEncryptBase::Crypt(bool encrypt, const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData,
                            uint32_t& dwOutLength)
{
    const std::string method = Method(encrypt ? "Encrypt" : "Decrypt");
    TV_LOG(1, method, "");
    // References to the chosen members, so the release and the final store below act on the
    // context itself.
    uint8_t*& buffer = encrypt ? m_pEncryptBuffer : m_pDecryptBuffer;
    uint32_t& length = encrypt ? m_dwEncryptLength : m_dwDecryptLength;
    ReleaseBytes(buffer, length);
    length = 0;

    uint8_t* result = nullptr;
    int32_t resultLength = 0;
    CmResult rv = CM_ERROR_INVALID_ARG;
    // ICmCrypto takes signed 32-bit lengths. Staying 16 below the maximum leaves room for
    // completing a last AES block; a longer input skips the call and fails with the
    // CM_ERROR_INVALID_ARG set above.
    if (dwInLength <= INT32_MAX - 16) {
        rv = ICmCrypto::CryptoDataEx(lpInData, static_cast<int32_t>(dwInLength), m_pEncryptkey,
                                     static_cast<int32_t>(m_dwKeyLength), encrypt ? 1 : 0, result, resultLength,
                                     m_bStream, m_pIV, static_cast<int32_t>(m_dwIVLength), ICmCrypto::CRYPTO_TYPE_AES);
    }
    // A reported success without a buffer, or with a negative length, is turned into a failure
    // before the length is cast to unsigned.
    if (rv == CM_OK && (result == nullptr || resultLength < 0)) rv = CM_ERROR_FAILURE;
    if (rv != CM_OK) {
        // A failed call may still have handed back a buffer. It is not yet stored in a member, so
        // it has to be released here.
        if (result != nullptr) ReleaseBytes(result, resultLength > 0 ? static_cast<uint32_t>(resultLength) : 0);
        TV_LOG(3, method, m_texts->cryptoError << rv);
        return CM_ERROR_FAILURE;
    }
    buffer = result;
    length = static_cast<uint32_t>(resultLength);
    lpOutData = result;
    dwOutLength = length;
    return CM_OK;
}

int CConfEncryptBase::MD5(const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData)
{
    // Digest reports a length for both algorithms; for MD5 it is 16 each time and is dropped.
    uint32_t length = 0;
    return Digest(false, lpInData, dwInLength, lpOutData, length);
}

int CConfEncryptBase::HMacSha256(const uint8_t* lpInData, uint32_t dwInLen, uint8_t*& lpOutData, int& iOutLen)
{
    uint32_t length = 0;
    int rv = Digest(true, lpInData, dwInLen, lpOutData, length);
    if (rv == CM_OK) iOutLen = static_cast<int>(length);
    return rv;
}

// The input limits are checked before the old digest is released, so a refused call leaves the
// previous result in place. A failure in the algorithm itself does not, since the buffer is
// released by then.
int CConfEncryptBase::Digest(bool hmac, const uint8_t* lpInData, uint32_t dwInLength, uint8_t*& lpOutData,
                             uint32_t& dwOutLength)
{
    const std::string method = Method(hmac ? "HMacSha256" : "MD5");
    TV_LOG(1, method, "");
    if (lpInData == nullptr || dwInLength == 0 || dwInLength > kMaxDigestInput) {
        TV_LOG(3, method, m_texts->digestInput << static_cast<const void*>(lpInData)
                                               << (hmac ? m_texts->hmacLength : m_texts->md5Length) << dwInLength);
        return CM_ERROR_FAILURE;
    }
    uint8_t*& buffer = hmac ? m_pHMACBuffer : m_pMD5Buffer;
    ReleaseBytes(buffer, hmac ? m_dwHMACLength : kMd5Length);
    // An MD5 call must leave the HMAC length alone, because the HMAC buffer is still held and is
    // copied and released by that length.
    m_dwHMACLength = hmac ? 0 : m_dwHMACLength;

    uint8_t* result = nullptr;
    // ICmCrypto::MD5 reports no length, so its 16 is preset here; the HMAC call gets the variable
    // as an output.
    uint32_t resultLength = kMd5Length;
    CmResult rv = hmac ? ICmCrypto::HMacSha256(lpInData, dwInLength, m_pHMACkey, m_dwHMACkeyLength, result,
                                               resultLength)
                       : ICmCrypto::MD5(lpInData, dwInLength, result);
    if (rv != CM_OK || result == nullptr) {
        TV_LOG(3, method, (hmac ? m_texts->hmacError : m_texts->md5Error) << static_cast<const void*>(lpInData));
        return CM_ERROR_FAILURE;
    }
    buffer = result;
    if (hmac) m_dwHMACLength = resultLength;
    lpOutData = result;
    dwOutLength = resultLength;
    return CM_OK;
}

void CConfEncryptBase::SetIV(const uint8_t* lpIV, int iIVLength)
{
    if (lpIV == nullptr || iIVLength <= 0) return;
    // The copy is made before the old IV is released, so running out of memory keeps the old IV.
    uint8_t* copy = DuplicateBytes(lpIV, static_cast<uint32_t>(iIVLength));
    if (copy == nullptr) {
        TV_CHECK_FAILED(Method("SetIV"), "m_pIV");
        return;
    }
    ReleaseBytes(m_pIV, m_dwIVLength);
    m_pIV = copy;
    m_dwIVLength = static_cast<uint32_t>(iIVLength);
}

// Both new keys are duplicated before either old one is released, so an allocation failure leaves
// the previous pair intact. A null hmacKey leaves the stored HMAC key as it is. The inputs remain
// the caller's to release.
int CConfEncryptBase::StoreKey(const uint8_t* key, uint32_t keyLength, const uint8_t* hmacKey,
                               uint32_t hmacKeyLength, uint32_t number)
{
    uint8_t* newKey = DuplicateBytes(key, keyLength);
    if (newKey == nullptr) {
        LogError("Initialize", m_texts->allocEncryptKey, number);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    uint8_t* newHmacKey = nullptr;
    if (hmacKey != nullptr) {
        newHmacKey = DuplicateBytes(hmacKey, hmacKeyLength);
        if (newHmacKey == nullptr) {
            ReleaseBytes(newKey, keyLength);
            LogError("Initialize", m_texts->allocHmacKey, number);
            return CM_ERROR_OUT_OF_MEMORY;
        }
        ReleaseBytes(m_pHMACkey, m_dwHMACkeyLength);
        m_pHMACkey = newHmacKey;
        m_dwHMACkeyLength = hmacKeyLength;
    }
    ReleaseBytes(m_pEncryptkey, m_dwKeyLength);
    m_pEncryptkey = newKey;
    m_dwKeyLength = keyLength;
    return CM_OK;
}

// Calls ICmCrypto::MD5 directly instead of the member MD5, so a digest the caller still holds is
// not replaced and the 2048-byte input limit does not apply.
int CConfEncryptBase::DeriveTicketKeyV1(const char* keyIngredient, const char* configCode, uint32_t number)
{
    uint8_t* first = nullptr;
    if (ICmCrypto::MD5(reinterpret_cast<const uint8_t*>(keyIngredient), TextLength(keyIngredient), first) != CM_OK) {
        LogError("Initialize", m_texts->md5Ingredient, number);
        return CM_ERROR_FAILURE;
    }
    uint8_t* second = nullptr;
    if (ICmCrypto::MD5(reinterpret_cast<const uint8_t*>(configCode), TextLength(configCode), second) != CM_OK) {
        ReleaseBytes(first, kMd5Length);
        LogError("Initialize", m_texts->md5ConfigCode, number);
        return CM_ERROR_FAILURE;
    }
    uint8_t key[2 * kMd5Length];
    // The order of the halves is part of the key: bytes 0 to 15 come from the ingredient, bytes 16
    // to 31 from the config code. Swapping them would give a key that opens no existing ticket.
    std::memcpy(key, first, kMd5Length);
    std::memcpy(key + kMd5Length, second, kMd5Length);
    ReleaseBytes(first, kMd5Length);
    ReleaseBytes(second, kMd5Length);
    int rv = StoreKey(key, sizeof key, nullptr, 0, number);
    OPENSSL_cleanse(key, sizeof key);
    return rv;
}

int CConfEncryptBase::DeriveTicketKeyV2(const char* sharedKey, uint32_t number)
{
    // A null text counts as empty (and so fails to decode).
    const char* text = sharedKey ? sharedKey : "";
    uint8_t* decoded = nullptr;
    uint32_t decodedLength = 0;
    // The member Base64 leaves the decoded key in m_pBase64Buffer, and `decoded` points into it. A
    // 32-byte key arrives as 44 characters, the last one "=" padding.
    if (Base64(reinterpret_cast<const uint8_t*>(text), TextLength(text), 0, decoded, decodedLength, 1) != CM_OK) {
        LogError("Initialize", m_texts->base64SharedKey, number);
        return CM_ERROR_FAILURE;
    }
    // The decoded shared key is wiped as soon as the keys are derived.
    struct WipeDecoded {
        // The destructor runs on each return below, so `decoded` is valid up to the end of this
        // method and not beyond it.
        CConfEncryptBase* self;
        ~WipeDecoded()
        {
            ReleaseBytes(self->m_pBase64Buffer, self->m_dwBase64Length);
            self->m_dwBase64Length = 0;
        }
    } wipe{this};
    if (decodedLength != kSharedKeyLength) {
        TV_LOG(3, Method("Initialize"), "SharedKey length is not 32 bytes");
        return CM_ERROR_FAILURE;
    }
    // HKDF-expand in shape (RFC 5869), with the ASCII digits "1" and "2" as counters.
    const uint8_t one = '1';
    uint8_t* aesKey = nullptr;
    uint32_t aesKeyLength = 0;
    if (ICmCrypto::HMacSha256(&one, 1, decoded, decodedLength, aesKey, aesKeyLength) != CM_OK || aesKey == nullptr) {
        LogError("Initialize", m_texts->allocKeyOutput, number);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    // The second HMAC covers the first output followed by one digit: 32 + 1 = 33 bytes.
    std::vector<uint8_t> message(aesKey, aesKey + aesKeyLength);
    message.push_back('2');
    uint8_t* hmacKey = nullptr;
    uint32_t hmacKeyLength = 0;
    CmResult rv = ICmCrypto::HMacSha256(message.data(), static_cast<uint32_t>(message.size()), decoded,
                                        decodedLength, hmacKey, hmacKeyLength);
    OPENSSL_cleanse(message.data(), message.size());
    if (rv != CM_OK || hmacKey == nullptr) {
        ReleaseBytes(aesKey, aesKeyLength);
        LogError("Initialize", m_texts->allocHmacOutput, number);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    // StoreKey keeps its own copies, so both HMAC outputs are released afterwards whatever it
    // returns.
    rv = StoreKey(aesKey, aesKeyLength, hmacKey, hmacKeyLength, number);
    ReleaseBytes(aesKey, aesKeyLength);
    ReleaseBytes(hmacKey, hmacKeyLength);
    return rv;
}

// The digest choice also fixes the AES key size, since StoreKey records the length: 32 bytes
// selects AES-256, 16 bytes AES-128.
int CConfEncryptBase::DeriveDataKey(const uint8_t* input, uint32_t length, bool sha256, uint32_t number)
{
    uint8_t digest[32];
    if (sha256) {
        if (IExtCommUtils::SHA256(input, length, digest) == nullptr) {
            LogError("Initialize", m_texts->sha256DataKey, number);
            return CM_ERROR_OUT_OF_MEMORY;
        }
        int rv = StoreKey(digest, 32, nullptr, 0, number);
        // The stack copy of the key is wiped whether or not StoreKey succeeded.
        OPENSSL_cleanse(digest, sizeof digest);
        return rv;
    }
    uint8_t* md5 = nullptr;
    if (ICmCrypto::MD5(input, length, md5) != CM_OK) {
        LogError("Initialize", m_texts->md5DataKey, number);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    int rv = StoreKey(md5, kMd5Length, nullptr, 0, number);
    ReleaseBytes(md5, kMd5Length);
    return rv;
}
