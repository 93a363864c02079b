// IExtAesCrypto: CBC block, OFB stream and the GCM packet with its per-packet key, checked
// against openssl's SSHKDF and an independent Python reference.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "reference.h"
#include "security/ext_aes_crypto.h"
#include "support/hex.h"
#include "support/log_capture.h"

using testsupport::Hex;
using testsupport::ToHex;

namespace {

struct Result {
    CmResult rv;
    int32_t length;
    std::vector<uint8_t> out;
};

Result Crypt(const std::vector<uint8_t>& in, const std::vector<uint8_t>& key, bool encrypt, bool stream, bool gcm,
           const std::vector<uint8_t>& iv, size_t room = 0) {
    Result r{0, -7, std::vector<uint8_t>(room ? room : in.size() + 64, 0xcc)};
    uint8_t* out = r.out.data();
    static const uint8_t kNothing = 0;  // an empty input is still a valid pointer
    r.rv = IExtAesCrypto::CryptoDataEx(in.empty() ? &kNothing : in.data(), int32_t(in.size()), key.data(), int32_t(key.size()),
                                       encrypt ? 1 : 0, out, r.length, stream ? 1 : 0, iv.empty() ? nullptr : iv.data(),
                                       int32_t(iv.size()), gcm, 0);
    return r;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
    return v;
}

const std::vector<uint8_t> kKey16 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<uint8_t> kIv = Hex("000102030405060708090a0b0c0d0e0f");

// The nonce values the GCM tests inject: R1 and R2 as the random source hands them out.
uint8_t g_random[16];
int FixedRandom(unsigned char* buffer, int length) {
    std::memcpy(buffer, g_random, size_t(length));
    return 1;
}
class FixedGcmRandom {
public:
    FixedGcmRandom(uint64_t r1, uint64_t r2) {
        for (int i = 0; i < 8; ++i) {
            g_random[i] = uint8_t(r1 >> (8 * i));
            g_random[8 + i] = uint8_t(r2 >> (8 * i));
        }
        torvel::security::SetGcmRandomSource(&FixedRandom);
    }
    ~FixedGcmRandom() { torvel::security::SetGcmRandomSource(nullptr); }
};

TEST(ExtAesCrypto, BlockMode) {
    // 0 bytes: nothing to do, still a success.
    Result r = Crypt({}, kKey16, true, false, false, kIv, 16);
    EXPECT_EQ(r.rv, CM_OK);
    EXPECT_EQ(r.length, 0);

    // A partial block is refused and nothing is written.
    r = Crypt(Bytes(20, 1), kKey16, true, false, false, kIv);
    EXPECT_EQ(r.rv, CM_ERROR_FAILURE);
    EXPECT_EQ(r.out[0], 0xcc);

    // Round trip; the caller's IV is left as it was.
    std::vector<uint8_t> iv = kIv;
    r = Crypt(Bytes(48, 2), kKey16, true, false, false, iv);
    ASSERT_EQ(r.rv, CM_OK);
    ASSERT_EQ(r.length, 48);
    EXPECT_EQ(iv, kIv);
    Result back = Crypt(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 48), kKey16, false, false, false, iv);
    ASSERT_EQ(back.rv, CM_OK);
    EXPECT_EQ(std::vector<uint8_t>(back.out.begin(), back.out.begin() + 48), Bytes(48, 2));
}

TEST(ExtAesCrypto, IvOfAnotherLengthMeansTheDefaultIv) {
    const std::vector<uint8_t> defaultIv(torvel::security::DefaultAesIv(), torvel::security::DefaultAesIv() + 16);
    for (bool stream : {false, true}) {
        Result withDefault = Crypt(Bytes(32, 3), kKey16, true, stream, false, defaultIv);
        Result short8 = Crypt(Bytes(32, 3), kKey16, true, stream, false, Hex("0102030405060708"));
        Result none = Crypt(Bytes(32, 3), kKey16, true, stream, false, {});
        Result other = Crypt(Bytes(32, 3), kKey16, true, stream, false, kIv);
        EXPECT_EQ(short8.out, withDefault.out) << stream;
        EXPECT_EQ(none.out, withDefault.out) << stream;
        EXPECT_NE(other.out, withDefault.out) << stream;
    }
}

TEST(ExtAesCrypto, StreamModeKeepsTheLengthAndInvertsItself) {
    Result r = Crypt(Bytes(20, 4), kKey16, true, true, false, kIv);
    ASSERT_EQ(r.rv, CM_OK);
    ASSERT_EQ(r.length, 20);
    EXPECT_EQ(r.out[20], 0xcc);
    Result back = Crypt(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 20), kKey16, true, true, false, kIv);
    EXPECT_EQ(std::vector<uint8_t>(back.out.begin(), back.out.begin() + 20), Bytes(20, 4));
    // The decrypt flag makes no difference to OFB.
    Result decrypt = Crypt(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 20), kKey16, false, true, false, kIv);
    EXPECT_EQ(decrypt.out, back.out);
}

TEST(ExtAesCrypto, CoreFailuresAreReportedAsFailures) {
    // A key of 20 bytes has no AES cipher: the failure is a result code, not 0 with -1.
    const std::vector<uint8_t> badKey(20, 9);
    for (bool stream : {false, true}) {
        for (bool encrypt : {false, true}) {
            ERR_raise(ERR_LIB_USER, 1);  // left by an earlier caller
            Result r = Crypt(Bytes(32, 5), badKey, encrypt, stream, false, kIv);
            EXPECT_EQ(r.rv, CM_ERROR_FAILURE) << stream << encrypt;
            EXPECT_EQ(r.length, -1);
            EXPECT_EQ(ERR_peek_error(), 0u) << "a failure leaves the error queue clean";
        }
    }
}

TEST(ExtAesCrypto, NullArguments) {
    std::vector<uint8_t> in(16), out(64);
    uint8_t* outPtr = out.data();
    uint8_t* none = nullptr;
    int32_t length = 0;
    testsupport::FreshLogCapture log;
    EXPECT_EQ(IExtAesCrypto::CryptoDataEx(nullptr, 16, kKey16.data(), 16, 1, outPtr, length, 0, nullptr, 0, false, 0),
              CM_ERROR_NULL_POINTER);
    EXPECT_EQ(IExtAesCrypto::CryptoDataEx(in.data(), 16, nullptr, 16, 1, outPtr, length, 0, nullptr, 0, false, 0),
              CM_ERROR_NULL_POINTER);
    for (int mode = 0; mode < 3; ++mode) {
        EXPECT_EQ(IExtAesCrypto::CryptoDataEx(in.data(), 16, kKey16.data(), 16, 1, none, length, mode == 1,
                                              kIv.data(), 16, mode == 2, 0),
                  CM_ERROR_FAILURE);
    }
    EXPECT_EQ(log.Count("IExtAesCrypto::CryptoDataEx:"), 2u);
    EXPECT_EQ(log.Count("Failed: lpOutData"), 3u);
}

TEST(ExtAesCrypto, GcmPacketSizes) {
    Result r = Crypt({}, kKey16, true, false, true, kIv);
    ASSERT_EQ(r.rv, CM_OK);
    EXPECT_EQ(r.length, 28);

    r = Crypt(Bytes(20, 6), kKey16, true, false, true, kIv);
    ASSERT_EQ(r.rv, CM_OK);
    ASSERT_EQ(r.length, 60);
    Result back = Crypt(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 60), kKey16, false, false, true, kIv);
    ASSERT_EQ(back.rv, CM_OK);
    ASSERT_EQ(back.length, 32);
    std::vector<uint8_t> expected = Bytes(20, 6);
    expected.resize(32, 0);
    EXPECT_EQ(std::vector<uint8_t>(back.out.begin(), back.out.begin() + 32), expected);

    // Two packets of the same plaintext differ: each has its own nonce and key.
    Result again = Crypt(Bytes(20, 6), kKey16, true, false, true, kIv);
    EXPECT_NE(std::vector<uint8_t>(again.out.begin(), again.out.begin() + 60),
              std::vector<uint8_t>(r.out.begin(), r.out.begin() + 60));
}

TEST(ExtAesCrypto, GcmRefusesDamagedOrShortPackets) {
    Result sealed = Crypt(Bytes(20, 7), kKey16, true, false, true, kIv);
    ASSERT_EQ(sealed.length, 60);
    const std::vector<uint8_t> packet(sealed.out.begin(), sealed.out.begin() + 60);
    testsupport::FreshLogCapture log;
    for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(47), size_t(48), size_t(59)}) {
        std::vector<uint8_t> damaged = packet;
        damaged[at] ^= 0x01;
        Result r = Crypt(damaged, kKey16, false, false, true, kIv);
        EXPECT_EQ(r.rv, CM_ERROR_FAILURE) << "byte " << at;
        EXPECT_EQ(r.length, -1) << "byte " << at;
        EXPECT_EQ(ERR_peek_error(), 0u) << "byte " << at;
    }
    EXPECT_GE(log.Count("DecryptData:"), 6u);
    EXPECT_GE(log.Count("Failed: (rc == 1)"), 6u);

    for (size_t size : {size_t(0), size_t(12)}) {
        EXPECT_EQ(Crypt(Bytes(size, 1), kKey16, false, false, true, kIv).rv, CM_ERROR_FAILURE) << size;
    }
    EXPECT_GE(log.Count("Failed: iInDataLength > IV_INDEX_SIZE"), 2u);
    for (size_t size = 13; size < 28; ++size) {
        Result r = Crypt(Bytes(size, 1), kKey16, false, false, true, kIv);
        EXPECT_EQ(r.rv, CM_ERROR_FAILURE) << size;
        EXPECT_EQ(r.length, -1) << size;
    }
}

TEST(ExtAesCrypto, GcmNeedsA16ByteIvAndAKeyOfAtMost72Bytes) {
    const std::vector<uint8_t> iv15(15, 1);
    EXPECT_EQ(Crypt(Bytes(20, 1), kKey16, true, false, true, iv15).rv, CM_ERROR_FAILURE);
    EXPECT_EQ(Crypt(Bytes(60, 1), kKey16, false, false, true, iv15).rv, CM_ERROR_FAILURE);
    EXPECT_EQ(Crypt(Bytes(20, 1), kKey16, true, false, true, {}).rv, CM_ERROR_FAILURE);

    Result r = Crypt(Bytes(20, 1), std::vector<uint8_t>(73, 2), true, false, true, kIv);
    EXPECT_EQ(r.rv, CM_ERROR_FAILURE);
    EXPECT_EQ(r.length, -1);
    r = Crypt(Bytes(20, 1), std::vector<uint8_t>(72, 2), true, false, true, kIv);
    EXPECT_EQ(r.rv, CM_OK);
    EXPECT_EQ(r.length, 60);
}

TEST(GcmPacket, NonceLayout) {
    uint8_t nonce[12];
    BuildGcmNonce(0x1122334455667788ull, 0x99aabbccddeeff00ull, nonce);
    EXPECT_EQ(ToHex(nonce, 12), "5566778899aabbccddeeff00");
    uint64_t r1 = 0, r2 = 0;
    ReadGcmNonce(nonce, r1, r2);
    EXPECT_EQ(r1, 0x55667788ull);
    EXPECT_EQ(r2, 0x99aabbccddeeff00ull);
}

TEST(GcmPacket, PacketKeyMatchesOpensslSshkdf) {
    struct Case {
        uint64_t r1, r2;
        size_t keyLength;
    };
    for (const Case& c : {Case{1, 2, 16}, Case{0xfedcba9876543210ull, 0x0123456789abcdefull, 32},
                          Case{0xffffffffull, 0, 72}}) {
        const auto key = Bytes(c.keyLength, uint8_t(c.keyLength));
        uint8_t nonce[12];
        BuildGcmNonce(c.r1, c.r2, nonce);
        std::vector<uint8_t> input = kIv;
        input.insert(input.end(), key.begin(), key.end());
        input.insert(input.end(), nonce, nonce + 12);
        uint8_t digest[32];
        ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr), 1);

        uint8_t packetKey[32];
        int32_t capacity = 40;
        ASSERT_EQ(DeriveGcmPacketKey(c.r1, c.r2, kIv.data(), 16, key.data(), int32_t(key.size()), packetKey, capacity),
                  0);
        EXPECT_EQ(capacity, 32);

        std::string expected = crypto_test::RunCommand(
            "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + ToHex(key) +
            " -kdfopt hexxcghash:" + ToHex(nonce + 4, 8) + " -kdfopt hexsession_id:" + ToHex(digest, 32) +
            " -kdfopt type:C SSHKDF");
        std::string plain;
        for (char ch : expected) {
            if (ch != ':') plain += char(std::tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(ToHex(packetKey, 32), plain) << c.keyLength;
    }
    uint8_t out[32];
    int32_t small = 31;
    EXPECT_EQ(DeriveGcmPacketKey(1, 2, kIv.data(), 16, kKey16.data(), 16, out, small), -1);
}

TEST(GcmPacket, MatchesThePythonReferenceBothWays) {
    struct Case {
        uint64_t r1, r2;
        size_t plainLength;
        size_t keyLength;
    };
    for (const Case& c : {Case{7, 9, 0, 16}, Case{0x0102030405060708ull, 0xa1a2a3a4a5a6a7a8ull, 20, 32},
                          Case{0xdeadbeefull, 0xcafef00dull, 64, 24}}) {
        const auto key = Bytes(c.keyLength, 0x40);
        const auto plain = Bytes(c.plainLength, 0x11);
        const std::string reference = crypto_test::RunReference(
            "seal key=" + ToHex(key) + " iv=" + ToHex(kIv) + " plain=" + ToHex(plain) + " r1=" +
            std::to_string(c.r1) + " r2=" + std::to_string(c.r2));
        {
            FixedGcmRandom fixed(c.r1, c.r2);
            Result mine = Crypt(plain, key, true, false, true, kIv);
            ASSERT_EQ(mine.rv, CM_OK);
            EXPECT_EQ(ToHex(mine.out.data(), size_t(mine.length)), reference);
        }
        // A packet the reference sealed with other random values opens here.
        const std::string theirs = crypto_test::RunReference(
            "seal key=" + ToHex(key) + " iv=" + ToHex(kIv) + " plain=" + ToHex(plain) + " r1=" +
            std::to_string(c.r2) + " r2=" + std::to_string(c.r1 + 5));
        Result opened = Crypt(Hex(theirs), key, false, false, true, kIv);
        ASSERT_EQ(opened.rv, CM_OK);
        std::vector<uint8_t> padded = plain;
        padded.resize((plain.size() + 15) / 16 * 16, 0);
        EXPECT_EQ(ToHex(opened.out.data(), size_t(opened.length)), ToHex(padded));

        // And the reference opens what we sealed with the system's random values.
        Result sealed = Crypt(plain, key, true, false, true, kIv);
        EXPECT_EQ(crypto_test::RunReference("open key=" + ToHex(key) + " iv=" + ToHex(kIv) +
                                            " packet=" + ToHex(sealed.out.data(), size_t(sealed.length))),
                  ToHex(padded));
    }
}

}  // namespace
