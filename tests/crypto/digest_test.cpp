// Digests and HMAC against standard vectors: RFC 1321 (MD5), NIST short messages (SHA-1,
// SHA-256) and RFC 4231 (HMAC-SHA256), all from python3-cryptography-vectors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference.h"
#include "security/crypto.h"
#include "security/ext_comm_utils.h"
#include "support/hex.h"

using crypto_test::ReadNistFile;
using testsupport::Hex;
using testsupport::ToHex;

namespace {

// The message of a record: Len is in bits, and an empty message is written "00".
std::vector<uint8_t> Message(const crypto_test::NistRecord& record) {
    auto bytes = Hex(record["Msg"]);
    bytes.resize(std::stoul(record["Len"]) / 8);
    return bytes;
}

TEST(Digest, Md5MatchesRfc1321) {
    size_t checked = 0;
    for (const auto& record : ReadNistFile("hashes/MD5/rfc-1321.txt")) {
        const auto msg = Message(record);
        uint8_t* out = nullptr;
        ASSERT_EQ(ICmCrypto::MD5(msg.data(), uint32_t(msg.size()), out), CM_OK);
        EXPECT_EQ(ToHex(out, 16), record["MD"]);
        ICmCrypto::Free(out);
        ++checked;
    }
    EXPECT_EQ(checked, 7u);
}

TEST(Digest, ShaMatchesNistShortMessages) {
    struct Case {
        const char* file;
        size_t size;
    };
    for (const Case& c : {Case{"hashes/SHA1/SHA1ShortMsg.rsp", 20}, Case{"hashes/SHA2/SHA256ShortMsg.rsp", 32}}) {
        size_t checked = 0;
        for (const auto& record : ReadNistFile(c.file)) {
            const auto msg = Message(record);
            SCOPED_TRACE(std::string(c.file) + " Len " + record["Len"]);
            uint8_t out[32] = {};
            if (msg.empty()) {
                // The caller-buffer forms refuse empty input and leave the buffer untouched.
                EXPECT_EQ(IExtCommUtils::SHA256(msg.data(), 0, out), nullptr);
                EXPECT_EQ(IExtCommUtils::SHA1(msg.data(), 0, out), nullptr);
                EXPECT_EQ(ToHex(out, 32), std::string(64, '0'));
            } else if (c.size == 20) {
                ASSERT_EQ(IExtCommUtils::SHA1(msg.data(), uint32_t(msg.size()), out), out);
                EXPECT_EQ(ToHex(out, 20), record["MD"]);
            } else {
                ASSERT_EQ(IExtCommUtils::SHA256(msg.data(), uint32_t(msg.size()), out), out);
                EXPECT_EQ(ToHex(out, 32), record["MD"]);
            }
            if (c.size == 32) {
                uint8_t* allocated = nullptr;
                ASSERT_EQ(ICmCrypto::SHA256(msg.data(), uint32_t(msg.size()), allocated), CM_OK);
                EXPECT_EQ(ToHex(allocated, 32), record["MD"]);
                ICmCrypto::Free(allocated);
            }
            ++checked;
        }
        EXPECT_GT(checked, 60u);
    }
}

TEST(Digest, HmacSha256MatchesRfc4231) {
    size_t checked = 0;
    for (const auto& record : ReadNistFile("HMAC/rfc-4231-sha256.txt")) {
        const auto key = Hex(record["Key"]);
        const auto msg = Hex(record["Msg"]);
        uint8_t* out = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(ICmCrypto::HMacSha256(msg.data(), uint32_t(msg.size()), key.data(), uint32_t(key.size()), out,
                                        length),
                  CM_OK);
        EXPECT_EQ(length, 32u);
        EXPECT_EQ(ToHex(out, length), record["MD"]);
        ICmCrypto::Free(out);
        ++checked;
    }
    EXPECT_EQ(checked, 6u);
}

TEST(Digest, NullArgumentsAreRefused) {
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(ICmCrypto::MD5(nullptr, 4, out), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(ICmCrypto::SHA256(nullptr, 4, out), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(ICmCrypto::HMacSha256(nullptr, 4, data, 4, out, length), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(ICmCrypto::HMacSha256(data, 4, nullptr, 4, out, length), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(out, nullptr);
    uint8_t buffer[32] = {};
    EXPECT_EQ(IExtCommUtils::SHA1(nullptr, 4, buffer), nullptr);
    EXPECT_EQ(IExtCommUtils::SHA256(data, 4, nullptr), nullptr);

    // An empty HMAC key is valid (RFC 2104 pads it with zeros).
    ASSERT_EQ(ICmCrypto::HMacSha256(data, 4, data, 0, out, length), CM_OK);
    EXPECT_EQ(ToHex(out, length), "268ba34e03bbb273d56c45a73c865a0bbcea28f0a983f86e9e9156a1277877f2");
    ICmCrypto::Free(out);
}

}  // namespace
