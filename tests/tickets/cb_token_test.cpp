// CB tokens against the Python reference (hmac, base64) and the verifier's refusals.
#include <gtest/gtest.h>

#include "dorn/result.h"
#include "security/cb_token_format.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "ticket_fixture.h"

using namespace tickets_test;
using testsupport::LogCapture;

namespace {

const CCmString kKey = "token-shared-key";

// Make signs the fixed ids site 100, conf 2000 and user 3, and Verify's default arguments repeat
// them, so a test that passes no ids expects 0 and changes one id to get a refusal. Both work on
// m_token, whose keys SetUp loads before each test.
class CbTokenTest : public ::testing::Test {
protected:
    void SetUp() override { m_token.UpdateSharedKey({{1, kKey}, {0x8000, kKey}, {-5, ""}}); }
    int Verify(const std::string& token, uint32_t site = 100, uint32_t conf = 2000, uint32_t user = 3)
    {
        return m_token.Verify(reinterpret_cast<const uint8_t*>(token.data()), static_cast<uint32_t>(token.size()), site,
                              conf, user);
    }
    std::string Make(int32_t version, const CCmString& key)
    {
        CCmString token;
        EXPECT_EQ(m_token.Make(100, 2000, 3, version, key, token), 0);
        return token;
    }
    CMediaCBTokenFormat m_token;
};

TEST_F(CbTokenTest, OursAndTheReferenceAgree)
{
    for (int32_t version : {1, 0x8000, -5}) {
        const CCmString key = version == -5 ? CCmString() : kKey;
        const std::string ours = Make(version, key);
        // The record is 40 bytes, which padded Base64 turns into 14 groups of four characters, 56
        // in all.
        EXPECT_EQ(ours.size(), 56u);
        const std::string request = " site=100 conf=2000 user=3 version=" + std::to_string(version) + " key=" + HexOf(key);
        Answer made = RunReference("tmake" + request);
        EXPECT_EQ(ours, made.Text("token")) << version;
        // Agreement is checked in both directions: the reference accepts our token here, and our
        // verifier accepts the reference's token on the next line.
        EXPECT_TRUE(RunReference("tcheck token=" + HexOf(ours) + request).ok);
        EXPECT_EQ(Verify(made.Text("token")), 0) << version;
    }
    // RefusalsInOrder edits this layout by index: 47 31 is the text G1, bytes 2 and 3 are ff, and
    // bytes 4 to 7 hold the version big-endian.
    EXPECT_EQ(testsupport::ToHex(DecodeText(Make(0x8000, kKey)).data(), 8), "4731ffff00008000");
}

TEST_F(CbTokenTest, VerifiesOnlyTheIdsItWasMadeFor)
{
    const std::string token = Make(1, kKey);
    EXPECT_EQ(Verify(token), 0);
    EXPECT_EQ(Verify(token + ".smi"), 0);
    std::string urlSafe = token;
    for (char& c : urlSafe) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    EXPECT_EQ(Verify(urlSafe), 0);
    LogCapture log;
    log.Clear();
    // Tag, version and key are still right here, so the refusal has to come from the comparison of
    // the MAC bytes.
    EXPECT_EQ(Verify(token, 100, 2001, 3), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find(" Error, verify token buffer["), "");
    // Only the position: no byte of either MAC.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("]="), std::string::npos) << line.text;
}

TEST_F(CbTokenTest, RefusalsInOrder)
{
    std::vector<uint8_t> record = DecodeText(Make(1, kKey));
    struct Case {
        std::vector<uint8_t> bytes;
        const char* line;
    };
    std::vector<uint8_t> shorter(record.begin(), record.end() - 1), longer = record, unknown = record, badTag = record,
                                                                     unknownBadTag = record, flags = record;
    longer.push_back(0);
    // Byte 7 is the low byte of the version, so version 1 becomes 9, which has no key in the map.
    unknown[7] = 9;
    badTag[1] = '2';
    // Tag and version are both wrong in this record. The expected line is the one about the key,
    // which fixes the order: key lookup first, then the tag.
    unknownBadTag[0] = 'X';
    unknownBadTag[7] = 9;
    // A changed byte 2 is reported by the byte comparison, with its index, and not by the tag
    // check.
    flags[2] = 0;
    const Case cases[] = {
        {shorter, "Error verify token failure"},
        {longer, "Error verify token failure"},
        {{record.begin(), record.begin() + 8}, "Error verify token failure"},
        {unknown, " Error can't ger correct key version = 9"},
        {unknownBadTag, " Error can't ger correct key version = 9"},
        {badTag, "invalid algrithm: G2"},
        {flags, " Error, verify token buffer[2]"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(Verify(EncodeText(c.bytes)), CM_ERROR_FAILURE) << c.line;
        EXPECT_NE(log.Find(c.line), "") << c.line;
    }
    LogCapture log;
    EXPECT_EQ(m_token.Verify(nullptr, 10, 1, 2, 3), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find("Error to Base64 decode"), "");
}

TEST_F(CbTokenTest, KeyMapIsReplacedWhole)
{
    const std::string token = Make(1, kKey);
    // If the update merged into the old map, version 1 would keep its key and the token would
    // still verify.
    m_token.UpdateSharedKey({});
    EXPECT_EQ(Verify(token), CM_ERROR_FAILURE);
    m_token.UpdateSharedKey({{1, "other"}});
    EXPECT_EQ(Verify(token), CM_ERROR_FAILURE);
    m_token.UpdateSharedKey({{1, kKey}});
    // The copy is taken while the key is present and the original is emptied afterwards, so the
    // last check fails if the two share one map.
    CMediaCBTokenFormat copy(m_token);
    m_token.CleanSecKeyMap();
    EXPECT_EQ(Verify(token), CM_ERROR_FAILURE);
    EXPECT_EQ(copy.Verify(reinterpret_cast<const uint8_t*>(token.data()), uint32_t(token.size()), 100, 2000, 3), 0);
}

TEST(CbTokenRecord, ArgumentChecks)
{
    uint8_t out[40];
    const uint8_t data[] = "1_2_3";
    // A missing or short output gives -1, and an empty input or null key gives -2. Success returns
    // the record size, 40, so callers cannot test for 0.
    EXPECT_EQ(CMediaCBTokenFormat::Uniform_HMAC_SHA256(data, 5, out, 39, "k", 1, 1), -1);
    EXPECT_EQ(CMediaCBTokenFormat::Uniform_HMAC_SHA256(data, 5, nullptr, 40, "k", 1, 1), -1);
    EXPECT_EQ(CMediaCBTokenFormat::Uniform_HMAC_SHA256(data, 0, out, 40, "k", 1, 1), -2);
    EXPECT_EQ(CMediaCBTokenFormat::Uniform_HMAC_SHA256(data, 5, out, 40, nullptr, 0, 1), -2);
    EXPECT_EQ(CMediaCBTokenFormat::Uniform_HMAC_SHA256(data, 5, out, 40, "k", 1, 1), 40);
}

}  // namespace
