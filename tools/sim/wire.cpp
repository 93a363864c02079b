/*
 * Writes integers high byte first and length-prefixed text, and reads them back through a
 * bounds-checked cursor. A failed read is sticky: later reads return zero or empty. Frames carry a
 * four-byte length before the payload, and FrameReader rebuilds them from chunks split at any
 * point.
 */
#include "sim/wire.h"

namespace sim {

Writer& Writer::U8(uint32_t aValue)
{
    m_out.push_back(static_cast<char>(aValue & 0xFF));
    return *this;
}

Writer& Writer::U16(uint32_t aValue)
{
    U8(aValue >> 8);
    return U8(aValue);
}

Writer& Writer::U32(uint32_t aValue)
{
    U16(aValue >> 16);
    return U16(aValue);
}

// Oversized text appends nothing, not even a length, but later writes still append, so only m_bOk
// records the gap.
Writer& Writer::Text(std::string_view aText)
{
    if (aText.size() > kMaxText) {
        m_bOk = false;
        return *this;
    }
    U16(static_cast<uint32_t>(aText.size()));
    return Raw(aText);
}

Writer& Writer::Raw(std::string_view aBytes)
{
    m_out.append(aBytes);
    return *this;
}

bool Reader::Need(size_t aLength)
{
    // Subtracting keeps a huge aLength from overflowing, as m_pos + aLength could.
    if (!m_bOk || m_data.size() - m_pos < aLength) {
        m_bOk = false;
        return false;
    }
    return true;
}

uint8_t Reader::U8()
{
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(m_data[m_pos++]);
}

uint16_t Reader::U16()
{
    if (!Need(2)) return 0;
    // Reading hi in its own statement fixes the byte order, since operands of | have no set
    // evaluation order.
    uint16_t hi = U8();
    return static_cast<uint16_t>((hi << 8) | U8());
}

uint32_t Reader::U32()
{
    if (!Need(4)) return 0;
    uint32_t hi = U16();
    return (hi << 16) | U16();
}

std::string Reader::Text()
{
    if (!Need(2)) return {};
    size_t start = m_pos;
    uint16_t length = U16();
    if (!Need(length)) {
        // Rewinds to the length prefix, though the reader stays failed.
        m_pos = start;
        return {};
    }
    return Raw(length);
}

std::string Reader::Raw(size_t aLength)
{
    if (!Need(aLength)) return {};
    std::string out(m_data.substr(m_pos, aLength));
    m_pos += aLength;
    return out;
}

std::string Frame(std::string_view aPdu)
{
    Writer w;
    w.U32(static_cast<uint32_t>(aPdu.size())).Raw(aPdu);
    return w.Take();
}

bool FrameReader::Feed(std::string_view aBytes, std::vector<std::string>& aFrames)
{
    if (m_bBroken) return false;
    m_buffer.append(aBytes);
    size_t pos = 0;
    while (m_buffer.size() - pos >= 4) {
        Reader r(std::string_view(m_buffer).substr(pos, 4));
        uint32_t length = r.U32();
        if (length > kMaxFrame) {
            m_bBroken = true;
            m_buffer.clear();
            return false;
        }
        // With length 10 and 6 payload bytes buffered, the partial frame waits for the next Feed.
        if (m_buffer.size() - pos - 4 < length) break;
        aFrames.push_back(m_buffer.substr(pos + 4, length));
        pos += 4 + length;
    }
    m_buffer.erase(0, pos);
    return true;
}

std::string ToHex(std::string_view aBytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes keep c >> 4 within 0 to 15.
    for (unsigned char c : aBytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace sim
