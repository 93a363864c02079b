#pragma once

// CB tokens: the Base64 text of a 40-byte record that binds a site, conference and user id
// to a shared key of a given version:
//   "G1", FF FF, BE32 key version, HMAC-SHA256(key, bytes 0..7 || "<site>_<conf>_<user>").
// Make takes the key from the caller; Verify looks it up by the token's version in the map
// the host loads with UpdateSharedKey. Single thread.

#include <cstdint>
#include <map>

#include <torvel/export.h>

#include "dorn/reference_control.h"
#include "dorn/string.h"

class TORVEL_API CMediaCBTokenFormat : public CCmReferenceControlT<CCmMutexNullSingleThread> {
public:
    CMediaCBTokenFormat() = default;
    CMediaCBTokenFormat(const CMediaCBTokenFormat& other);
    CMediaCBTokenFormat& operator=(const CMediaCBTokenFormat& other);
    ~CMediaCBTokenFormat() override;

    virtual uint32_t AddReference() { return CCmReferenceControlT::AddReference(); }
    virtual uint32_t ReleaseReference() { return CCmReferenceControlT::ReleaseReference(); }

    void CleanSecKeyMap();
    // Replaces the whole key map with a copy of `keys` (raw HMAC key bytes by version).
    int UpdateSharedKey(const std::map<int32_t, CCmString>& keys);
    // Fails when the MAC cannot be computed or the text cannot be encoded.
    int Make(uint32_t dwSiteID, uint32_t dwConfID, uint32_t dwUserID, int32_t keyVersion,
             const CCmString& strSharedKey, CCmString& token);
    // 0 when the token is genuine for these ids, else 0x46004001.
    int Verify(const uint8_t* token, uint32_t length, uint32_t dwSiteID, uint32_t dwConfID, uint32_t dwUserID);

    // Writes the record into `out`; returns its length (40), -1 when out is null or smaller
    // than 40, -2 when data or key is missing or data is empty, 8 when the HMAC failed (only
    // the first 8 bytes written).
    static int Uniform_HMAC_SHA256(const uint8_t* data, uint32_t dataLen, uint8_t* out, uint32_t outSize,
                                   const char* key, uint32_t keyLen, int32_t keyVersion);

    static constexpr uint32_t kTokenLength = 40;

private:
    static uint32_t GetTicketTrimLen(const uint8_t* token, uint32_t length);

    std::map<int32_t, CCmString> m_mapSecKey;
};
