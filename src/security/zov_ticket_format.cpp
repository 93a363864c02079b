/*
 * Serialises the recording body and parses it back, leaving the framing and the cryptography to
 * the shared ticket steps. Encrypt picks a writer by version; both writers fill a work buffer
 * through WriteBody, pass it to WriteTicketV1 or WriteTicketV2 and wipe it whatever the result.
 * WriteBody and ParseTicketBody must agree on field order and on kFixedBody, so a change to one
 * needs the same change in the other. The writers refuse to run while their key context is null,
 * so the keys must be set up first.
 */
#include "security/zov_ticket_format.h"

#include <new>

#include "dorn/byte_stream.h"
#include "dorn/message_block.h"
#include "foundation/session_log.h"
#include "security/ticket_codec_core.h"
#include "security/ticket_common.h"

using namespace torvel::security;

namespace {

constexpr const char* kClass = "CZOVConfTicketFormat";
// Bytes of a body whose strings are all empty: twelve 4-byte fields and three single bytes, 48 + 3
// = 51. The four string lengths are included, the string bytes are not.
constexpr uint32_t kFixedBody = 51;
constexpr uint8_t kSelector = 3;

// The initialiser is positional, so the entries must keep the member order of TicketCodecTexts;
// two swapped strings would still compile and log the wrong text. The closing 4096 limits the
// body: with 16 bytes of padding, version 2 then needs at most 1 + 16 + 4112 + 32 = 4161 bytes,
// well within kTicketMaxLength.
const TicketCodecTexts kTexts = {
    "Error for m_pEncrypt is NULL",
    "Error for m_pSecEncrypt is NULL",
    "Error to Base64 decode ",
    "m_pAuthTicketFormat->m_dwLength ",
    "too low memory to allocate m_pAuthTicketFormat->m_pEncryptedAttributes",
    "Error to DecryptoEx attribute",
    "too low memory to allocate CAuthTicketAttributes",
    "Error, LiceseInfo is not corrected ",
    "Error to MD5 attribute",
    "Error, invalid ticket lpEncryptOutData[i] differs from lpMD5String[i], i=",
    "Error to HMacSha256 attribute",
    "Error, invalid ticket lpHMACSHA256OutData[i] differs from lpHMacSha256String[i], i=",
    "Error for iSize is too large ",
    "too low memory to duplicatechained mbattribute",
    "m_pEncrypt encrypt error",
    "m_pEncrypt Ek data error",
    "m_pSecEncrypt Ek data error",
    " m_pSecEncrypt HMacSha256 error",
    "m_pEncrypt Base64 error",
    "m_pEncrypt Base64 error",
    4096,
};

}  // namespace

CZOVConfTicketFormat::CZOVConfTicketFormat() : CTicketCodecT(kClass, kTexts) {}

CZOVConfTicketFormat::CZOVConfTicketFormat(const CZOVConfTicketFormat& other) : CTicketCodecT(other) {}

CZOVConfTicketFormat& CZOVConfTicketFormat::operator=(const CZOVConfTicketFormat& other)
{
    CTicketCodecT::operator=(other);
    return *this;
}

CZOVConfTicketFormat::~CZOVConfTicketFormat() { TV_LOG(1, Method("~CZOVConfTicketFormat"), ""); }

uint32_t CZOVConfTicketFormat::GetTicketTrimLen(const uint8_t* ticket, uint32_t len) { return TrimLen(ticket, len); }

int CZOVConfTicketFormat::Initialize(const char* configCode, const char* sharedKey)
{
    return InitializeKeys(configCode, sharedKey, "Error for m_pEncrypt is NULL");
}

// Checks the lengths and pointers, then writes the fields in wire order and copies the result to
// `body`. `body` is assigned only on success; after an error it is as the caller passed it.
int CZOVConfTicketFormat::WriteBody(const std::string& method, const CAuthZOVTicketAttributes& a,
                                    std::vector<uint8_t>& body) const
{
    // Summed in 64 bits because a 32-bit sum could wrap below the limit: 4294967295 + 51 would
    // come out as 50. Under the limit of 4096, the four strings share at most 4045 bytes.
    const uint64_t size =
        uint64_t{kFixedBody} + a.m_dwMeetingPassLen + a.m_dwLiceseInfoLen + a.m_byDCUrlLen + a.m_dwRandomLen;
    if (size > kTexts.maxBody) {
        TV_LOG(3, method, kTexts.tooLarge << size);
        return CM_ERROR_FAILURE;
    }
    // A null pointer is allowed only with length 0, since the writes below take their byte counts
    // from these lengths.
    if ((a.m_dwMeetingPassLen && !a.m_pMeetingpassword) || (a.m_dwLiceseInfoLen && !a.m_pLiceseInfo) ||
        (a.m_byDCUrlLen && !a.m_pDCUrl) || (a.m_dwRandomLen && !a.m_pRandomNum)) {
        TV_LOG(3, method, " Error, a byte string is missing behind its length");
        return CM_ERROR_INVALID_ARG;
    }
    CCmMessageBlock block(static_cast<uint32_t>(size));
    CCmByteStreamNetwork stream(block);
    // Each length goes directly before its bytes, because the parser needs it to find where the
    // string ends.
    stream << a.m_dwValue1 << a.m_dwMeetingPassLen;
    stream.Write(a.m_pMeetingpassword, a.m_dwMeetingPassLen);
    stream << a.m_dwLiceseInfoLen;
    stream.Write(a.m_pLiceseInfo, a.m_dwLiceseInfoLen);
    // The wire order differs from the declaration order: user id before m_dwValue2,
    // m_dwValue5 before m_dwValue4.
    stream << a.m_dwRecordID << a.m_dwUserId << a.m_dwValue2 << a.m_dwValue3 << a.m_byValue1 << a.m_dwTimeStamp
           << a.m_dwLifeTime << a.m_byValue2 << a.m_byDCUrlLen;
    stream.Write(a.m_pDCUrl, a.m_byDCUrlLen);
    stream << a.m_dwValue5 << a.m_dwValue4 << a.m_dwRandomLen;
    stream.Write(a.m_pRandomNum, a.m_dwRandomLen);
    // The length test also ties kFixedBody to the fields written above: a field added there
    // without raising the constant makes every call fail here.
    if (!stream.IsGood() || block.GetTopLevelLength() != size) {
        TV_LOG(3, method, kTexts.noMemCopy);
        return CM_ERROR_OUT_OF_MEMORY;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.GetTopLevelReadPtr());
    // The block ends with this function, so the bytes must be copied out before returning.
    body.assign(bytes, bytes + size);
    return CM_OK;
}

int CZOVConfTicketFormat::EncryptV1(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                                    CAuthZOVTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen)
{
    const std::string method = Method("EncryptV1");
    TV_LOG(1, method, "");
    if (m_pEncrypt == nullptr) TV_CHECK_FAILED(method, "m_pEncrypt");
    if (m_pEncrypt == nullptr || attrib == nullptr) {
        TV_LOG(3, method, kTexts.noEncrypt);
        return CM_ERROR_NOT_INITIALIZED;
    }
    std::vector<uint8_t> body;
    int rv = WriteBody(method, *attrib, body);
    if (rv == CM_OK)
        rv = WriteTicketV1(*m_pEncrypt, kTexts, method, "", version, headerValue1, headerValue2, body.data(),
                           static_cast<uint32_t>(body.size()), ticket, ticketLen);
    // Reached after a failed write too, so the clear body does not stay behind in the work buffer.
    WipeBytes(body);
    return rv;
}

int CZOVConfTicketFormat::EncryptV2(uint32_t headerValue1, uint32_t headerValue2, CAuthZOVTicketAttributes* attrib,
                                    uint8_t*& ticket, uint32_t& ticketLen, const uint8_t* iv, int ivLen)
{
    const std::string method = Method("EncryptV2");
    TV_LOG(1, method, "");
    if (m_pSecEncrypt == nullptr) TV_CHECK_FAILED(method, "m_pSecEncrypt");
    if (m_pSecEncrypt == nullptr || attrib == nullptr) {
        TV_LOG(3, method, kTexts.noSecEncrypt);
        return CM_ERROR_NOT_INITIALIZED;
    }
    // Tested before the body is serialised, so this early return leaves no clear text to wipe.
    int rv = CheckTicketIv(method, iv, ivLen);
    if (rv != CM_OK) return rv;
    std::vector<uint8_t> plain;
    rv = WriteBody(method, *attrib, plain);
    const std::string hmacIds =
        " UserId=" + std::to_string(attrib->m_dwUserId) + " RecordID=" + std::to_string(attrib->m_dwRecordID);
    if (rv == CM_OK)
        rv = WriteTicketV2(*m_pSecEncrypt, kTexts, method, "", hmacIds, headerValue1, headerValue2, plain.data(),
                           static_cast<uint32_t>(plain.size()), kSelector, iv, ivLen, ticket, ticketLen);
    WipeBytes(plain);
    return rv;
}

int CZOVConfTicketFormat::Encrypt(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                                  CAuthZOVTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen,
                                  const uint8_t* iv, int ivLen)
{
    TV_LOG(1, Method("Encrypt"), "");
    // Only 2 selects the version-2 writer. Any other number goes to EncryptV1, which passes it on
    // as the header version, and the IV is then ignored.
    if (version == 2) return EncryptV2(headerValue1, headerValue2, attrib, ticket, ticketLen, iv, ivLen);
    return EncryptV1(version, headerValue1, headerValue2, attrib, ticket, ticketLen);
}

int CZOVConfTicketFormat::Decrypt(const uint8_t* ticket, uint32_t length, CAuthZOVTicketFormat*& header,
                                  CAuthZOVTicketAttributes*& attrib)
{
    return DecryptTicket(ticket, length, header, attrib, false);
}

int CZOVConfTicketFormat::DecryptV1(const uint8_t* ticket, uint32_t length, CAuthZOVTicketFormat*& header,
                                    CAuthZOVTicketAttributes*& attrib)
{
    return ReadTicket(false, ticket, length, header, attrib);
}

int CZOVConfTicketFormat::DecryptV2(const uint8_t* ticket, uint32_t length, CAuthZOVTicketFormat*& header,
                                    CAuthZOVTicketAttributes*& attrib)
{
    return ReadTicket(true, ticket, length, header, attrib);
}

namespace torvel::security {

// Version 2 is keyed from sharedKey alone; every other version is keyed as version 1, from
// configCode and the ingredient. TicketKeyIngredient keeps its first answer, so the environment
// setting must be in place before the first version-1 context is keyed.
int KeyTicketContext(CZOVConfEncrypt& context, uint16_t version, const char* configCode, const char* sharedKey)
{
    return version == 2 ? context.Initialize(0, nullptr, nullptr, 0, 0, 0, sharedKey, 2)
                        : context.Initialize(0, configCode, TicketKeyIngredient(), 0, 0, 0, nullptr, 1);
}

// Overwrites each string pointer in the copy with a buffer of its own, so that ReleaseTicketBody
// can run on both bodies without freeing a buffer twice. Absent strings stay null. Returns null
// when the object itself cannot be allocated.
CAuthZOVTicketAttributes* CopyTicketBody(const CAuthZOVTicketAttributes& source)
{
    auto* copy = new (std::nothrow) CAuthZOVTicketAttributes(source);
    if (copy == nullptr) return nullptr;
    copy->m_pMeetingpassword = DuplicateBytesOrNull(source.m_pMeetingpassword, source.m_dwMeetingPassLen);
    copy->m_pLiceseInfo = DuplicateBytesOrNull(source.m_pLiceseInfo, source.m_dwLiceseInfoLen);
    copy->m_pDCUrl = DuplicateBytesOrNull(source.m_pDCUrl, source.m_byDCUrlLen);
    copy->m_pRandomNum = DuplicateBytesOrNull(source.m_pRandomNum, source.m_dwRandomLen);
    return copy;
}

// The lengths must still be those the buffers were made with, as they set how much is wiped. The
// pointers end up null, so a second call does nothing.
void ReleaseTicketBody(CAuthZOVTicketAttributes& a)
{
    ReleaseBytes(a.m_pMeetingpassword, a.m_dwMeetingPassLen);
    ReleaseBytes(a.m_pLiceseInfo, a.m_dwLiceseInfoLen);
    ReleaseBytes(a.m_pRandomNum, a.m_dwRandomLen);
    ReleaseBytes(a.m_pDCUrl, a.m_byDCUrlLen);
}

// Reads the fields in the order WriteBody wrote them. On failure, strings already copied stay in
// `a`, so its owner must still release them, and bodySize is left unset.
int ParseTicketBody(std::string_view method, const uint8_t* plain, uint32_t length, CAuthZOVTicketAttributes& a,
                    uint64_t& bodySize)
{
    TicketBodyReader reader(plain, length);
    auto readString = [&](uint32_t stringLength, uint32_t limit, uint8_t*& out, const char* name) {
        return ReadTicketString(reader, method, stringLength, limit, out, name);
    };
    reader >> a.m_dwValue1 >> a.m_dwMeetingPassLen;
    CmResult rv = readString(a.m_dwMeetingPassLen, kTicketMaxStringLength, a.m_pMeetingpassword, "m_pMeetingpassword");
    if (rv != CM_OK) return rv;
    reader >> a.m_dwLiceseInfoLen;
    // Only an empty licence is accepted, so the record id always follows its length directly.
    if (a.m_dwLiceseInfoLen != 0) {
        TV_LOG(3, method, kTexts.licence);
        return CM_ERROR_INVALID_ARG;
    }
    reader >> a.m_dwRecordID >> a.m_dwUserId >> a.m_dwValue2 >> a.m_dwValue3 >> a.m_byValue1 >> a.m_dwTimeStamp >>
        a.m_dwLifeTime >> a.m_byValue2;
    // The time stamp and lifetime must really have been read before the expiry test can use them.
    if (!reader.IsGood()) {
        TV_LOG(3, method, "Error, invalid ticket, body cut short, length=" << length);
        return CM_ERROR_FAILURE;
    }
    int32_t now = 0;
    // A lifetime of 600 is accepted until the clock is more than 2400 past the time stamp. Testing
    // here spares an expired ticket the copying of the remaining strings.
    if (IsTicketExpired(a.m_dwTimeStamp, a.m_dwLifeTime, now)) {
        TV_LOG(3, method, "Ticket Expired:  current time: " << now << " m_pAuthTicketAttrib->m_dwTimeStamp "
                                                            << a.m_dwTimeStamp << " m_pAuthTicketAttrib->m_dwLifeTime "
                                                            << a.m_dwLifeTime);
        return CM_ERROR_INVALID_ARG;
    }
    reader >> a.m_byDCUrlLen;
    // 255 is the largest length one byte can hold, so this limit never causes a URL to be skipped.
    rv = readString(a.m_byDCUrlLen, 255, a.m_pDCUrl, "m_pDCUrl");
    if (rv != CM_OK) return rv;
    reader >> a.m_dwValue5 >> a.m_dwValue4 >> a.m_dwRandomLen;
    rv = readString(a.m_dwRandomLen, kTicketMaxStringLength, a.m_pRandomNum, "m_pRandomNum");
    if (rv != CM_OK) return rv;
    // Covers the fields read since the first such test; a body ending among them is refused here.
    if (!reader.IsGood()) {
        TV_LOG(3, method, "Error, invalid ticket, body cut short, length=" << length);
        return CM_ERROR_FAILURE;
    }
    // Tells the version-1 digest check where the body ends: an 8-byte password and a 16-byte
    // random number give 51 + 8 + 16 = 75, so the digest starts at offset 75.
    bodySize = uint64_t{kFixedBody} + a.m_dwMeetingPassLen + a.m_dwLiceseInfoLen + a.m_byDCUrlLen + a.m_dwRandomLen;
    return CM_OK;
}

}  // namespace torvel::security
