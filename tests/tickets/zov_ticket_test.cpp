// Recording tickets against the Python reference, and where they differ from conference
// tickets: body order, selector 3, no trailer, the 4096-byte writer limit.
#include <gtest/gtest.h>

#include "dorn/result.h"
#include "security/zov_ticket_format.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "ticket_fixture.h"

using namespace tickets_test;
using testsupport::LogCapture;

namespace {

// Runs the recording codec on a ticket text. Write fills a record from a Body and encrypts it,
// Read decrypts into m_header and m_body, and the tests look at those members afterwards. The
// codec gets its keys in SetUp, before either is called.
class ZovTicketTest : public TicketTest {
protected:
    void SetUp() override { ASSERT_EQ(m_codec.Initialize(kConfigCode, kSharedKey), 0); }

    int Write(uint8_t version, Body& body, std::string& ticket, int ivLength = 16)
    {
        // The record points into body, which the caller holds by reference, so the bytes stay
        // valid through Encrypt. The header values 7 and 8 match h1=7 and h2=8 in the requests to
        // the reference.
        CAuthZOVTicketAttributes attrib = body.Recording();
        const std::vector<uint8_t> iv = testsupport::Hex(m_iv);
        uint8_t* out = nullptr;
        uint32_t length = 0;
        const int rv = m_codec.Encrypt(version, 7, 8, &attrib, out, length, iv.data(), ivLength);
        ticket = out ? std::string(reinterpret_cast<char*>(out), length) : "";
        return rv;
    }
    int Read(const std::string& ticket)
    {
        // Cleared before each call so that a header or body from an earlier read cannot pass for
        // the result of this one.
        m_header = nullptr;
        m_body = nullptr;
        return m_codec.Decrypt(reinterpret_cast<const uint8_t*>(ticket.data()), static_cast<uint32_t>(ticket.size()),
                               m_header, m_body);
    }

    CZOVConfTicketFormat m_codec;
    CAuthZOVTicketFormat* m_header = nullptr;
    CAuthZOVTicketAttributes* m_body = nullptr;
};

// Checks each version in both directions: our bytes must equal the reference's for the same
// inputs, and both readers must then agree on the fields of that ticket.
TEST_F(ZovTicketTest, SameBytesAsTheReferenceAndReadBothWays)
{
    Body body;
    std::string ours;
    ASSERT_EQ(Write(1, body, ours), 0);
    Answer made = RunReference("make1 kind=zov version=1 h1=7 h2=8" + KeyRequest() + body.Request());
    EXPECT_EQ(ours, made.Text("ticket"));
    ASSERT_EQ(Read(ours), 0);
    ExpectSameBody(RunReference(ReadRequest("zov", ours)), *m_body);

    ASSERT_EQ(Write(2, body, ours), 0);
    // Whatever selector a caller might want, recording tickets carry 3.
    made = RunReference("make2 kind=zov h1=7 h2=8 selector=1 iv=" + m_iv + KeyRequest() + body.Request());
    EXPECT_EQ(ours, made.Text("ticket"));
    EXPECT_EQ(DecodeText(ours)[13], 3);
    ASSERT_EQ(Read(ours), 0);
    ExpectSameBody(RunReference(ReadRequest("zov", ours)), *m_body);
    EXPECT_EQ(m_body->m_dwRecordID, 77u);
}

// The ticket comes from the reference alone, so a writer and reader that swapped the two ids in
// the same way would still fail here. The ids differ for that reason.
TEST_F(ZovTicketTest, RecordIdAndUserIdFollowTheLicenceField)
{
    Body body;
    body.password.clear();
    body.recordId = 1;
    body.userId = 2;
    Answer made = RunReference("make2 kind=zov h1=0 h2=0 iv=" + m_iv + KeyRequest() + body.Request());
    ASSERT_EQ(Read(made.Text("ticket")), 0);
    EXPECT_EQ(m_body->m_dwRecordID, 1u);
    EXPECT_EQ(m_body->m_dwUserId, 2u);
}

TEST_F(ZovTicketTest, TruncationsAndChangesAreRefused)
{
    Body body;
    for (uint8_t version : {1, 2}) {
        std::string ticket;
        ASSERT_EQ(Write(version, body, ticket), 0);
        const std::vector<uint8_t> record = DecodeText(ticket);
        // Starts at one byte and stops one short of the full record. The cut is made on decoded
        // bytes and encoded again, so each try is valid Base64 and the refusal comes from the
        // record itself.
        for (size_t keep = 1; keep < record.size(); ++keep)
            EXPECT_NE(Read(EncodeText({record.begin(), record.begin() + keep})), 0) << int{version} << " " << keep;
        const size_t bodySize = 51 + body.password.size() + body.url.size() + body.random.size();
        // Version 2 must refuse a change anywhere from byte 13 to the end. For version 1 the range
        // stops after the padded part: the body is 51 + 2 + 21 + 6 = 80, and (80 + 16 + 15) / 16 *
        // 16 gives 96, so bytes 13 to 108 are tried.
        const size_t end = version == 2 ? record.size() : 13 + (bodySize + 16 + 15) / 16 * 16;
        for (size_t i = 13; i < end; ++i) {
            std::vector<uint8_t> changed = record;
            changed[i] ^= 0x04;
            EXPECT_NE(Read(EncodeText(changed)), 0) << int{version} << " byte " << i;
        }
    }
}

TEST_F(ZovTicketTest, BytesAfterTheRandomNumberAreIgnored)
{
    Body body;
    Answer made = RunReference("make2 kind=zov h1=0 h2=0 iv=" + m_iv + KeyRequest() + body.Request() + " extra=a1a2a3");
    ASSERT_EQ(Read(made.Text("ticket")), 0);
    EXPECT_EQ(Text(m_body->m_pRandomNum, m_body->m_dwRandomLen), "random");
}

TEST_F(ZovTicketTest, ExpiryStandsBeforeTheDcUrl)
{
    Body body;
    // A ticket lives four times its lifetime: 4 * 50 = 200 seconds. At 201 seconds old it is
    // refused; the step below makes it exactly 200, which is still accepted.
    body.timeStamp = kNow - 4 * 50 - 1;
    body.lifeTime = 50;
    std::string ticket;
    ASSERT_EQ(Write(2, body, ticket), 0);
    LogCapture log;
    EXPECT_EQ(Read(ticket), CM_ERROR_INVALID_ARG);
    EXPECT_NE(log.Find("Ticket Expired:  current time: " + std::to_string(kNow)), "");
    body.timeStamp += 1;
    ASSERT_EQ(Write(1, body, ticket), 0);
    EXPECT_EQ(Read(ticket), 0);
}

TEST_F(ZovTicketTest, WriterSizeLimit)
{
    LogCapture log;
    for (uint8_t version : {1, 2}) {
        Body body;
        body.url.clear();
        body.random.clear();
        // With the other strings empty the password alone sets the size: 4045 + 51 = 4096. One
        // more 'p' makes 4097, which the size test itself refuses, as its log line shows.
        body.password = std::string(4096 - 51, 'p');  // S = 4096: past the size test, then the digest limit
        std::string ticket;
        EXPECT_EQ(Write(version, body, ticket), CM_ERROR_FAILURE);
        EXPECT_NE(log.Find(version == 1 ? "m_pEncrypt encrypt error" : " m_pSecEncrypt HMacSha256 error UserId=3 RecordID=77"),
                  "");
        EXPECT_EQ(log.Count("Error for iSize is too large "), 0u);
        body.password += 'p';
        EXPECT_EQ(Write(version, body, ticket), CM_ERROR_FAILURE);
        EXPECT_NE(log.Find("Error for iSize is too large 4097"), "");
        log.Clear();
    }
    Body body;
    std::string ticket;
    // An IV length of 0 is refused with its own error code, distinct from the size failures above.
    EXPECT_EQ(Write(2, body, ticket, 0), CM_ERROR_NOT_INITIALIZED);
}

}  // namespace
