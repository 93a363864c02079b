// The AES cores against NIST known-answer vectors (CBC, OFB, GCM), through a fresh context
// per call and through one reused context, which must not carry state between calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference.h"
#include "security/aes_core.h"
#include "support/hex.h"

using crypto_test::NistRecord;
using crypto_test::ReadNistFile;
using testsupport::Hex;
using testsupport::ToHex;
using torvel::security::AesCipherContext;

namespace {

struct BlockFile {
    const char* path;
    bool cbc;
};

const BlockFile kBlockFiles[] = {
    {"ciphers/AES/CBC/CBCMMT128.rsp", true},    {"ciphers/AES/CBC/CBCMMT192.rsp", true},
    {"ciphers/AES/CBC/CBCMMT256.rsp", true},    {"ciphers/AES/CBC/CBCGFSbox128.rsp", true},
    {"ciphers/AES/CBC/CBCKeySbox256.rsp", true}, {"ciphers/AES/OFB/OFBMMT128.rsp", false},
    {"ciphers/AES/OFB/OFBMMT192.rsp", false},   {"ciphers/AES/OFB/OFBMMT256.rsp", false},
    {"ciphers/AES/OFB/OFBVarTxt128.rsp", false},
};

TEST(AesCore, CbcAndOfbKnownAnswers) {
    AesCipherContext reused;
    size_t checked = 0;
    for (const BlockFile& file : kBlockFiles) {
        for (const NistRecord& record : ReadNistFile(file.path)) {
            const bool encrypt = record.sections.at("mode") == "ENCRYPT";
            const auto key = Hex(record["KEY"]);
            const auto iv = Hex(record["IV"]);
            const auto plain = Hex(record["PLAINTEXT"]);
            const auto cipher = Hex(record["CIPHERTEXT"]);
            const int bits = static_cast<int>(key.size() * 8);
            const auto& in = encrypt ? plain : cipher;
            const auto& expected = encrypt ? cipher : plain;
            std::vector<uint8_t> out(in.size() + 16);
            SCOPED_TRACE(std::string(file.path) + " COUNT " + record["COUNT"] + (encrypt ? " enc" : " dec"));

            // OFB decrypts with the encrypt core.
            int32_t n = (encrypt || !file.cbc)
                            ? EncryptData(in.data(), int32_t(in.size()), out.data(), key.data(), iv.data(), bits,
                                          0, file.cbc, 0)
                            : DecryptData(in.data(), int32_t(in.size()), out.data(), key.data(), iv.data(), bits,
                                          0, file.cbc, 0);
            ASSERT_EQ(n, int32_t(expected.size()));
            EXPECT_EQ(ToHex(out.data(), n), ToHex(expected));

            std::fill(out.begin(), out.end(), 0);
            n = (encrypt || !file.cbc)
                    ? reused.Encrypt(in.data(), int32_t(in.size()), out.data(), key.data(), iv.data(), bits, false,
                                     file.cbc, false)
                    : reused.Decrypt(in.data(), int32_t(in.size()), out.data(), key.data(), iv.data(), bits, false,
                                     file.cbc, false);
            ASSERT_EQ(n, int32_t(expected.size()));
            EXPECT_EQ(ToHex(out.data(), n), ToHex(expected));
            ++checked;
        }
    }
    EXPECT_GT(checked, 200u);
}

// GCM vectors with a 96-bit IV, no AAD, a 128-bit tag and whole blocks: the forms the
// GCM packet uses (the core zero-completes partial blocks, which NIST vectors do not).
bool UsableGcm(const NistRecord& record) {
    return record.sections.at("IVlen") == "96" && record.sections.at("AADlen") == "0" &&
           record.sections.at("Taglen") == "128" && std::stoi(record.sections.at("PTlen")) % 128 == 0;
}

TEST(AesCore, GcmKnownAnswers) {
    AesCipherContext reused;
    size_t sealed = 0;
    size_t opened = 0;
    size_t refused = 0;
    for (const char* bits : {"128", "192", "256"}) {
        for (const NistRecord& record : ReadNistFile(std::string("ciphers/AES/GCM/gcmEncryptExtIV") + bits + ".rsp")) {
            if (!UsableGcm(record)) continue;
            const auto key = Hex(record["Key"]);
            const auto iv = Hex(record["IV"]);
            const auto plain = Hex(record["PT"]);
            const std::string expected = record["CT"] + record["Tag"];
            std::vector<uint8_t> out(plain.size() + 16);
            SCOPED_TRACE(std::string(bits) + " Count " + record["Count"]);
            int32_t n = EncryptData(plain.data(), int32_t(plain.size()), out.data(), key.data(), iv.data(),
                                    std::stoi(bits), 0, 0, 1);
            ASSERT_EQ(n, int32_t(plain.size() + 16));
            EXPECT_EQ(ToHex(out.data(), n), expected);
            n = reused.Encrypt(plain.data(), int32_t(plain.size()), out.data(), key.data(), iv.data(),
                               std::stoi(bits), false, false, true);
            ASSERT_EQ(n, int32_t(plain.size() + 16));
            EXPECT_EQ(ToHex(out.data(), n), expected);
            ++sealed;
        }
        for (const NistRecord& record : ReadNistFile(std::string("ciphers/AES/GCM/gcmDecrypt") + bits + ".rsp")) {
            if (!UsableGcm(record)) continue;
            const auto key = Hex(record["Key"]);
            const auto iv = Hex(record["IV"]);
            const auto in = Hex(record["CT"] + record["Tag"]);
            std::vector<uint8_t> out(in.size());
            SCOPED_TRACE(std::string(bits) + " decrypt Count " + record["Count"]);
            const int32_t n = reused.Decrypt(in.data(), int32_t(in.size()), out.data(), key.data(), iv.data(),
                                             std::stoi(bits), false, false, true);
            if (record.Has("FAIL")) {
                EXPECT_EQ(n, -1);
                ++refused;
            } else {
                ASSERT_EQ(n, int32_t(in.size() - 16));
                EXPECT_EQ(ToHex(out.data(), n), record["PT"]);
                ++opened;
            }
        }
    }
    EXPECT_GT(sealed, 50u);
    EXPECT_GT(opened, 20u);
    EXPECT_GT(refused, 10u);
}

TEST(AesCore, PartialBlocksAreZeroCompleted) {
    const auto key = Hex("000102030405060708090a0b0c0d0e0f");
    const auto iv = Hex("0f0e0d0c0b0a09080706050403020100");
    std::vector<uint8_t> plain(20, 0x5a);
    std::vector<uint8_t> completed = plain;
    completed.resize(32, 0);

    // CBC writes the whole last block but reports the input length.
    std::vector<uint8_t> a(32), b(32);
    EXPECT_EQ(EncryptData(plain.data(), 20, a.data(), key.data(), iv.data(), 128, 0, 1, 0), 20);
    EXPECT_EQ(EncryptData(completed.data(), 32, b.data(), key.data(), iv.data(), 128, 0, 1, 0), 32);
    EXPECT_EQ(a, b);

    // OFB keeps the length and is its own inverse.
    std::vector<uint8_t> ofb(32, 0xee), back(32, 0);
    EXPECT_EQ(EncryptData(plain.data(), 20, ofb.data(), key.data(), iv.data(), 128, 0, 0, 0), 20);
    EXPECT_EQ(ofb[20], 0xee) << "OFB wrote past the input length";
    EXPECT_EQ(EncryptData(ofb.data(), 20, back.data(), key.data(), iv.data(), 128, 0, 0, 0), 20);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 20), plain);

    // GCM covers the completed plaintext and appends the tag.
    std::vector<uint8_t> nonce(12, 7), g1(48), g2(48);
    EXPECT_EQ(EncryptData(plain.data(), 20, g1.data(), key.data(), nonce.data(), 128, 0, 0, 1), 48);
    EXPECT_EQ(EncryptData(completed.data(), 32, g2.data(), key.data(), nonce.data(), 128, 0, 0, 1), 48);
    EXPECT_EQ(g1, g2);
}

TEST(AesCore, RefusesWhatItCannotDo) {
    const std::vector<uint8_t> key(32, 1), iv(16, 2), in(48, 3);
    std::vector<uint8_t> out(80);
    for (int bits : {0, 64, 127, 160, 512}) {
        EXPECT_EQ(EncryptData(in.data(), 16, out.data(), key.data(), iv.data(), bits, 0, 1, 0), -1) << bits;
        EXPECT_EQ(DecryptData(in.data(), 16, out.data(), key.data(), iv.data(), bits, 0, 1, 0), -1) << bits;
    }
    EXPECT_EQ(EncryptData(in.data(), -1, out.data(), key.data(), iv.data(), 128, 0, 1, 0), -1);
    EXPECT_EQ(EncryptData(in.data(), 16, nullptr, key.data(), iv.data(), 128, 0, 1, 0), -1);
    EXPECT_EQ(DecryptData(in.data(), 20, out.data(), key.data(), iv.data(), 128, 0, 1, 0), -1) << "partial CBC block";
    EXPECT_EQ(DecryptData(in.data(), 15, out.data(), key.data(), iv.data(), 128, 0, 0, 1), -1) << "no room for a tag";
    EXPECT_EQ(GetAesCbcCipher(128) != nullptr && GetAesGcmCipher(192) != nullptr && GetAesOfbCipher(256) != nullptr,
              true);
    EXPECT_EQ(GetAesCbcCipher(64), nullptr);
}

TEST(AesCore, ReusedContextFollowsKeyAndDirectionChanges) {
    // Encrypt, decrypt, change key, go back: each result equals that of a fresh context.
    AesCipherContext reused;
    const auto iv = Hex("00112233445566778899aabbccddeeff");
    const std::vector<std::vector<uint8_t>> keys = {std::vector<uint8_t>(16, 1), std::vector<uint8_t>(32, 2),
                                                    std::vector<uint8_t>(16, 3)};
    std::vector<uint8_t> plain(64);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    for (int round = 0; round < 2; ++round) {
        for (const auto& key : keys) {
            const int bits = int(key.size() * 8);
            std::vector<uint8_t> fresh(64), mine(64), back(64);
            EncryptData(plain.data(), 64, fresh.data(), key.data(), iv.data(), bits, 0, 1, 0);
            ASSERT_EQ(reused.Encrypt(plain.data(), 64, mine.data(), key.data(), iv.data(), bits, false, true, false), 64);
            EXPECT_EQ(mine, fresh);
            ASSERT_EQ(reused.Decrypt(mine.data(), 64, back.data(), key.data(), iv.data(), bits, false, true, false), 64);
            EXPECT_EQ(back, plain);
            ASSERT_EQ(reused.Encrypt(plain.data(), 64, mine.data(), key.data(), iv.data(), bits, false, false, false), 64);
            EncryptData(plain.data(), 64, fresh.data(), key.data(), iv.data(), bits, 0, 0, 0);
            EXPECT_EQ(mine, fresh);
        }
    }
}

TEST(AesCore, DefaultIvSetting) {
    EXPECT_EQ(ToHex(torvel::security::DefaultAesIv(), 16), std::string(32, '0'));
    auto parsed = torvel::security::ParseAesIvSetting("000102030405060708090A0B0C0D0e0f");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(ToHex(parsed->data(), 16), "000102030405060708090a0b0c0d0e0f");
    EXPECT_FALSE(torvel::security::ParseAesIvSetting("0001").has_value());
    EXPECT_FALSE(torvel::security::ParseAesIvSetting("zz0102030405060708090a0b0c0d0e0f").has_value());
}

}  // namespace
