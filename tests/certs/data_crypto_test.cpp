// AES data encryption through the service (type 512) and ICmCrypto::CryptoDataEx.

#include <gtest/gtest.h>

#include "certs/cert_fixture.h"
#include "security/aes_core.h"
#include "support/hex.h"

using namespace cert_test;
using testsupport::Hex;

namespace {

// Encrypts and decrypts byte vectors with AES and compares the results with published vectors,
// with round trips and with expected error codes. Crypt turns one static CryptoDataEx call into an
// Output, so that a test can look at the result code, a copy of the bytes and the presence of a
// buffer after the raw pointer has been handed to OwnedBytes. Tests that pass a null input or a
// buffer of their own call CryptoDataEx directly. The last test goes through a service object,
// whose type SetMode changes, and requires the same bytes as the static call.
struct Output {
    CmResult result = CM_ERROR_FAILURE;
    std::vector<uint8_t> bytes;
    // Kept apart from bytes, because an empty vector alone would not tell a missing buffer from
    // one with length zero.
    bool buffer = false;
};

// With stream false the cipher runs in CBC, with stream true in OFB. An empty iv is passed as a
// null pointer with length 0. The type is a plain integer so that tests can send values the enum
// does not have.
Output Crypt(const std::vector<uint8_t>& in, const std::vector<uint8_t>& key, bool encrypt, bool stream,
             const std::vector<uint8_t>& iv = {}, uint32_t type = ICmCrypto::CRYPTO_TYPE_AES) {
    Output out;
    // Null on entry, so the call has to supply the buffer; BlockDecryptIntoTheCallersBuffer covers
    // a pointer that is already set.
    uint8_t* data = nullptr;
    int32_t length = 0;
    out.result = ICmCrypto::CryptoDataEx(in.data(), static_cast<int32_t>(in.size()), key.data(),
                                         static_cast<int32_t>(key.size()), encrypt, data, length, stream,
                                         iv.empty() ? nullptr : iv.data(), static_cast<int32_t>(iv.size()),
                                         static_cast<ICmCrypto::CryptoType>(type));
    OwnedBytes owned(data);
    out.buffer = data != nullptr;
    out.bytes = Bytes(data, length);
    return out;
}

// NIST SP 800-38A, F.2.1 (CBC-AES128) and F.4.1 (OFB-AES128), first block.
const std::vector<uint8_t> kNistKey = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<uint8_t> kNistIv = Hex("000102030405060708090a0b0c0d0e0f");
// Exactly one AES block, so block mode has nothing to fill up.
const std::vector<uint8_t> kNistPlain = Hex("6bc1bee22e409f96e93d7e117393172a");

TEST(DataCryptoTest, NistVectorsForBlockAndStream) {
    Output cbc = Crypt(kNistPlain, kNistKey, true, false, kNistIv);
    ASSERT_EQ(cbc.result, CM_OK);
    // Comparing the whole vector also proves that no padding block follows: PKCS#7 padding would
    // have made 32 bytes out of these 16.
    EXPECT_EQ(cbc.bytes, Hex("7649abac8119b246cee98e9b12e9197d"));
    Output ofb = Crypt(kNistPlain, kNistKey, true, true, kNistIv);
    ASSERT_EQ(ofb.result, CM_OK);
    EXPECT_EQ(ofb.bytes, Hex("3b3fd92eb72dad20333449f8e83cfb4a"));
}

// Block mode fills the last block with zeros and does not record how many. 20 bytes become 32 on
// encryption and come back as 32, the last 12 of them zero, so a caller has to keep the real
// length itself.
TEST(DataCryptoTest, BlockRoundsUpAndDecryptKeepsTheZeroFill) {
    const std::vector<uint8_t> plain(20, 0x61);
    for (size_t keySize : {16u, 24u, 32u}) {
        const std::vector<uint8_t> key(keySize, 0x11);
        Output encrypted = Crypt(plain, key, true, false);
        ASSERT_EQ(encrypted.result, CM_OK) << keySize;
        ASSERT_EQ(encrypted.bytes.size(), 32u);
        Output decrypted = Crypt(encrypted.bytes, key, false, false);
        ASSERT_EQ(decrypted.result, CM_OK);
        std::vector<uint8_t> expected = plain;
        expected.resize(32, 0);
        EXPECT_EQ(decrypted.bytes, expected);
    }
}

TEST(DataCryptoTest, BlockDecryptIntoTheCallersBuffer) {
    const std::vector<uint8_t> key(16, 0x22);
    Output encrypted = Crypt(kNistPlain, key, true, false);
    ASSERT_EQ(encrypted.result, CM_OK);
    // The 0xee fill differs from the expected plaintext, so a call that left the buffer untouched
    // would fail the comparison. The vector owns this memory, which is why out does not go into
    // OwnedBytes here.
    std::vector<uint8_t> buffer(16, 0xee);
    uint8_t* out = buffer.data();
    int32_t length = 0;
    ASSERT_EQ(ICmCrypto::CryptoDataEx(encrypted.bytes.data(), 16, key.data(), 16, 0, out, length, 0, nullptr, 0,
                                      ICmCrypto::CRYPTO_TYPE_AES),
              CM_OK);
    // A non-null pointer is used as the destination and is not replaced by a new buffer.
    EXPECT_EQ(out, buffer.data());
    EXPECT_EQ(length, 16);
    EXPECT_EQ(buffer, kNistPlain);
}

// OFB XORs the data with a key stream, so 20 bytes stay 20 and a second pass with the same key and
// IV restores the input.
TEST(DataCryptoTest, StreamKeepsTheLengthAndIsItsOwnInverse) {
    const std::vector<uint8_t> plain(20, 0x62);
    const std::vector<uint8_t> key(32, 0x33);
    Output encrypted = Crypt(plain, key, true, true);
    ASSERT_EQ(encrypted.result, CM_OK);
    ASSERT_EQ(encrypted.bytes.size(), 20u);
    EXPECT_NE(encrypted.bytes, plain);
    EXPECT_EQ(Crypt(encrypted.bytes, key, true, true).bytes, plain);
    // The direction flag makes no difference in stream mode: encrypting again and decrypting give
    // the same plaintext.
    EXPECT_EQ(Crypt(encrypted.bytes, key, false, true).bytes, plain);
}

TEST(DataCryptoTest, IvOfAnotherLengthMeansTheDefaultIv) {
    const std::vector<uint8_t> key(16, 0x44);
    const std::vector<uint8_t> defaultIv(torvel::security::DefaultAesIv(), torvel::security::DefaultAesIv() + 16);
    for (bool stream : {false, true}) {
        const auto withDefault = Crypt(kNistPlain, key, true, stream, defaultIv).bytes;
        EXPECT_EQ(Crypt(kNistPlain, key, true, stream).bytes, withDefault);
        // An 8-byte IV is neither refused nor extended to 16 bytes; it gives the same output as
        // passing none.
        EXPECT_EQ(Crypt(kNistPlain, key, true, stream, std::vector<uint8_t>(8, 0x55)).bytes, withDefault);
        // Shows that a 16-byte IV does take effect; without this check, code that ignored the IV
        // altogether would pass.
        EXPECT_NE(Crypt(kNistPlain, key, true, stream, kNistIv).bytes, withDefault);
    }
}

TEST(DataCryptoTest, Refusals) {
    LogCapture log;
    const std::vector<uint8_t> key(16, 0x66);
    // 20 % 16 is 4, so this cannot be block ciphertext. The same length is accepted for
    // encryption, where it is rounded up.
    Output unaligned = Crypt(std::vector<uint8_t>(20, 1), key, false, false);
    EXPECT_EQ(unaligned.result, CM_ERROR_FAILURE);
    EXPECT_FALSE(unaligned.buffer);
    EXPECT_EQ(log.Count("Failed: (iInDataLength % AES_BLOCK_SIZE) == 0", 3), 1u);

    // Lengths next to or between the valid key sizes of 16, 24 and 32 bytes; none is cut or
    // extended to a valid one.
    for (size_t size : {15u, 20u, 33u}) {
        Output badKey = Crypt(kNistPlain, std::vector<uint8_t>(size, 1), true, false);
        EXPECT_EQ(badKey.result, CM_ERROR_INVALID_ARG) << size;
        EXPECT_FALSE(badKey.buffer);
    }
    EXPECT_EQ(Crypt(kNistPlain, key, true, false, {}, 513).result, CM_ERROR_INVALID_ARG);
    EXPECT_EQ(log.Count("unknown type, nType=513", 3), 1u);
    // A type beyond 16 bits is not taken for 512.
    EXPECT_EQ(Crypt(kNistPlain, key, true, false, {}, 0x10200).result, CM_ERROR_INVALID_ARG);

    uint8_t* out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(ICmCrypto::CryptoDataEx(nullptr, 16, key.data(), 16, 1, out, length, 0, nullptr, 0,
                                      ICmCrypto::CRYPTO_TYPE_AES),
              CM_ERROR_NULL_POINTER);
    EXPECT_EQ(ICmCrypto::CryptoDataEx(key.data(), 16, nullptr, 16, 1, out, length, 0, nullptr, 0,
                                      ICmCrypto::CRYPTO_TYPE_AES),
              CM_ERROR_NULL_POINTER);
    EXPECT_EQ(log.Count("ICmCrypto::CryptoDataEx:"), 2u);
    EXPECT_EQ(out, nullptr);
}

TEST(DataCryptoTest, ServiceUsesItsDataCryptoType) {
    LogCapture log;
    CryptoPtr crypto = NewCrypto();
    const std::vector<uint8_t> key(16, 0x77);
    uint8_t* out = nullptr;
    int32_t length = 0;
    // No SetMode call comes before this one, so it also fixes AES as the data type of a new
    // service.
    ASSERT_EQ(crypto->CryptoData(kNistPlain.data(), 16, key.data(), 16, 1, out, length, 0, nullptr, 0), CM_OK);
    OwnedBytes owned(out);
    EXPECT_EQ(Bytes(out, length), Crypt(kNistPlain, key, true, false).bytes);
    // SetMode accepts an unknown type; the refusal comes when data is processed.
    ASSERT_EQ(crypto->SetMode(513), CM_OK);
    uint8_t* none = nullptr;
    EXPECT_EQ(crypto->CryptoData(kNistPlain.data(), 16, key.data(), 16, 1, none, length, 0, nullptr, 0),
              CM_ERROR_INVALID_ARG);
    // The type is still 513 here, so the null check takes precedence over the type check.
    EXPECT_EQ(crypto->CryptoData(nullptr, 16, key.data(), 16, 1, none, length, 0, nullptr, 0), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(log.Count("CCmCrypto::CryptoData CCmCrypto::CryptoData:"), 1u);
}

}  // namespace
