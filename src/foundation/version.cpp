/*
 * Keeps a four-part version in step as bytes, integer and text. Integer input, from a constructor
 * or Decode, is split by IntToByteArr and then printed by ToStr; dotted text goes the other way,
 * through Split and StrToInt into the bytes and then the integer.
 */
#include "foundation/version.h"

#include <cctype>

#include "dorn/byte_stream.h"

CCmVersion::CCmVersion() { ToStr(); }

CCmVersion::CCmVersion(uint32_t value) : m_dwVersion(value)
{
    // The bytes must be set first, as ToStr prints them and not the integer.
    IntToByteArr();
    ToStr();
}

CCmVersion::CCmVersion(const char* text) : m_strVersion(text)
{
    // Without a dot the text is the integer itself: "16908288" becomes 1.2.0.0.
    if (m_strVersion.find('.') == CCmString::npos) {
        m_dwVersion = StrToInt(m_strVersion);
        IntToByteArr();
        ToStr();
        return;
    }
    std::list<CCmString> pieces;
    Split(m_strVersion, '.', pieces);
    while (pieces.size() < 4) {
        pieces.push_back(".0");
        m_strVersion += ".0";
    }
    auto piece = pieces.begin();
    for (int i = 0; i < 4; ++i, ++piece) m_byVersion[i] = static_cast<uint8_t>(StrToInt(*piece));
    // Each byte is widened before the shift, since a top byte of 128 or more would not fit a
    // signed int.
    m_dwVersion = uint32_t(m_byVersion[0]) << 24 | uint32_t(m_byVersion[1]) << 16 | uint32_t(m_byVersion[2]) << 8 |
                  m_byVersion[3];
}

CCmVersion::CCmVersion(const CCmVersion& other) = default;

CCmVersion& CCmVersion::operator=(const CCmVersion& other) = default;

CCmVersion::~CCmVersion() = default;

CmResult CCmVersion::Encode(CCmMessageBlock& block) const
{
    CCmByteStreamNetwork stream(block);
    stream << m_dwVersion;
    return stream.IsGood() ? CM_OK : CM_ERROR_FAILURE;
}

CmResult CCmVersion::Decode(CCmMessageBlock& block)
{
    CCmByteStreamNetwork stream(block);
    // Read into a local so that a failed read leaves all three forms untouched.
    uint32_t value = 0;
    stream >> value;
    if (!stream.IsGood()) return CM_ERROR_FAILURE;
    m_dwVersion = value;
    IntToByteArr();
    ToStr();
    return CM_OK;
}

void CCmVersion::IntToByteArr()
{
    for (int i = 0; i < 4; ++i) m_byVersion[i] = static_cast<uint8_t>(m_dwVersion >> (24 - 8 * i));
}

CCmString CCmVersion::IntToStr(uint32_t value)
{
    // Room for the 10 digits of 4294967295; they are produced last digit first and reversed below.
    // The do-while makes 0 print as "0".
    char digits[11];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    CCmString text;
    while (n) text.push_back(digits[--n]);
    return text;
}

// Blanks are skipped wherever they stand; the first other non-digit ends the number.
// The value wraps in 32 bits like the integer it becomes.
uint32_t CCmVersion::StrToInt(const CCmString& text)
{
    uint32_t value = 0;
    for (unsigned char c : text) {
        if (std::isspace(c)) continue;
        if (c < '0' || c > '9') break;
        value = value * 10 + uint32_t(c - '0');
    }
    return value;
}

void CCmVersion::Split(const CCmString& text, char separator, std::list<CCmString>& pieces)
{
    size_t start = 0;
    for (size_t at = text.find(separator); at != CCmString::npos; at = text.find(separator, start)) {
        pieces.push_back(CCmString(text.substr(start, at - start)));
        start = at + 1;
    }
    // The rest after the last separator is added even when empty, so there is at least one piece.
    pieces.push_back(CCmString(text.substr(start)));
}

CCmString CCmVersion::ToStr()
{
    m_strVersion = IntToStr(m_byVersion[0]) + "." + IntToStr(m_byVersion[1]) + "." + IntToStr(m_byVersion[2]) + "." +
                   IntToStr(m_byVersion[3]);
    return m_strVersion;
}
