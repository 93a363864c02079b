/*
 * Makes and verifies tokens by building the same record twice. Make and Verify both turn the ids
 * into text with TokenData and pass it to Uniform_HMAC_SHA256; Make encodes the record as Base64,
 * while Verify decodes the token and compares it with a record computed afresh. Verify finds its
 * key in m_mapSecKey, so UpdateSharedKey must have loaded that version first, whereas Make uses
 * only the key it is given. Keys are wiped before the map lets go of them.
 */
#include "security/cb_token_format.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/session_log.h"
#include "security/conf_encrypt.h"
#include "security/crypto.h"
#include "security/ticket_common.h"

namespace {

constexpr const char* kClass = "CMediaCBTokenFormat";
constexpr uint32_t kRecordHeader = 8;
// Size of the record buffers in Make and Verify. It must stay at least kTokenLength, or
// Uniform_HMAC_SHA256 returns -1.
constexpr uint32_t kWorkBuffer = 256;

std::string Method(std::string_view operation)
{
    std::string method(kClass);
    method += "::";
    method += operation;
    return method;
}

// The separators keep different ids from giving the same text: 1, 23, 4 becomes "1_23_4" and 12,
// 3, 4 becomes "12_3_4". Any change here invalidates tokens already issued.
std::string TokenData(uint32_t site, uint32_t conf, uint32_t user)
{
    return std::to_string(site) + "_" + std::to_string(conf) + "_" + std::to_string(user);
}

void WipeKey(CCmString& key)
{
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

}  // namespace

CMediaCBTokenFormat::CMediaCBTokenFormat(const CMediaCBTokenFormat& other)
    : CCmReferenceControlT(other), m_mapSecKey(other.m_mapSecKey)
{
}

CMediaCBTokenFormat& CMediaCBTokenFormat::operator=(const CMediaCBTokenFormat& other)
{
    // Without this test a self-assignment would wipe and clear the map before copying from it.
    if (this != &other) {
        CCmReferenceControlT::operator=(other);
        CleanSecKeyMap();
        m_mapSecKey = other.m_mapSecKey;
    }
    return *this;
}

CMediaCBTokenFormat::~CMediaCBTokenFormat()
{
    TV_LOG(1, Method("~CMediaCBTokenFormat"), "");
    CleanSecKeyMap();
}

void CMediaCBTokenFormat::CleanSecKeyMap()
{
    for (auto& entry : m_mapSecKey) WipeKey(entry.second);
    m_mapSecKey.clear();
}

// Versions absent from the new map stop verifying at once, so a key being replaced has to stay in
// it for as long as its tokens should be accepted.
int CMediaCBTokenFormat::UpdateSharedKey(const std::map<int32_t, CCmString>& keys)
{
    CleanSecKeyMap();
    m_mapSecKey = keys;
    return CM_OK;
}

uint32_t CMediaCBTokenFormat::GetTicketTrimLen(const uint8_t* token, uint32_t length)
{
    return torvel::security::TicketTrimLen(token, length);
}

int CMediaCBTokenFormat::Uniform_HMAC_SHA256(const uint8_t* data, uint32_t dataLen, uint8_t* out, uint32_t outSize,
                                             const char* key, uint32_t keyLen, int32_t keyVersion)
{
    // Refusing fewer than 40 bytes also keeps outSize - kRecordHeader below from wrapping round.
    if (out == nullptr || outSize < kTokenLength) return -1;
    if (data == nullptr || dataLen == 0 || key == nullptr) return -2;
    const uint32_t version = static_cast<uint32_t>(keyVersion);
    // The version is stored high byte first: 258 becomes 00 00 01 02. A negative version keeps its
    // bit pattern, so -1 becomes FF FF FF FF and Verify reads it back as -1.
    const uint8_t header[kRecordHeader] = {'G', '1', 0xFF, 0xFF, static_cast<uint8_t>(version >> 24),
                                           static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 8),
                                           static_cast<uint8_t>(version)};
    std::copy(header, header + kRecordHeader, out);
    // The header goes in front of the data under the MAC, so changing the version in a finished
    // token makes it fail even if that version has a key.
    std::vector<uint8_t> work(header, header + kRecordHeader);
    work.insert(work.end(), data, data + dataLen);
    uint8_t* mac = nullptr;
    uint32_t macLength = 0;
    if (ICmCrypto::HMacSha256(work.data(), static_cast<uint32_t>(work.size()), reinterpret_cast<const uint8_t*>(key),
                              keyLen, mac, macLength) != CM_OK ||
        mac == nullptr) {
        return static_cast<int>(kRecordHeader);
    }
    // At least 32 bytes are left after the header, which is the size of an HMAC-SHA256 result; 8 +
    // 32 gives the 40 that Make and Verify test for.
    if (macLength <= outSize - kRecordHeader) std::copy(mac, mac + macLength, out + kRecordHeader);
    // The MAC buffer comes from HMacSha256 and has to be given back here once copied.
    torvel::security::ReleaseBytes(mac, macLength);
    return static_cast<int>(kRecordHeader + macLength);
}

// On failure token keeps its previous content, since it is assigned only after both the MAC and
// the encoding have succeeded.
int CMediaCBTokenFormat::Make(uint32_t dwSiteID, uint32_t dwConfID, uint32_t dwUserID, int32_t keyVersion,
                              const CCmString& strSharedKey, CCmString& token)
{
    const std::string method = Method("Make");
    TV_LOG(1, method, "CMediaCBTokenFormat::Make() dwSiteID = " << dwSiteID << " dwConfID = " << dwConfID
                                                                 << " dwUserID = " << dwUserID << " key version = "
                                                                 << keyVersion << " strSharedKey=***");
    const std::string data = TokenData(dwSiteID, dwConfID, dwUserID);
    uint8_t record[kWorkBuffer] = {};
    const int length = Uniform_HMAC_SHA256(reinterpret_cast<const uint8_t*>(data.data()),
                                           static_cast<uint32_t>(data.size()), record, sizeof record,
                                           strSharedKey.data(), static_cast<uint32_t>(strSharedKey.size()), keyVersion);
    // A record without its MAC would be a token nobody can verify.
    if (length != static_cast<int>(kTokenLength)) {
        TV_LOG(3, method, " Error to HMacSha256 token, length=" << length);
        return CM_ERROR_FAILURE;
    }
    CMediaConfEncrypt encoder;
    uint8_t* text = nullptr;
    uint32_t textLength = 0;
    // The third argument selects the direction: 1 encodes here, and Verify passes 0 to decode.
    if (encoder.Base64(record, kTokenLength, 1, text, textLength, 0) != CM_OK) {
        TV_LOG(3, method, " confEncrypt Base64 error");
        return CM_ERROR_FAILURE;
    }
    token.assign(reinterpret_cast<const char*>(text), textLength);
    return CM_OK;
}

int CMediaCBTokenFormat::Verify(const uint8_t* token, uint32_t length, uint32_t dwSiteID, uint32_t dwConfID,
                                uint32_t dwUserID)
{
    const std::string method = Method("Verify");
    TV_LOG(1, method, "");
    CMediaConfEncrypt decoder;
    uint8_t* decoded = nullptr;
    uint32_t decodedLength = 0;
    // A null token is passed on with length 0, so GetTicketTrimLen is not called with it.
    if (decoder.Base64(token, token ? GetTicketTrimLen(token, length) : 0, 0, decoded, decodedLength, 1) != CM_OK) {
        TV_LOG(3, method, "Error to Base64 decode");
        return CM_ERROR_FAILURE;
    }
    // Every field is read from the record, so its length is checked first.
    if (decodedLength != kTokenLength) {
        TV_LOG(3, method, "Error verify token failure, decoded length=" << decodedLength);
        return CM_ERROR_FAILURE;
    }
    const uint8_t* tag = decoded;
    // Each byte is widened to unsigned before its shift, because a first byte of 0x80 or more
    // shifted by 24 would not fit a signed int. Bytes 00 00 01 02 give 258.
    const int32_t version = static_cast<int32_t>(uint32_t{decoded[4]} << 24 | uint32_t{decoded[5]} << 16 |
                                                 uint32_t{decoded[6]} << 8 | decoded[7]);
    TV_LOG(1, method, "  dwSiteID = " << dwSiteID << " dwConfID = " << dwConfID << " dwUserID = " << dwUserID
                                      << " key version = " << version);
    // The version is still unproven at this point and does no more than choose a key; the
    // comparison at the end confirms it, because the recomputed record contains it too.
    auto key = m_mapSecKey.find(version);
    if (key == m_mapSecKey.end()) {
        TV_LOG(3, method, " Error can't ger correct key version = " << version);
        return CM_ERROR_FAILURE;
    }
    // The full comparison below would reject these bytes as well; testing them here gives a wrong
    // algorithm mark its own log line. Bytes 2 and 3 are checked only by that comparison.
    if (tag[0] != 'G' || tag[1] != '1') {
        TV_LOG(3, method, "invalid algrithm: " << static_cast<char>(tag[0]) << static_cast<char>(tag[1]));
        return CM_ERROR_FAILURE;
    }
    const std::string data = TokenData(dwSiteID, dwConfID, dwUserID);
    uint8_t record[kWorkBuffer] = {};
    const int recordLength = Uniform_HMAC_SHA256(reinterpret_cast<const uint8_t*>(data.data()),
                                                 static_cast<uint32_t>(data.size()), record, sizeof record,
                                                 key->second.data(), static_cast<uint32_t>(key->second.size()), version);
    // Catches the short result 8 of a failed HMAC as well as the negative error codes, which are
    // tested before the cast to unsigned.
    if (recordLength < 1 || static_cast<uint32_t>(recordLength) != decodedLength) {
        TV_LOG(3, method, "Error verify token failure");
        return CM_ERROR_FAILURE;
    }
    // Constant time; only the position is logged, never a MAC byte.
    const int32_t index = torvel::security::ConstantTimeFirstDifference(record, decoded, kTokenLength);
    // The record holds the correct MAC for these ids even when the token offered was wrong, so it
    // is wiped before either result is returned. A negative index means that no byte differed.
    OPENSSL_cleanse(record, sizeof record);
    if (index >= 0) {
        TV_LOG(3, method, " Error, verify token buffer[" << index << "] differs from lpBase64Tmp[" << index << "]");
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}
