#pragma once

#include <torvel/export.h>

#include <cstdint>

namespace dvoutil {

// A flat byte stream: a writer that appends fixed-width integers and byte runs to a buffer
// it grows on demand, or a reader over a caller's bytes that never reads past their end.
// Integers keep the host's byte order (little-endian here) unless the stream swaps them;
// a reader must be made with the same swap flag as the writer. Sizes and offsets are
// 32-bit: an operation that would take one past that is refused and changes nothing.
// Nothing throws or logs. A stream belongs to one thread.
class TORVEL_API ByteStreamUtil {
public:
    // A writer with `capacity` bytes to start with.
    ByteStreamUtil(int capacity, bool swapBytes);
    // A reader over `length` bytes at `data`. With `ownsBuffer` the stream deletes them
    // (they must come from new uint8_t[]).
    ByteStreamUtil(uint8_t* data, int length, bool ownsBuffer, bool swapBytes);
    virtual ~ByteStreamUtil();
    ByteStreamUtil(const ByteStreamUtil&) = delete;
    ByteStreamUtil& operator=(const ByteStreamUtil&) = delete;

    // At the end a read leaves the target as it was; with fewer bytes left than the width
    // the target's first bytes (in memory order) are filled before any swapping.
    ByteStreamUtil& operator>>(int8_t& value);
    ByteStreamUtil& operator>>(uint8_t& value);
    ByteStreamUtil& operator>>(int16_t& value);
    ByteStreamUtil& operator>>(uint16_t& value);
    ByteStreamUtil& operator>>(int32_t& value);
    ByteStreamUtil& operator>>(uint32_t& value);
    ByteStreamUtil& operator>>(int64_t& value);
    ByteStreamUtil& operator>>(uint64_t& value);
    ByteStreamUtil& operator<<(int8_t value);
    ByteStreamUtil& operator<<(uint8_t value);
    ByteStreamUtil& operator<<(int16_t value);
    ByteStreamUtil& operator<<(uint16_t value);
    ByteStreamUtil& operator<<(int32_t value);
    ByteStreamUtil& operator<<(uint32_t value);
    ByteStreamUtil& operator<<(int64_t value);
    ByteStreamUtil& operator<<(uint64_t value);

    // The number of bytes copied (fewer near the end, 0 at the end).
    int read(uint8_t* dst, int count);
    int peek(uint8_t* dst, int count) const;
    // `count`, or 0 when nothing was written (a reader, no room that growing could make).
    int write(const uint8_t* src, int count);
    // origin 0: from the position, 1: from the start, 2: from the end. The end itself is a
    // valid position; outside [start, end] the seek fails and nothing moves.
    bool seek(int offset, int origin);
    // Makes room for `required` bytes: the new capacity is 1.5 times that.
    bool grow(int required);

    // Reverses `count` bytes in place when the stream swaps; otherwise does nothing.
    virtual void swapBytes(uint8_t* bytes, int count);

    uint8_t* getBuffer() const { return m_start; }
    uint8_t* getCurrent() const { return m_position; }
    // The furthest any read, write or seek has reached.
    int getSize() const { return static_cast<int>(m_highWater - m_start); }
    int tell() const { return static_cast<int>(m_position - m_start); }
    int getRemaining() const { return static_cast<int>(m_end - m_position); }
    bool isEnd() const { return m_position == m_end; }

private:
    template <class T>
    ByteStreamUtil& readInteger(T& value);
    template <class T>
    ByteStreamUtil& writeInteger(T value);
    int copyOut(uint8_t* dst, int count) const;

    bool m_readOnly = false;
    uint8_t* m_start = nullptr;
    uint8_t* m_end = nullptr;
    int32_t m_capacity = 0;
    uint8_t* m_position = nullptr;
    uint8_t* m_highWater = nullptr;
    bool m_ownsBuffer = false;
    bool m_swap = false;
};

}  // namespace dvoutil
