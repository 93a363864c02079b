#pragma once

// The simulator's own wire code: a bounds-checked big-endian reader and writer and the
// stream framing of packaged connections. It shares nothing with the client's codecs, so
// that a misreading on one side shows up against the other.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr uint32_t kMaxFrame = 1u << 20;  // 1 MiB
constexpr size_t kMaxText = 65534;       // a u16 length; 65535 and more are refused

class Writer {
public:
    Writer& U8(uint32_t aValue);
    Writer& U16(uint32_t aValue);
    Writer& U32(uint32_t aValue);
    // u16 length and the bytes.
    Writer& Text(std::string_view aText);
    Writer& Raw(std::string_view aBytes);
    bool Ok() const { return m_bOk; }
    const std::string& Bytes() const { return m_out; }
    std::string Take() { return std::move(m_out); }

private:
    std::string m_out;
    bool m_bOk = true;
};

// Stops at the first read that runs past the end; every later read gives 0 or "". It
// reads a view: the bytes must outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view aData) : m_data(aData) {}
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    std::string Text();
    std::string Raw(size_t aLength);
    size_t Left() const { return m_bOk ? m_data.size() - m_pos : 0; }
    bool Ok() const { return m_bOk; }
    // All fields read and nothing left over.
    bool Done() const { return m_bOk && m_pos == m_data.size(); }

private:
    bool Need(size_t aLength);
    std::string_view m_data;
    size_t m_pos = 0;
    bool m_bOk = true;
};

// 4-byte big-endian length and the PDU.
std::string Frame(std::string_view aPdu);

// Gathers a stream into frames. A length above kMaxFrame stops the stream for good.
class FrameReader {
public:
    // Appends each complete frame to aFrames; false once the stream is broken.
    bool Feed(std::string_view aBytes, std::vector<std::string>& aFrames);
    size_t Pending() const { return m_buffer.size(); }
    bool Broken() const { return m_bBroken; }

private:
    std::string m_buffer;
    bool m_bBroken = false;
};

std::string ToHex(std::string_view aBytes);

}  // namespace sim
