#pragma once

// The reader and writer every PDU codec uses: a byte stream over the caller's block that
// also runs identifiers and embedded records through their own codecs, and stops at the
// first field that fails, so a failed decode keeps only the fields read before it.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "dorn/byte_stream.h"
#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "dorn/trace.h"
#include "foundation/session_id.h"

namespace torvel::pdu {

// Fields of fixed size: integers, and identifiers as one u32.
template <class T>
concept FixedField = (std::integral<T> && !std::same_as<T, bool>) || std::same_as<T, CMmSID>;

template <FixedField T>
constexpr uint32_t WireSize()
{
    if constexpr (std::same_as<T, CMmSID>)
        return 4;
    else
        return sizeof(T);
}

template <FixedField T>
inline void PackField(unsigned char*& p, const T& field)
{
    if constexpr (std::same_as<T, CMmSID>) {
        PackField(p, field.GetBuffer());
    } else {
        auto wire = CCmByteOrderNetwork::ToWire(static_cast<std::make_unsigned_t<T>>(field));
        std::memcpy(p, &wire, sizeof(wire));
        p += sizeof(wire);
    }
}

template <FixedField T>
inline void UnpackField(const unsigned char*& p, T& field)
{
    if constexpr (std::same_as<T, CMmSID>) {
        uint32_t value = 0;
        UnpackField(p, value);
        field.SetId(value);
    } else {
        std::make_unsigned_t<T> wire;
        std::memcpy(&wire, p, sizeof(wire));
        field = static_cast<T>(CCmByteOrderNetwork::FromWire(wire));
        p += sizeof(wire);
    }
}

template <class R>
concept Decodable = requires(R record, CCmMessageBlock& block)
{
    {
        record.Decode(block)
        } -> std::same_as<CmResult>;
};
template <class R>
concept Encodable = requires(const R& record, CCmMessageBlock& block)
{
    {
        record.Encode(block)
        } -> std::same_as<CmResult>;
};

class Reader {
public:
    explicit Reader(CCmMessageBlock& block) : m_block(block), m_stream(block) {}

    template <std::integral T>
    requires(!std::same_as<T, bool>) Reader& operator>>(T& value)
    {
        if (m_ok) {
            m_stream >> value;
            m_ok = StreamGood();
        }
        return *this;
    }
    // A text into a fresh string: an empty text gives an empty field.
    Reader& operator>>(CCmString& text)
    {
        if (m_ok) {
            CCmString read;
            m_stream >> read;
            m_ok = StreamGood();
            if (m_ok) text = std::move(read);
        }
        return *this;
    }
    // An identifier is one big-endian u32 (its own codec's form), read in line: the data
    // PDUs carry three of them per packet.
    Reader& operator>>(CMmSID& sid)
    {
        uint32_t value = 0;
        *this >> value;
        if (m_ok) sid.SetId(value);
        return *this;
    }
    template <class R>
    requires requires(R record, Reader& r) { record.ReadFrom(r); }
    Reader& operator>>(R& record)
    {
        record.ReadFrom(*this);
        return *this;
    }
    template <Decodable R>
    requires(!requires(R record, Reader& r) { record.ReadFrom(r); }) Reader& operator>>(R& record)
    {
        if (m_ok) m_ok = record.Decode(m_block) == CM_OK;
        return *this;
    }

    // A run of fixed fields taken with one stream read when the first block holds them
    // all; otherwise (a chain, or too few bytes) field by field, which keeps the fields
    // read before a failure.
    template <FixedField... T>
    Reader& Fixed(T&... fields)
    {
        constexpr uint32_t total = (WireSize<T>() + ...);
        if (!m_ok) return *this;
        const CCmMessageBlock& block = m_block;
        const char* top = block.GetTopLevelReadPtr();
        if (top && block.GetTopLevelLength() >= total) {
            // Unpacked where the bytes lie: a staging copy would be read back in narrow
            // loads across its wide stores, which stalls.
            if (m_stream.GetResultRead() == CM_OK) {
                const auto* p = reinterpret_cast<const unsigned char*>(top);
                (UnpackField(p, fields), ...);
                m_block.AdvanceTopLevelReadPtr(total);
                return *this;
            }
            unsigned char bytes[total];
            m_stream.Read(bytes, total);
            m_ok = StreamGood();
            if (m_ok) {
                const unsigned char* p = bytes;
                (UnpackField(p, fields), ...);
            }
            return *this;
        }
        ((*this >> fields), ...);
        return *this;
    }

    // Exactly `length` bytes into `out`; false (nothing taken) when fewer are left.
    bool Bytes(CCmString& out, uint32_t length)
    {
        if (!m_ok) return false;
        const CCmMessageBlock& block = m_block;
        const char* top = block.GetTopLevelReadPtr();
        if (top && block.GetTopLevelLength() >= length) {
            out.assign(top, length);
            m_block.AdvanceTopLevelReadPtr(length);
            return true;
        }
        if (m_block.GetChainedLength() < length) return m_ok = false;
        if (!ChainReadable(length)) {
            // A locked block fails the read, as a stream read would.
            out.assign(length, '\0');
            m_ok = m_block.Read(out.data(), length) == CM_OK;
            return m_ok;
        }
        // Block by block straight into the target (no zero fill to overwrite).
        out.clear();
        out.reserve(length);
        uint32_t need = length;
        for (CCmMessageBlock* mb = &m_block; mb && need > 0; mb = mb->GetNext()) {
            const CCmMessageBlock& view = *mb;
            const uint32_t take = std::min(need, view.GetTopLevelLength());
            if (take == 0) continue;
            out.append(view.GetTopLevelReadPtr(), take);
            mb->AdvanceTopLevelReadPtr(take);
            need -= take;
        }
        return true;
    }

    // The bytes left in the whole chain.
    uint32_t Left() const { return m_block.GetChainedLength(); }
    bool Ok() const { return m_ok; }
    void Fail() { m_ok = false; }
    CmResult Result() const { return m_ok ? CM_OK : CM_ERROR_FAILURE; }

private:
    // Whether no block holding the first `length` bytes is read-locked.
    bool ChainReadable(uint32_t length) const
    {
        uint32_t need = length;
        for (const CCmMessageBlock* mb = &m_block; mb && need > 0; mb = mb->GetNext()) {
            const uint32_t have = mb->GetTopLevelLength();
            if (have == 0) continue;
            if (mb->GetFlag() & CCmMessageBlock::READ_LOCKED) return false;
            need -= std::min(need, have);
        }
        return true;
    }

    // A reader's stream only reads. Its own result alone, not IsGood: that one loads both
    // results as one word right after the stream stored one of them, which stalls.
    bool StreamGood() const { return m_stream.GetResultRead() == CM_OK; }

    CCmMessageBlock& m_block;
    CCmByteStreamNetwork m_stream;
    bool m_ok = true;
};

class Writer {
public:
    explicit Writer(CCmMessageBlock& block) : m_block(block), m_stream(block) {}

    template <std::integral T>
    requires(!std::same_as<T, bool>) Writer& operator<<(T value)
    {
        if (m_ok) {
            m_stream << value;
            m_ok = StreamGood();
        }
        return *this;
    }
    Writer& operator<<(const CCmString& text) { return Text(text.data(), text.size()); }
    Writer& operator<<(const CMmSID& sid) { return *this << sid.GetBuffer(); }
    template <class R>
    requires requires(const R& record, Writer& w) { record.WriteTo(w); }
    Writer& operator<<(const R& record)
    {
        record.WriteTo(*this);
        return *this;
    }
    template <Encodable R>
    requires(!requires(const R& record, Writer& w) { record.WriteTo(w); }) Writer& operator<<(const R& record)
    {
        if (m_ok) m_ok = record.Encode(m_block) == CM_OK;
        return *this;
    }

    // A run of fixed fields written with one stream write, or packed straight into the
    // block when it has the room (no staging copy, whose wide load of narrow stores stalls).
    template <FixedField... T>
    Writer& Fixed(const T&... fields)
    {
        constexpr uint32_t total = (WireSize<T>() + ...);
        if (m_ok && m_stream.GetResultWrite() == CM_OK) {
            if (char* at = m_block.GetWriteSpace(total)) {
                auto* p = reinterpret_cast<unsigned char*>(at);
                (PackField(p, fields), ...);
                m_block.AdvanceTopLevelWritePtr(total);
                return *this;
            }
        }
        if (m_ok) {
            unsigned char bytes[total];
            unsigned char* p = bytes;
            (PackField(p, fields), ...);
            m_stream.Write(bytes, total);
            m_ok = StreamGood();
        }
        return *this;
    }

    // A run of fixed fields and then `length` bytes without a length (see Bytes), packed
    // with one space check and one copy when the block has room for all of them;
    // otherwise as Fixed and then Bytes.
    template <FixedField... T>
    Writer& FixedThenBytes(const void* data, uint32_t length, const T&... fields)
    {
        constexpr uint32_t total = (WireSize<T>() + ...);
        if (m_ok && (data || length == 0) && length <= UINT32_MAX - total && m_stream.GetResultWrite() == CM_OK) {
            if (char* at = m_block.GetWriteSpace(total + length)) {
                auto* p = reinterpret_cast<unsigned char*>(at);
                (PackField(p, fields), ...);
                if (length > 0) std::memcpy(p, data, length);
                m_block.AdvanceTopLevelWritePtr(total + length);
                return *this;
            }
        }
        Fixed(fields...);
        return Bytes(data, length);
    }

    // A u16 length and the bytes; 0xFFFF bytes or more fail.
    Writer& Text(const char* data, size_t length)
    {
        if (m_ok) {
            m_stream.WriteString(data, length);
            m_ok = StreamGood();
        }
        return *this;
    }
    // Bytes without a length. Absent bytes fail unless there are none.
    Writer& Bytes(const void* data, uint32_t length)
    {
        if (m_ok && length > 0) {
            if (!data) return Fail();
            m_stream.Write(data, length);
            m_ok = StreamGood();
        }
        return *this;
    }

    bool Ok() const { return m_ok; }
    Writer& Fail()
    {
        m_ok = false;
        return *this;
    }
    CmResult Result() const { return m_ok ? CM_OK : CM_ERROR_FAILURE; }

private:
    // A writer's stream only writes (see Reader::StreamGood).
    bool StreamGood() const { return m_stream.GetResultWrite() == CM_OK; }

    CCmMessageBlock& m_block;
    CCmByteStreamNetwork m_stream;
    bool m_ok = true;
};

// A failed assertion of the PDU codecs: traced under "MmSessionPDU" when tracing is on,
// and reported in any case.
void AssertFailed(int line, const char* expr);

}  // namespace torvel::pdu

#define TV_PDU_ASSERT_FAILED(expr) ::torvel::pdu::AssertFailed(__LINE__, (expr))
