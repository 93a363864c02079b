#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <list>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"

// A version a.b.c.d with one byte per part, kept as bytes, as one integer (a in the top
// byte) and as text. The integer is what is compared and what travels (big-endian u32).
class TORVEL_API CCmVersion {
public:
    CCmVersion();
    CCmVersion(uint32_t value);
    CCmVersion(int value) : CCmVersion(static_cast<uint32_t>(value)) {}
    // "a.b.c.d" (missing parts are 0 and appended to the text as ".0"), or one decimal
    // integer. Never fails: a part ends at its first character that is not a digit.
    CCmVersion(const char* text);
    CCmVersion(const CCmVersion& other);
    CCmVersion& operator=(const CCmVersion& other);
    ~CCmVersion();

    bool operator==(const CCmVersion& other) const { return m_dwVersion == other.m_dwVersion; }
    bool operator!=(const CCmVersion& other) const { return m_dwVersion != other.m_dwVersion; }
    bool operator<(const CCmVersion& other) const { return m_dwVersion < other.m_dwVersion; }
    bool operator<=(const CCmVersion& other) const { return m_dwVersion <= other.m_dwVersion; }

    uint32_t GetIntegerFormat() const { return m_dwVersion; }
    CCmString GetStringFormat() const { return m_strVersion; }
    operator CCmString() const { return m_strVersion; }
    // index modulo 4; a negative index gives byte a.
    uint8_t GetByteValue(int index) const { return m_byVersion[index < 0 ? 0 : index % 4]; }

    // 0, or CM_ERROR_FAILURE when the u32 cannot be written or read. A failed Decode
    // leaves the version as it was.
    CmResult Encode(CCmMessageBlock& block) const;
    CmResult Decode(CCmMessageBlock& block);

private:
    void IntToByteArr();
    static CCmString IntToStr(uint32_t value);
    static uint32_t StrToInt(const CCmString& text);
    static void Split(const CCmString& text, char separator, std::list<CCmString>& pieces);
    CCmString ToStr();

    uint8_t m_byVersion[4] = {};
    uint32_t m_dwVersion = 0;
    CCmString m_strVersion;
};
