/*
 * Writes conference ticket bodies and reads them back, leaving the encryption, checksums and outer
 * ticket layout to the shared ticket codec. On the way out, the Encrypt methods choose a version,
 * WriteBody lays out the attributes in plain bytes, and WriteTicketV1 or WriteTicketV2 turns them
 * into a ticket. On the way in, ParseTicketBody reads the fixed fields and strings, and
 * ParseTicketTrailer reads the optional end that version 2 adds. Writer and parsers must agree
 * field by field, so a layout change has to be made in both. The encrypting methods need the
 * member contexts in place first and report CM_ERROR_NOT_INITIALIZED otherwise.
 */
#include "security/conf_ticket_format.h"

#include <new>

#include "dorn/byte_stream.h"
#include "dorn/message_block.h"
#include "foundation/session_log.h"
#include "security/ticket_codec_core.h"
#include "security/ticket_common.h"

using namespace torvel::security;

namespace {

constexpr const char* kClass = "CMediaConfTicketFormat";
// Size of a body whose strings are all empty: thirteen 4-byte fields and four 1-byte fields, 52 +
// 4 = 56. A field added to WriteBody has to be counted here too, or its final size check fails.
constexpr uint32_t kFixedBody = 56;
// The same body with an 8-byte conference id in place of the 4-byte one.
constexpr uint32_t kFixedBody64 = 60;

// The entries are matched to TicketCodecTexts by position, so their order must be kept. The
// closing kTicketMaxLength is the maxBody limit that WriteBody enforces.
const TicketCodecTexts kTexts = {
    " Error for m_pEncrypt is NULL",
    " Error for m_pSecEncrypt is NULL",
    "Error to Base64 decode",
    " m_pAuthTicketFormat->m_dwLength ",
    " too low memory to allocate m_pAuthTicketFormat->m_pEncryptedAttributes",
    " Error to DecryptoEx attribute",
    " too low memory to allocate CAuthTicketAttributes",
    " Error, LiceseInfo is not corrected ",
    " Error to MD5 attribute",
    " Error, invalid ticket lpEncryptOutData[i] differs from lpMD5String[i], i=",
    " Error to HMacSHA256 attribute",
    " Error, invalid ticket lpEncryptOutData[i] differs from lpHMacSha256String[i], i=",
    " Error for iSize is too large ",
    " too low memory to duplicatechained mbattribute",
    " m_pEncrypt encrypt error",
    " m_pEncrypt Ek data error",
    " m_pSecEncrypt Ek data error",
    " m_pSecEncrypt HMacSha256 error",
    " m_pEncrypt Base64 error",
    " m_pSecEncrypt Base64 error",
    kTicketMaxLength,
};

// The first byte is the highest: 00 00 01 02 gives 258. Widening each byte to uint32_t first keeps
// a top byte of 128 or more from being shifted into the sign bit of an int.
uint32_t ReadBe32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

CMediaConfTicketFormat::CMediaConfTicketFormat() : CTicketCodecT(kClass, kTexts) {}

// The base class copies its own state; the selector is the one member handled here, and a new
// member would have to be added both here and in the assignment operator.
CMediaConfTicketFormat::CMediaConfTicketFormat(const CMediaConfTicketFormat& other)
    : CTicketCodecT(other), m_encryptUseKey(other.m_encryptUseKey)
{
}

CMediaConfTicketFormat& CMediaConfTicketFormat::operator=(const CMediaConfTicketFormat& other)
{
    CTicketCodecT::operator=(other);
    m_encryptUseKey = other.m_encryptUseKey;
    return *this;
}

CMediaConfTicketFormat::~CMediaConfTicketFormat() { TV_LOG(1, Method("~CMediaConfTicketFormat"), ""); }

uint32_t CMediaConfTicketFormat::GetTicketTrimLen(const uint8_t* ticket, uint32_t len)
{
    TV_LOG(1, "CMediaConfTicketFormat::GetTicketTrimLen", "");
    return TicketTrimLen(ticket, len);
}

int CMediaConfTicketFormat::Initialize(const char* configCode, const char* sharedKey)
{
    return InitializeKeys(configCode, sharedKey, " Error for m_pEncrypt is NULL!");
}

// Stores any value unchecked. Only Encrypt with version 2 uses it; the 64-bit conference id
// methods take their selector as an argument.
int CMediaConfTicketFormat::SetEncrypt(uint8_t selector)
{
    m_encryptUseKey = selector;
    return CM_OK;
}

// Produces the plain body in `body`, or fails and leaves `body` untouched. A non-null confId64
// replaces m_dwConfId, and `trailer` adds the part that only version 2 carries.
int CMediaConfTicketFormat::WriteBody(const CAuthTicketAttributes& a, const uint64_t* confId64, bool trailer,
                                      std::vector<uint8_t>& body) const
{
    const std::string method = Method(trailer ? "EncryptV2" : "EncryptV1");
    // Summed in 64 bits so that large string lengths cannot wrap round and slip under the limit.
    // With empty strings, a nonzero m_dwValue6 and a 4-byte call-in location id, a version-2 body
    // takes 56 + 4 + 1 + 4 = 65 bytes.
    const uint64_t size = uint64_t{confId64 ? kFixedBody64 : kFixedBody} + a.m_dwMeetingPassLen +
                          a.m_dwLiceseInfoLen + a.m_byMCCUrlLen + a.m_dwRandomLen +
                          (trailer ? (a.m_dwValue6 ? 4u : 0u) + 1u + a.m_dwCallInLocationIDLen : 0u);
    if (size > kTexts.maxBody) {
        TV_LOG(3, method, kTexts.tooLarge << size);
        return CM_ERROR_FAILURE;
    }
    // A length without its bytes is refused before anything is written. The call-in location id
    // counts only with a trailer, because version 1 does not write it.
    if ((a.m_dwMeetingPassLen && !a.m_pMeetingpassword) || (a.m_dwLiceseInfoLen && !a.m_pLiceseInfo) ||
        (a.m_byMCCUrlLen && !a.m_dwMCCUrl) || (a.m_dwRandomLen && !a.m_pRandomNum) ||
        (trailer && a.m_dwCallInLocationIDLen && !a.m_pCallInLocationID)) {
        TV_LOG(3, method, " Error, a byte string is missing behind its length" << TicketIds(a));
        return CM_ERROR_INVALID_ARG;
    }
    // The reader takes m_dwValue6 only where its first byte cannot be read as the length
    // of the call-in location id; such a trailer would not read back as written.
    if (trailer && a.m_dwValue6 != 0 && (a.m_dwValue6 >> 24) == 4u + a.m_dwCallInLocationIDLen) {
        // Take an id of 3 bytes and an m_dwValue6 whose first byte is 7. The trailer is 4 + 1 + 3
        // = 8 bytes, and the reader would see the 7 followed by exactly 7 bytes and take them all
        // as the id.
        TV_LOG(3, method, " Error, m_dwValue6 reads as a call-in location id length, m_dwValue6=" << a.m_dwValue6
                                                                                               << TicketIds(a));
        return CM_ERROR_INVALID_ARG;
    }
    CCmMessageBlock block(static_cast<uint32_t>(size));
    // The stream has to write in network byte order, because ParseTicketTrailer reads m_dwValue6
    // back with ReadBe32.
    CCmByteStreamNetwork stream(block);
    // Each string follows its own length, and the order of fields is the one ParseTicketBody
    // expects.
    stream << a.m_dwValue1 << a.m_dwMeetingPassLen;
    stream.Write(a.m_pMeetingpassword, a.m_dwMeetingPassLen);
    stream << a.m_dwLiceseInfoLen;
    stream.Write(a.m_pLiceseInfo, a.m_dwLiceseInfoLen);
    stream << a.m_dwValue2 << a.m_dwValue3;
    // The wide id takes 8 bytes and moves every later field by 4, which is why the size above
    // starts from kFixedBody64 in that case.
    if (confId64)
        stream << *confId64;
    else
        stream << a.m_dwConfId;
    stream << a.m_dwSiteID << a.m_dwUserId << a.m_dwValue4 << a.m_byValue1 << a.m_dwTimeStamp << a.m_dwLifeTime
           << a.m_byValue2 << a.m_byValue3 << a.m_byMCCUrlLen;
    stream.Write(a.m_dwMCCUrl, a.m_byMCCUrlLen);
    stream << a.m_dwValue5 << a.m_dwRandomLen;
    stream.Write(a.m_pRandomNum, a.m_dwRandomLen);
    if (trailer) {
        // A zero m_dwValue6 is left out without a marker, while the length byte is written even
        // for an empty id. The reader has to tell the two forms apart by length.
        if (a.m_dwValue6 != 0) stream << a.m_dwValue6;
        stream << a.m_dwCallInLocationIDLen;
        stream.Write(a.m_pCallInLocationID, a.m_dwCallInLocationIDLen);
    }
    // Compares what was written with the size computed at the top, so a field missing from either
    // side fails here instead of giving a ticket of the wrong length.
    if (!stream.IsGood() || block.GetTopLevelLength() != size) {
        TV_LOG(3, method, kTexts.noMemCopy << TicketIds(a));
        return CM_ERROR_OUT_OF_MEMORY;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.GetTopLevelReadPtr());
    // The block is local, so the bytes are copied out before it goes away.
    body.assign(bytes, bytes + size);
    return CM_OK;
}

// Serves both id widths; a non-null confId64 selects the wide one. The version byte is passed on
// unchecked, and m_dwValue6 and the call-in location id are not part of the ticket.
int CMediaConfTicketFormat::EncryptV1(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                                      CAuthTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen,
                                      const uint64_t* confId64)
{
    const std::string method = Method(confId64 ? "EncryptIn64ConfIDV1" : "EncryptV1");
    TV_LOG(1, method, "");
    if (m_pEncrypt == nullptr) TV_CHECK_FAILED(method, "m_pEncrypt");
    if (m_pEncrypt == nullptr || attrib == nullptr) {
        TV_LOG(3, method, kTexts.noEncrypt);
        return CM_ERROR_NOT_INITIALIZED;
    }
    std::vector<uint8_t> body;
    int rv = WriteBody(*attrib, confId64, false, body);
    if (rv == CM_OK)
        rv = WriteTicketV1(*m_pEncrypt, kTexts, method, TicketIds(*attrib), version, headerValue1, headerValue2,
                           body.data(), static_cast<uint32_t>(body.size()), ticket, ticketLen);
    // The plain body can hold the meeting password, so it is wiped on success and on failure.
    WipeBytes(body);
    return rv;
}

// Works like EncryptV1, but with m_pSecEncrypt, a caller's IV, a selector and the trailer.
int CMediaConfTicketFormat::EncryptV2(uint32_t headerValue1, uint32_t headerValue2, CAuthTicketAttributes* attrib,
                                      uint8_t*& ticket, uint32_t& ticketLen, const uint8_t* iv, int ivLen,
                                      uint8_t selector, const uint64_t* confId64)
{
    const std::string method = Method(confId64 ? "EncryptIn64ConfIDV2" : "EncryptV2");
    TV_LOG(1, method, "");
    if (m_pSecEncrypt == nullptr) TV_CHECK_FAILED(method, "m_pSecEncrypt");
    if (m_pSecEncrypt == nullptr || attrib == nullptr) {
        TV_LOG(3, method, kTexts.noSecEncrypt);
        return CM_ERROR_NOT_INITIALIZED;
    }
    // The IV is checked before the body is built, so a refused one returns with no plain bytes to
    // wipe.
    int rv = CheckTicketIv(method, iv, ivLen);
    if (rv != CM_OK) return rv;
    std::vector<uint8_t> plain;
    rv = WriteBody(*attrib, confId64, true, plain);
    // Taken only after the null check above, since it reads from attrib.
    const std::string ids = TicketIds(*attrib);
    if (rv == CM_OK)
        rv = WriteTicketV2(*m_pSecEncrypt, kTexts, method, ids, ids, headerValue1, headerValue2, plain.data(),
                           static_cast<uint32_t>(plain.size()), selector, iv, ivLen, ticket, ticketLen);
    WipeBytes(plain);
    return rv;
}

int CMediaConfTicketFormat::EncryptIn64ConfIDV1(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                                                CAuthTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen,
                                                uint64_t confId)
{
    // The address of the by-value parameter is enough, because it is used only during this call.
    return EncryptV1(version, headerValue1, headerValue2, attrib, ticket, ticketLen, &confId);
}

int CMediaConfTicketFormat::EncryptIn64ConfIDV2(uint32_t headerValue1, uint32_t headerValue2,
                                                CAuthTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen,
                                                uint64_t confId, const uint8_t* iv, int ivLen, uint8_t selector)
{
    // This line runs before EncryptV2 has checked attrib, so it tests for null itself. The
    // conversion to unsigned prints the one-byte length as a number and not as a character.
    TV_LOG(1, Method("EncryptIn64ConfIDV2"),
           "pAttrib->m_dwCallInLocationIDLen = " << (attrib ? unsigned{attrib->m_dwCallInLocationIDLen} : 0u));
    return EncryptV2(headerValue1, headerValue2, attrib, ticket, ticketLen, iv, ivLen, selector, &confId);
}

// Version 2 is the only value that takes the second path. Any other, 3 for example, goes to
// EncryptV1 with that number, and the IV is then ignored.
int CMediaConfTicketFormat::Encrypt(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                                    CAuthTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen,
                                    const uint8_t* iv, int ivLen)
{
    const std::string method = Method("Encrypt");
    TV_LOG(1, method, "");
    TV_LOG(1, method, "version = " << unsigned{version});
    TV_LOG(1, method, "CMediaConfTicketFormat:Encrypt, m_encryptUseKey = " << unsigned{m_encryptUseKey});
    if (version == 2)
        return EncryptV2(headerValue1, headerValue2, attrib, ticket, ticketLen, iv, ivLen, m_encryptUseKey, nullptr);
    return EncryptV1(version, headerValue1, headerValue2, attrib, ticket, ticketLen, nullptr);
}

// Chooses the version by the same rule as Encrypt, but takes the selector from the caller and
// ignores m_encryptUseKey.
int CMediaConfTicketFormat::EncryptIn64ConfID(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                                              CAuthTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen,
                                              uint64_t confId, const uint8_t* iv, int ivLen, uint8_t selector)
{
    TV_LOG(1, Method("EncryptIn64ConfID"), "");
    if (version == 2)
        return EncryptIn64ConfIDV2(headerValue1, headerValue2, attrib, ticket, ticketLen, confId, iv, ivLen, selector);
    return EncryptIn64ConfIDV1(version, headerValue1, headerValue2, attrib, ticket, ticketLen, confId);
}

int CMediaConfTicketFormat::Decrypt(const uint8_t* ticket, uint32_t length, CAuthTicketFormat*& header,
                                    CAuthTicketAttributes*& attrib)
{
    return DecryptTicket(ticket, length, header, attrib, true);
}

// DecryptV1 and DecryptV2 share ReadTicket and differ only in its first argument, so the caller
// has to know the version; GetVersion can supply it.
int CMediaConfTicketFormat::DecryptV1(const uint8_t* ticket, uint32_t length, CAuthTicketFormat*& header,
                                      CAuthTicketAttributes*& attrib)
{
    return ReadTicket(false, ticket, length, header, attrib);
}

int CMediaConfTicketFormat::DecryptV2(const uint8_t* ticket, uint32_t length, CAuthTicketFormat*& header,
                                      CAuthTicketAttributes*& attrib)
{
    return ReadTicket(true, ticket, length, header, attrib);
}

namespace torvel::security {

// Both branches use key type 0, which takes no ids, so those are passed as 0. Version 2 needs only
// the shared key. Every other version is passed on as a literal 1, because Initialize derives
// nothing for an unknown one.
int KeyTicketContext(CMediaConfEncrypt& context, uint16_t version, const char* configCode, const char* sharedKey)
{
    return version == 2 ? context.Initialize(0, nullptr, nullptr, 0, 0, 0, 0, sharedKey, 2)
                        : context.Initialize(0, configCode, TicketKeyIngredient(), 0, 0, 0, 0, nullptr, 1);
}

// Each string pointer is replaced by a duplicate, so that source and copy can both go through
// ReleaseTicketBody. A null return means the object itself could not be allocated; a string that
// could not be duplicated is a null pointer beside its length, which WriteBody refuses.
CAuthTicketAttributes* CopyTicketBody(const CAuthTicketAttributes& source)
{
    auto* copy = new (std::nothrow) CAuthTicketAttributes(source);
    if (copy == nullptr) return nullptr;
    copy->m_pMeetingpassword = DuplicateBytesOrNull(source.m_pMeetingpassword, source.m_dwMeetingPassLen);
    copy->m_pLiceseInfo = DuplicateBytesOrNull(source.m_pLiceseInfo, source.m_dwLiceseInfoLen);
    copy->m_dwMCCUrl = DuplicateBytesOrNull(source.m_dwMCCUrl, source.m_byMCCUrlLen);
    copy->m_pRandomNum = DuplicateBytesOrNull(source.m_pRandomNum, source.m_dwRandomLen);
    copy->m_pCallInLocationID = DuplicateBytesOrNull(source.m_pCallInLocationID, source.m_dwCallInLocationIDLen);
    return copy;
}

// Releases the strings only; the attributes object stays with the caller. A new string field must
// be added here and in CopyTicketBody.
void ReleaseTicketBody(CAuthTicketAttributes& a)
{
    ReleaseBytes(a.m_pMeetingpassword, a.m_dwMeetingPassLen);
    ReleaseBytes(a.m_pLiceseInfo, a.m_dwLiceseInfoLen);
    ReleaseBytes(a.m_pRandomNum, a.m_dwRandomLen);
    ReleaseBytes(a.m_dwMCCUrl, a.m_byMCCUrlLen);
    ReleaseBytes(a.m_pCallInLocationID, a.m_dwCallInLocationIDLen);
}

// Shows the 32-bit m_dwConfId, also in the log lines of the methods that write a 64-bit id.
std::string TicketIds(const CAuthTicketAttributes& body)
{
    return " UserId=" + std::to_string(body.m_dwUserId) + " ConfId=" + std::to_string(body.m_dwConfId);
}

// Fills `a` in the order WriteBody uses, with a 4-byte conference id. On failure, strings already
// read stay in `a`, and this function does not release them.
int ParseTicketBody(std::string_view method, const uint8_t* plain, uint32_t length, CAuthTicketAttributes& a,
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
    // Only an empty licence field is accepted, so no string is read at this point and a body
    // written with m_pLiceseInfo is refused.
    if (a.m_dwLiceseInfoLen != 0) {
        TV_LOG(3, method, kTexts.licence);
        return CM_ERROR_INVALID_ARG;
    }
    reader >> a.m_dwValue2 >> a.m_dwValue3 >> a.m_dwConfId >> a.m_dwSiteID >> a.m_dwUserId >> a.m_dwValue4 >>
        a.m_byValue1 >> a.m_dwTimeStamp >> a.m_dwLifeTime >> a.m_byValue2 >> a.m_byValue3 >> a.m_byMCCUrlLen;
    // The length is a single byte, so 255 is simply the largest value it can have.
    rv = readString(a.m_byMCCUrlLen, 255, a.m_dwMCCUrl, "m_dwMCCUrl");
    if (rv != CM_OK) return rv;
    reader >> a.m_dwValue5;
    // One test covers the whole run of reads above. It has to come before the expiry check, which
    // would otherwise judge times that a short body never supplied.
    if (!reader.IsGood()) {
        TV_LOG(3, method, " Error, invalid ticket, body cut short, length=" << length);
        return CM_ERROR_FAILURE;
    }
    int32_t now = 0;
    // An expired ticket is refused before its last string is read, with a code different from that
    // of a body cut short.
    if (IsTicketExpired(a.m_dwTimeStamp, a.m_dwLifeTime, now)) {
        TV_LOG(3, method, " Ticket Expired! current time=" << now << " m_pAuthTicketAttrib->m_dwTimeStamp "
                                                           << a.m_dwTimeStamp << " m_pAuthTicketAttrib->m_dwLifeTime "
                                                           << a.m_dwLifeTime << " m_pAuthTicketAttrib->m_dwSiteID="
                                                           << a.m_dwSiteID << TicketIds(a));
        return CM_ERROR_INVALID_ARG;
    }
    reader >> a.m_dwRandomLen;
    rv = readString(a.m_dwRandomLen, kTicketMaxStringLength, a.m_pRandomNum, "m_pRandomNum");
    if (rv != CM_OK) return rv;
    // Tested again because the last length and its string were read after the first test.
    if (!reader.IsGood()) {
        TV_LOG(3, method, " Error, invalid ticket, body cut short, length=" << length);
        return CM_ERROR_FAILURE;
    }
    // Adds up what the reads above consumed, which is where a trailer would begin. With an 8-byte
    // password, a 20-byte URL and 16 random bytes it is 56 + 8 + 0 + 20 + 16 = 100.
    bodySize = uint64_t{kFixedBody} + a.m_dwMeetingPassLen + a.m_dwLiceseInfoLen + a.m_byMCCUrlLen + a.m_dwRandomLen;
    return CM_OK;
}

// Works out the trailer's form from `left`, the number of bytes at `t`. bodyLength, bodySize and
// self serve the log line only.
int ParseTicketTrailer(std::string_view method, const uint8_t* t, uint32_t left, uint32_t bodyLength,
                       uint64_t bodySize, CAuthTicketAttributes& a, const void* self)
{
    TV_LOG(1, method, "total len=" << bodyLength << " iSize=" << bodySize << " leftLen=" << left << ", this = "
                                   << torvel::ThisText(self));
    // A body without a trailer is valid and leaves m_dwValue6 and the id fields as they were.
    // Returning here also keeps t[0] from being read when there are no bytes.
    if (left == 0) {
        TV_LOG(3, method, "not enough length for m_pAuthTicketFormat->m_pCallInLocationID, leftLen=" << 0);
        return CM_OK;
    }
    // Written as [m_dwValue6 when not 0][length][id]. The form that accounts for every
    // byte exactly wins; the writer refuses the trailers that both forms would fit.
    uint32_t start = 1;
    uint32_t idLength = t[0];
    // The bytes 03 x y z match here, since 4 == 1 + 3, and give a 3-byte id. This test must stay
    // ahead of the one for 4 bytes, which would take them as m_dwValue6.
    if (left == 1 + idLength) {
        // no m_dwValue6
    } else if (left >= 5 && left == 5u + t[4] && ReadBe32(t) != 0) {
        // For 00 00 00 09 02 x y the first test fails, as 7 is not 1 + 0, while 5 + 2 = 7 fits.
        // m_dwValue6 becomes 9 and the id is the two bytes from offset 5.
        a.m_dwValue6 = ReadBe32(t);
        idLength = t[4];
        start = 5;
    } else if (left == 4) {
        a.m_dwValue6 = ReadBe32(t);  // m_dwValue6 alone, no length byte
        return CM_OK;
    } else if (idLength > left - 1) {
        // The length byte promises more than is there. `left` is at least 1 at this point, so left
        // - 1 cannot wrap.
        TV_LOG(3, method, "invalid format, m_dwCallInLocationIDLen=" << idLength << " > leftLen=" << left - 1
                                                                    << " ConfId=" << a.m_dwConfId);
        return CM_ERROR_FAILURE;
    }
    // Also reached when bytes are left over: with 3 bytes and a length of 1, the id is one byte
    // and the last byte is ignored. The cast loses nothing, since idLength came from a single
    // byte.
    a.m_dwCallInLocationIDLen = static_cast<uint8_t>(idLength);
    if (idLength == 0) return CM_OK;
    a.m_pCallInLocationID = DuplicateBytes(t + start, idLength);
    if (a.m_pCallInLocationID == nullptr) {
        // Keeps the length in step with the null pointer, so later code does not expect id bytes.
        a.m_dwCallInLocationIDLen = 0;
        TV_LOG(3, method, "too low memory to allocate m_pAuthTicketFormat->m_pCallInLocationID" << TicketIds(a));
        return CM_ERROR_OUT_OF_MEMORY;
    }
    TV_LOG(1, method, " m_dwCallInLocationIDLen=" << idLength
                                                  << " m_pCallInLocationID[0]=" << unsigned{a.m_pCallInLocationID[0]});
    return CM_OK;
}

}  // namespace torvel::security

int CMediaConfTicketFormat::GetVersion(const uint8_t* ticket, uint32_t length, uint8_t& version)
{
    const std::string method = "CMediaConfTicketFormat::GetVersion";
    TV_LOG(1, method, "");
    if (ticket == nullptr) {
        TV_LOG(3, method, " Error for strTicket is NULL");
        return CM_ERROR_NOT_INITIALIZED;
    }
    // No key is set on this context, because the version is the first decoded byte and is read
    // without decrypting anything.
    CMediaConfEncrypt context;
    uint8_t* decoded = nullptr;
    uint32_t decodedLength = 0;
    // As in Decrypt: a second suffix is left out of the version read (see ticket_codec.h).
    const uint32_t trimmed = TicketTrimLen(ticket, TicketTrimLen(ticket, length));
    if (DecodeTicket(context, method, "Error to Base64 decode", ticket, trimmed, true, decoded, decodedLength) !=
        CM_OK)
        return CM_ERROR_FAILURE;
    // When nothing was decoded, `version` keeps the caller's value although the result is CM_OK,
    // so callers should set it beforehand.
    if (decodedLength > 0) version = decoded[0];
    return CM_OK;
}

// Pointer form of the method above. The null test comes first because the pointer is dereferenced
// to make the call.
int CMediaConfTicketFormat::GetVersion(const uint8_t* ticket, uint32_t length, uint8_t* version)
{
    if (version == nullptr) {
        TV_CHECK_FAILED("CMediaConfTicketFormat::GetVersion", "version");
        return CM_ERROR_NOT_INITIALIZED;
    }
    return GetVersion(ticket, length, *version);
}
