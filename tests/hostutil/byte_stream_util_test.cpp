/*
 * Checks the byte stream as a growing writer and as a reader over a fixed block of memory. Both
 * forms have one position that reads, writes and seeks move, and a size that records the furthest
 * point the position has reached, so a fresh reader reports size 0. Integers go through the shift
 * operators, with an optional byte swap that a derived class can replace. Refused calls return 0
 * or false and leave the position where it was.
 */
#include <torvel/dvoutil/byte_stream_util.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace dvoutil {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies from the start of the buffer up to the size, wherever the position stands.
Bytes Contents(const ByteStreamUtil& s) { return Bytes(s.getBuffer(), s.getBuffer() + s.getSize()); }
// Position and remaining room add up to the whole allocation, however far the stream has moved.
int Capacity(const ByteStreamUtil& s) { return s.tell() + s.getRemaining(); }

TEST(ByteStreamUtilTest, WriterGrowsToOneAndAHalfTimesTheRequest)
{
    struct Case {
        int prefill;  // bytes written before the run
        int run;
        int capacity;  // after the run
    };
    // The buffer never ends exactly full: a run that fits exactly grows it too.
    const Case cases[] = {
        {0, 1024, 3072},   // 1.5 x (1024 + 1024)
        {1020, 4, 1542},   // 1.5 x (1024 + 4)
        {1023, 1, 1537},   // an exact fit grows
        {1022, 1, 1024},   // room to spare: no growth
        {0, 0, 1024},      // nothing to write
    };
    // The request is the current capacity plus the run, not the bytes in use, and halves are
    // dropped: 1.5 x 1025 is 1537.5, which becomes 1537.
    for (const auto& c : cases) {
        ByteStreamUtil s(1024, false);
        Bytes expected;
        for (int i = 0; i < c.prefill + c.run; ++i) expected.push_back(static_cast<uint8_t>(i * 7));
        ASSERT_EQ(s.write(expected.data(), c.prefill), c.prefill);
        ASSERT_EQ(s.write(expected.data() + c.prefill, c.run), c.run);
        EXPECT_EQ(Capacity(s), c.capacity) << c.prefill << "+" << c.run;
        EXPECT_EQ(Contents(s), expected);
        EXPECT_EQ(s.tell(), c.prefill + c.run);
    }
    ByteStreamUtil s(1024, false);
    // Seeking alone moves the size to 1020. The four bytes then fit exactly, so the buffer grows
    // to 1.5 x 1028 = 1542 and the size ends at 1024.
    s.seek(1020, 1);
    s << uint32_t{7};
    EXPECT_EQ(Capacity(s), 1542);
    EXPECT_EQ(s.getSize(), 1024);
}

template <class T>
Bytes Written(T value, bool swap)
{
    ByteStreamUtil s(4, swap);
    s << value;
    return Contents(s);
}

template <class T>
T ReadBack(Bytes bytes, bool swap)
{
    // The third argument, false, leaves the memory with the caller; the by-value parameter keeps
    // it alive while the stream reads it.
    ByteStreamUtil s(bytes.data(), static_cast<int>(bytes.size()), false, swap);
    T value{};
    s >> value;
    EXPECT_TRUE(s.isEnd());
    return value;
}

TEST(ByteStreamUtilTest, ByteOrderWithAndWithoutSwapping)
{
    // Unswapped output is the host's own layout, so these expectations need a little-endian
    // machine.
    EXPECT_EQ(Written(uint32_t{0x01020304}, false), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(Written(uint32_t{0x01020304}, true), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Written(uint16_t{0x0102}, false), (Bytes{2, 1}));
    EXPECT_EQ(Written(int16_t{0x0102}, true), (Bytes{1, 2}));
    EXPECT_EQ(Written(uint64_t{0x0102030405060708}, false), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Written(int64_t{0x0102030405060708}, true), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Written(int32_t{-2}, true), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(Written(uint8_t{0xAB}, true), (Bytes{0xAB}));
    EXPECT_EQ(Written(int8_t{-1}, false), (Bytes{0xFF}));

    for (bool swap : {false, true}) {
        EXPECT_EQ(ReadBack<uint32_t>(Written(uint32_t{0x01020304}, swap), swap), 0x01020304u);
        EXPECT_EQ(ReadBack<int16_t>(Written(int16_t{-300}, swap), swap), -300);
        EXPECT_EQ(ReadBack<uint64_t>(Written(uint64_t{0x0102030405060708}, swap), swap), 0x0102030405060708u);
        EXPECT_EQ(ReadBack<int8_t>(Written(int8_t{-5}, swap), swap), -5);
    }
    // A reader made with the other flag sees the bytes reversed.
    EXPECT_EQ(ReadBack<uint32_t>(Written(uint32_t{0x01020304}, false), true), 0x04030201u);
}

TEST(ByteStreamUtilTest, PartialIntegerReadFillsTheFirstBytes)
{
    Bytes six = {1, 2, 3, 4, 5, 6};
    ByteStreamUtil s(six.data(), 6, false, false);
    uint32_t first = 0;
    uint32_t second = 0xAABBCCDD;
    // Only 5 and 6 are left for the second value. In memory 0xAABBCCDD is DD CC BB AA, so the
    // first two bytes are replaced and BB AA stay.
    s >> first >> second;
    EXPECT_EQ(first, 0x04030201u);
    uint8_t memory[4];
    std::memcpy(memory, &second, 4);
    EXPECT_EQ(Bytes(memory, memory + 4), (Bytes{5, 6, 0xBB, 0xAA}));
    EXPECT_TRUE(s.isEnd());
    EXPECT_EQ(s.getSize(), 6);
    uint16_t untouched = 0x1234;
    s >> untouched;
    EXPECT_EQ(untouched, 0x1234);
    uint8_t dst[4] = {9, 9, 9, 9};
    EXPECT_EQ(s.read(dst, 4), 0);
    EXPECT_EQ(dst[0], 9);
}

TEST(ByteStreamUtilTest, ReadAndPeekCopyWhatIsThere)
{
    Bytes five = {1, 2, 3, 4, 5};
    ByteStreamUtil s(five.data(), 5, false, false);
    uint8_t dst[8] = {};
    EXPECT_EQ(s.peek(dst, 3), 3);
    EXPECT_EQ(s.tell(), 0);
    // Peeking moves neither the position nor the size, since a reader's size only follows the
    // position.
    EXPECT_EQ(s.getSize(), 0);
    EXPECT_EQ(s.read(dst, 0), 0);
    EXPECT_EQ(s.read(dst, -1), 0);
    EXPECT_EQ(s.read(nullptr, 2), 0);
    EXPECT_EQ(s.read(dst, 2), 2);
    EXPECT_EQ(s.getCurrent(), five.data() + 2);
    // Eight bytes are asked for but three remain, so the read is cut short and reports 3 instead
    // of failing.
    EXPECT_EQ(s.read(dst, 8), 3);
    EXPECT_EQ(Bytes(dst, dst + 3), (Bytes{3, 4, 5}));
    EXPECT_EQ(s.getRemaining(), 0);
    EXPECT_EQ(s.peek(dst, 1), 0);
}

TEST(ByteStreamUtilTest, SeekLimits)
{
    // Origin 0 counts from the current position, 1 from the start and 2 from the end of the
    // capacity. From position 3 in 8 bytes, offset 5 with origin 0 reaches 8 and is allowed, while
    // 6 would give 9 and is refused.
    struct Case {
        int start;  // position before the seek
        int offset;
        int origin;
        bool ok;
        int position;  // after the seek
    };
    const Case cases[] = {
        {0, 0, 2, true, 8},  {0, -1, 1, false, 0}, {0, 1, 2, false, 0},  {0, 8, 1, true, 8},
        {0, 9, 1, false, 0}, {0, -8, 2, true, 0},  {0, -9, 2, false, 0}, {3, 2, 0, true, 5},
        {3, -3, 0, true, 0}, {3, -4, 0, false, 3}, {3, 5, 0, true, 8},   {3, 6, 0, false, 3},
        {3, 0, 3, false, 3}, {3, 0, -1, false, 3},
        // Offsets whose sum leaves 32 bits.
        {3, INT_MAX, 0, false, 3}, {3, INT_MIN, 0, false, 3}, {0, INT_MIN, 2, false, 0},
    };
    for (const auto& c : cases) {
        Bytes eight(8);
        ByteStreamUtil s(eight.data(), 8, false, false);
        ASSERT_TRUE(s.seek(c.start, 1));
        EXPECT_EQ(s.seek(c.offset, c.origin), c.ok) << c.start << " " << c.offset << " " << c.origin;
        EXPECT_EQ(s.tell(), c.position) << c.start << " " << c.offset << " " << c.origin;
        // The size keeps the furthest position: going from 3 back to 0 leaves it at 3.
        EXPECT_EQ(s.getSize(), c.position > c.start ? c.position : c.start);
    }
    Bytes eight(8);
    ByteStreamUtil s(eight.data(), 8, false, false);
    EXPECT_TRUE(s.seek(0, 2));
    EXPECT_TRUE(s.isEnd());
    EXPECT_EQ(s.getRemaining(), 0);
}

TEST(ByteStreamUtilTest, ReaderRefusesWrites)
{
    Bytes bytes = {1, 2, 3};
    ByteStreamUtil s(bytes.data(), 3, false, false);
    const uint8_t src[2] = {8, 9};
    EXPECT_EQ(s.write(src, 2), 0);
    s << uint16_t{0xFFFF};
    EXPECT_FALSE(s.grow(100));
    EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(s.tell(), 0);
    EXPECT_EQ(s.getSize(), 0);
}

TEST(ByteStreamUtilTest, OverwritingInPlaceKeepsTheSize)
{
    ByteStreamUtil s(16, false);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(s.write(ten, 10), 10);
    ASSERT_TRUE(s.seek(2, 1));
    const uint8_t three[3] = {0xA, 0xB, 0xC};
    ASSERT_EQ(s.write(three, 3), 3);
    EXPECT_EQ(s.getSize(), 10);
    EXPECT_EQ(s.tell(), 5);
    EXPECT_EQ(Contents(s), (Bytes{0, 1, 0xA, 0xB, 0xC, 5, 6, 7, 8, 9}));
}

TEST(ByteStreamUtilTest, SizesPast32BitsAreRefused)
{
    ByteStreamUtil s(16, false);
    s << uint32_t{0x11223344};
    uint8_t* buffer = s.getBuffer();
    // 1.5 times these requests no longer fits in 32 bits; nothing is allocated.
    EXPECT_FALSE(s.grow(INT_MAX));
    // INT_MAX / 3 * 2 + 2 is 1431655766, and 1.5 times that is 2147483649, two above INT_MAX.
    EXPECT_FALSE(s.grow(INT_MAX / 3 * 2 + 2));
    // The capacity plus the run would pass 32 bits; the source is never read.
    const uint8_t one = 1;
    EXPECT_EQ(s.write(&one, INT_MAX), 0);
    // A capacity of 16 plus this run is INT_MAX + 1, the smallest sum that overflows.
    EXPECT_EQ(s.write(&one, INT_MAX - 15), 0);
    EXPECT_EQ(s.getBuffer(), buffer);
    EXPECT_EQ(Capacity(s), 16);
    EXPECT_EQ(s.tell(), 4);
    EXPECT_EQ(Contents(s), (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_TRUE(s.grow(16));  // already that large
    EXPECT_TRUE(s.grow(20));
    EXPECT_EQ(Capacity(s), 30);
    EXPECT_EQ(Contents(s), (Bytes{0x44, 0x33, 0x22, 0x11}));
}

TEST(ByteStreamUtilTest, StreamsWithoutABuffer)
{
    ByteStreamUtil writer(-1, false);
    const uint8_t one = 1;
    EXPECT_EQ(writer.write(&one, 1), 0);
    EXPECT_FALSE(writer.grow(8));
    EXPECT_FALSE(writer.seek(0, 1));
    EXPECT_EQ(writer.getSize(), 0);

    ByteStreamUtil reader(nullptr, 4, false, false);
    uint32_t value = 5;
    reader >> value;
    EXPECT_EQ(value, 5u);
    EXPECT_FALSE(reader.seek(0, 2));

    // A writer that starts empty grows on its first write.
    ByteStreamUtil empty(0, false);
    empty << uint16_t{0x0102};
    EXPECT_EQ(Contents(empty), (Bytes{2, 1}));
}

TEST(ByteStreamUtilTest, OwnedReaderBufferIsFreed)
{
    // The stream takes over this array through its third argument, so the test must not delete it;
    // a leak would show only under a leak checker.
    auto* bytes = new uint8_t[4]{1, 2, 3, 4};
    ByteStreamUtil s(bytes, 4, true, true);
    uint32_t value = 0;
    s >> value;
    EXPECT_EQ(value, 0x01020304u);
}

// The swap is a virtual hook: a derived stream's rule applies to every integer.
TEST(ByteStreamUtilTest, DerivedSwapApplies)
{
    struct Zeroing : ByteStreamUtil {
        using ByteStreamUtil::ByteStreamUtil;
        void swapBytes(uint8_t* bytes, int count) override { std::memset(bytes, 0, static_cast<size_t>(count)); }
    };
    Zeroing s(8, false);
    // The hook runs although swapping is off, so an override cannot count on that flag to keep it
    // from being called. A single byte skips the hook, which is why 0xFF survives.
    s << uint16_t{0xFFFF} << uint8_t{0xFF};
    EXPECT_EQ(Contents(s), (Bytes{0, 0, 0xFF}));
}

}  // namespace
}  // namespace dvoutil
