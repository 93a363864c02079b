/*
 * Cleanup and copying for the ticket records. Attributes objects only drop their pointers, while a
 * header duplicates its encrypted bytes when copied and releases them when destroyed. In a header
 * the pointer and m_dwLength belong together, because the length is also what the release is
 * given.
 */
#include "security/ticket_attributes.h"

#include "security/ticket_common.h"

// The byte strings belong to whoever filled them; the destructor only forgets them.
CAuthTicketAttributes::~CAuthTicketAttributes()
{
    m_pMeetingpassword = nullptr;
    m_pLiceseInfo = nullptr;
    m_dwMCCUrl = nullptr;
    m_pRandomNum = nullptr;
    m_pCallInLocationID = nullptr;
}

CAuthZOVTicketAttributes::~CAuthZOVTicketAttributes()
{
    m_pMeetingpassword = nullptr;
    m_pLiceseInfo = nullptr;
    m_pDCUrl = nullptr;
    m_pRandomNum = nullptr;
}

// A copy that shared the encrypted bytes would release them a second time.
CAuthTicketFormat::CAuthTicketFormat(const CAuthTicketFormat& other)
    : m_byVersion(other.m_byVersion),
      m_dwHeaderValue1(other.m_dwHeaderValue1),
      m_dwHeaderValue2(other.m_dwHeaderValue2),
      m_dwLength(other.m_dwLength)
{
    if (other.m_pEncryptedAttributes != nullptr) {
        m_pEncryptedAttributes = torvel::security::DuplicateBytes(other.m_pEncryptedAttributes, other.m_dwLength);
        // A failed duplication leaves a header with no bytes and length 0, not a length without
        // data.
        if (m_pEncryptedAttributes == nullptr) m_dwLength = 0;
    }
}

CAuthTicketFormat& CAuthTicketFormat::operator=(const CAuthTicketFormat& other)
{
    if (this != &other) {
        uint8_t* copy = other.m_pEncryptedAttributes
                            ? torvel::security::DuplicateBytes(other.m_pEncryptedAttributes, other.m_dwLength)
                            : nullptr;
        // Must run before m_dwLength is overwritten, as it still gives the size of the old bytes.
        torvel::security::ReleaseBytes(m_pEncryptedAttributes, m_dwLength);
        m_byVersion = other.m_byVersion;
        m_dwHeaderValue1 = other.m_dwHeaderValue1;
        m_dwHeaderValue2 = other.m_dwHeaderValue2;
        // A source without bytes passes on its length unchanged; only a failed duplication turns
        // it into 0.
        m_dwLength = (copy || !other.m_pEncryptedAttributes) ? other.m_dwLength : 0;
        m_pEncryptedAttributes = copy;
    }
    return *this;
}

CAuthTicketFormat::~CAuthTicketFormat() { torvel::security::ReleaseBytes(m_pEncryptedAttributes, m_dwLength); }
