#pragma once

// Conference tickets: writes them for the host and reads them back (see
// ticket_codec_core.h for the two formats). The version-1 key comes from a configuration
// code and the key ingredient setting, the version-2 keys from a 32-byte shared key.
//
// Results stay owned by the codec: a ticket text until the next Base64 operation of the
// context that wrote it, the header and body of a read until the next read. Single thread.

#include <cstdint>
#include <string>
#include <vector>

#include <torvel/export.h>

#include "security/conf_encrypt.h"
#include "security/ticket_attributes.h"
#include "security/ticket_codec.h"

class TORVEL_API CMediaConfTicketFormat
    : public torvel::security::CTicketCodecT<CMediaConfEncrypt, CAuthTicketFormat, CAuthTicketAttributes> {
public:
    CMediaConfTicketFormat();
    // Copies get their own contexts, header and body (nothing is released twice).
    CMediaConfTicketFormat(const CMediaConfTicketFormat& other);
    CMediaConfTicketFormat& operator=(const CMediaConfTicketFormat& other);
    ~CMediaConfTicketFormat() override;

    // Keys both contexts; fails when either derivation fails.
    int Initialize(const char* configCode, const char* sharedKey);
    // The selector byte that Encrypt writes into version-2 tickets (1 by default).
    int SetEncrypt(uint8_t selector);
    // Version 2 writes a version-2 ticket under the 16-byte iv; any other version a
    // version-1 ticket (iv unused).
    int Encrypt(uint8_t version, uint32_t headerValue1, uint32_t headerValue2, CAuthTicketAttributes* attrib,
                uint8_t*& ticket, uint32_t& ticketLen, const uint8_t* iv, int ivLen);
    // The same with an 8-byte conference id in place of m_dwConfId; version 2 writes `selector`.
    int EncryptIn64ConfID(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                          CAuthTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen, uint64_t confId,
                          const uint8_t* iv, int ivLen, uint8_t selector);
    // On success header and attrib point to the codec's objects.
    int Decrypt(const uint8_t* ticket, uint32_t length, CAuthTicketFormat*& header, CAuthTicketAttributes*& attrib);
    // The version byte of a ticket, without keys (any thread).
    static int GetVersion(const uint8_t* ticket, uint32_t length, uint8_t* version);
    static int GetVersion(const uint8_t* ticket, uint32_t length, uint8_t& version);

private:
    int EncryptV1(uint8_t version, uint32_t headerValue1, uint32_t headerValue2, CAuthTicketAttributes* attrib,
                  uint8_t*& ticket, uint32_t& ticketLen, const uint64_t* confId64);
    int EncryptV2(uint32_t headerValue1, uint32_t headerValue2, CAuthTicketAttributes* attrib, uint8_t*& ticket,
                  uint32_t& ticketLen, const uint8_t* iv, int ivLen, uint8_t selector, const uint64_t* confId64);
    int EncryptIn64ConfIDV1(uint8_t version, uint32_t headerValue1, uint32_t headerValue2,
                            CAuthTicketAttributes* attrib, uint8_t*& ticket, uint32_t& ticketLen, uint64_t confId);
    int EncryptIn64ConfIDV2(uint32_t headerValue1, uint32_t headerValue2, CAuthTicketAttributes* attrib,
                            uint8_t*& ticket, uint32_t& ticketLen, uint64_t confId, const uint8_t* iv, int ivLen,
                            uint8_t selector);
    int DecryptV1(const uint8_t* ticket, uint32_t length, CAuthTicketFormat*& header, CAuthTicketAttributes*& attrib);
    int DecryptV2(const uint8_t* ticket, uint32_t length, CAuthTicketFormat*& header, CAuthTicketAttributes*& attrib);
    static uint32_t GetTicketTrimLen(const uint8_t* ticket, uint32_t len);

    // The body (with the version-2 trailer when asked) in wire order.
    int WriteBody(const CAuthTicketAttributes& attrib, const uint64_t* confId64, bool trailer,
                  std::vector<uint8_t>& body) const;

    uint8_t m_encryptUseKey = 1;
};
