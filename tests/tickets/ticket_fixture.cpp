/*
 * Turns one Body into the two things a comparison needs: an attribute record for our writer and a
 * key=value request for the Python reference. The records borrow the Body's strings, while the
 * request carries the same strings as hex. On the way back, ExpectSameBody sets the reference's
 * answer against the record our reader filled. The remaining helpers move tickets between Base64
 * text and raw bytes and append the keys and the fixed time to a request.
 */
#include "ticket_fixture.h"

#include "foundation/base64_algorithm.h"
#include "security/aes_core.h"
#include "security/crypto.h"
#include "security/ticket_common.h"
#include "support/hex.h"

namespace tickets_test {

namespace {

// Gives null for an empty string, so an absent field reaches the writer as a null pointer with
// length 0. The reference parameter matters: the pointer is into the caller's own string.
uint8_t* Bytes(std::string& text) { return text.empty() ? nullptr : reinterpret_cast<uint8_t*>(text.data()); }

}  // namespace

// The record points into this Body's strings and owns nothing. Keep the Body alive and its strings
// unchanged until the record has been used; resizing a string may move its bytes.
CAuthTicketAttributes Body::Conference()
{
    CAuthTicketAttributes a;
    a.m_dwValue1 = value1;
    a.m_dwMeetingPassLen = static_cast<uint32_t>(password.size());
    a.m_pMeetingpassword = Bytes(password);
    a.m_dwValue2 = value2;
    a.m_dwValue3 = value3;
    a.m_dwConfId = confId;
    a.m_dwSiteID = siteId;
    a.m_dwUserId = userId;
    a.m_dwValue4 = value4;
    a.m_byValue1 = byValue1;
    a.m_dwTimeStamp = timeStamp;
    a.m_dwLifeTime = lifeTime;
    a.m_byValue2 = byValue2;
    a.m_byValue3 = byValue3;
    // The length field is one byte wide, so a URL must stay within 255 bytes: 300 would be stored
    // as 44 while the pointer still leads to all 300.
    a.m_byMCCUrlLen = static_cast<uint8_t>(url.size());
    a.m_dwMCCUrl = Bytes(url);
    a.m_dwValue5 = value5;
    a.m_dwRandomLen = static_cast<uint32_t>(random.size());
    a.m_pRandomNum = Bytes(random);
    a.m_dwValue6 = value6;
    // Narrowed to one byte as well, so the same 255-byte limit holds for callIn.
    a.m_dwCallInLocationIDLen = static_cast<uint8_t>(callIn.size());
    a.m_pCallInLocationID = Bytes(callIn);
    return a;
}

// Borrows from the Body just as Conference() does, with recordId in place of the conference and
// site ids.
CAuthZOVTicketAttributes Body::Recording()
{
    CAuthZOVTicketAttributes a;
    a.m_dwValue1 = value1;
    a.m_dwMeetingPassLen = static_cast<uint32_t>(password.size());
    a.m_pMeetingpassword = Bytes(password);
    a.m_dwRecordID = recordId;
    a.m_dwValue2 = value2;
    a.m_dwUserId = userId;
    a.m_dwValue3 = value3;
    a.m_byValue1 = byValue1;
    a.m_dwTimeStamp = timeStamp;
    a.m_dwLifeTime = lifeTime;
    a.m_byValue2 = byValue2;
    a.m_byDCUrlLen = static_cast<uint8_t>(url.size());
    a.m_pDCUrl = Bytes(url);
    a.m_dwValue4 = value4;
    a.m_dwValue5 = value5;
    a.m_dwRandomLen = static_cast<uint32_t>(random.size());
    a.m_pRandomNum = Bytes(random);
    return a;
}

// Every number is sent, even those only one kind of ticket uses, so one Body serves both kinds.
// Each field starts with a space, which lets the result be appended straight after a command.
std::string Body::Request() const
{
    std::string out;
    auto number = [&](const char* name, uint64_t value) { out += std::string(" ") + name + "=" + std::to_string(value); };
    auto bytes = [&](const char* name, const std::string& value) {
        // An empty string is left out, since "name=" with nothing behind it would say no more than
        // a missing field. Text goes as hex because the request is split at spaces: "pw" becomes
        // password=7077.
        if (!value.empty()) out += std::string(" ") + name + "=" + HexOf(value);
    };
    number("value1", value1);
    number("value2", value2);
    number("value3", value3);
    number("value4", value4);
    number("value5", value5);
    number("value6", value6);
    number("confid", confId);
    number("siteid", siteId);
    number("userid", userId);
    number("recordid", recordId);
    number("timestamp", timeStamp);
    number("lifetime", lifeTime);
    number("byvalue1", byValue1);
    number("byvalue2", byValue2);
    number("byvalue3", byValue3);
    bytes("password", password);
    bytes("url", url);
    bytes("random", random);
    bytes("callin", callIn);
    return out;
}

void ExpectSameBody(const Answer& answer, const CAuthTicketAttributes& read)
{
    // A fatal assertion only leaves this helper, not the calling test. It stops here because the
    // fields of a refused answer would add nothing but follow-on failures.
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer["value1"], std::to_string(read.m_dwValue1));
    EXPECT_EQ(answer.Text("password"), Text(read.m_pMeetingpassword, read.m_dwMeetingPassLen));
    EXPECT_EQ(answer["confid"], std::to_string(read.m_dwConfId));
    EXPECT_EQ(answer["siteid"], std::to_string(read.m_dwSiteID));
    EXPECT_EQ(answer["userid"], std::to_string(read.m_dwUserId));
    EXPECT_EQ(answer["value4"], std::to_string(read.m_dwValue4));
    EXPECT_EQ(answer["timestamp"], std::to_string(read.m_dwTimeStamp));
    EXPECT_EQ(answer["byvalue3"], std::to_string(read.m_byValue3));
    EXPECT_EQ(answer.Text("url"), Text(read.m_dwMCCUrl, read.m_byMCCUrlLen));
    EXPECT_EQ(answer["value5"], std::to_string(read.m_dwValue5));
    EXPECT_EQ(answer.Text("random"), Text(read.m_pRandomNum, read.m_dwRandomLen));
    // The reference may leave value6 out, and operator[] then gives an empty string; that counts
    // as 0 here.
    const std::string value6 = answer["value6"].empty() ? "0" : answer["value6"];
    EXPECT_EQ(value6, std::to_string(read.m_dwValue6));
    EXPECT_EQ(answer.Text("callin"), Text(read.m_pCallInLocationID, read.m_dwCallInLocationIDLen));
}

void ExpectSameBody(const Answer& answer, const CAuthZOVTicketAttributes& read)
{
    // As above, numbers are compared as decimal text and byte strings after decoding the answer's
    // hex, so an absent byte field equals a null pointer in the record.
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer["value1"], std::to_string(read.m_dwValue1));
    EXPECT_EQ(answer.Text("password"), Text(read.m_pMeetingpassword, read.m_dwMeetingPassLen));
    EXPECT_EQ(answer["recordid"], std::to_string(read.m_dwRecordID));
    EXPECT_EQ(answer["userid"], std::to_string(read.m_dwUserId));
    EXPECT_EQ(answer["value2"], std::to_string(read.m_dwValue2));
    EXPECT_EQ(answer["value4"], std::to_string(read.m_dwValue4));
    EXPECT_EQ(answer["value5"], std::to_string(read.m_dwValue5));
    EXPECT_EQ(answer["lifetime"], std::to_string(read.m_dwLifeTime));
    EXPECT_EQ(answer.Text("url"), Text(read.m_pDCUrl, read.m_byDCUrlLen));
    EXPECT_EQ(answer.Text("random"), Text(read.m_pRandomNum, read.m_dwRandomLen));
}

std::string DefaultIvHex() { return HexOf(torvel::security::DefaultAesIv(), 16); }

std::string Text(const uint8_t* data, uint32_t length)
{
    // The null check pairs with the null pointers that stand for empty fields.
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

std::vector<uint8_t> DecodeText(const std::string& text)
{
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(CCmBase64Algorithm::Decode(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<uint32_t>(text.size()), out, length),
              0u);
    std::vector<uint8_t> bytes(out, out + length);
    // The decoder hands over a buffer the caller must release, so the bytes are copied out first
    // and the buffer then goes back through ICmCrypto::Free. EncodeText follows the same order.
    ICmCrypto::Free(out);
    return bytes;
}

std::string EncodeText(const std::vector<uint8_t>& bytes)
{
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(CCmBase64Algorithm::Encode(bytes.data(), static_cast<uint32_t>(bytes.size()), out, length), 0u);
    std::string text(reinterpret_cast<char*>(out), length);
    ICmCrypto::Free(out);
    return text;
}

// Hands the reference the same config code and shared key the codec is initialised with, plus our
// ingredient and default IV; without equal inputs the two sides could not produce equal bytes.
std::string TicketTest::KeyRequest() const
{
    return " config=" + HexOf(kConfigCode) + " ingredient=" + HexOf(torvel::security::TicketKeyIngredient()) +
           " default_iv=" + DefaultIvHex() + " shared=" + HexOf(kSharedKey);
}

std::string TicketTest::ReadRequest(const char* kind, const std::string& ticket) const
{
    // The ticket is itself text, yet goes as hex like other byte fields. kNow is passed explicitly
    // because the reference runs in another process and cannot see the manual clock.
    return std::string("read kind=") + kind + " ticket=" + HexOf(ticket) + " now=" + std::to_string(kNow) + KeyRequest();
}

}  // namespace tickets_test
