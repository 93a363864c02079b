#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vq/conn_type.h"
#include "vq/library_services.h"
#include "vq/thread_manager.h"
#include "vq/frame_codec.h"
#include "vq/net_result.h"
#include "vq_support.h"

namespace {

std::vector<std::string> FeedInPieces(vq::CCmFrameDecoder& aDecoder, const std::string& aStream, size_t aPiece,
                                      CmResult& aResult)
{
    std::vector<std::string> frames;
    aResult = 0;
    for (size_t at = 0; at < aStream.size() && aResult == 0; at += aPiece) {
        std::string piece = aStream.substr(at, aPiece);
        aResult = aDecoder.Feed(piece.data(), piece.size(), [&](const char* d, size_t n) {
            frames.emplace_back(d, n);
            return true;
        });
    }
    return frames;
}

TEST(FrameDecoder, FramesSurviveAnySplitOfTheStream)
{
    const std::vector<std::string> pdus = {"a", "", std::string(70'000, 'z'), "last"};
    std::string stream;
    for (const auto& p : pdus) stream += vqtest::Frame(p);
    for (size_t piece : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        vq::CCmFrameDecoder decoder;
        CmResult rv;
        EXPECT_EQ(FeedInPieces(decoder, stream, piece, rv), pdus);
        EXPECT_EQ(rv, CM_OK);
        EXPECT_EQ(decoder.Pending(), 0u);
    }
}

TEST(FrameDecoder, LengthsFromTheWireAreCheckedBeforeAnythingIsKept)
{
    struct Case {
        const char* name;
        std::string header;
        bool plain;
        CmResult expected;
    };
    const std::vector<Case> cases = {
        {"exactly 1 MiB announced", std::string("\x00\x10\x00\x00", 4), false, CM_OK},
        {"one byte over", std::string("\x00\x10\x00\x01", 4), false, CM_ERROR_NETWORK_PDU_ERROR},
        {"all ones", std::string("\xFF\xFF\xFF\xFF", 4), false, CM_ERROR_NETWORK_PDU_ERROR},
        {"a TLS alert on a plain stream", std::string("\x15\x03\x03\x00", 4), true, CM_ERROR_NETWORK_TLS_REQUIRED},
        {"a TLS handshake on a plain stream", std::string("\x16\x03\x01\x02", 4), true, CM_ERROR_NETWORK_TLS_REQUIRED},
        {"a TLS-like header inside TLS", std::string("\x16\x03\x01\x02", 4), false, CM_ERROR_NETWORK_PDU_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vq::CCmFrameDecoder decoder;
        decoder.SetPlainStream(c.plain);
        int frames = 0;
        CmResult rv = decoder.Feed(c.header.data(), c.header.size(), [&](const char*, size_t) { return ++frames, true; });
        EXPECT_EQ(rv, c.expected);
        EXPECT_EQ(frames, 0);
        EXPECT_LE(decoder.Pending(), 4u);
        if (rv) {
            EXPECT_EQ(decoder.Feed("x", 1, [&](const char*, size_t) { return true; }), c.expected) << "stays failed";
        }
    }
}

TEST(FrameDecoder, AStopLeavesTheRestUnread)
{
    std::string stream = vqtest::Frame("one") + vqtest::Frame("two");
    vq::CCmFrameDecoder decoder;
    std::vector<std::string> seen;
    decoder.Feed(stream.data(), stream.size(), [&](const char* d, size_t n) {
        seen.emplace_back(d, n);
        return false;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"one"}));
}

TEST(ConnectionType, KindsFallbacksAndReportedTypes)
{
    struct Case {
        uint32_t type;
        vq::ConnKind kind;
        uint32_t fallback;
        uint32_t reported;
    };
    const std::vector<Case> cases = {
        {0x20002, vq::ConnKind::Udp, 0, 0x2},
        {0x20001, vq::ConnKind::Tcp, 0, 0x1},
        {0x68000, vq::ConnKind::Tcp, 0x20001, 0x1},
        {0x60008, vq::ConnKind::Tls, 0x20004, 0x8},
        {0x74040008, vq::ConnKind::Tls, 0x74000004, 0x70000008},
        {0x74040108, vq::ConnKind::Tls, 0x74000104, 0x70000008},
        {0x74000104, vq::ConnKind::TlsProxy, 0, 0x70000004},
        {0x70010000, vq::ConnKind::None, 0, 0x70000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(vq::KindOfType(c.type), c.kind);
        EXPECT_EQ(c.type & vq::kConnFallback ? vq::FallbackType(c.type) : 0u, c.fallback);
        EXPECT_EQ(vq::ReportedType(c.type), c.reported);
    }
}

TEST(LibraryServices, ThreadNumbersAndServerType)
{
    CCmThreadManager* manager = CCmThreadManager::Instance();
    EXPECT_EQ(GetThread(CCmThreadManager::TT_MAIN), manager->GetThread(CCmThreadManager::TT_MAIN));
    EXPECT_EQ(GetThread(0x7FFF1234u), nullptr) << "no thread of that number was made";
    EXPECT_EQ(GetThread(0xFFFFFFFFu), nullptr);
    SetServerType_VQ(1);
    EXPECT_EQ(GetServerType_VQ(), 1u);
    SetServerType_VQ(0);
}

}  // namespace
