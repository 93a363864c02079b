/*
 * Checks password-based encryption at byte level, against Python's hashlib for the key and the
 * openssl command for the cipher. Small helpers turn the shared-buffer results into strings, so
 * that ciphertext and plaintext can be compared directly. Because the IV is fixed, equal keys and
 * equal input give equal ciphertext, which is how the tests tell which key was derived. Other
 * tests cover the choice of object by name, padding and refused input, and an object whose key
 * setup failed or was released.
 */
#include <torvel/dvoutil/encryption_util.h>
#include <torvel/dvoutil/encryption_util_dpapi.h>
#include <torvel/dvoutil/static_feature_toggles.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/python_ref.h"
#include "dvoutil/string_util.h"
#include "encryption_support.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace dvoutil {
namespace {

using testing::KeyFolderTest;
using testing::ReadFile;
using testing::Shell;
using testing::WriteFile;

// A null buffer becomes an empty string, so a refused call and an empty result look alike here;
// tests that need the difference look at data directly.
std::string Bytes(const SharedBytes& b) { return b.data ? std::string(reinterpret_cast<char*>(b.data.get()), b.length) : ""; }

SharedBytes Encrypt(IEncryptionUtil& e, const std::string& plain)
{
    return e.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
}

SharedBytes Decrypt(IDecryptionUtil& d, const std::string& cipher)
{
    return d.dencrypt(reinterpret_cast<const uint8_t*>(cipher.data()), static_cast<int>(cipher.size()));
}

// Repeatable test data: 3, 10, 17 and so on. As 7 is odd, no byte value recurs within 256
// positions, so shifted or swapped blocks show.
std::string Pattern(size_t length)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

class EncryptionBytesTest : public KeyFolderTest {};

// The key is SHA-256 over the first half of the password's UTF-16LE bytes (computed by
// Python's hashlib), the cipher AES-CBC with a zero IV and PKCS#7 (openssl enc).
TEST_F(EncryptionBytesTest, MatchesOpensslEncBothWays)
{
    // The last password has five UTF-16 units, or ten bytes. Half of that is five bytes, which
    // ends inside the second surrogate of the emoji, so the cut is by bytes and not by characters.
    const std::vector<std::string> passwords = {"8f3a", "a1b2c3d4", "Pässwörd", "x\xF0\x9F\x98\x80yz"};
    const auto keys = testsupport::RunPythonReference(
        "import hashlib\n"
        "for i in range(count):\n"
        "    units = rd(i).decode('utf-8').encode('utf-16-le')\n"
        "    wr(i, hashlib.sha256(units[:len(units) // 2]).digest())\n",
        passwords);
    ASSERT_EQ(keys.size(), passwords.size());
    const std::string plainPath = Root() + "/plain.bin";
    const std::string cipherPath = Root() + "/cipher.bin";
    const std::string outPath = Root() + "/out.bin";
    for (size_t i = 0; i < passwords.size(); ++i) {
        ASSERT_EQ(keys[i].size(), 32u);
        for (const bool aes128 : {false, true}) {
            const std::string name = aes128 ? "aes128" : "aes";
            const std::string keyHex = testsupport::ToHex(keys[i].data(), aes128 ? 16 : 32);
            const std::string cipherName = aes128 ? "-aes-128-cbc" : "-aes-256-cbc";
            // The IV is given in hex, so 32 zeros are the 16 zero bytes of one block.
            const std::string enc = "openssl enc " + cipherName + " -K " + keyHex + " -iv " + std::string(32, '0');
            auto encryptor = EncryptionUtil::createEncryptor(name, passwords[i]);
            auto decryptor = EncryptionUtil::createDecryptor(name, passwords[i]);
            ASSERT_TRUE(encryptor && decryptor);
            for (const size_t length : {1u, 15u, 16u, 17u, 100u}) {
                SCOPED_TRACE(name + " password " + std::to_string(i) + " length " + std::to_string(length));
                const std::string plain = Pattern(length);
                WriteFile(plainPath, plain);
                ASSERT_TRUE(Shell(enc + " -in " + plainPath + " -out " + cipherPath));
                const std::string reference = ReadFile(cipherPath);
                EXPECT_EQ(Bytes(Encrypt(*encryptor, plain)), reference);
                EXPECT_EQ(Bytes(Decrypt(*decryptor, reference)), plain);

                // The other direction: openssl must accept this code's ciphertext, padding
                // included.
                WriteFile(cipherPath, Bytes(Encrypt(*encryptor, plain)));
                ASSERT_TRUE(Shell(enc + " -d -in " + cipherPath + " -out " + outPath));
                EXPECT_EQ(ReadFile(outPath), plain);
            }
        }
    }
}

TEST_F(EncryptionBytesTest, FactoriesChooseByLowerCasedName)
{
    struct Case {
        const char* name;
        enum { kNone, kAes, kDpapi } made;
        int keyBits;  // for kAes
    };
    // Case is ignored when the kind of object is chosen, but a 128-bit key needs the exact
    // spelling aes128: AES128 and Aes128 yield 256-bit keys. Spaces are not trimmed, so a leading
    // one makes the name unknown, and unknown names give null.
    const Case cases[] = {
        {"aes", Case::kAes, 256},      {"AES256", Case::kAes, 256}, {"aes256", Case::kAes, 256},
        {"aes128", Case::kAes, 128},   {"AES128", Case::kAes, 256}, {"Aes128", Case::kAes, 256},
        {"dpapi", Case::kDpapi, 0},    {"DPAPI", Case::kDpapi, 0},  {"", Case::kNone, 0},
        {"aes192", Case::kNone, 0},    {"des", Case::kNone, 0},     {" aes", Case::kNone, 0},
    };
    // AES-128 and AES-256 of 16 bytes differ; the 128-bit key is the digest's first half.
    const std::string plain = Pattern(16);
    // Reference ciphertexts for the two key sizes; the loop below identifies a key by which of
    // them the object produces.
    const std::string as128 = Bytes(Encrypt(*EncryptionUtil::createEncryptor("aes128", "k3y!"), plain));
    const std::string as256 = Bytes(Encrypt(*EncryptionUtil::createEncryptor("aes256", "k3y!"), plain));
    ASSERT_NE(as128, as256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The UTF-16 and UTF-8 overloads must choose alike for each name.
        for (const bool wide : {false, true}) {
            auto encryptor = wide ? EncryptionUtil::createEncryptor(StringUtil::utf8toUnicode(c.name), u"k3y!")
                                  : EncryptionUtil::createEncryptor(std::string(c.name), std::string("k3y!"));
            auto decryptor = wide ? EncryptionUtil::createDecryptor(StringUtil::utf8toUnicode(c.name), u"k3y!")
                                  : EncryptionUtil::createDecryptor(std::string(c.name), std::string("k3y!"));
            EXPECT_EQ(encryptor == nullptr, c.made == Case::kNone);
            EXPECT_EQ(decryptor == nullptr, c.made == Case::kNone);
            if (c.made == Case::kDpapi) {
                EXPECT_NE(dynamic_cast<EncryptionUtil_DPAPI*>(encryptor.get()), nullptr);
                EXPECT_NE(dynamic_cast<EncryptionUtil_DPAPI*>(decryptor.get()), nullptr);
            }
            if (c.made != Case::kAes) continue;
            const std::string cipher = Bytes(Encrypt(*encryptor, plain));
            EXPECT_EQ(cipher, c.keyBits == 128 ? as128 : as256);
            EXPECT_EQ(Bytes(Decrypt(*decryptor, cipher)), plain);
        }
    }
    // Every call makes a new object.
    EXPECT_NE(EncryptionUtil::createEncryptor("aes", "k"), EncryptionUtil::createEncryptor("aes", "k"));
}

TEST_F(EncryptionBytesTest, LengthsAndRefusedInputs)
{
    EncryptionUtil util(u"aes", u"0c1d");
    for (const size_t length : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        const std::string plain = Pattern(length);
        const SharedBytes cipher = Encrypt(util, plain);
        // Padding always adds 1 to 16 bytes, so 15 gives 16, while 16 and 17 both give 32.
        EXPECT_EQ(cipher.length, (length / 16 + 1) * 16) << length;
        EXPECT_EQ(Bytes(Decrypt(util, Bytes(cipher))), plain) << length;
    }

    testsupport::FreshLogCapture log;
    const uint8_t byte = 1;
    struct Case {
        const uint8_t* data;
        int length;
    };
    // Null data or a length below 1 is turned away quietly: the result is empty and, as checked
    // after the loop, nothing is logged.
    for (const Case c : {Case{nullptr, 16}, Case{&byte, 0}, Case{&byte, -1}, Case{nullptr, 0}}) {
        EXPECT_EQ(util.encrypt(c.data, c.length).length, 0u);
        EXPECT_EQ(util.encrypt(c.data, c.length).data, nullptr);
        EXPECT_EQ(util.dencrypt(c.data, c.length).data, nullptr);
    }
    EXPECT_TRUE(log.Lines().empty());

    // Not a whole block, and a whole block whose padding is wrong.
    for (const size_t length : {15u, 17u, 16u}) {
        log.Clear();
        // Cutting a two-block ciphertext after its first block leaves a valid length, but that
        // block decrypts to the first 16 pattern bytes. Its last byte is 15 * 7 + 3 = 108, outside
        // the padding range of 1 to 16.
        const std::string cipher = length == 16 ? Bytes(Encrypt(util, Pattern(20))).substr(0, 16) : Pattern(length);
        const SharedBytes out = Decrypt(util, cipher);
        if (length == 16 && out.data) continue;  // a wrong block may end in valid padding
        EXPECT_EQ(out.data, nullptr) << length;
        ASSERT_EQ(log.Count("dvoutil::EncryptionUtil::dencrypt, errorCode=", 3), 1u) << length;
    }
}

TEST_F(EncryptionBytesTest, KeysOfTheFirstHalfAndOfTheSid)
{
    const std::string plain = Pattern(40);
    struct Case {
        std::u16string a, b;
        bool same;
    };
    const std::u16string sid = getProcessUserSidString();
    // Another uid of the same digit count: its hashed half is the same.
    std::u16string otherSid = sid;
    // Only the last digit changes, which lies beyond the hashed half; choosing between 1 and 2
    // makes sure that the result differs from the original.
    otherSid.back() = otherSid.back() == u'1' ? u'2' : u'1';
    // Appending one unit to the SID text lengthens the hashed half by one byte, so the last case
    // expects another key although the text starts the same.
    const Case cases[] = {
        {u"abcdWXYZ", u"abcd1234", true},   // length 8: the first 8 bytes are "abcd"
        {u"abcdWXYZ", u"abceWXYZ", false},
        {u"abc", u"abd", true},             // length 3: bytes 61 00 62, the third unit is past them
        {u"abc", u"acc", false},
        {u"\u0161b", u"\u0261b", false},    // length 2: the high byte of the first unit counts
        {u"", sid, true},                   // the empty password stands for the SID text
        {u"", otherSid, true},
        {u"", sid + u"0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(StringUtil::unicodetoUtf8(c.a) + " / " + StringUtil::unicodetoUtf8(c.b));
        EncryptionUtil a(u"aes", c.a);
        EncryptionUtil b(u"aes", c.b);
        const std::string cipherA = Bytes(Encrypt(a, plain));
        EXPECT_EQ(cipherA == Bytes(Encrypt(b, plain)), c.same);
        if (c.same) {
            EXPECT_EQ(Bytes(Decrypt(b, cipherA)), plain);
        }
    }
}

TEST_F(EncryptionBytesTest, ToggleFailsTheKeySetup)
{
    StaticFeatureToggles::set("ForceCryptAcquireContextFail", true);
    // The constructor sets up the key too, so it must run while the toggle is on; the object then
    // stays without a key after the toggle is cleared.
    EncryptionUtil failed(u"aes", u"1234");
    EXPECT_FALSE(failed.setupKey(u"1234"));
    StaticFeatureToggles::set("forceCryptAcquireContextFail", false);

    const std::string plain = Pattern(32);
    EXPECT_EQ(Encrypt(failed, plain).data, nullptr);
    // A second object with the same password supplies valid ciphertext, so the refusal below can
    // only come from the missing key.
    EncryptionUtil working(u"aes", u"1234");
    const std::string cipher = Bytes(Encrypt(working, plain));
    ASSERT_FALSE(cipher.empty());
    // Never the data handed back unencrypted or undecrypted.
    EXPECT_EQ(Decrypt(failed, cipher).data, nullptr);
    // A later setup succeeds; releasing wipes the key again.
    EXPECT_TRUE(failed.setupKey(u"1234"));
    EXPECT_EQ(Bytes(Decrypt(failed, cipher)), plain);
    failed.releaseHandles();
    EXPECT_EQ(Encrypt(failed, plain).data, nullptr);
}

}  // namespace
}  // namespace dvoutil
