// The 2-byte length framing of media on streams: the writer and the reassembler.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dorn/message_block.h"
#include "stun/raw_tcp_data_processor.h"
#include "stun/stun_bind_operator.h"
#include "stun/stun_framing.h"
#include "support/log_capture.h"

namespace {

// A made-up address that is only compared, to show that the reader hands the transport through. It
// points to no object, so it must not be dereferenced.
ICmTransport* const kTransport = reinterpret_cast<ICmTransport*>(0x1234);

// Builds the expected wire form with the writer under test. The length passed in counts the prefix
// itself, hence the + 2: "one" passes 5 and gives 00 03 followed by the three letters.
std::string Frame(const std::string& payload)
{
    std::string out(2, '\0');
    EXPECT_EQ(CMmStunBindOperator::RtpOverTcpFormat(out.data(), static_cast<uint32_t>(payload.size() + 2)),
              CM_OK);
    return out + payload;
}

class Collector : public IRawTcpDataProcessorSink {
public:
    void OnDataReceivedIndication(CCmMessageBlock& pdu, ICmTransport* transport) override
    {
        EXPECT_EQ(pdu.GetNext(), nullptr) << "a packet is one contiguous block";
        EXPECT_EQ(transport, kTransport);
        // Recorded before the callback runs, so a callback that resets the reader or feeds it
        // again finds this packet already in the list.
        packets.push_back(pdu.FlattenChained());
        if (onPacket) onPacket(pdu);
    }
    std::vector<std::string> packets;
    std::function<void(CCmMessageBlock&)> onPacket;
};

// Feeds bytes as one block, or as a chain of blocks cut at the given sizes.
void Feed(CRawTcpDataProcessor& reader, const std::string& bytes, const std::vector<size_t>& cuts = {})
{
    CCmMessageBlock* head = nullptr;
    size_t pos = 0;
    std::vector<size_t> sizes = cuts;
    if (sizes.empty()) sizes.push_back(bytes.size());
    for (size_t n : sizes) {
        // The last cut may be larger than what is left: 301 bytes with cuts 1, 100, 1000 become
        // blocks of 1, 100 and 200. Cuts that add up to less than the input would leave its tail
        // unfed.
        n = std::min(n, bytes.size() - pos);
        auto* mb =
            new CCmMessageBlock(static_cast<uint32_t>(n), bytes.data() + pos, 0, static_cast<uint32_t>(n));
        pos += n;
        if (head)
            head->Append(mb);
        else
            head = mb;
    }
    const std::string before = head->FlattenChained();
    EXPECT_EQ(reader.InputReceivedData(*head, kTransport), CM_OK);
    EXPECT_EQ(head->FlattenChained(), before) << "the caller's block stays untouched";
    // The reader does not take over the input, so the chain is freed here, after the comparison.
    head->DestroyChained();
}

class Framing : public ::testing::Test {
protected:
    Framing() { reader.SetSink(&sink); }
    CRawTcpDataProcessor reader;
    Collector sink;
};

}  // namespace

TEST(RtpOverTcpFormat, WritesTheLengthOfThePayload)
{
    // The third byte is a guard: it must still be 'z' after each call, as the writer may touch
    // only two bytes.
    char buf[3] = {'x', 'y', 'z'};
    EXPECT_EQ(CMmStunBindOperator::RtpOverTcpFormat(buf, 2), CM_OK);
    EXPECT_EQ(std::string(buf, 3), std::string("\x00\x00z", 3));
    // 1058 less the 2 prefix bytes is 1056, or 0x0420, written high byte first.
    EXPECT_EQ(CMmStunBindOperator::RtpOverTcpFormat(buf, 1058), CM_OK);
    EXPECT_EQ(std::string(buf, 3), std::string("\x04\x20z", 3));
    // The largest total that fits: 65537 - 2 = 65535, or FF FF.
    EXPECT_EQ(CMmStunBindOperator::RtpOverTcpFormat(buf, 65537), CM_OK);
    EXPECT_EQ(std::string(buf, 2), "\xFF\xFF");

    // Refused, nothing written: a total below 2, and a payload the prefix cannot carry.
    char untouched[2] = {'a', 'b'};
    EXPECT_NE(CMmStunBindOperator::RtpOverTcpFormat(untouched, 1), CM_OK);
    EXPECT_NE(CMmStunBindOperator::RtpOverTcpFormat(untouched, 65538), CM_OK);
    EXPECT_NE(CMmStunBindOperator::RtpOverTcpFormat(untouched, 0xFFFFFFFF), CM_OK);
    EXPECT_EQ(std::string(untouched, 2), "ab");
    EXPECT_NE(CMmStunBindOperator::RtpOverTcpFormat(nullptr, 10), CM_OK);
}

TEST_F(Framing, ThreeFramesInOneCall)
{
    Feed(reader, Frame("one") + Frame("two!") + Frame("three"));
    // Packets are delivered with their prefix still in front, so the expected values are whole
    // frames and not payloads.
    EXPECT_EQ(sink.packets, (std::vector<std::string>{Frame("one"), Frame("two!"), Frame("three")}));
}

TEST_F(Framing, OneBytePerCallDeliversOnceAtTheLastByte)
{
    const std::string frame = Frame("payload");
    for (size_t i = 0; i < frame.size(); ++i) {
        Feed(reader, frame.substr(i, 1));
        // Nothing may be delivered until the index reaches the last byte; then exactly one packet
        // is there.
        EXPECT_EQ(sink.packets.size(), i + 1 == frame.size() ? 1u : 0u) << i;
    }
    EXPECT_EQ(sink.packets[0], frame);
}

TEST_F(Framing, PrefixSplitAcrossCallsAndAcrossBlocks)
{
    // 300 is 0x012C, so both prefix bytes are non-zero, and losing or swapping one of them would
    // give another length.
    const std::string frame = Frame(std::string(300, 'p'));
    Feed(reader, frame.substr(0, 1));
    // The second prefix byte arrives in a block of its own, after the first one came in an earlier
    // call. The payload is then split over two more blocks.
    Feed(reader, frame.substr(1), {1, 100, 1000});
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], frame);
}

TEST_F(Framing, EmptyAndLargestFrames)
{
    const std::string largest = Frame(std::string(0xFFFF, 'L'));  // 65,537 bytes, logged as too large
    // The empty frame is complete with its two zero bytes and must come out at once, while the
    // 40,000 bytes after it stay with the reader as an unfinished frame.
    Feed(reader, Frame("") + largest.substr(0, 40000));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], std::string(2, '\0'));
    // The remaining 25,537 bytes finish the large frame, and the small one behind it in the same
    // input must still be found.
    Feed(reader, largest.substr(40000) + Frame("x"));
    ASSERT_EQ(sink.packets.size(), 3u);
    EXPECT_EQ(sink.packets[1].size(), 65537u);
    EXPECT_EQ(sink.packets[1], largest);
    EXPECT_EQ(sink.packets[2], Frame("x"));
}

TEST_F(Framing, LargestFrameTricklingInOneBytePerCall)
{
    const std::string largest = Frame(std::string(0xFFFF, 'T'));
    for (size_t i = 0; i < largest.size(); ++i) {
        // Each block lives for one iteration, so the reader has to keep the bytes beyond the life
        // of the block that brought them. This calls the reader directly, without the comparisons
        // that Feed would repeat 65,537 times.
        CCmMessageBlock mb(1, largest.data() + i, 0, 1);
        reader.InputReceivedData(mb, kTransport);
    }
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(sink.packets[0], largest);
}

TEST_F(Framing, ManyFramesInALongChainOfTinyBlocks)
{
    std::string stream;
    std::vector<std::string> frames;
    for (int i = 0; i < 3000; ++i) {
        // Payload lengths cycle through 0 to 3, which gives frames of 2 to 5 bytes, and a quarter
        // of the frames are bare prefixes.
        frames.push_back(Frame(std::string(i % 4, static_cast<char>('a' + i % 26))));
        stream += frames.back();
    }
    // One block per byte: 750 rounds of 2 + 3 + 4 + 5 bytes make a chain of 10,500 blocks in a
    // single call.
    Feed(reader, stream, std::vector<size_t>(stream.size(), 1));
    EXPECT_EQ(sink.packets, frames);
    // Shows that the long chain left nothing behind that would shift the start of the next frame.
    Feed(reader, Frame("after"), {1, 2, 100});
    EXPECT_EQ(sink.packets.back(), Frame("after"));
}

TEST_F(Framing, ResetDropsTheFrameInProgress)
{
    // Five bytes are the prefix, which announces 9 payload bytes, and the first three of them.
    Feed(reader, Frame("abandoned").substr(0, 5));
    reader.Reset();
    Feed(reader, Frame("fresh"));
    EXPECT_EQ(sink.packets, (std::vector<std::string>{Frame("fresh")}));
    // If this zero byte survived the reset, it would pair with the first byte of the next frame
    // and read as the length 0, so an empty packet would come out first.
    Feed(reader, Frame("x").substr(0, 1));  // only a prefix byte
    reader.Reset();
    Feed(reader, Frame("y"));
    EXPECT_EQ(sink.packets.back(), Frame("y"));
}

TEST_F(Framing, ResetFromInsideTheCallbackIsSafe)
{
    // The sink resets on "reset": the bytes after it in the same input are of the old
    // stream and must be dropped; the next input starts a new frame.
    sink.onPacket = [this](CCmMessageBlock& pdu) {
        if (pdu.FlattenChained() == Frame("reset")) reader.Reset();
    };
    // The input ends in the middle of a frame. That remainder belongs to the old stream too; if it
    // were saved, the bytes of "new" would be taken as its continuation.
    Feed(reader, Frame("a") + Frame("reset") + Frame("old") + Frame("old2").substr(0, 3));
    Feed(reader, Frame("new"));
    EXPECT_EQ(sink.packets, (std::vector<std::string>{Frame("a"), Frame("reset"), Frame("new")}));
}

TEST_F(Framing, InputFromInsideTheCallbackKeepsTheOrder)
{
    bool fed = false;
    sink.onPacket = [&](CCmMessageBlock&) {
        // The inner frame also triggers this callback. Without the flag each delivery would feed
        // another frame, without end.
        if (fed) return;
        fed = true;
        Feed(reader, Frame("inner"));
    };
    Feed(reader, Frame("first") + Frame("second"));
    // The nested input has to wait until the outer one is used up: "second" was received before
    // "inner", even though "inner" is fed while "first" is being delivered.
    EXPECT_EQ(sink.packets, (std::vector<std::string>{Frame("first"), Frame("second"), Frame("inner")}));
}

TEST_F(Framing, WithoutSinkPacketsAreDropped)
{
    CRawTcpDataProcessor bare;
    // Without a sink the reader still has to follow the framing: the first frame is consumed and
    // lost, and the 4 bytes of the second are kept.
    Feed(bare, Frame("lost") + Frame("lost too").substr(0, 4));
    bare.SetSink(&sink);
    // The sink is in place when the frame becomes complete, and that is what counts, so the packet
    // arrives whole, with the bytes received earlier.
    Feed(bare, Frame("lost too").substr(4));
    EXPECT_EQ(sink.packets, (std::vector<std::string>{Frame("lost too")}));
}

TEST_F(Framing, RandomChunksDeliverTheSameUnits)
{
    // A constant seed makes a failing sequence repeatable with the same standard library.
    std::mt19937 rng(20261227);
    std::vector<std::string> frames;
    std::string stream;
    for (int i = 0; i < 400; ++i) {
        // Every fiftieth frame may reach 9000 bytes, more than the 4096 of the largest chunk, so
        // such a frame can spread over several calls.
        std::uniform_int_distribution<size_t> size(0, i % 50 == 0 ? 9000 : 1400);
        std::string payload(size(rng), '\0');
        for (char& c : payload) c = static_cast<char>(rng());
        frames.push_back(Frame(payload));
        stream += frames.back();
    }
    std::uniform_int_distribution<size_t> chunk(1, 4096);
    std::uniform_int_distribution<int> blocks(1, 3);
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t n = std::min(chunk(rng), stream.size() - pos);
        // Sometimes a chain of several blocks per call.
        std::vector<size_t> cuts;
        // Feed clamps the cuts to what is left: n = 10 with three blocks gives 4, 4 and 2. With n
        // = 1 the later blocks are empty, so the reader also meets blocks without data.
        for (int b = blocks(rng); b > 1; --b) cuts.push_back(n / 3 + 1);
        cuts.push_back(n);
        Feed(reader, stream.substr(pos, n), cuts);
        pos += n;
    }
    EXPECT_EQ(sink.packets, frames);
}

TEST(StunPacketTest, ShortDataIsNeverStun)
{
    // The second field tells whether the data is a datagram. If so, the first byte decides; on a
    // stream the decision rests on the third, behind the length prefix. Data that ends before that
    // byte is not STUN.
    struct Case {
        std::string bytes;
        bool udp;
        bool stun;
    } cases[] = {
        {"", true, false},
        {std::string("\x00", 1), true, true},
        {"\x01\x01", true, true},
        {"\x80", true, false},
        {std::string("\x00\x14", 2), false, false},
        {std::string("\x00\x14\x00", 3), false, true},
        {std::string("\x00\x14\x80", 3), false, false},
    };
    for (const auto& c : cases) {
        CCmMessageBlock mb(static_cast<uint32_t>(c.bytes.size()), c.bytes.data(), 0,
                           static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(torvel::stun::IsStunPacket(mb, c.udp), c.stun);
    }
}

TEST(FramingLog, WarningsAndFailedChecks)
{
    testsupport::LogCapture log;
    log.Clear();  // lines of earlier tests, handed over when the sink is set
    char buf[2] = {0, 0};
    CMmStunBindOperator::RtpOverTcpFormat(nullptr, 10);
    CMmStunBindOperator::RtpOverTcpFormat(buf, 1);
    EXPECT_NE(log.Find("CMmStunBindOperator::RtpOverTcpFormat CMmStunBindOperator::RtpOverTcpFormat:"), "");
    EXPECT_EQ(log.Count(" Failed: data", 3), 1u);
    EXPECT_EQ(log.Count(" Failed: nLen >= 2", 3), 1u);

    CRawTcpDataProcessor reader;
    // The prefix announces 65535 + 2 = 65537 bytes, but only three payload bytes follow. The
    // warning must therefore come as soon as the length is known, not when the frame is complete.
    Feed(reader, std::string("\xFF\xFF", 2) + "abc");
    EXPECT_EQ(log.Count("CRawTcpDataProcessor::InputReceivedData the PDU is too large, length = 65537", 2), 1u);
    // The frame is still unfinished here, so the line logged by the reset carries its announced
    // total length.
    reader.Reset();
    EXPECT_EQ(log.Count("CRawTcpDataProcessor::Reset begin m_pSavedMb=", 1), 1u);
    EXPECT_EQ(log.Count(", dataLen = 65537", 1), 1u);
}
