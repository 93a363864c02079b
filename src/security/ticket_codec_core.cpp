/*
 * Opens and writes tickets in two formats, with the cryptography left to the context the caller
 * passes in. A reader goes through DecodeTicket, ReadTicketHeader and OpenTicketV1 or
 * OpenTicketV2, and then parses the body with TicketBodyReader. Version 1 hides an MD5 digest
 * behind the body inside the encrypted part, so it can be checked only after parsing, when the
 * body size is known. Version 2 puts a MAC behind the ciphertext and checks it first. The writers
 * run these steps backwards, so a change to a layout has to be made on both sides.
 */
#include "security/ticket_codec_core.h"

#include <openssl/crypto.h>

#include <vector>

#include "dorn/time_value.h"
#include "foundation/session_log.h"
#include "security/ticket_common.h"

namespace torvel::security {

namespace {

// The record: the clear header, then the encrypted part.
CmResult BuildRecord(uint8_t version, uint32_t headerValue1, uint32_t headerValue2, uint32_t length,
                     CCmMessageBlock& record)
{
    CCmByteStreamNetwork stream(record);
    // One version byte and three 32-bit values, in the order in which ReadTicketHeader takes them
    // back.
    stream << version << headerValue1 << headerValue2 << length;
    return stream.IsGood() ? CM_OK : CM_ERROR_OUT_OF_MEMORY;
}

// Appends p bytes of value p so that the result fills whole blocks (p is 1 to 16).
void AppendPadding(std::vector<uint8_t>& plain, size_t paddedSize)
{
    // paddedSize must exceed the current size, or the unsigned subtraction wraps. For 20 bytes
    // padded to 32, p is 12.
    const size_t p = paddedSize - plain.size();
    plain.insert(plain.end(), p, static_cast<uint8_t>(p));
}

}  // namespace

// Copies the next length bytes into a new buffer that the caller must release. Failures stick in
// the reader: later calls return the earlier error and leave out untouched, so a parser can read
// on and test once.
CmResult TicketBodyReader::ReadBytes(uint32_t length, uint8_t*& out)
{
    if (!IsGood()) return Result();
    // Tested before the allocation, so a length field larger than the input never decides how much
    // memory is requested.
    if (length > Remaining()) {
        m_result = CM_ERROR_FAILURE;
        return m_result;
    }
    // With no source this just provides the buffer; the stream fills it below.
    uint8_t* copy = DuplicateBytes(nullptr, length);
    if (copy == nullptr) {
        m_result = CM_ERROR_OUT_OF_MEMORY;
        return m_result;
    }
    m_stream.Read(copy, length);
    if (!m_stream.IsGood()) {
        ReleaseBytes(copy, length);
        return Result();
    }
    out = copy;
    return CM_OK;
}

CmResult DecodeTicket(CConfEncryptBase& context, std::string_view method, const char* errorText,
                      const uint8_t* ticket, uint32_t length, bool urlSafe, uint8_t*& decoded,
                      uint32_t& decodedLength)
{
    // The 0 selects decoding; the writers pass 1 to encode.
    if (context.Base64(ticket, length, 0, decoded, decodedLength, urlSafe ? 1 : 0) != CM_OK) {
        TV_LOG(3, method, errorText);
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

CmResult ReadTicketHeader(const TicketCodecTexts& texts, std::string_view method, const uint8_t* decoded,
                          uint32_t decodedLength, bool version2, CAuthTicketFormat& header)
{
    // The codec reuses one header object from ticket to ticket, so the previous bytes go first,
    // while m_dwLength still matches them.
    ReleaseBytes(header.m_pEncryptedAttributes, header.m_dwLength);
    header.m_dwLength = 0;
    TicketBodyReader reader(decoded, decodedLength);
    uint8_t version = 0;
    uint32_t value1 = 0, value2 = 0, length = 0;
    // The reads are chained and tested once, since a short input leaves the reader in its failed
    // state.
    reader >> version >> value1 >> value2 >> length;
    if (!reader.IsGood()) {
        TV_LOG(3, method, texts.length << "(no header), decoded length " << decodedLength);
        return CM_ERROR_FAILURE;
    }
    header.m_byVersion = version;
    header.m_dwHeaderValue1 = value1;
    header.m_dwHeaderValue2 = value2;
    header.m_dwLength = length;
    // version2 is the caller's choice of format, not the version byte just read. The version-2
    // minimum matters because OpenTicketV2 subtracts the MAC, IV and selector sizes from this
    // length without testing again.
    if (length == 0 || length > kTicketMaxLength || (version2 && length < kTicketMinLengthV2)) {
        TV_LOG(3, method, texts.length << length);
        return CM_ERROR_FAILURE;
    }
    // Bytes beyond length are ignored. As the length is known to fit from here on, a failure of
    // ReadBytes is reported as lack of memory.
    if (length > reader.Remaining()) {
        TV_LOG(3, method, texts.length << length << " > left " << reader.Remaining());
        return CM_ERROR_FAILURE;
    }
    if (reader.ReadBytes(length, header.m_pEncryptedAttributes) != CM_OK) {
        TV_LOG(3, method, texts.noMemEncrypted);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    return CM_OK;
}

CmResult OpenTicketV1(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                      const CAuthTicketFormat& header, const uint8_t*& plain, uint32_t& plainLength)
{
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    // The minimum lets ReadTicket subtract the digest length from plainLength without wrapping. No
    // padding is removed here; CheckTicketDigestV1 finds the digest by the parsed body size
    // instead.
    if (context.Decrypt(header.m_pEncryptedAttributes, header.m_dwLength, out, outLength) != CM_OK ||
        outLength < kTicketDigestLength) {
        TV_LOG(3, method, texts.decryptError);
        return CM_ERROR_FAILURE;
    }
    plain = out;
    plainLength = outLength;
    return CM_OK;
}

CmResult CheckTicketDigestV1(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                             const uint8_t* plain, uint32_t plainLength, uint64_t bodySize,
                             const std::string& ids)
{
    // The sum is 64-bit and cannot wrap for a body size near the 32-bit limit. Passing this test
    // also makes the narrowing cast below lossless.
    if (bodySize + kTicketDigestLength > plainLength) {
        TV_LOG(3, method, texts.length << "body size " << bodySize << " > decrypted " << plainLength << ids);
        return CM_ERROR_FAILURE;
    }
    uint8_t* digest = nullptr;
    if (context.MD5(plain, static_cast<uint32_t>(bodySize), digest) != CM_OK) {
        TV_LOG(3, method, texts.md5Attribute << ids);
        return CM_ERROR_FAILURE;
    }
    // Only the position is logged, never a byte of either digest.
    const int32_t index = ConstantTimeFirstDifference(digest, plain + bodySize, kTicketDigestLength);
    // A negative index means that no byte differs.
    if (index >= 0) {
        TV_LOG(3, method, texts.digestDiffers << index);
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

CmResult OpenTicketV2(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                      const CAuthTicketFormat& header, const uint8_t*& plain, uint32_t& bodyLength)
{
    const uint8_t* encrypted = header.m_pEncryptedAttributes;
    const uint32_t length = header.m_dwLength;  // at least kTicketMinLengthV2
    // The MAC covers what stands before it: the selector byte, the IV and the ciphertext.
    const uint32_t macInput = length - kTicketMacLength;

    // The MAC first: nothing of an unauthenticated ticket is decrypted or parsed.
    uint8_t* mac = nullptr;
    int macLength = 0;
    if (context.HMacSha256(encrypted, macInput, mac, macLength) != CM_OK) {
        TV_LOG(3, method, texts.hmacAttribute);
        return CM_ERROR_FAILURE;
    }
    // The comparison reads kTicketMacLength bytes, so a result of another size must not reach it.
    if (macLength != static_cast<int>(kTicketMacLength)) {
        TV_LOG(3, method, texts.hmacAttribute << " dwHMACOutDataLen= " << macLength);
        return CM_ERROR_FAILURE;
    }
    const int32_t index = ConstantTimeFirstDifference(mac, encrypted + macInput, kTicketMacLength);
    if (index >= 0) {
        TV_LOG(3, method, texts.macDiffers << index);
        return CM_ERROR_FAILURE;
    }

    // The IV follows the one-byte selector and must be set before Decrypt. The selector is covered
    // by the MAC but not interpreted here.
    context.SetIV(encrypted + 1, kTicketIvLength);
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    // An empty result is refused because the padding count is read from the last byte.
    if (context.Decrypt(encrypted + 1 + kTicketIvLength, macInput - 1 - kTicketIvLength, out, outLength) != CM_OK ||
        outLength == 0) {
        TV_LOG(3, method, texts.decryptError);
        return CM_ERROR_FAILURE;
    }
    const uint8_t padding = out[outLength - 1];
    if (padding > 16) {
        TV_LOG(3, method, " Error to padding_len");
        return CM_ERROR_FAILURE;
    }
    // A last byte of 0 is taken as no padding.
    for (uint32_t i = outLength - padding; i < outLength; ++i) {
        if (out[i] != padding) {
            TV_LOG(3, method, " Error to padding_len: padding data is wrong");
            return CM_ERROR_FAILURE;
        }
    }
    plain = out;
    // Only the length is cut; the padding stays in the buffer behind the body. If 32 decrypted
    // bytes end in twelve bytes of value 12, the loop checks indexes 20 to 31 and bodyLength
    // becomes 20.
    bodyLength = outLength - padding;
    return CM_OK;
}

// Checks an IV for WriteTicketV2, which uses its arguments untested. Another length would move the
// ciphertext away from the offset where OpenTicketV2 looks for it, and a negative one would turn
// huge in the cast to unsigned.
CmResult CheckTicketIv(std::string_view method, const uint8_t* iv, int ivLength)
{
    if (iv == nullptr || ivLength <= 0) {
        TV_LOG(3, method, " Error for IV is NULL");
        return CM_ERROR_NOT_INITIALIZED;
    }
    if (ivLength != static_cast<int>(kTicketIvLength)) {
        TV_LOG(3, method, " Error for IV length, ivLen=" << ivLength);
        return CM_ERROR_INVALID_ARG;
    }
    return CM_OK;
}

// Builds a version-1 ticket: body, MD5 digest and padding are encrypted together, put behind the
// clear header and encoded as Base64.
CmResult WriteTicketV1(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                       const std::string& ids, uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                       const uint8_t* body, uint32_t bodySize, uint8_t*& ticket, uint32_t& ticketLength)
{
    uint8_t* digest = nullptr;
    if (context.MD5(body, bodySize, digest) != CM_OK) {
        TV_LOG(3, method, texts.writerMd5 << ids);
        return CM_ERROR_FAILURE;
    }
    std::vector<uint8_t> plain(body, body + bodySize);
    plain.insert(plain.end(), digest, digest + kTicketDigestLength);
    // Rounds down to whole blocks and adds one, so there is at least one byte of padding. A
    // 100-byte body with its 16-byte digest makes 116, which is padded to 128 with twelve bytes of
    // value 12.
    AppendPadding(plain, (size_t{bodySize} + kTicketDigestLength) / 16 * 16 + 16);
    uint8_t* cipher = nullptr;
    uint32_t cipherLength = 0;
    const int rv = context.Encrypt(plain.data(), static_cast<uint32_t>(plain.size()), cipher, cipherLength);
    // Comes before the test of rv so that the plaintext copy is wiped when encryption fails too.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (rv != CM_OK) {
        TV_LOG(3, method, texts.writerEncryptV1 << ids);
        return CM_ERROR_FAILURE;
    }
    CCmMessageBlock record(kTicketHeaderLength + cipherLength);
    CCmByteStreamNetwork stream(record);
    // The || chain fixes the order: header, ciphertext, then encoding of the finished record. Both
    // streams write to the same block, so the header must go in first.
    if (BuildRecord(version, headerValue1, headerValue2, cipherLength, record) != CM_OK ||
        !stream.Write(cipher, cipherLength).IsGood() ||
        context.Base64(reinterpret_cast<const uint8_t*>(record.GetTopLevelReadPtr()), record.GetTopLevelLength(), 1,
                       ticket, ticketLength, 0) != CM_OK) {
        TV_LOG(3, method, texts.writerBase64V1 << ids);
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

// Builds a version-2 ticket by encrypting first and computing the MAC over the result. The IV must
// already have passed CheckTicketIv.
CmResult WriteTicketV2(CConfEncryptBase& context, const TicketCodecTexts& texts, std::string_view method,
                       const std::string& ids, const std::string& hmacIds, uint32_t headerValue1,
                       uint32_t headerValue2, const uint8_t* plainBody, uint32_t plainSize, uint8_t selector,
                       const uint8_t* iv, int ivLength, uint8_t*& ticket, uint32_t& ticketLength)
{
    std::vector<uint8_t> plain(plainBody, plainBody + plainSize);
    // A body that already fills its blocks gets a whole extra one, so the last byte is a padding
    // count in every case: 40 bytes become 48 with p 8, and 32 become 48 with p 16.
    AppendPadding(plain, size_t{plainSize} / 16 * 16 + 16);
    // Has to precede Encrypt, and the same IV is stored in the ticket below so that the reader can
    // set it again.
    context.SetIV(iv, ivLength);
    uint8_t* cipher = nullptr;
    uint32_t cipherLength = 0;
    const int rv = context.Encrypt(plain.data(), static_cast<uint32_t>(plain.size()), cipher, cipherLength);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (rv != CM_OK) {
        TV_LOG(3, method, texts.writerEncryptV2 << ids);
        return CM_ERROR_FAILURE;
    }
    const uint32_t ivSize = static_cast<uint32_t>(ivLength);
    std::vector<uint8_t> sealed;
    sealed.reserve(1 + ivSize + cipherLength + kTicketMacLength);
    sealed.push_back(selector);
    sealed.insert(sealed.end(), iv, iv + ivSize);
    sealed.insert(sealed.end(), cipher, cipher + cipherLength);
    uint8_t* mac = nullptr;
    int macLength = 0;
    // Computed while sealed holds just selector, IV and ciphertext; appending the MAC earlier
    // would change its own input.
    if (context.HMacSha256(sealed.data(), static_cast<uint32_t>(sealed.size()), mac, macLength) != CM_OK) {
        TV_LOG(3, method, texts.writerHmac << hmacIds);
        return CM_ERROR_FAILURE;
    }
    // The insert below copies exactly kTicketMacLength bytes from mac, so any other size is
    // refused.
    if (macLength != static_cast<int>(kTicketMacLength)) {
        TV_LOG(3, method, texts.writerHmac << hmacIds << " dwBufLen= " << macLength);
        return CM_ERROR_FAILURE;
    }
    sealed.insert(sealed.end(), mac, mac + kTicketMacLength);
    const uint32_t length = static_cast<uint32_t>(sealed.size());
    CCmMessageBlock record(kTicketHeaderLength + length);
    CCmByteStreamNetwork stream(record);
    // The fixed version byte 2 is what makes DecryptTicket choose the version-2 reader.
    if (BuildRecord(2, headerValue1, headerValue2, length, record) != CM_OK ||
        !stream.Write(sealed.data(), length).IsGood() ||
        context.Base64(reinterpret_cast<const uint8_t*>(record.GetTopLevelReadPtr()), record.GetTopLevelLength(), 1,
                       ticket, ticketLength, 0) != CM_OK) {
        TV_LOG(3, method, texts.writerBase64V2 << ids);
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

CmResult ReadTicketString(TicketBodyReader& reader, std::string_view method, uint32_t length, uint32_t limit,
                          uint8_t*& out, const char* name)
{
    // A length of 0 or above limit reads nothing, leaves out unset and still returns CM_OK. So
    // does a reader that failed earlier, which means the caller has to test the reader itself.
    if (length == 0 || length > limit || !reader.IsGood()) return CM_OK;
    const CmResult result = reader.ReadBytes(length, out);
    if (result == CM_ERROR_OUT_OF_MEMORY)
        TV_LOG(3, method, " too low memory to allocate m_pAuthTicketFormat->" << name << " length=" << length);
    else if (result != CM_OK)
        TV_LOG(3, method, " Error, invalid ticket, " << name << " length=" << length << " > left " << reader.Remaining());
    return result;
}

// Tells whether more than four times lifeTime has passed since timeStamp, and sets now in either
// case. With timeStamp 1000 and lifeTime 600 the ticket still holds at 3400 and is expired at
// 3401.
bool IsTicketExpired(uint32_t timeStamp, uint32_t lifeTime, int32_t& now)
{
    const uint32_t seconds = static_cast<uint32_t>(CCmTimeValue::GetTimeOfDay().GetSec());
    now = static_cast<int32_t>(seconds);
    // Unsigned arithmetic wraps where the signed 32-bit computation would.
    const int32_t elapsed = static_cast<int32_t>(seconds - timeStamp);
    const int32_t allowed = static_cast<int32_t>(4u * lifeTime);
    return elapsed > allowed;
}

}  // namespace torvel::security
