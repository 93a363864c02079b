#pragma once

// What the conference and recording ticket codecs share beyond the framing: ownership of
// the two key contexts and of the last ticket read, keying, and the readers' order of
// steps. What depends on the body is the overloads declared below.

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "dorn/reference_control.h"
#include "foundation/session_log.h"
#include "security/conf_encrypt.h"
#include "security/ticket_attributes.h"
#include "security/ticket_codec_core.h"
#include "security/ticket_common.h"

namespace torvel::security {

// Keys a context as the version-1 (configuration code) or version-2 (shared key) ticket key.
int KeyTicketContext(CMediaConfEncrypt& context, uint16_t version, const char* configCode, const char* sharedKey);
int KeyTicketContext(CZOVConfEncrypt& context, uint16_t version, const char* configCode, const char* sharedKey);

// A body whose byte strings are the codec's own copies; releasing them.
CAuthTicketAttributes* CopyTicketBody(const CAuthTicketAttributes& source);
CAuthZOVTicketAttributes* CopyTicketBody(const CAuthZOVTicketAttributes& source);
void ReleaseTicketBody(CAuthTicketAttributes& body);
void ReleaseTicketBody(CAuthZOVTicketAttributes& body);

// Parses the body in wire order (with the expiry test); bodySize is S.
int ParseTicketBody(std::string_view method, const uint8_t* plain, uint32_t length, CAuthTicketAttributes& body,
                    uint64_t& bodySize);
int ParseTicketBody(std::string_view method, const uint8_t* plain, uint32_t length, CAuthZOVTicketAttributes& body,
                    uint64_t& bodySize);
// What follows the body in a version-2 plaintext: the conference trailer; nothing (ignored)
// for recordings.
int ParseTicketTrailer(std::string_view method, const uint8_t* trailer, uint32_t left, uint32_t bodyLength,
                       uint64_t bodySize, CAuthTicketAttributes& body, const void* self);
inline int ParseTicketTrailer(std::string_view, const uint8_t*, uint32_t, uint32_t, uint64_t,
                              CAuthZOVTicketAttributes&, const void*)
{
    return CM_OK;
}

// The ids that follow the readers' digest failure lines.
std::string TicketIds(const CAuthTicketAttributes& body);
inline std::string TicketIds(const CAuthZOVTicketAttributes&) { return {}; }

template <class Context, class Header, class Body>
class CTicketCodecT : public CCmReferenceControlT<CCmMutexNullSingleThread> {
public:
    virtual uint32_t AddReference() { return CCmReferenceControlT::AddReference(); }
    virtual uint32_t ReleaseReference() { return CCmReferenceControlT::ReleaseReference(); }

protected:
    CTicketCodecT(const char* className, const TicketCodecTexts& texts) : m_className(className), m_texts(&texts)
    {
        m_pEncrypt = new (std::nothrow) Context;
        if (m_pEncrypt == nullptr) TV_CHECK_FAILED(Method(className), "m_pEncrypt");
        m_pSecEncrypt = new (std::nothrow) Context;
        if (m_pSecEncrypt == nullptr) TV_CHECK_FAILED(Method(className), "m_pSecEncrypt");
        m_pAuthTicketFormat = new (std::nothrow) Header;
        if (m_pAuthTicketFormat == nullptr) TV_CHECK_FAILED(Method(className), "m_pAuthTicketFormat");
    }

    // A copy owns its own contexts, header and body: nothing is released twice.
    CTicketCodecT(const CTicketCodecT& other)
        : CCmReferenceControlT(other), m_className(other.m_className), m_texts(other.m_texts)
    {
        if (other.m_pEncrypt) m_pEncrypt = new (std::nothrow) Context(*other.m_pEncrypt);
        if (other.m_pSecEncrypt) m_pSecEncrypt = new (std::nothrow) Context(*other.m_pSecEncrypt);
        if (other.m_pAuthTicketFormat) m_pAuthTicketFormat = new (std::nothrow) Header(*other.m_pAuthTicketFormat);
        if (other.m_pAuthTicketAttrib) m_pAuthTicketAttrib = CopyTicketBody(*other.m_pAuthTicketAttrib);
    }

    CTicketCodecT& operator=(const CTicketCodecT& other)
    {
        if (this != &other) {
            CTicketCodecT copy(other);
            CCmReferenceControlT::operator=(other);
            std::swap(m_pEncrypt, copy.m_pEncrypt);
            std::swap(m_pSecEncrypt, copy.m_pSecEncrypt);
            std::swap(m_pAuthTicketFormat, copy.m_pAuthTicketFormat);
            std::swap(m_pAuthTicketAttrib, copy.m_pAuthTicketAttrib);
        }
        return *this;
    }

    ~CTicketCodecT() override
    {
        delete m_pAuthTicketFormat;
        ReleaseBody();
        delete m_pEncrypt;
        delete m_pSecEncrypt;
    }

    std::string Method(std::string_view operation) const
    {
        std::string method(m_className);
        method += "::";
        method += operation;
        return method;
    }

    void ReleaseBody()
    {
        if (m_pAuthTicketAttrib == nullptr) return;
        ReleaseTicketBody(*m_pAuthTicketAttrib);
        delete m_pAuthTicketAttrib;
        m_pAuthTicketAttrib = nullptr;
    }

    // Keys both contexts; the first failed derivation fails the call.
    int InitializeKeys(const char* configCode, const char* sharedKey, const char* noEncryptText)
    {
        const std::string method = Method("Initialize");
        TV_LOG(1, method, "");
        if (m_pEncrypt == nullptr) {
            TV_LOG(3, method, noEncryptText);
            return CM_ERROR_NOT_INITIALIZED;
        }
        const int first = KeyTicketContext(*m_pEncrypt, 1, configCode, nullptr);
        if (m_pSecEncrypt == nullptr || sharedKey == nullptr) {
            TV_LOG(3, method, " Error for m_pSecEncrypt is NULL!");
            return CM_ERROR_NOT_INITIALIZED;
        }
        const int second = KeyTicketContext(*m_pSecEncrypt, 2, nullptr, sharedKey);
        return first != CM_OK ? first : second;
    }

    // Removes one suffix, reads the version from the URL-safe decoding and hands the
    // trimmed text to the version's reader (which removes one more suffix).
    int DecryptTicket(const uint8_t* ticket, uint32_t length, Header*& header, Body*& attrib, bool logVersion)
    {
        const std::string method = Method("Decrypt");
        TV_LOG(1, method, "");
        if (m_pEncrypt == nullptr) TV_CHECK_FAILED(method, "m_pEncrypt");
        if (m_pEncrypt == nullptr || ticket == nullptr) {
            TV_LOG(3, method, " Error for m_pEncrypt is NULL");
            return CM_ERROR_NOT_INITIALIZED;
        }
        const uint32_t trimmed = TrimLen(ticket, length);
        uint8_t* decoded = nullptr;
        uint32_t decodedLength = 0;
        // A second suffix (".smi.wav") is the version reader's to remove, but its '.' is not
        // Base64; the version byte lies in the first group either way, so this step reads
        // the text without it.
        if (DecodeTicket(*m_pEncrypt, method, "Error to Base64 decode", ticket, TrimLen(ticket, trimmed), true,
                         decoded, decodedLength) != CM_OK)
            return CM_ERROR_FAILURE;
        if (decodedLength == 0) {
            TV_LOG(3, method, "Error to Base64 decode");
            return CM_ERROR_FAILURE;
        }
        const uint8_t version = decoded[0];
        if (logVersion) TV_LOG(1, method, "ticketVersion " << unsigned{version});
        return ReadTicket(version == 2, ticket, trimmed, header, attrib);
    }

    // One reader for both versions: version 1 parses and then checks the digest of the
    // body; version 2 checks the MAC before it decrypts, then parses body and trailer.
    int ReadTicket(bool version2, const uint8_t* ticket, uint32_t length, Header*& header, Body*& attrib)
    {
        const std::string method = Method(version2 ? "DecryptV2" : "DecryptV1");
        TV_LOG(1, method, "");
        Context* context = version2 ? m_pSecEncrypt : m_pEncrypt;
        if (context == nullptr) TV_CHECK_FAILED(method, version2 ? "m_pSecEncrypt" : "m_pEncrypt");
        if (context == nullptr || ticket == nullptr || m_pAuthTicketFormat == nullptr) {
            TV_LOG(3, method, (version2 ? m_texts->noSecEncrypt : m_texts->noEncrypt));
            return CM_ERROR_NOT_INITIALIZED;
        }
        uint8_t* decoded = nullptr;
        uint32_t decodedLength = 0;
        int rv = DecodeTicket(*context, method, m_texts->base64Decode, ticket, TrimLen(ticket, length), version2,
                              decoded, decodedLength);
        if (rv == CM_OK) rv = ReadTicketHeader(*m_texts, method, decoded, decodedLength, version2, *m_pAuthTicketFormat);
        const uint8_t* plain = nullptr;
        uint32_t plainLength = 0;
        if (rv == CM_OK)
            rv = version2 ? OpenTicketV2(*context, *m_texts, method, *m_pAuthTicketFormat, plain, plainLength)
                          : OpenTicketV1(*context, *m_texts, method, *m_pAuthTicketFormat, plain, plainLength);
        if (rv != CM_OK) return rv;
        ReleaseBody();
        m_pAuthTicketAttrib = new (std::nothrow) Body;
        if (m_pAuthTicketAttrib == nullptr) {
            TV_LOG(3, method, m_texts->noMemBody);
            return CM_ERROR_OUT_OF_MEMORY;
        }
        const uint32_t bodyLength = version2 ? plainLength : plainLength - kTicketDigestLength;
        uint64_t bodySize = 0;
        rv = ParseTicketBody(method, plain, bodyLength, *m_pAuthTicketAttrib, bodySize);
        if (rv == CM_OK && version2) {
            if (bodySize > bodyLength) {
                TV_LOG(3, method, m_texts->length << "body size " << bodySize << " > decrypted " << bodyLength);
                return CM_ERROR_FAILURE;
            }
            rv = ParseTicketTrailer(method, plain + bodySize, bodyLength - static_cast<uint32_t>(bodySize), bodyLength,
                                    bodySize, *m_pAuthTicketAttrib, this);
        } else if (rv == CM_OK) {
            rv = CheckTicketDigestV1(*context, *m_texts, method, plain, plainLength, bodySize,
                                     TicketIds(*m_pAuthTicketAttrib));
        }
        if (rv != CM_OK) return rv;
        header = m_pAuthTicketFormat;
        attrib = m_pAuthTicketAttrib;
        return CM_OK;
    }

    uint32_t TrimLen(const uint8_t* ticket, uint32_t length) const
    {
        TV_LOG(1, Method("GetTicketTrimLen"), "");
        return TicketTrimLen(ticket, length);
    }

    const char* m_className;
    const TicketCodecTexts* m_texts;
    Body* m_pAuthTicketAttrib = nullptr;
    Header* m_pAuthTicketFormat = nullptr;
    Context* m_pEncrypt = nullptr;
    Context* m_pSecEncrypt = nullptr;
};

}  // namespace torvel::security
