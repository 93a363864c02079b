#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/trace.h"

// Integers travel most significant byte first.
struct CCmByteOrderNetwork {
    // The value in wire order, as it lies in memory.
    template <class U>
    static U ToWire(U value)
    {
        if constexpr (sizeof(U) == 1 || std::endian::native == std::endian::big)
            return value;
        else if constexpr (sizeof(U) == 2)
            return static_cast<U>(__builtin_bswap16(value));
        else if constexpr (sizeof(U) == 4)
            return static_cast<U>(__builtin_bswap32(value));
        else
            return static_cast<U>(__builtin_bswap64(value));
    }
    template <class U>
    static U FromWire(U value)
    {
        return ToWire(value);
    }
};

// Reader and writer over a caller's message block. Each direction keeps its first
// failure and does nothing more once failed (tracing each skipped call). A stream is
// good while both results are 0; callers test that after their last field.
//
// A read that fails or is skipped leaves its target as it was.
template <class Convertor>
class CCmByteStreamT {
public:
    // Strings carry a u16 length below this value.
    static constexpr uint32_t STRING_LEN_MAX = 0xFFFF;

    explicit CCmByteStreamT(CCmMessageBlock& block) : m_Block(block) {}
    CCmByteStreamT(const CCmByteStreamT&) = delete;
    CCmByteStreamT& operator=(const CCmByteStreamT&) = delete;

    CCmByteStreamT& Write(const void* data, uint32_t length)
    {
        if (m_ResultWrite == CM_OK) m_ResultWrite = m_Block.Write(data, length, nullptr);
        if (m_ResultWrite != CM_OK) TraceWriteFailed();
        return *this;
    }

    CCmByteStreamT& Read(void* data, uint32_t length)
    {
        if (m_ResultRead == CM_OK) m_ResultRead = m_Block.Read(data, length, nullptr, true);
        if (m_ResultRead != CM_OK) TraceReadFailed();
        return *this;
    }

    template <std::integral T>
    requires(!std::same_as<T, bool>) CCmByteStreamT& operator<<(T value)
    {
        // Whole-word moves: bytes stored one by one and then read as a word stall.
        auto wire = Convertor::ToWire(static_cast<std::make_unsigned_t<T>>(value));
        if (m_ResultWrite == CM_OK) {
            CmResult rv = m_Block.WriteValue(wire);
            if (rv == CM_OK) return *this;
            m_ResultWrite = rv;
        }
        TraceWriteFailed();
        return *this;
    }

    template <std::integral T>
    requires(!std::same_as<T, bool>) CCmByteStreamT& operator>>(T& value)
    {
        std::make_unsigned_t<T> wire = 0;
        if (m_ResultRead == CM_OK) {
            CmResult rv = m_Block.Read(&wire, sizeof(T), nullptr, true);
            if (rv == CM_OK) {
                value = static_cast<T>(Convertor::FromWire(wire));
                return *this;
            }
            m_ResultRead = rv;
        }
        TraceReadFailed();
        return *this;
    }

    // A u16 length and the bytes, no terminator. 0xFFFF bytes or more are refused.
    CCmByteStreamT& WriteString(const char* text, size_t length)
    {
        if (length >= STRING_LEN_MAX) return RefuseLongString(length);
        if (!text && length > 0) {
            // Refused before the length goes out, so no half string is left behind.
            if (m_ResultWrite == CM_OK) m_ResultWrite = CM_ERROR_NULL_POINTER;
            return Write(nullptr, 0);
        }
        *this << static_cast<uint16_t>(length);
        if (length > 0) Write(text, static_cast<uint32_t>(length));
        return *this;
    }
    CCmByteStreamT& operator<<(const CCmString& text) { return WriteString(text.data(), text.size()); }

    // A length of 0 leaves the target as it was; so does any failure.
    CCmByteStreamT& operator>>(CCmString& text)
    {
        uint16_t length = 0;
        *this >> length;
        if (length == STRING_LEN_MAX) {
            DORN_ERROR_TRACE("CCmByteStreamT::operator>>CCmString, too long, len=" << length
                                                                                   << " this=" << this);
            m_ResultRead = CM_ERROR_STRING_TOO_LONG;
            return *this;
        }
        if (length == 0) return *this;
        const CCmMessageBlock& block = m_Block;
        const char* top = block.GetTopLevelReadPtr();
        if (top && block.GetTopLevelLength() >= length) {
            // All in the first block: straight into the target.
            text.assign(top, length);
            m_Block.AdvanceTopLevelReadPtr(length);
            return *this;
        }
        if (m_Block.GetChainedLength() < length) {
            // The length came from the wire: check it against the bytes that are there
            // before the target is touched.
            m_ResultRead = CM_ERROR_PARTIAL_DATA;
            return Read(nullptr, 0);
        }
        CCmString bytes(length, '\0');
        Read(bytes.data(), length);
        if (m_ResultRead == CM_OK) text = std::move(bytes);
        return *this;
    }

    bool IsGood() const { return m_ResultRead == CM_OK && m_ResultWrite == CM_OK; }
    CmResult GetResultRead() const { return m_ResultRead; }
    CmResult GetResultWrite() const { return m_ResultWrite; }

private:
    // Out of line: the trace buffer stays off the path of every field.
    [[gnu::noinline, gnu::cold]] void TraceWriteFailed() const
    {
        DORN_ERROR_TRACE("CCmByteStreamT::Write, can't write. m_ResultWrite=" << m_ResultWrite
                                                                              << " this=" << this);
    }
    [[gnu::noinline, gnu::cold]] CCmByteStreamT& RefuseLongString(size_t length)
    {
        DORN_ASSERT_TRACE("CmByteStream", "ll < STRING_LEN_MAX");
        DORN_ERROR_TRACE("CCmByteStreamT::WriteString, too long, len=" << length << " this=" << this);
        m_ResultWrite = CM_ERROR_STRING_TOO_LONG;
        return *this;
    }
    [[gnu::noinline, gnu::cold]] void TraceReadFailed() const
    {
        DORN_ERROR_TRACE("CCmByteStreamT::Read, can't read. m_ResultRead=" << m_ResultRead
                                                                           << " this=" << this);
    }

    CCmMessageBlock& m_Block;
    CmResult m_ResultRead = CM_OK;
    CmResult m_ResultWrite = CM_OK;
};

using CCmByteStreamNetwork = CCmByteStreamT<CCmByteOrderNetwork>;
