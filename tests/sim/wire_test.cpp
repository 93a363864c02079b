/*
 * Checks sim's byte-level helpers on exact byte strings and against the vq library's own framing
 * code. A reader takes big-endian integers and length-prefixed texts off a string, and a writer
 * builds them. Frames, a 4-byte length followed by the payload, pass through both the sim and the
 * vq implementation, which must agree in either direction. A failed reader or frame reader stays
 * failed, so later input is refused too.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sim/wire.h"
#include "vq/frame_codec.h"

namespace {

TEST(SimWire, ReaderStopsAtTheFirstShortRead)
{
    // The literal is split before "abc" because the hex escape would take those letters as further
    // digits. The explicit size is needed since the string holds a zero byte.
    const std::string bytes("\x01\x02\x03\x00\x05" "abc", 8);
    sim::Reader r(bytes);
    EXPECT_EQ(r.U8(), 1);
    EXPECT_EQ(r.U16(), 0x0203);
    EXPECT_EQ(r.Text(), "");  // length 5, only 3 bytes follow
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.U8(), 0) << "a failed reader stays failed";
    EXPECT_EQ(r.Left(), 0u);

    const std::string text("\x00\x03" "abc", 5);
    sim::Reader whole(text);
    EXPECT_EQ(whole.Text(), "abc");
    EXPECT_TRUE(whole.Done());
}

TEST(SimWire, WriterRefusesTextsAtTheLengthLimit)
{
    sim::Writer w;
    // 65534 is the longest text accepted; 65535 is refused although a 16-bit length could still
    // hold it.
    w.U32(0x01020304).Text(std::string(65534, 'a'));
    EXPECT_TRUE(w.Ok());
    EXPECT_EQ(w.Bytes().size(), 4u + 2u + 65534u);
    sim::Writer over;
    over.Text(std::string(65535, 'a'));
    EXPECT_FALSE(over.Ok());
}

TEST(SimWire, FramingMatchesTheLibrarysHeader)
{
    // The lengths cross the borders between header bytes: 255 is 00 00 00 ff, 256 is 00 00 01 00.
    for (uint32_t length : {0u, 1u, 255u, 256u, 65536u, sim::kMaxFrame}) {
        unsigned char header[vq::kFrameHeaderLength];
        vq::EncodeFrameHeader(length, header);
        const std::string framed = sim::Frame(std::string(length, 'x'));
        EXPECT_EQ(framed.substr(0, 4), std::string(reinterpret_cast<const char*>(header), 4)) << length;
        EXPECT_EQ(framed.size(), length + 4u);
    }
}

// Frames written by either side come out whole however the stream is cut.
TEST(SimWire, FramesSurviveRandomChunkSizes)
{
    std::mt19937 random(7);
    std::vector<std::string> pdus;
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        std::string pdu(random() % 300, '\0');
        for (char& c : pdu) c = static_cast<char>(random());
        pdus.push_back(pdu);
        // Odd entries are framed by sim and even ones by the library, so both decoders meet both
        // encoders.
        if (i % 2) {
            stream += sim::Frame(pdu);
        } else {
            unsigned char header[vq::kFrameHeaderLength];
            vq::EncodeFrameHeader(static_cast<uint32_t>(pdu.size()), header);
            stream += std::string(reinterpret_cast<const char*>(header), 4) + pdu;
        }
    }
    for (int round = 0; round < 20; ++round) {
        sim::FrameReader reader;
        vq::CCmFrameDecoder decoder;
        std::vector<std::string> ours;
        std::vector<std::string> theirs;
        size_t pos = 0;
        while (pos < stream.size()) {
            // Chunks of 1 to 97 bytes can cut a header as well as a payload.
            size_t take = std::min<size_t>(stream.size() - pos, 1 + random() % 97);
            ASSERT_TRUE(reader.Feed(std::string_view(stream).substr(pos, take), ours));
            ASSERT_EQ(decoder.Feed(stream.data() + pos, take,
                                   [&](const char* aData, size_t aLength) {
                                       theirs.emplace_back(aData, aLength);
                                       return true;
                                   }),
                      0u);
            pos += take;
        }
        EXPECT_EQ(ours, pdus);
        EXPECT_EQ(theirs, pdus);
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

TEST(SimWire, OverlongFrameBreaksTheStream)
{
    sim::FrameReader reader;
    std::vector<std::string> frames;
    std::string header("\x00\x10\x00\x01", 4);  // 1 MiB + 1
    EXPECT_FALSE(reader.Feed(header, frames));
    EXPECT_TRUE(reader.Broken());
    EXPECT_FALSE(reader.Feed(sim::Frame("ok"), frames));
    EXPECT_TRUE(frames.empty());

    sim::FrameReader atLimit;
    // 0x00100000 is exactly 1 MiB, so the header is accepted and the reader waits for the payload.
    EXPECT_TRUE(atLimit.Feed(std::string("\x00\x10\x00\x00", 4), frames));
    EXPECT_FALSE(atLimit.Broken());
}

}  // namespace
