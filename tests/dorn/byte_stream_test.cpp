/*
 * Checks how CCmByteStreamNetwork turns integers and strings into bytes inside a CCmMessageBlock
 * and back. A test wraps a block in a stream, shifts values in or out, then looks at the stream's
 * read or write result and at the bytes the block holds. Reading and writing record their results
 * separately, so one direction can fail while the other goes on. Streams hold no data of their own
 * here: a second stream over the same block reads what the first one wrote.
 */
#include "dorn/byte_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace {

using testsupport::Hex;
using testsupport::ToHex;

// Flattening copies the readable bytes and consumes none, so a test can compare the wire form
// first and still read the same block through a new stream.
std::string Bytes(CCmMessageBlock& mb)
{
    CCmString flat = mb.FlattenChained();
    return ToHex(flat.data(), flat.size());
}

TEST(ByteStreamTest, IntegersAreBigEndianInEveryWidth)
{
    CCmMessageBlock mb(64);
    CCmByteStreamNetwork os(mb);
    // The braced types pick the overload, and with it the width: 1 + 2 + 4 + 8 + 2 + 4 + 8 = 29
    // bytes, well within the 64. Negative values go out in two's complement, so -2 in 16 bits
    // becomes ff fe.
    os << uint8_t{0xA1} << uint16_t{0x0A0B} << uint32_t{0x01020304} << uint64_t{0x1122334455667788ULL}
       << int16_t{-2} << int32_t{-1} << int64_t{-3};
    ASSERT_TRUE(os.IsGood());
    EXPECT_EQ(Bytes(mb),
              ToHex(Hex("a1 | 0a0b | 01020304 | 1122334455667788 | fffe | ffffffff | fffffffffffffffd")));

    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    CCmByteStreamNetwork is(mb);
    is >> u8 >> u16 >> u32 >> u64 >> i16 >> i32 >> i64;
    ASSERT_TRUE(is.IsGood());
    EXPECT_EQ(u8, 0xA1);
    EXPECT_EQ(u16, 0x0A0B);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(u64, 0x1122334455667788ULL);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(i32, -1);
    EXPECT_EQ(i64, -3);
}

TEST(ByteStreamTest, ReadsFieldsSplitAcrossBlocks)
{
    // With flag 0 each block copies its three bytes, and the last argument marks them as readable.
    // The 16-bit read takes 01 02; the 32-bit read then needs 03 from this block and 04 05 06 from
    // the next.
    auto* head = new CCmMessageBlock(3, "\x01\x02\x03", 0, 3);
    head->Append(new CCmMessageBlock(3, "\x04\x05\x06", 0, 3));
    CCmByteStreamNetwork is(*head);
    uint16_t a = 0;
    uint32_t b = 0;
    is >> a >> b;
    EXPECT_TRUE(is.IsGood());
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0x03040506u);
    head->DestroyChained();
}

// A string is a two-byte big-endian length followed by its text, so 65534 characters take 65536
// bytes. 65535 is already refused although two bytes could express it, and a refused string leaves
// nothing behind, not even its prefix.
TEST(ByteStreamTest, StringsAtTheLengthLimits)
{
    struct Case {
        size_t length;
        CmResult rv;
        size_t bytesOut;
    };
    const Case cases[] = {{0, CM_OK, 2},
                          {1, CM_OK, 3},
                          {65534, CM_OK, 65536},
                          {65535, CM_ERROR_STRING_TOO_LONG, 0},
                          {70000, CM_ERROR_STRING_TOO_LONG, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        CCmString text(c.length, 'q');
        // Larger than the longest text plus its prefix, so a refusal in this test comes from the
        // length limit and not from lack of room.
        CCmMessageBlock mb(80000);
        dorn::ScopedTraceCapture trace;
        CCmByteStreamNetwork os(mb);
        os << text;
        EXPECT_EQ(os.GetResultWrite(), c.rv);
        EXPECT_EQ(mb.GetChainedLength(), c.bytesOut);
        if (c.rv != CM_OK) {
            EXPECT_EQ(trace.Count("CmByteStream:"), 1u);
            EXPECT_EQ(trace.Count("Assert failed: ll < STRING_LEN_MAX"), 1u);
            EXPECT_EQ(trace.Count("CCmByteStreamT::WriteString, too long, len=" + std::to_string(c.length) +
                                  " this="),
                      1u);
            continue;
        }
        uint8_t prefix[2];
        ASSERT_EQ(mb.Peek(prefix, 2), CM_OK);
        // The shift binds tighter than the bitwise or. For 65534 the bytes are ff and fe, giving
        // 0xFF00 | 0xFE = 65534.
        EXPECT_EQ(prefix[0] << 8 | prefix[1], static_cast<int>(c.length));

        CCmString back("kept");
        CCmByteStreamNetwork is(mb);
        is >> back;
        EXPECT_TRUE(is.IsGood());
        EXPECT_EQ(back, c.length == 0 ? CCmString("kept") : text);  // empty leaves the target
    }
}

TEST(ByteStreamTest, TooLongWriteReplacesAnEarlierFailure)
{
    CCmMessageBlock mb(1);
    CCmByteStreamNetwork os(mb);
    os << uint32_t{1};
    EXPECT_EQ(os.GetResultWrite(), CM_ERROR_PARTIAL_DATA);
    // The length is passed apart from the text and is far larger than it, so the limit has to be
    // checked before any character is read. This result overwrites the stored one even though the
    // direction had already failed.
    os.WriteString("x", 0xFFFF);
    EXPECT_EQ(os.GetResultWrite(), CM_ERROR_STRING_TOO_LONG);
}

TEST(ByteStreamTest, ReadStringRefusesLengthFFFFAndLengthsBeyondTheData)
{
    {
        // The literal is split because a hex escape takes in every hex digit after it, and
        // "abcdef" would become part of \xff. Just six bytes follow the prefix, yet the result is
        // "too long": the limit is tested before the available data.
        CCmMessageBlock mb(8,
                           "\xff\xff"
                           "abcdef",
                           0, 8);
        dorn::ScopedTraceCapture trace;
        CCmString target("old");
        CCmByteStreamNetwork is(mb);
        is >> target;
        EXPECT_EQ(is.GetResultRead(), CM_ERROR_STRING_TOO_LONG);
        EXPECT_EQ(target, CCmString("old"));
        EXPECT_EQ(trace.Count("CCmByteStreamT::operator>>CCmString, too long, len=65535 this="), 1u);
    }
    {
        // The prefix promises nine bytes and three follow. The size is given explicitly because
        // the text starts with a zero byte.
        CCmMessageBlock mb(5,
                           "\x00\x09"
                           "abc",
                           0, 5);
        CCmString target("old");
        CCmByteStreamNetwork is(mb);
        is >> target;
        EXPECT_EQ(is.GetResultRead(), CM_ERROR_PARTIAL_DATA);
        EXPECT_EQ(target, CCmString("old"));
    }
}

TEST(ByteStreamTest, FailureIsStickyPerDirection)
{
    // Three bytes cannot fill a 32-bit value, and the failed read consumes none of them, so the
    // one-byte read below has data but is still refused. Both attempts are traced.
    CCmMessageBlock mb(3, "\x01\x02\x03", 0, 3);
    dorn::ScopedTraceCapture trace;
    CCmByteStreamNetwork s(mb);
    uint32_t value = 0x11223344;
    s >> value;
    EXPECT_EQ(s.GetResultRead(), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(value, 0x11223344u);  // a failed read leaves the target
    EXPECT_EQ(mb.GetChainedLength(), 3u);

    uint8_t byte = 0;
    s >> byte;  // would succeed, but the direction has failed
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(mb.GetChainedLength(), 3u);
    EXPECT_EQ(trace.Count("CCmByteStreamT::Read, can't read. m_ResultRead=1174421812 this="), 2u);

    // Writes go on: the block is full, so build one with space.
    CCmMessageBlock room(4);
    CCmByteStreamNetwork w(room);
    uint32_t none = 0;
    w >> none;
    EXPECT_NE(w.GetResultRead(), CM_OK);
    w << uint16_t{0x0A0B};
    EXPECT_EQ(w.GetResultWrite(), CM_OK);
    EXPECT_EQ(Bytes(room), "0a0b");
    // Two of the four bytes are used, so this write fails for space. The single byte after it
    // would fit, and is refused because the direction has failed.
    w << uint32_t{5};  // no room: this direction fails now, and stays failed
    w << uint8_t{1};
    EXPECT_EQ(w.GetResultWrite(), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(Bytes(room), "0a0b");
    EXPECT_EQ(trace.Count("CCmByteStreamT::Write, can't write. m_ResultWrite=1174421812 this="), 2u);
}

TEST(ByteStreamTest, NegativeMaskSilencesTheTraces)
{
    // The mask is global, so it is saved here and put back at the end; left at -1 it would silence
    // the traces that other tests count. Results are still recorded while tracing is off.
    int mask = get_external_trace_mask();
    set_external_trace_mask(-1);
    dorn::ScopedTraceCapture trace;
    CCmMessageBlock mb(1);
    CCmByteStreamNetwork s(mb);
    uint32_t v = 0;
    s >> v;
    s.WriteString("x", 0x10000);
    EXPECT_TRUE(trace.Lines().empty());
    EXPECT_FALSE(s.IsGood());
    set_external_trace_mask(mask);
}

}  // namespace
