#pragma once

// Recording tickets: the formats of conference tickets (ticket_codec_core.h) around the
// recording body. Version-2 recording tickets carry no trailer and always the selector 3.
// Results stay owned by the codec, as with CMediaConfTicketFormat. Single thread.

#include <cstdint>
#include <string>
#include <vector>

#include <torvel/export.h>

#include "security/conf_encrypt.h"
#include "security/ticket_attributes.h"
#include "security/ticket_codec.h"

class TORVEL_API CZOVConfTicketFormat
    : public torvel::security::CTicketCodecT<CZOVConfEncrypt, CAuthZOVTicketFormat, CAuthZOVTicketAttributes> {
public:
    CZOVConfTicketFormat();
    // Copies get their own contexts, header and body.
    CZOVConfTicketFormat(const CZOVConfTicketFormat& other);
    CZOVConfTicketFormat& operator=(const CZOVConfTicketFormat& other);
    ~CZOVConfTicketFormat() override;

    int Initialize(const char* configCode, const char* sharedKey);
    int Encrypt(uint8_t version, uint32_t headerValue1, uint32_t headerValue2, CAuthZOVTicketAttributes* attrib,
                uint8_t*& ticket, uint32_t& ticketLen, const uint8_t* iv, int ivLen);
    int Decrypt(const uint8_t* ticket, uint32_t length, CAuthZOVTicketFormat*& header,
                CAuthZOVTicketAttributes*& attrib);

private:
    int EncryptV1(uint8_t version, uint32_t headerValue1, uint32_t headerValue2, CAuthZOVTicketAttributes* attrib,
                  uint8_t*& ticket, uint32_t& ticketLen);
    int EncryptV2(uint32_t headerValue1, uint32_t headerValue2, CAuthZOVTicketAttributes* attrib, uint8_t*& ticket,
                  uint32_t& ticketLen, const uint8_t* iv, int ivLen);
    int DecryptV1(const uint8_t* ticket, uint32_t length, CAuthZOVTicketFormat*& header,
                  CAuthZOVTicketAttributes*& attrib);
    int DecryptV2(const uint8_t* ticket, uint32_t length, CAuthZOVTicketFormat*& header,
                  CAuthZOVTicketAttributes*& attrib);
    uint32_t GetTicketTrimLen(const uint8_t* ticket, uint32_t len);

    int WriteBody(const std::string& method, const CAuthZOVTicketAttributes& attrib, std::vector<uint8_t>& body) const;
};
