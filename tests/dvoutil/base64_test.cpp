/*
 * Compares two Base64 codecs: free functions with a lenient decoder, and CCmBase64Algorithm, which
 * refuses malformed text and returns buffers that its caller must free. Two helpers wrap the
 * second codec in strings and free its buffers, so both can be run over the same inputs. Expected
 * values come from the RFC vectors, chosen edge cases and Python's base64 module.
 */
#include "dvoutil/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "support/log_capture.h"
#include "support/python_ref.h"
#include "foundation/base64_algorithm.h"

namespace dvoutil {
namespace {

struct Vector {
    std::string bytes;
    std::string text;
};

// RFC 4648, section 10.
const std::vector<Vector>& Rfc4648()
{
    static const std::vector<Vector> vectors = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    return vectors;
}

std::string UrlSafe(std::string text)
{
    // Padding is left in place; only the two characters that differ between the alphabets are
    // swapped.
    for (char& c : text) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    return text;
}

std::string AlgorithmEncode(const std::string& bytes)
{
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(CCmBase64Algorithm::Encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), out, length), CM_OK);
    std::string text(reinterpret_cast<char*>(out), length);
    // The buffer holds a terminating zero that length does not count, so it is at least length + 1
    // bytes long.
    EXPECT_EQ(out[length], 0);
    delete[] out;
    return text;
}

// On success the result is copied and its buffer freed. On failure out must still be null, so
// there is nothing to free, and bytes keeps what it held before.
CmResult AlgorithmDecode(const std::string& text, std::string* bytes)
{
    uint8_t* out = nullptr;
    uint32_t length = 0;
    const CmResult result = CCmBase64Algorithm::Decode(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), out, length);
    if (result == CM_OK) {
        bytes->assign(reinterpret_cast<char*>(out), length);
        delete[] out;
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return result;
}

TEST(Base64Test, RfcVectorsBothCodecs)
{
    for (const auto& v : Rfc4648()) {
        EXPECT_EQ(base64Encode(v.bytes), v.text);
        EXPECT_EQ(base64Decode(v.text), v.bytes);
        EXPECT_EQ(base64Decode(UrlSafe(v.text)), v.bytes);
        EXPECT_EQ(AlgorithmEncode(v.bytes), v.text);
        std::string decoded;
        EXPECT_EQ(AlgorithmDecode(v.text, &decoded), CM_OK) << v.text;
        EXPECT_EQ(decoded, v.bytes);
    }
    // The URL-safe alphabet (RFC 4648, section 5).
    EXPECT_EQ(base64Decode("-_8="), "\xFB\xFF");
    EXPECT_EQ(base64Decode("a-_b"), base64Decode("a+/b"));
    // The bits 111110 111111 1111(00) are 62, 63 and 60, which gives '+', '/' and '8'. Encoding
    // uses the standard alphabet even though decoding takes both.
    EXPECT_EQ(AlgorithmEncode("\xFB\xFF"), "+/8=");
}

TEST(Base64Test, LenientDecoderSkipsWhatHasNoValue)
{
    struct Case {
        std::string text;
        std::string bytes;
    };
    // A lone T carries six bits, too few for a byte, and yields nothing. Padding is skipped like
    // other characters without a value, so "TQ==TQ==" is read as TQTQ, whose 24 bits are 4D 04 D0.
    for (const Case& c : {Case{"TWFu", "Man"}, Case{"TQ==", "M"}, Case{"TQ", "M"}, Case{"T", ""}, Case{"TW\r\nFu", "Man"},
                          Case{" T W F u ", "Man"}, Case{"TQ==TQ==", std::string("M\x04\xD0", 3)}, Case{"TW*Fu", "Man"}})
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    // A zero between two groups of four ends the decoding. The explicit length 9 is needed, as the
    // string would otherwise stop at the zero by itself.
    EXPECT_EQ(base64Decode(std::string("TWFu\0TWFu", 9)), "Man");
    EXPECT_EQ(base64Decode(std::string("TW\0Fu", 5)), "Man");  // a zero inside a group is skipped
}

TEST(Base64Test, BufferForms)
{
    char text[16];
    // On input the length is the capacity, on output the number of characters. Three bytes need
    // four characters, so a capacity of 3 is refused.
    size_t length = 3;
    const uint8_t man[] = {'M', 'a', 'n', 'M'};
    EXPECT_FALSE(base64EncodeBuffer(man, 3, text, &length, BASE64_FLAG_NOCRLF));
    EXPECT_FALSE(base64EncodeBuffer(nullptr, 3, text, &length, BASE64_FLAG_NOCRLF));
    EXPECT_FALSE(base64EncodeBuffer(man, 3, nullptr, &length, BASE64_FLAG_NOCRLF));
    // The capacity has to be set again, because the calls use the same variable for their result.
    length = sizeof text;
    EXPECT_TRUE(base64EncodeBuffer(man, 4, text, &length, BASE64_FLAG_NOCRLF | BASE64_FLAG_NOPAD));
    EXPECT_EQ(std::string(text, length), "TWFuTQ");

    // Each started group of three bytes takes four characters: 58 bytes are 20 groups and need 80.
    for (auto [n, required] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 4}, {3, 4}, {4, 8}, {6, 8}, {57, 76}, {58, 80}})
        EXPECT_EQ(base64EncodeRequiredLength(n, BASE64_FLAG_NOCRLF), required) << n;
    // This is an upper bound, the text's own length, and not the exact decoded size.
    EXPECT_EQ(base64DecodeRequiredLength(17), 17u);

    uint8_t bytes[2];
    size_t count = sizeof bytes;
    // A buffer that is too small gets the bytes that fit, and count reports the 3 that are needed.
    EXPECT_FALSE(base64DecodeBuffer("TWFu", 4, bytes, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[1], 'a');
    count = 10;
    // Without an output buffer the call still fails but reports the needed size, so it can serve
    // as a size query.
    EXPECT_FALSE(base64DecodeBuffer("TWFu", 4, nullptr, &count));
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(base64DecodeBuffer(nullptr, 4, bytes, &count));
    EXPECT_EQ(base64DecodeChar('-'), 62);
    EXPECT_EQ(base64DecodeChar('/'), 63);
    // Minus one marks a character without a value, which the lenient decoder passes over.
    EXPECT_EQ(base64DecodeChar('='), -1);
}

TEST(Base64Test, LineBreakingEncoder)
{
    // 57 bytes fill a line of 76 characters, so 115 bytes make two full lines and one byte left
    // over for a short third.
    const std::string data(57 * 2 + 1, 'x');
    std::string text(base64EncodeRequiredLength(data.size(), 0), '\0');
    size_t length = text.size();
    ASSERT_TRUE(base64EncodeBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), text.data(), &length, 0));
    // Cuts the text to the length really written, which the encoder put in place of the capacity.
    text.resize(length);
    const std::string plain = base64Encode(data);
    // Line breaks stand between lines only; none follows the last.
    EXPECT_EQ(text, plain.substr(0, 76) + "\r\n" + plain.substr(76, 76) + "\r\n" + plain.substr(152));
    EXPECT_EQ(base64Decode(text), data);
}

TEST(Base64Test, SharedBufferForm)
{
    SharedBytes decoded = base64Decode("TWFuTQ==", 8);
    ASSERT_EQ(decoded.length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded.data.get()), 4), "ManM");
    EXPECT_EQ(base64Decode(nullptr, 4).length, 0u);
    // Nothing decoded means a null pointer, so callers must look at the length before using the
    // data.
    EXPECT_EQ(base64Decode("", 0).data, nullptr);
    EXPECT_EQ(base64Encode(nullptr, 5), "");
}

TEST(Base64Test, TextTests)
{
    // isBase64Text wants a length that is a multiple of four and at most two '=' at the end.
    // isBase64 below drops the rule on length, so "a" and "abc==" pass there.
    for (const char* yes : {"abc=", "ab==", "abcd", "a-_b", "ab+/cd=="}) EXPECT_TRUE(isBase64Text(yes)) << yes;
    for (const char* no : {"", "abcde", "=abc", "a=bc", "ab c", "abc==="}) EXPECT_FALSE(isBase64Text(no)) << no;
    for (const char* yes : {"a", "abc==", "a-_+/"}) EXPECT_TRUE(isBase64(yes)) << yes;
    for (const char* no : {"", "=", "a===", "a=b", "a b"}) EXPECT_FALSE(isBase64(no)) << no;
    EXPECT_TRUE(isBase64(std::string(1 << 20, 'A')));
}

// Random data against Python's base64 module: standard encoding, and the URL-safe text
// decoded by the lenient decoder.
TEST(Base64Test, RoundTripsMatchPython)
{
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(2024);
    std::vector<std::string> inputs;
    for (int i = 0; i < 120; ++i) {
        std::string bytes(random() % 300, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        inputs.push_back(bytes);
    }
    const auto standard = testsupport::RunPythonReference("import base64\nfor i in range(count):\n    wr(i, base64.b64encode(rd(i)))\n", inputs);
    const auto urlSafe = testsupport::RunPythonReference("import base64\nfor i in range(count):\n    wr(i, base64.urlsafe_b64encode(rd(i)))\n", inputs);
    // Fatal checks, because the loop below uses one index for all three lists and a short result
    // would be read past its end.
    ASSERT_EQ(standard.size(), inputs.size());
    ASSERT_EQ(urlSafe.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(base64Encode(inputs[i]), standard[i]);
        EXPECT_EQ(AlgorithmEncode(inputs[i]), standard[i]);
        std::string decoded;
        EXPECT_EQ(AlgorithmDecode(standard[i], &decoded), CM_OK);
        EXPECT_EQ(decoded, inputs[i]);
        EXPECT_EQ(base64Decode(urlSafe[i]), inputs[i]);
        EXPECT_EQ(base64Decode(standard[i]), inputs[i]);
    }
}

TEST(Base64AlgorithmTest, EdgeCases)
{
    EXPECT_EQ(AlgorithmEncode("abc"), "YWJj");
    EXPECT_EQ(AlgorithmEncode("\xFF"), "/w==");
    uint8_t* out = nullptr;
    // Starts at 7 so that the 0 afterwards proves that Encode wrote it.
    uint32_t length = 7;
    const uint8_t none = 0;
    ASSERT_EQ(CCmBase64Algorithm::Encode(&none, 0, out, length), CM_OK);
    EXPECT_EQ(length, 0u);
    // Even empty input yields an allocated buffer, with at least five zero bytes, and it still has
    // to be freed.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 0);
    delete[] out;
    out = nullptr;
    ASSERT_EQ(CCmBase64Algorithm::Decode(&none, 0, out, length), CM_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_NE(out, nullptr);
    delete[] out;

    std::string decoded;
    EXPECT_EQ(AlgorithmDecode("YWJj", &decoded), CM_OK);
    EXPECT_EQ(decoded, "abc");
    EXPECT_EQ(AlgorithmDecode("/w==", &decoded), CM_OK);
    EXPECT_EQ(decoded, "\xFF");
}

TEST(Base64AlgorithmTest, RefusesWhatIsNotBase64)
{
    testsupport::ScopedCapture capture;
    std::string decoded;
    EXPECT_EQ(AlgorithmDecode("YWJjZ", &decoded), CM_ERROR_INVALID_ARG);
    // Fatal, since the next line reads the first entry.
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0], "[QAL-SESSION]CCmBase64Algorithm::Decode  input data length should be multiple of 4, dwInLen=5");
    // Outside the alphabet, the URL-safe letters included, and padding before the end.
    for (const char* bad : {"YQ==YWJj", "YW=j", "Y===", "====", "a-_b", "YW J", "YWJ\n", "=WJj"})
        EXPECT_EQ(AlgorithmDecode(bad, &decoded), CM_ERROR_INVALID_ARG) << bad;
    EXPECT_EQ(AlgorithmDecode("YWI=", &decoded), CM_OK);
    EXPECT_EQ(decoded, "ab");
}

}  // namespace
}  // namespace dvoutil
