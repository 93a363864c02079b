#pragma once

// The framing that conference and recording tickets share: Base64 around a clear header
// (version, two carried values, length L) and the encrypted part.
//   version 1: L bytes of AES-CBC over body || MD5(body) || padding;
//   version 2: selector || 16-byte IV || AES-CBC(body || padding) || HMAC-SHA256 of the
//              selector, IV and ciphertext under the version-2 MAC key.
// Padding is p bytes of value p (1 to 16). The codecs write and parse the bodies; these
// steps do the rest. Readers trust no length from the ticket: each is checked against
// the bytes that are there, and version 2 checks its MAC (in constant time) before it
// decrypts or parses anything.

#include <cstdint>
#include <string>
#include <string_view>

#include "dorn/byte_stream.h"
#include "dorn/message_block.h"
#include "dorn/result.h"
#include "security/conf_encrypt_base.h"
#include "security/ticket_attributes.h"

namespace torvel::security {

// The log texts in which the two codecs differ.
struct TicketCodecTexts {
    const char* noEncrypt;     // readers and writers: m_pEncrypt or the argument missing
    const char* noSecEncrypt;  // the same for m_pSecEncrypt
    const char* base64Decode;  // the readers' own decode
    const char* length;
    const char* noMemEncrypted;
    const char* decryptError;
    const char* noMemBody;
    const char* licence;
    const char* md5Attribute;
    const char* digestDiffers;
    const char* hmacAttribute;
    const char* macDiffers;
    const char* tooLarge;
    const char* noMemCopy;
    const char* writerMd5;
    const char* writerEncryptV1;
    const char* writerEncryptV2;
    const char* writerHmac;
    const char* writerBase64V1;
    const char* writerBase64V2;
    uint32_t maxBody;  // the writers refuse larger bodies
};

inline constexpr uint32_t kTicketHeaderLength = 13;
inline constexpr uint32_t kTicketMaxLength = 8191;
inline constexpr uint32_t kTicketMacLength = 32;
inline constexpr uint32_t kTicketIvLength = 16;
inline constexpr uint32_t kTicketDigestLength = 16;
// Selector, IV, one cipher block and the MAC.
inline constexpr uint32_t kTicketMinLengthV2 = 1 + kTicketIvLength + 16 + kTicketMacLength;
// Passwords and random numbers are copied only with a length of 1 to this.
inline constexpr uint32_t kTicketMaxStringLength = 2047;

// Decodes a ticket text whose suffix the caller has removed (URL-safe alphabet too when
// urlSafe). The decoded bytes are the context's Base64 result.
CmResult DecodeTicket(CConfEncryptBase& context, std::string_view method, const char* errorText,
                      const uint8_t* ticket, uint32_t length, bool urlSafe, uint8_t*& decoded,
                      uint32_t& decodedLength);

// Reads the clear header into `header` and copies its encrypted part (with a trailing
// zero byte). L must be 1 to 8191 (version 2: at least kTicketMinLengthV2) and lie within
// the decoded bytes.
CmResult ReadTicketHeader(const TicketCodecTexts& texts, std::string_view method, const uint8_t* decoded,
                          uint32_t decodedLength, bool version2, CAuthTicketFormat& header);

// Version 1: decrypts the encrypted part (whole blocks; at least the digest's 16 bytes).
CmResult OpenTicketV1(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                      const CAuthTicketFormat& header, const uint8_t*& plain, uint32_t& plainLength);
// Version 1, after the body is parsed: its S bytes and their digest lie in the plaintext,
// and the digest matches. `ids` follows the error texts.
CmResult CheckTicketDigestV1(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                             const uint8_t* plain, uint32_t plainLength, uint64_t bodySize,
                             const std::string& ids);
// Version 2: checks the MAC, decrypts under the ticket's IV and removes the padding;
// bodyLength is the plaintext length less the padding.
CmResult OpenTicketV2(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                      const CAuthTicketFormat& header, const uint8_t*& plain, uint32_t& bodyLength);

// A version-2 writer needs a 16-byte IV: the readers take the 16 bytes after the selector.
CmResult CheckTicketIv(std::string_view method, const uint8_t* iv, int ivLength);

// Writers; the ticket text is the context's Base64 result.
CmResult WriteTicketV1(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                       const std::string& ids, uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                       const uint8_t* body, uint32_t bodySize, uint8_t*& ticket, uint32_t& ticketLength);
// `plain` is the body with its trailer; the padding is added here.
CmResult WriteTicketV2(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                       const std::string& ids, const std::string& hmacIds, uint32_t headerValue1,
                       uint32_t headerValue2, const uint8_t* plain, uint32_t plainSize, uint8_t selector,
                       const uint8_t* iv, int ivLength, uint8_t*& ticket, uint32_t& ticketLength);

// A byte string of the body: a length of 0 or above `limit` copies and consumes nothing;
// one that does not fit what is left fails (logged with `name`).
class TicketBodyReader;
CmResult ReadTicketString(TicketBodyReader& reader, std::string_view method, uint32_t length, uint32_t limit,
                          uint8_t*& out, const char* name);

// True when (now - timeStamp) > 4 * lifeTime, both sides as signed 32-bit values.
bool IsTicketExpired(uint32_t timeStamp, uint32_t lifeTime, int32_t& now);

// A bounded reader over a decrypted body: integers through the byte stream, byte strings
// copied only after their length was checked against what is left.
class TicketBodyReader {
public:
    TicketBodyReader(const uint8_t* data, uint32_t length)
        : m_block(length, reinterpret_cast<const char*>(data), CCmMessageBlock::DONT_DELETE, length),
          m_stream(m_block)
    {
    }
    template <class T>
    TicketBodyReader& operator>>(T& value)
    {
        m_stream >> value;
        return *this;
    }
    bool IsGood() const { return m_stream.IsGood() && m_result == CM_OK; }
    CmResult Result() const { return m_result != CM_OK ? m_result : (m_stream.IsGood() ? CM_OK : CM_ERROR_FAILURE); }
    uint32_t Remaining() const { return m_block.GetChainedLength(); }
    // Copies `length` bytes (with a trailing zero byte) into a new buffer. Fails with
    // CM_ERROR_FAILURE when fewer are left and CM_ERROR_OUT_OF_MEMORY without memory.
    CmResult ReadBytes(uint32_t length, uint8_t*& out);

private:
    CCmMessageBlock m_block;
    CCmByteStreamNetwork m_stream;
    CmResult m_result = CM_OK;
};

}  // namespace torvel::security
