/*
 * Reads and writes raw bytes and integers at one cursor in a memory block, reversing the bytes of
 * integers on request. A stream made with a capacity allocates its block and grows it on writing;
 * one made over given data is read-only. The integer operators go through readInteger and
 * writeInteger to read and write, which move the cursor and the high-water mark that grow relies
 * on.
 */
#include <torvel/dvoutil/byte_stream_util.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace dvoutil {

namespace {
constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
}  // namespace

ByteStreamUtil::ByteStreamUtil(int capacity, bool swapBytes) : m_swap(swapBytes)
{
    // Zero is a usable capacity: a first write of 4 bytes grows the block to 6.
    if (capacity < 0) return;
    // Zeroed, so that reading a writer's unwritten tail gives defined bytes.
    m_start = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]();
    if (!m_start) return;
    m_ownsBuffer = true;
    m_capacity = capacity;
    m_end = m_start + capacity;
    m_position = m_highWater = m_start;
}

// With ownsBuffer set, data must come from new[], because the destructor frees it with delete[]. A
// negative length counts as 0.
ByteStreamUtil::ByteStreamUtil(uint8_t* data, int length, bool ownsBuffer, bool swapBytes)
    : m_readOnly(true), m_start(data), m_ownsBuffer(ownsBuffer), m_swap(swapBytes)
{
    if (!data) return;
    m_capacity = std::max(length, 0);
    m_end = m_start + m_capacity;
    m_position = m_highWater = m_start;
}

ByteStreamUtil::~ByteStreamUtil()
{
    if (m_ownsBuffer) delete[] m_start;
    m_start = m_end = m_position = m_highWater = nullptr;
    m_capacity = 0;
}

int ByteStreamUtil::copyOut(uint8_t* dst, int count) const
{
    if (!m_start || !m_position || !dst || count <= 0) return 0;
    // Clipped to what is left: asking for 8 bytes with 3 remaining copies 3. The limit is the
    // capacity, not the high-water mark.
    const int k = std::min(count, static_cast<int>(m_end - m_position));
    if (k > 0) std::memcpy(dst, m_position, static_cast<size_t>(k));
    return k;
}

int ByteStreamUtil::read(uint8_t* dst, int count)
{
    const int k = copyOut(dst, count);
    m_position += k;
    m_highWater = std::max(m_highWater, m_position);
    return k;
}

int ByteStreamUtil::peek(uint8_t* dst, int count) const { return copyOut(dst, count); }

int ByteStreamUtil::write(const uint8_t* src, int count)
{
    if (m_readOnly || !src || count <= 0 || !m_start || !m_position) return 0;
    // Growing at an exact fit too: the buffer never ends full.
    if (static_cast<int64_t>(tell()) + count >= m_capacity) {
        // Counted from the capacity, not the cursor: with capacity 10 and the cursor at 8, writing
        // 2 bytes requires 12, and grow allocates 18.
        const int64_t required = static_cast<int64_t>(m_capacity) + count;
        if (required > kMaxSize || !grow(static_cast<int>(required))) return 0;
    }
    std::memcpy(m_position, src, static_cast<size_t>(count));
    m_position += count;
    m_highWater = std::max(m_highWater, m_position);
    return count;
}

bool ByteStreamUtil::grow(int required)
{
    // A stream over given data stops here, so the block deleted below is the stream's own.
    if (m_readOnly || !m_start || !m_position) return false;
    if (required <= m_capacity) return true;
    const int64_t capacity = static_cast<int64_t>(required) * 3 / 2;
    if (capacity > kMaxSize) return false;
    auto* buffer = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]();
    if (!buffer) return false;
    // Kept as offsets, because both pointers refer to the block about to be freed.
    const auto position = m_position - m_start;
    const auto size = m_highWater - m_start;
    std::memcpy(buffer, m_start, static_cast<size_t>(size));
    delete[] m_start;
    m_start = buffer;
    m_capacity = static_cast<int32_t>(capacity);
    m_end = m_start + m_capacity;
    m_position = m_start + position;
    m_highWater = m_start + size;
    return true;
}

bool ByteStreamUtil::seek(int offset, int origin)
{
    if (!m_start || !m_position) return false;
    int64_t base = 0;
    // Origin 0 is the cursor, 1 the start and 2 the end of the capacity, so the numbers do not
    // match the usual SEEK_SET and SEEK_CUR. With capacity 18, offset -4 from origin 2 gives 14.
    switch (origin) {
        case 0: base = tell(); break;
        case 1: base = 0; break;
        case 2: base = m_capacity; break;
        default: return false;
    }
    const int64_t target = base + offset;
    if (target < 0 || target > m_capacity) return false;
    m_position = m_start + target;
    // Skipped bytes now count as content, so grow copies them too.
    m_highWater = std::max(m_highWater, m_position);
    return true;
}

void ByteStreamUtil::swapBytes(uint8_t* bytes, int count)
{
    if (!m_swap || !bytes || count < 2) return;
    // The 16-bit value 0x0102, held as 02 01 on a little-endian machine, becomes 01 02.
    std::reverse(bytes, bytes + count);
}

template <class T>
ByteStreamUtil& ByteStreamUtil::readInteger(T& value)
{
    // At the end of the block the caller's value stays as it was.
    if (m_position == m_end) return *this;
    read(reinterpret_cast<uint8_t*>(&value), sizeof(T));
    if constexpr (sizeof(T) > 1) swapBytes(reinterpret_cast<uint8_t*>(&value), sizeof(T));
    return *this;
}

template <class T>
ByteStreamUtil& ByteStreamUtil::writeInteger(T value)
{
    // The swap happens in the by-value parameter, so the caller's variable is untouched.
    if constexpr (sizeof(T) > 1) swapBytes(reinterpret_cast<uint8_t*>(&value), sizeof(T));
    write(reinterpret_cast<const uint8_t*>(&value), sizeof(T));
    return *this;
}

// The argument type sets how many bytes move, from 1 for int8_t to 8 for int64_t.
ByteStreamUtil& ByteStreamUtil::operator>>(int8_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator>>(uint8_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator>>(int16_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator>>(uint16_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator>>(int32_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator>>(uint32_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator>>(int64_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator>>(uint64_t& value) { return readInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(int8_t value) { return writeInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(uint8_t value) { return writeInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(int16_t value) { return writeInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(uint16_t value) { return writeInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(int32_t value) { return writeInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(uint32_t value) { return writeInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(int64_t value) { return writeInteger(value); }
ByteStreamUtil& ByteStreamUtil::operator<<(uint64_t value) { return writeInteger(value); }

}  // namespace dvoutil
