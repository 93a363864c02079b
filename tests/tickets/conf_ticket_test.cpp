// Conference tickets against the Python reference: the same bytes both ways, then every
// truncation and every change of a protected byte refused, expiry, limits and trailers.
#include <gtest/gtest.h>

#include <memory>

#include "dorn/result.h"
#include "security/conf_ticket_format.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "ticket_fixture.h"

using namespace tickets_test;
using testsupport::LogCapture;

namespace {

// Write and Read run the codec under test, while Make1 and Make2 ask the reference for the same
// ticket. A test compares the two texts, or decodes one, changes its bytes and hands it back to
// Read. Read leaves its result in m_header and m_body, so those describe the latest ticket only.
class ConfTicketTest : public TicketTest {
protected:
    void SetUp() override
    {
        m_codec = new CMediaConfTicketFormat;
        // The codec is reference counted. The fixture holds this one reference and TearDown gives
        // it back, so a test that replaces m_codec must leave a codec with one reference in its
        // place.
        m_codec->AddReference();
        // If this fails, the test body is skipped but TearDown still runs, which works because
        // m_codec is already set.
        ASSERT_EQ(m_codec->Initialize(kConfigCode, kSharedKey), 0);
    }
    void TearDown() override { m_codec->ReleaseReference(); }

    std::string Write(uint8_t version, Body& body, const std::vector<uint8_t>& iv)
    {
        CAuthTicketAttributes attrib = body.Conference();
        uint8_t* ticket = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(m_codec->Encrypt(version, 7, 8, &attrib, ticket, length, iv.data(), static_cast<int>(iv.size())), 0);
        // The ticket is copied into a string so that it outlives later calls on the codec. A
        // failed Encrypt is recorded above and may give "" here.
        return ticket ? std::string(reinterpret_cast<char*>(ticket), length) : "";
    }
    std::vector<uint8_t> Iv() const { return testsupport::Hex(m_iv); }
    int Read(const std::string& ticket)
    {
        // Both pointers are cleared first, so after a refused ticket a test does not look at the
        // header or body of an earlier one.
        m_header = nullptr;
        m_body = nullptr;
        return m_codec->Decrypt(reinterpret_cast<const uint8_t*>(ticket.data()), static_cast<uint32_t>(ticket.size()),
                                m_header, m_body);
    }
    // The version 1 layout has neither selector nor IV, so the request names only the two header
    // values, the keys and the body.
    std::string Make1(uint8_t version, const Body& body)
    {
        Answer made = RunReference("make1 kind=conf version=" + std::to_string(version) + " h1=7 h2=8" +
                                   KeyRequest() + body.Request());
        EXPECT_TRUE(made.ok) << made.line;
        return made.Text("ticket");
    }
    // Selector 1 is what Encrypt writes when the caller cannot choose one. The extra text makes
    // the reference build forms that our writer does not produce, such as a ticket without padding
    // or trailer.
    std::string Make2(const Body& body, const std::string& extra = "")
    {
        Answer made = RunReference("make2 kind=conf h1=7 h2=8 selector=1 iv=" + m_iv + KeyRequest() + body.Request() +
                                   extra);
        EXPECT_TRUE(made.ok) << made.line;
        return made.Text("ticket");
    }

    CMediaConfTicketFormat* m_codec = nullptr;
    CAuthTicketFormat* m_header = nullptr;
    CAuthTicketAttributes* m_body = nullptr;
};

Body WithTrailer(uint32_t value6, std::string callIn)
{
    Body body;
    body.value6 = value6;
    body.callIn = std::move(callIn);
    return body;
}

TEST_F(ConfTicketTest, SameBytesAsTheReferenceAndReadBothWays)
{
    // Version 2 with the trailer forms that the reader must tell apart.
    const std::vector<Body> trailers = {WithTrailer(0, ""), WithTrailer(0, "abc"), WithTrailer(0x01020304, ""),
                                        WithTrailer(0x1234, "ab"), WithTrailer(0x0B000000, "callin")};
    // The last trailer is a near miss: the first byte of its value is 0x0B, or 11, while 4 plus
    // the six characters of "callin" is 10. With 10 the writer would refuse it, as
    // WriterRefusesWhatCannotReadBack shows.
    for (Body body : trailers) {
        const std::string ours = Write(2, body, Iv());
        EXPECT_EQ(ours, Make2(body)) << body.Request();
        ASSERT_EQ(Read(ours), 0) << body.Request();
        ExpectSameBody(RunReference(ReadRequest("conf", ours)), *m_body);
        EXPECT_EQ(m_header->m_byVersion, 2);
        EXPECT_EQ(m_header->m_dwHeaderValue1, 7u);
        EXPECT_EQ(m_header->m_dwHeaderValue2, 8u);
    }
    // Every version here other than 1 is still written in the version 1 layout, and its own number
    // is kept in the first byte.
    for (uint8_t version : {0, 1, 3, 255}) {
        Body body;
        const std::string ours = Write(version, body, {});
        EXPECT_EQ(ours, Make1(version, body));
        ASSERT_EQ(Read(ours), 0) << int{version};
        EXPECT_EQ(m_header->m_byVersion, version);
        ExpectSameBody(RunReference(ReadRequest("conf", ours)), *m_body);
    }
}

TEST_F(ConfTicketTest, SixtyFourBitConferenceIdMatchesTheReference)
{
    Body body;
    CAuthTicketAttributes attrib = body.Conference();
    // Eight different bytes make a swapped or dropped half of the id visible in the ticket.
    const uint64_t confId = 0x0102030405060708ull;
    for (uint8_t version : {1, 2}) {
        uint8_t* ticket = nullptr;
        uint32_t length = 0;
        // The last argument is the selector, which only the version 2 request repeats. The
        // temporary from Iv() lives until the call returns, so its pointer is good for that long
        // and no longer.
        ASSERT_EQ(m_codec->EncryptIn64ConfID(version, 7, 8, &attrib, ticket, length, confId, Iv().data(), 16, 9), 0);
        const std::string request = version == 1
                                        ? "make1 kind=conf version=1 h1=7 h2=8"
                                        : "make2 kind=conf h1=7 h2=8 selector=9 iv=" + m_iv;
        Answer made = RunReference(request + KeyRequest() + body.Request() + " conf64=" + std::to_string(confId));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ticket), length), made.Text("ticket"));
    }
}

TEST_F(ConfTicketTest, Version1BodyOf64BytesFillsSixBlocks)
{
    Body body;
    body.url.clear();
    body.password = "pw";
    body.random = "123456";  // S = 56 + 2 + 6 = 64: digest, then 16 bytes of padding
    // Body and digest come to 64 + 16 = 80 bytes, already a multiple of 16. The padding then adds
    // a whole block, which gives 96.
    ASSERT_EQ(Read(Write(1, body, {})), 0);
    EXPECT_EQ(m_header->m_dwLength, 96u);
}

TEST_F(ConfTicketTest, EveryTruncationIsRefused)
{
    Body body = WithTrailer(0x1234, "ab");
    for (uint8_t version : {1, 2}) {
        // The cut is made on the decoded bytes and the rest is encoded again. Cutting the text
        // would mostly break the Base64 and never reach the checks on the record.
        const std::vector<uint8_t> record = DecodeText(Write(version, body, Iv()));
        for (size_t keep = 1; keep < record.size(); ++keep) {
            std::vector<uint8_t> cut(record.begin(), record.begin() + keep);
            EXPECT_NE(Read(EncodeText(cut)), 0) << "version " << int{version} << " cut to " << keep;
        }
    }
}

TEST_F(ConfTicketTest, EveryChangeOfAProtectedByteIsRefused)
{
    Body body = WithTrailer(0, "abc");
    // Version 2: selector, IV, ciphertext and MAC (everything after the clear header).
    const std::vector<uint8_t> record2 = DecodeText(Write(2, body, Iv()));
    // The clear header is 13 bytes: the version, two values of four bytes and a length of four.
    for (size_t i = 13; i < record2.size(); ++i) {
        std::vector<uint8_t> changed = record2;
        changed[i] ^= 0x01;
        EXPECT_NE(Read(EncodeText(changed)), 0) << "version 2 byte " << i;
    }
    // Version 1: the cipher blocks that hold the body and its digest (the padding's own
    // block is not covered by the format).
    const std::vector<uint8_t> record1 = DecodeText(Write(1, body, {}));
    const size_t bodySize = 56 + body.password.size() + body.url.size() + body.random.size();
    // Body and digest are rounded up to whole blocks. A body of 64 bytes gives (64 + 16 + 15) / 16
    // * 16 = 80, so five blocks are covered.
    const size_t covered = (bodySize + 16 + 15) / 16 * 16;
    for (size_t i = 13; i < 13 + covered; ++i) {
        std::vector<uint8_t> changed = record1;
        changed[i] ^= 0x80;
        EXPECT_NE(Read(EncodeText(changed)), 0) << "version 1 byte " << i;
    }
    // The clear header values are carried, not protected.
    std::vector<uint8_t> header = record2;
    // Bytes 1 to 4 hold the first header value big-endian, so flipping the lowest bit of byte 4
    // turns 7 into 6.
    header[4] ^= 0x01;
    ASSERT_EQ(Read(EncodeText(header)), 0);
    EXPECT_EQ(m_header->m_dwHeaderValue1, 7u ^ 0x01u);
}

TEST_F(ConfTicketTest, MacAndDigestFailuresLogOnlyTheIndex)
{
    Body body;
    std::vector<uint8_t> record = DecodeText(Write(2, body, Iv()));
    // The 32-byte MAC ends the record, so changing the last byte makes the comparison fail at
    // index 31.
    record.back() ^= 0xFF;
    LogCapture log;
    log.Clear();
    EXPECT_EQ(Read(EncodeText(record)), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find("differs from lpHMacSha256String[i], i=31"), "");

    // Version 1 with S = 64: cipher block 4 holds the digest alone, so a change there
    // garbles the digest (and one padding byte) and nothing of the body.
    Body small;
    small.url.clear();
    small.random = "123456";
    std::vector<uint8_t> v1 = DecodeText(Write(1, small, {}));
    v1[13 + 64] ^= 0x01;
    EXPECT_EQ(Read(EncodeText(v1)), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find("differs from lpMD5String[i], i="), "");
    // The log is not cleared between the two failures, so this loop looks at the lines of both.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.text.find("]="), std::string::npos) << line.text;
}

TEST_F(ConfTicketTest, ExpiryAtTheBoundary)
{
    // A ticket is valid through timeStamp + 4 * lifeTime. With a lifetime of 100, a stamp 400
    // seconds back ends exactly at kNow and passes, while 401 seconds back does not.
    struct Case {
        uint32_t timeStamp, lifeTime;
        int result;
    } cases[] = {
        {kNow - 4 * 100, 100, 0},                       // exactly four lifetimes: valid
        {kNow - 4 * 100 - 1, 100, CM_ERROR_INVALID_ARG},  // one second more
        {kNow + 1000, 0, 0},                            // stamped in the future
        {kNow, 0x20000000, CM_ERROR_INVALID_ARG},       // 4 x lifetime wraps negative
    };
    for (const Case& c : cases) {
        for (uint8_t version : {1, 2}) {
            Body body;
            body.timeStamp = c.timeStamp;
            body.lifeTime = c.lifeTime;
            // These tickets are otherwise well formed. Expiry has its own result,
            // CM_ERROR_INVALID_ARG, which tells it apart from the CM_ERROR_FAILURE of a damaged
            // ticket.
            EXPECT_EQ(Read(Write(version, body, Iv())), c.result) << c.timeStamp << " " << c.lifeTime;
        }
    }
}

TEST_F(ConfTicketTest, LengthFieldLimits)
{
    // Builds a version 1 record by hand. The length in the header and the number of filler bytes
    // are set separately, so that the two can disagree.
    auto record = [](uint32_t length, size_t bytes) {
        std::vector<uint8_t> r = {1, 0, 0, 0, 7, 0, 0, 0, 8, uint8_t(length >> 24), uint8_t(length >> 16),
                                  uint8_t(length >> 8), uint8_t(length)};
        r.resize(13 + bytes, 0x41);
        return EncodeText(r);
    };
    LogCapture log;
    EXPECT_EQ(Read(record(0, 16)), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find(" m_pAuthTicketFormat->m_dwLength 0"), "");
    EXPECT_EQ(Read(record(8192, 8192)), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find(" m_pAuthTicketFormat->m_dwLength 8192"), "");
    // The earlier lines name m_dwLength and would spoil the count of 0 below.
    log.Clear();
    // 8191 is the largest length let through. It is 511 blocks and 15 bytes, so the decryption
    // refuses it instead.
    EXPECT_EQ(Read(record(8191, 8191)), CM_ERROR_FAILURE);  // passes the length test
    EXPECT_EQ(log.Count("m_dwLength"), 0u);
    EXPECT_NE(log.Find(" Error to DecryptoEx attribute"), "");
    // A length beyond the bytes that are there.
    EXPECT_EQ(Read(record(64, 48)), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find(" m_pAuthTicketFormat->m_dwLength 64 > left 48"), "");
}

TEST_F(ConfTicketTest, TrailerForms)
{
    // A plaintext ending in 0 is taken as unpadded: body of 64 bytes whose trailer is the 0 length.
    Body unpadded;
    unpadded.url.clear();
    unpadded.password.clear();
    unpadded.random = "1234567";  // 56 + 7 + 1 trailer byte = 64
    // With no padding the last plaintext byte is 0, which is no valid padding count. The reader
    // has to keep all 64 bytes, or it would cut into the trailer.
    ASSERT_EQ(Read(Make2(unpadded, " nopad=1")), 0);
    EXPECT_EQ(m_body->m_dwCallInLocationIDLen, 0);

    LogCapture log;
    Body bare;
    // A missing trailer is logged but accepted, and the location id stays null. A caller must
    // therefore check the pointer before using it.
    ASSERT_EQ(Read(Make2(bare, " notrailer=1")), 0);
    EXPECT_NE(log.Find("not enough length for m_pAuthTicketFormat->m_pCallInLocationID, leftLen=0"), "");
    EXPECT_EQ(m_body->m_pCallInLocationID, nullptr);

    // m_dwValue6 alone, without a length byte.
    ASSERT_EQ(Read(Make2(bare, " notrailer=1 extra=0a0b0c0d")), 0);
    EXPECT_EQ(m_body->m_dwValue6, 0x0a0b0c0du);

    // A length byte beyond what is left.
    EXPECT_EQ(Read(Make2(bare, " notrailer=1 extra=0941")), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find("invalid format, m_dwCallInLocationIDLen=9 > leftLen=1"), "");
}

TEST_F(ConfTicketTest, WriterRefusesWhatCannotReadBack)
{
    uint8_t* ticket = nullptr;
    uint32_t length = 0;
    // m_dwValue6 whose first byte equals 4 + the id length would read as that length.
    Body ambiguous = WithTrailer(0x05000000, "x");
    CAuthTicketAttributes attrib = ambiguous.Conference();
    EXPECT_EQ(m_codec->Encrypt(2, 7, 8, &attrib, ticket, length, Iv().data(), 16), CM_ERROR_INVALID_ARG);
    // The readers take the 16 bytes after the selector as the IV.
    Body body;
    attrib = body.Conference();
    // A short IV is an error here, whereas SetIV on a key context ignores it and keeps the one it
    // has.
    EXPECT_EQ(m_codec->Encrypt(2, 7, 8, &attrib, ticket, length, Iv().data(), 8), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(m_codec->Encrypt(2, 7, 8, &attrib, ticket, length, nullptr, 16), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(m_codec->Encrypt(2, 7, 8, nullptr, ticket, length, Iv().data(), 16), CM_ERROR_NOT_INITIALIZED);
    // A version-1 body above the digest's 2048 bytes.
    std::string password(2000, 'p');
    body.password = password;
    // The attributes are built again so that they carry the new password.
    attrib = body.Conference();
    LogCapture log;
    EXPECT_EQ(m_codec->Encrypt(1, 7, 8, &attrib, ticket, length, nullptr, 0), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find(" m_pEncrypt encrypt error UserId=3 ConfId=2000"), "");
}

TEST_F(ConfTicketTest, SuffixesAndAlphabets)
{
    Body body;
    const std::string v2 = Write(2, body, Iv());
    EXPECT_EQ(Read(v2 + ".wav"), 0);
    EXPECT_EQ(Read(v2 + ".sa"), 0);
    EXPECT_EQ(Read(v2 + ".rm"), 0);
    // One suffix goes in Decrypt, the next in the version reader.
    EXPECT_EQ(Read(v2 + ".smi.wav"), 0);
    uint8_t version = 0;
    const std::string wav = v2 + ".wav";
    EXPECT_EQ(CMediaConfTicketFormat::GetVersion(reinterpret_cast<const uint8_t*>(wav.data()), uint32_t(wav.size()),
                                                 version),
              0);
    EXPECT_EQ(version, 2);
    const std::string smiWav = v2 + ".smi.wav";
    // Reset to 0 so that the 2 from the call before cannot satisfy the next check.
    version = 0;
    EXPECT_EQ(CMediaConfTicketFormat::GetVersion(reinterpret_cast<const uint8_t*>(smiWav.data()),
                                                 uint32_t(smiWav.size()), version),
              0);
    EXPECT_EQ(version, 2);

    std::string urlSafe = v2;
    for (char& c : urlSafe) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    EXPECT_EQ(Read(urlSafe), 0);

    // Version 1 readers decode the standard alphabet only.
    std::string v1;
    // A ticket without "+" or "/" would not change under the swap below and would still be read.
    // The user id is raised until one of them turns up, and as v1 starts empty the loop runs at
    // least once.
    for (uint32_t user = 0; v1.find_first_of("+/") == std::string::npos; ++user) {
        body.userId = user;
        v1 = Write(1, body, {});
    }
    for (char& c : v1) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    EXPECT_EQ(Read(v1), CM_ERROR_FAILURE);

    // One character less leaves a length that is not a multiple of four, so the Base64 decoding
    // fails.
    EXPECT_EQ(Read(v2.substr(0, v2.size() - 1)), CM_ERROR_FAILURE);
    EXPECT_EQ(CMediaConfTicketFormat::GetVersion(reinterpret_cast<const uint8_t*>(v2.data()), 5, version),
              CM_ERROR_FAILURE);
    EXPECT_EQ(CMediaConfTicketFormat::GetVersion(nullptr, 5, version), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(m_codec->Decrypt(nullptr, 5, m_header, m_body), CM_ERROR_NOT_INITIALIZED);
}

TEST_F(ConfTicketTest, FailedKeyDerivationFailsInitialize)
{
    CMediaConfTicketFormat codec;
    // Both keys are needed at Initialize, since the shared key serves version 2 and the
    // configuration code the other versions. The same object is used for all four calls, so the
    // last one also shows that a failed attempt does not stop a later good one.
    EXPECT_EQ(codec.Initialize(kConfigCode, "AAAA"), CM_ERROR_FAILURE);  // 3 bytes, not 32
    EXPECT_EQ(codec.Initialize(nullptr, kSharedKey), CM_ERROR_FAILURE);
    EXPECT_EQ(codec.Initialize(kConfigCode, nullptr), CM_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(codec.Initialize(kConfigCode, kSharedKey), 0);
}

TEST_F(ConfTicketTest, CopiesOwnTheirHeaderBodyAndContexts)
{
    Body body = WithTrailer(0, "abc");
    const std::string ticket = Write(2, body, Iv());
    ASSERT_EQ(Read(ticket), 0);
    CAuthTicketFormat headerCopy(*m_header);
    // The header copy needs its own encrypted bytes, because it is still alive when the codec that
    // owns m_header is released.
    EXPECT_NE(headerCopy.m_pEncryptedAttributes, m_header->m_pEncryptedAttributes);

    auto* copy = new CMediaConfTicketFormat(*m_codec);
    CMediaConfTicketFormat assigned;
    assigned = *m_codec;
    // The reference is taken before the copy moves into m_codec, so the release in TearDown
    // balances it.
    copy->AddReference();
    // From here until Read sets them again, m_header and m_body point into the codec that is gone.
    m_codec->ReleaseReference();  // the original goes; a shared buffer would be freed twice
    m_codec = copy;
    EXPECT_EQ(Read(ticket), 0);
    EXPECT_EQ(Text(m_body->m_pCallInLocationID, m_body->m_dwCallInLocationIDLen), "abc");
    CAuthTicketFormat* header = nullptr;
    CAuthTicketAttributes* attrib = nullptr;
    // Local pointers receive the result, so the fixture's members keep describing the ticket read
    // through m_codec.
    EXPECT_EQ(assigned.Decrypt(reinterpret_cast<const uint8_t*>(ticket.data()), uint32_t(ticket.size()), header, attrib),
              0);
}

}  // namespace

namespace {

TEST_F(ConfTicketTest, DefaultBodyIsZerosAndAnEmptyTrailer)
{
    // 56 zero bytes and the trailer's single 0 length byte, as the reference lays them out.
    CAuthTicketAttributes attrib;
    uint8_t* ticket = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(m_codec->Encrypt(2, 7, 8, &attrib, ticket, length, Iv().data(), 16), 0);
    // No body is passed, so the reference fills in its own defaults, which must match
    // default-constructed attributes.
    Answer made = RunReference("make2 kind=conf h1=7 h2=8 selector=1 iv=" + m_iv + KeyRequest());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ticket), length), made.Text("ticket"));
    // The parts are header, selector, IV, ciphertext and MAC. The plaintext of 56 + 1 = 57 bytes
    // is padded to 64.
    EXPECT_EQ(DecodeText(made.Text("ticket")).size(), 13u + 1 + 16 + 64 + 32);
}

}  // namespace
