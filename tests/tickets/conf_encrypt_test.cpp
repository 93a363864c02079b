// Key derivation and the cipher, digest and Base64 operations of the ticket key contexts.
// Expected keys are Python hashlib/hmac values of the documented inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dorn/result.h"
#include "security/conf_encrypt.h"
#include "security/ticket_common.h"
#include "support/hex.h"
#include "support/log_capture.h"

using testsupport::Hex;
using testsupport::LogCapture;
using testsupport::ToHex;

namespace {

// bytes 00..1f, URL-safe Base64 with its padding.
constexpr const char* kSharedKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A context without a key gives "", so the helper can be called after a failed derivation. Two
// keyless contexts therefore compare equal, and a test that compares two contexts must also pin
// one of them to a known value.
std::string KeyHex(const CConfEncryptBase& context)
{
    return context.GetSessionKey() ? ToHex(context.GetSessionKey(), context.GetSessionKeyLen()) : "";
}

TEST(ConfEncrypt, DataKeysDigestTextThenMeetingConfSiteBigEndian)
{
    // The ids 2, 3 and 1 are all different, so a derivation that takes them in another order gives
    // another key. Version 1 yields 16 bytes and version 2 yields 32.
    CMediaConfEncrypt v1, v2;
    // Initialize takes ConfId, dwSiteID, MeetingNumber; the digest input is meeting, conf, site.
    ASSERT_EQ(v1.Initialize(1, "abc", nullptr, 2, 3, 1, 0, nullptr, 1), 0);
    ASSERT_EQ(v2.Initialize(1, "abc", nullptr, 2, 3, 1, 0, nullptr, 2), 0);
    EXPECT_EQ(KeyHex(v1), "238bee4bbad499c23839b0af9e412a81");
    EXPECT_EQ(KeyHex(v2), "3351a3153d4377f15f2424a73a53fad60898fb92e36f33d0f56bec7caf83f2bb");

    CZOVConfEncrypt zov;
    // This Initialize takes one integer fewer than the one above, and its last argument is still
    // the version. The 7 is handled as version 1, hence the 16-byte key.
    ASSERT_EQ(zov.Initialize(1, "abc", nullptr, 5, 6, 0, nullptr, 7), 0);
    EXPECT_EQ(KeyHex(zov), "5b894be337698c79219e56b2faca628d");
}

TEST(ConfEncrypt, DataKeyNeverLogsTheConfigurationText)
{
    // The capture has to exist before Initialize runs, because the line under test is written
    // during the derivation.
    LogCapture log;
    CMediaConfEncrypt context;
    ASSERT_EQ(context.Initialize(1, "s3cr3t-config", nullptr, 2, 3, 1, 0, nullptr, 1), 0);
    EXPECT_EQ(log.Count("s3cr3t-config"), 0u);
    // The masked line must be present; without this check, a derivation that logged nothing at all
    // would also pass the count of 0.
    EXPECT_NE(log.Find(" strConfigRN=***"), "");
}

TEST(ConfEncrypt, TicketKeyVersion1IsMd5OfIngredientThenConfigCode)
{
    std::string ingredient;
    // The loop builds the 95 printable ASCII characters, 32 to 126. Stopping below 127 also keeps
    // a signed char from overflowing.
    for (char c = 32; c < 127; ++c) ingredient += c;
    EXPECT_STREQ(torvel::security::TicketKeyIngredient(), ingredient.c_str());  // the documented default
    CMediaConfEncrypt context;
    ASSERT_EQ(context.Initialize(0, "cfg", ingredient.c_str(), 0, 0, 0, 0, nullptr, 1), 0);
    // A version 1 ticket key is 32 bytes, unlike the 16 bytes of a version 1 data key.
    EXPECT_EQ(KeyHex(context), "e5df5a39f2b8cb71b24e1d8038f93131011134986548f3458aa3e7e2a7fceb8d");

    // The recording context takes every version but 2 as version 1.
    CZOVConfEncrypt zov;
    ASSERT_EQ(zov.Initialize(0, "cfg", ingredient.c_str(), 0, 0, 0, nullptr, 0), 0);
    // Both keys could only match as "" if the derivation had failed, and the fixed value above
    // rules that out.
    EXPECT_EQ(KeyHex(zov), KeyHex(context));
}

TEST(ConfEncrypt, TicketKeyVersion2ExpandsTheSharedKey)
{
    CMediaConfEncrypt context;
    // Configuration text and ingredient are null because a version 2 ticket key depends on the
    // shared key alone.
    ASSERT_EQ(context.Initialize(0, nullptr, nullptr, 0, 0, 0, 0, kSharedKey, 2), 0);
    EXPECT_EQ(KeyHex(context), "7761b1cc25227dfca0bd6d972acc52abb62f24ce50ad5a7a430b05c5a6f5497b");
    // The out pointer starts null and is set by the call. The tests never free such a buffer; it
    // stays with the context.
    uint8_t* mac = nullptr;
    int macLength = 0;
    ASSERT_EQ(context.HMacSha256(reinterpret_cast<const uint8_t*>("x"), 1, mac, macLength), 0);
    EXPECT_EQ(ToHex(mac, macLength), "9e92010f6aeee97cb32dfec8ac765de13bb295b37060ecde3f6f7910abec28d6");
}

TEST(ConfEncrypt, SharedKeyMustDecodeToExactly32Bytes)
{
    // Text length cannot tell good keys from bad ones: 44 characters decode to 33 bytes without
    // padding, 32 with one "=" and 31 with two. The check therefore has to be on the decoded
    // length.
    struct Case {
        const char* key;
        const char* line;
    } cases[] = {
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "Error to Base64 decode for mast key ConfId="},  // no "="
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "SharedKey length is not 32 bytes"},          // 31
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "SharedKey length is not 32 bytes"},          // 33
        {"", "Error to Base64 decode for mast key ConfId="},
        {nullptr, "Error to Base64 decode for mast key ConfId="},
    };
    for (const Case& c : cases) {
        LogCapture log;
        CMediaConfEncrypt context;
        EXPECT_EQ(context.Initialize(0, nullptr, nullptr, 0, 0, 0, 0, c.key, 2), CM_ERROR_FAILURE)
            << (c.key ? c.key : "null");
        EXPECT_NE(log.Find(c.line), "") << (c.key ? c.key : "null");
        // A refused key leaves no session key behind, not even a partial one.
        EXPECT_EQ(context.GetSessionKey(), nullptr);
    }
}

TEST(ConfEncrypt, UnknownVersionOrTypeDerivesNothing)
{
    for (uint8_t type : {0, 1, 2}) {
        CMediaConfEncrypt context;
        // Initialize returns 0 although no key was derived, so its result alone does not show that
        // the context can encrypt. A caller learns that from GetSessionKey or from the failure of
        // Encrypt.
        EXPECT_EQ(context.Initialize(type, "abc", "ing", 1, 2, 3, 0, kSharedKey, 3), 0);
        EXPECT_EQ(context.GetSessionKey(), nullptr);
        EXPECT_EQ(context.GetSessionKeyLen(), 0u);
        uint8_t* out = nullptr;
        uint32_t outLength = 0;
        // The input is one whole block, so its length cannot be the cause of the refusal; the
        // missing key is.
        EXPECT_EQ(context.Encrypt(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16, out, outLength),
                  CM_ERROR_FAILURE);
    }
}

TEST(ConfEncrypt, CbcCompletesWithZerosAndOfbKeepsTheLength)
{
    // Only the first 20 bytes are passed on. The 21st is 0x14, so a cipher that read past the
    // given length instead of filling with zeros would show up in the check of the last 12 bytes.
    const std::vector<uint8_t> input = Hex("000102030405060708090a0b0c0d0e0f1011121314");  // 21 bytes
    CMediaConfEncrypt cbc, ofb;
    ASSERT_EQ(cbc.Initialize(1, "abc", nullptr, 2, 3, 1, 0, nullptr, 2), 0);
    // The seventh argument picks the mode: 0 gave CBC on the line above, 1 gives OFB here.
    ASSERT_EQ(ofb.Initialize(1, "abc", nullptr, 2, 3, 1, 1, nullptr, 2), 0);

    uint8_t* sealed = nullptr;
    uint32_t sealedLength = 0;
    ASSERT_EQ(cbc.Encrypt(input.data(), 20, sealed, sealedLength), 0);
    // CBC works on 16-byte blocks, so 20 bytes are filled up to 32. Decrypt returns all 32, and
    // the caller has to keep the real length itself.
    ASSERT_EQ(sealedLength, 32u);
    // The output is copied because it lies in a buffer of the context, and the input of Decrypt
    // should not depend on what that call does with the buffer.
    const std::vector<uint8_t> copy(sealed, sealed + sealedLength);
    uint8_t* opened = nullptr;
    uint32_t openedLength = 0;
    ASSERT_EQ(cbc.Decrypt(copy.data(), 32, opened, openedLength), 0);
    ASSERT_EQ(openedLength, 32u);
    EXPECT_EQ(std::memcmp(opened, input.data(), 20), 0);
    EXPECT_EQ(ToHex(opened + 20, 12), "000000000000000000000000");

    LogCapture log;
    // 20 is not a multiple of 16, so CBC cannot decrypt it. The OFB context below takes the same
    // length without trouble.
    EXPECT_EQ(cbc.Decrypt(input.data(), 20, opened, openedLength), CM_ERROR_FAILURE);
    EXPECT_NE(log.Find(" m_pCrypto->CryptoDataEx return Error="), "");

    ASSERT_EQ(ofb.Encrypt(input.data(), 20, sealed, sealedLength), 0);
    ASSERT_EQ(sealedLength, 20u);
    const std::vector<uint8_t> stream(sealed, sealed + 20);
    ASSERT_EQ(ofb.Decrypt(stream.data(), 20, opened, openedLength), 0);
    EXPECT_EQ(std::vector<uint8_t>(opened, opened + openedLength), std::vector<uint8_t>(input.begin(), input.begin() + 20));
}

TEST(ConfEncrypt, OnlyASixteenByteIvReplacesTheDefault)
{
    const std::vector<uint8_t> block = Hex("00112233445566778899aabbccddeeff");
    const std::vector<uint8_t> iv = Hex("0f0e0d0c0b0a09080706050403020100");
    auto encrypt = [&](CMediaConfEncrypt& context) {
        uint8_t* out = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(context.Encrypt(block.data(), 16, out, length), 0);
        return ToHex(out, length);
    };
    CMediaConfEncrypt plain, shortIv, withIv;
    // All three contexts get the same key, so a difference in the output can only come from the
    // IV.
    for (CMediaConfEncrypt* context : {&plain, &shortIv, &withIv})
        ASSERT_EQ(context->Initialize(1, "abc", nullptr, 2, 3, 1, 0, nullptr, 2), 0);
    shortIv.SetIV(iv.data(), 8);
    withIv.SetIV(iv.data(), 16);
    const std::string ivResult = encrypt(withIv);
    // The result with the IV was taken before this call and is compared with a new one after it.
    // That also shows that Encrypt does not carry the chaining state over from one call to the
    // next.
    withIv.SetIV(nullptr, 16);  // keeps the 16-byte IV
    EXPECT_EQ(encrypt(shortIv), encrypt(plain));
    EXPECT_NE(ivResult, encrypt(plain));
    EXPECT_EQ(encrypt(withIv), ivResult);
}

TEST(ConfEncrypt, DigestsTakeOneTo2048Bytes)
{
    CMediaConfEncrypt context;
    ASSERT_EQ(context.Initialize(0, nullptr, nullptr, 0, 0, 0, 0, kSharedKey, 2), 0);
    // The data is one byte longer than the limit, so that even the refused call with 2049 points
    // at that many real bytes.
    const std::vector<uint8_t> data(2049, 0x5a);
    uint8_t* out = nullptr;
    int macLength = 0;
    for (uint32_t length : {0u, 2049u}) {
        EXPECT_EQ(context.MD5(data.data(), length, out), CM_ERROR_FAILURE) << length;
        EXPECT_EQ(context.HMacSha256(data.data(), length, out, macLength), CM_ERROR_FAILURE) << length;
    }
    EXPECT_EQ(context.MD5(data.data(), 2048, out), 0);
    EXPECT_EQ(context.HMacSha256(data.data(), 2048, out, macLength), 0);
    EXPECT_EQ(macLength, 32);
    // Without a version-2 ticket key there is no HMAC key.
    CMediaConfEncrypt unkeyed;
    // Ten bytes are within the limits, which leaves the missing key as the reason for the refusal.
    EXPECT_EQ(unkeyed.HMacSha256(data.data(), 10, out, macLength), CM_ERROR_FAILURE);
}

TEST(ConfEncrypt, UrlSafeBase64OnlySwapsTwoCharacters)
{
    CMediaConfEncrypt context;
    // These bits split into 62, 63 and 60, which are "+", "/" and "8" in the standard alphabet, so
    // two bytes cover both characters that the variants swap. The third argument is 1 to encode
    // and 0 to decode; the last one picks the URL-safe alphabet.
    const uint8_t bytes[] = {0xFB, 0xFF};
    uint8_t* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(context.Base64(bytes, 2, 1, out, length, 1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "-_8=");
    ASSERT_EQ(context.Base64(bytes, 2, 1, out, length, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), "+/8=");
    const std::string text = "-_8=";
    ASSERT_EQ(context.Base64(reinterpret_cast<const uint8_t*>(text.data()), 4, 0, out, length, 1), 0);
    EXPECT_EQ(ToHex(out, length), "fbff");
    EXPECT_EQ(text, "-_8=");  // the input is not changed
    // Without the URL-safe flag, "-" and "_" are refused and not skipped.
    EXPECT_EQ(context.Base64(reinterpret_cast<const uint8_t*>(text.data()), 4, 0, out, length, 0), CM_ERROR_FAILURE);
    EXPECT_EQ(context.Base64(nullptr, 4, 0, out, length, 1), CM_ERROR_FAILURE);
    EXPECT_EQ(context.Base64(bytes, 0, 1, out, length, 1), CM_ERROR_FAILURE);
}

TEST(ConfEncrypt, CopiesOwnTheirBuffers)
{
    // The original lives on the heap so that it can be destroyed while both copies are still in
    // use.
    auto* original = new CZOVConfEncrypt;
    ASSERT_EQ(original->Initialize(0, nullptr, nullptr, 0, 0, 0, kSharedKey, 2), 0);
    const uint8_t iv[16] = {1};
    original->SetIV(iv, 16);
    uint8_t* out = nullptr;
    uint32_t length = 0;
    // Encrypting before the copies are made gives the original an output buffer too, so copying
    // has to deal with more than the keys.
    ASSERT_EQ(original->Encrypt(iv, 16, out, length), 0);
    CZOVConfEncrypt copy(*original);
    CZOVConfEncrypt assigned;
    assigned = *original;
    const std::string key = KeyHex(*original);
    EXPECT_NE(copy.GetSessionKey(), original->GetSessionKey());
    delete original;  // a shared buffer would now be freed twice (sanitizer run)
    EXPECT_EQ(KeyHex(copy), key);
    EXPECT_EQ(KeyHex(assigned), key);
    int macLength = 0;
    // The copy must also have its own HMAC key, since the original is gone by now.
    EXPECT_EQ(copy.HMacSha256(iv, 16, out, macLength), 0);
}

}  // namespace
