#pragma once

// The two key contexts of tickets and tokens (see conf_encrypt_base.h).

#include <cstdint>

#include <torvel/export.h>

#include "security/conf_encrypt_base.h"

// Conference tickets and CB tokens.
//   key type 0, version 1: MD5(key ingredient) || MD5(config code), AES-256;
//   key type 0, version 2: from a URL-safe Base64 shared key of 32 bytes, the AES key
//       HMAC(shared, "1") and the HMAC key HMAC(shared, AES key || "2");
//   key type 1, version 1 / 2: MD5 / SHA-256 of strConfigRN || BE32 MeetingNumber ||
//       BE32 ConfId || BE32 dwSiteID (AES-128 / AES-256).
// Another version of key type 0 or 1, or another key type, derives nothing and returns 0.
class TORVEL_API CMediaConfEncrypt : public CConfEncryptBase {
public:
    CMediaConfEncrypt();
    CMediaConfEncrypt(const CMediaConfEncrypt&) = default;
    CMediaConfEncrypt& operator=(const CMediaConfEncrypt&) = default;
    ~CMediaConfEncrypt() override = default;

    int Initialize(uint8_t keyType, const char* strConfigRN, const char* keyIngredient, uint32_t ConfId,
                   uint32_t dwSiteID, uint32_t MeetingNumber, int bStream, const char* sharedKey,
                   uint16_t wKeyVersion);
};

// Recording tickets: the data key is keyed by the recording id (strConfigRN ||
// BE32 dwRecordID || BE32 dwSiteID), and every version but 2 takes the version-1 rule.
class TORVEL_API CZOVConfEncrypt : public CConfEncryptBase {
public:
    CZOVConfEncrypt();
    CZOVConfEncrypt(const CZOVConfEncrypt&) = default;
    CZOVConfEncrypt& operator=(const CZOVConfEncrypt&) = default;
    ~CZOVConfEncrypt() override = default;

    int Initialize(uint8_t keyType, const char* strConfigRN, const char* keyIngredient, uint32_t dwRecordID,
                   uint32_t dwSiteID, int bStream, const char* sharedKey, uint16_t wKeyVersion);
};
