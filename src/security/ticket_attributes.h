#pragma once

// The records of conference and recording tickets: the body ("attributes"), which travels
// encrypted, and the header that travels in the clear around it.
//
// An attributes object owns none of its byte strings: whoever filled them releases them
// (the host for bodies it writes, the codec for the bodies it returns). Copies share them.
// A header owns its encrypted bytes; a copy gets its own copy of them.

#include <cstdint>

#include <torvel/export.h>

// Conference body. On the wire (big-endian, no terminators): m_dwValue1,
// m_dwMeetingPassLen, password, m_dwLiceseInfoLen, licence, m_dwValue2, m_dwValue3,
// m_dwConfId (8 bytes in the 64-bit form), m_dwSiteID, m_dwUserId, m_dwValue4, m_byValue1,
// m_dwTimeStamp, m_dwLifeTime, m_byValue2, m_byValue3, m_byMCCUrlLen, URL, m_dwValue5,
// m_dwRandomLen, random: 56 bytes plus the four variable lengths. Version-2 tickets add
// [m_dwValue6 when not 0][m_dwCallInLocationIDLen][call-in location id].
class TORVEL_API CAuthTicketAttributes {
public:
    CAuthTicketAttributes() = default;
    CAuthTicketAttributes(const CAuthTicketAttributes&) = default;
    CAuthTicketAttributes& operator=(const CAuthTicketAttributes&) = default;
    virtual ~CAuthTicketAttributes();

    uint32_t m_dwValue1 = 0;
    uint32_t m_dwMeetingPassLen = 0;
    uint8_t* m_pMeetingpassword = nullptr;
    uint32_t m_dwLiceseInfoLen = 0;
    uint8_t* m_pLiceseInfo = nullptr;
    uint32_t m_dwValue2 = 0;
    uint32_t m_dwValue3 = 0;
    uint32_t m_dwConfId = 0;
    uint32_t m_dwSiteID = 0;
    uint32_t m_dwUserId = 0;
    uint32_t m_dwValue4 = 0;
    uint8_t m_byValue1 = 0;
    uint32_t m_dwTimeStamp = 0;  // seconds of CCmTimeValue::GetTimeOfDay
    uint32_t m_dwLifeTime = 0;   // seconds
    uint8_t m_byValue2 = 0;
    uint8_t m_byValue3 = 0;
    uint8_t m_byMCCUrlLen = 0;
    uint8_t* m_dwMCCUrl = nullptr;
    uint32_t m_dwValue5 = 0;
    uint32_t m_dwRandomLen = 0;
    uint8_t* m_pRandomNum = nullptr;
    uint32_t m_dwValue6 = 0;  // version 2 only; 0 means absent
    uint8_t m_dwCallInLocationIDLen = 0;
    uint8_t* m_pCallInLocationID = nullptr;
};

// Recording body. On the wire: m_dwValue1, m_dwMeetingPassLen, password, m_dwLiceseInfoLen,
// licence, m_dwRecordID, m_dwUserId, m_dwValue2, m_dwValue3, m_byValue1, m_dwTimeStamp,
// m_dwLifeTime, m_byValue2, m_byDCUrlLen, URL, m_dwValue5, m_dwValue4, m_dwRandomLen, random:
// 51 bytes plus the four variable lengths. No version-2 trailer.
class TORVEL_API CAuthZOVTicketAttributes {
public:
    CAuthZOVTicketAttributes() = default;
    CAuthZOVTicketAttributes(const CAuthZOVTicketAttributes&) = default;
    CAuthZOVTicketAttributes& operator=(const CAuthZOVTicketAttributes&) = default;
    virtual ~CAuthZOVTicketAttributes();

    uint32_t m_dwValue1 = 0;
    uint32_t m_dwMeetingPassLen = 0;
    uint8_t* m_pMeetingpassword = nullptr;
    uint32_t m_dwLiceseInfoLen = 0;
    uint8_t* m_pLiceseInfo = nullptr;
    uint32_t m_dwRecordID = 0;
    uint32_t m_dwValue2 = 0;
    uint32_t m_dwUserId = 0;
    uint32_t m_dwValue3 = 0;
    uint8_t m_byValue1 = 0;
    uint32_t m_dwTimeStamp = 0;
    uint32_t m_dwLifeTime = 0;
    uint8_t m_byValue2 = 0;
    uint8_t m_byDCUrlLen = 0;
    uint8_t* m_pDCUrl = nullptr;
    uint32_t m_dwValue4 = 0;
    uint32_t m_dwValue5 = 0;
    uint32_t m_dwRandomLen = 0;
    uint8_t* m_pRandomNum = nullptr;
};

// The clear part of a decoded ticket: version (2 selects the version-2 format), two
// carried values, and the encrypted part as it stood in the ticket.
class TORVEL_API CAuthTicketFormat {
public:
    CAuthTicketFormat() = default;
    CAuthTicketFormat(const CAuthTicketFormat& other);
    CAuthTicketFormat& operator=(const CAuthTicketFormat& other);
    virtual ~CAuthTicketFormat();

    uint8_t m_byVersion = 0;
    uint32_t m_dwHeaderValue1 = 0;
    uint32_t m_dwHeaderValue2 = 0;
    uint32_t m_dwLength = 0;
    uint8_t* m_pEncryptedAttributes = nullptr;  // owned; m_dwLength bytes (made with new[])
};

class TORVEL_API CAuthZOVTicketFormat : public CAuthTicketFormat {
public:
    CAuthZOVTicketFormat() = default;
    CAuthZOVTicketFormat(const CAuthZOVTicketFormat&) = default;
    CAuthZOVTicketFormat& operator=(const CAuthZOVTicketFormat&) = default;
    ~CAuthZOVTicketFormat() override = default;
};
