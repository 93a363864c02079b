// FINGERPRINT's CRC-32 and MESSAGE-INTEGRITY's HMAC-SHA1 against zlib and OpenSSL, and the
// HMAC against the RFC 2202 vectors.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <array>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "stun/stun_crc32.h"
#include "stun/stun_hmac.h"
#include "support/hex.h"

namespace {

using torvel::stun::Crc32;
using torvel::stun::HmacSha1;

// The generator is taken by reference so that successive calls continue one seeded sequence
// instead of repeating it. Each byte is the low 8 bits of a draw.
std::vector<uint8_t> RandomBytes(size_t n, std::mt19937& rng)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

TEST(StunChecksums, Crc32MatchesZlibAtEveryLengthAndAlignment)
{
    std::mt19937 rng(7);
    const std::vector<uint8_t> data = RandomBytes(1100, rng);
    for (size_t offset = 0; offset < 8; ++offset) {
        // Lengths go one by one up to 80, then in steps of 37 (117, 154, ...), so each start
        // offset meets the short inputs completely and the long ones by sample. The bound keeps
        // offset plus length inside the 1100 bytes.
        for (size_t length = 0; offset + length <= data.size(); length += (length < 80 ? 1 : 37)) {
            const uint8_t* p = data.data() + offset;
            ASSERT_EQ(Crc32(p, length), uint32_t(crc32(0, p, uInt(length)))) << offset << "+" << length;
        }
    }
    // The check value of the polynomial.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

std::array<uint8_t, 20> OpenSslHmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data)
{
    std::array<uint8_t, 20> out{};
    unsigned int n = 0;
    static const uint8_t none = 0;  // OpenSSL reads a null key as "no key given"
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_NE(HMAC(EVP_sha1(), key.empty() ? &none : key.data(), int(key.size()), data.data(), data.size(),
                   out.data(), &n),
              nullptr);
    return out;
}

TEST(StunChecksums, HmacSha1MatchesOpenSslAcrossKeysAndSplits)
{
    std::mt19937 rng(11);
    // Keys shorter than, as long as and longer than a block; each used twice in a row (the
    // kept state) and again after another key.
    const std::vector<size_t> keyLengths = {0, 1, 16, 22, 63, 64, 65, 200, 22, 0};
    // A SHA-1 block is 64 bytes. The two 22-byte keys are drawn separately, so they agree in
    // length but not in content, and a kept state matched by length alone would give a wrong MAC.
    for (size_t keyLength : keyLengths) {
        const std::vector<uint8_t> key = RandomBytes(keyLength, rng);
        // 55 bytes still leave room for SHA-1's 9 bytes of minimum padding in the last block. 56
        // forces another block, and so does 120, which is 64 + 56.
        for (size_t length : {0u, 1u, 55u, 56u, 64u, 84u, 120u, 1000u}) {
            const std::vector<uint8_t> data = RandomBytes(length, rng);
            const auto expected = OpenSslHmac(key, data);
            // Where the data is cut must not show in the MAC: 84 bytes go in as 0 + 84, 28 + 56
            // and 84 + 0, so an empty part is tried at either end.
            for (size_t split : {size_t(0), length / 3, length}) {
                std::array<uint8_t, 20> got{};
                ASSERT_TRUE(HmacSha1(key.data(), key.size(),
                                     {std::span<const uint8_t>(data.data(), split),
                                      std::span<const uint8_t>(data.data() + split, length - split)},
                                     got.data()));
                EXPECT_EQ(got, expected) << "key " << keyLength << ", data " << length << ", split " << split;
            }
        }
    }
}

TEST(StunChecksums, HmacSha1Rfc2202Vectors)
{
    struct Vector {
        std::vector<uint8_t> key;
        std::string data;
        const char* mac;
    };
    const std::vector<Vector> vectors = {
        {std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // The last two vectors share an 80-byte key, longer than a block, so the second of them runs
    // with the same key straight after the first.
    for (const Vector& v : vectors) {
        std::array<uint8_t, 20> got{};
        ASSERT_TRUE(HmacSha1(v.key.data(), v.key.size(),
                             {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data.data()), v.data.size())},
                             got.data()));
        EXPECT_EQ(testsupport::ToHex(got.data(), got.size()), v.mac) << v.data;
    }
}

}  // namespace
