#include <sys/stat.h>
#include <torvel/dvoutil/encryption_util.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dvoutil/base64.h"
#include "dvoutil/string_util.h"
#include "encryption_support.h"
#include "hostutil/key_container.h"
#include "hostutil/session_key_message.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace dvoutil {
namespace {

using testing::KeyFolderTest;
using testing::ModeOf;
using testing::ReadFile;
using testing::Shell;
using testing::WriteFile;

constexpr char kCorrupted[] = "dvoutil::EncryptionUtil::doDecriptionWithSessionKey, bad encryption message, crupted";

std::u16string SidContainer() { return u"Yarnix_" + getProcessUserSidString(); }
std::string SidContainerFile() { return detail::keyContainerFileName(SidContainer()); }

std::string Decoded(const std::u16string& message) { return base64Decode(StringUtil::unicodetoUtf8(message)); }
std::u16string Encoded(const std::string& bytes) { return StringUtil::utf8toUnicode(base64Encode(bytes)); }

uint32_t U32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

std::string Le32(uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return out;
}

class SessionKeyTest : public KeyFolderTest {};

TEST_F(SessionKeyTest, RoundTripsAndKeepsThePairInAnOwnerOnlyFile)
{
    EncryptionUtil util(u"aes", u"");
    for (const std::u16string& text : {std::u16string(u"hello"), std::u16string(u"\u00e4\u20ac\U0001F600 x"),
                                      std::u16string(u"ab"), std::u16string(300, u'z')}) {
        const std::u16string message = util.encrypt(text);
        ASSERT_FALSE(message.empty());
        EXPECT_TRUE(isBase64Text(StringUtil::unicodetoUtf8(message)));
        EXPECT_EQ(util.decrypt(message), text);
    }
    EXPECT_EQ(util.decrypt(util.encrypt(std::string("utf-8 \xC3\xA9t\xC3\xA9"))), "utf-8 \xC3\xA9t\xC3\xA9");

    // The empty text: its terminating zero alone, one block of ciphertext.
    const std::string empty = Decoded(util.encrypt(std::u16string()));
    ASSERT_GE(empty.size(), 8u);
    const uint32_t b = U32(empty, 0);
    EXPECT_EQ(b, 256u);  // RSA-2048
    EXPECT_EQ(U32(empty, 4), empty.size());
    EXPECT_EQ(empty.size() - 8 - b, 16u);
    EXPECT_EQ(util.decrypt(Encoded(empty)), u"");

    // The first container is the SID one; the folder and the file are the user's alone.
    EXPECT_EQ(ModeOf(Keys()), 0700u);
    EXPECT_EQ(ModeOf(KeyPath(SidContainerFile())), 0600u);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Keys())) ++files;
    EXPECT_EQ(files, 1u);
    // Another object (another channel, another process) opens the same message.
    EncryptionUtil other(u"aes128", u"unrelated password");
    EXPECT_EQ(other.decrypt(util.encrypt(u"shared")), u"shared");
    EXPECT_EQ(util.decrypt(u""), u"");
}

// The wrapped key opens with openssl's OAEP (SHA-256, MGF1-SHA-256) and our key file, and
// the ciphertext with openssl enc under that key.
TEST_F(SessionKeyTest, OpensslUnwrapsTheKeyAndDecryptsTheText)
{
    for (const bool aes128 : {false, true}) {
        SCOPED_TRACE(aes128 ? "aes128" : "aes");
        EncryptionUtil util(aes128 ? u"aes128" : u"aes", u"");
        const std::u16string text = u"Zu\u00dfe \u6f22\u5b57";
        const std::string message = Decoded(util.encrypt(text));
        ASSERT_GT(message.size(), 8u);
        const uint32_t b = U32(message, 0);
        ASSERT_LE(8 + b, message.size());
        WriteFile(Root() + "/blob.bin", message.substr(8, b));
        WriteFile(Root() + "/cipher.bin", message.substr(8 + b));
        ASSERT_TRUE(Shell("openssl pkeyutl -decrypt -inkey " + KeyPath(SidContainerFile()) + " -in " + Root() +
                          "/blob.bin -out " + Root() + "/key.bin -pkeyopt rsa_padding_mode:oaep"
                          " -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"));
        const std::string key = ReadFile(Root() + "/key.bin");
        ASSERT_EQ(key.size(), aes128 ? 16u : 32u);
        ASSERT_TRUE(Shell(std::string("openssl enc -d ") + (aes128 ? "-aes-128-cbc" : "-aes-256-cbc") + " -K " +
                          testsupport::ToHex(key.data(), key.size()) + " -iv " + std::string(32, '0') + " -in " +
                          Root() + "/cipher.bin -out " + Root() + "/plain.bin"));
        std::string expected;
        for (const char16_t unit : text + u'\0') {
            expected.push_back(static_cast<char>(unit & 0xFF));
            expected.push_back(static_cast<char>(unit >> 8));
        }
        EXPECT_EQ(ReadFile(Root() + "/plain.bin"), expected);
    }
}

TEST(SessionKeyMessageTest, ReaderChecksEveryLengthIn64Bits)
{
    const std::string body(40, 'x');
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
        uint32_t blob, ciphertext;
    };
    const Case cases[] = {
        {"exact", Le32(8) + Le32(40) + body.substr(0, 32), true, 8, 24},
        {"bytes after T belong to nothing", Le32(8) + Le32(40) + body, true, 8, 24},
        {"no blob, no ciphertext", Le32(0) + Le32(8), true, 0, 0},
        {"8 + B wraps to 7", Le32(0xFFFFFFFF) + Le32(40) + body, false, 0, 0},
        {"8 + B wraps to 0", Le32(0xFFFFFFF8) + Le32(40) + body, false, 0, 0},
        {"T below 8 + B", Le32(16) + Le32(23) + body, false, 0, 0},
        {"T below 8", Le32(0) + Le32(7) + body, false, 0, 0},
        {"T past the data", Le32(8) + Le32(49) + body, false, 0, 0},
        {"T far past the data", Le32(8) + Le32(0xFFFFFFFF) + body, false, 0, 0},
        {"B past the data", Le32(41) + Le32(48) + body, false, 0, 0},
        {"header cut", Le32(0) + Le32(8).substr(0, 3), false, 0, 0},
        {"nothing", "", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parts = detail::readSessionKeyMessage(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                         static_cast<uint32_t>(c.bytes.size()));
        ASSERT_EQ(parts.has_value(), c.accepted);
        if (!parts) continue;
        EXPECT_EQ(parts->blobLength, c.blob);
        EXPECT_EQ(parts->ciphertextLength, c.ciphertext);
        EXPECT_EQ(parts->blob, reinterpret_cast<const uint8_t*>(c.bytes.data()) + 8);
        EXPECT_EQ(parts->ciphertext, parts->blob + c.blob);
    }
}

TEST_F(SessionKeyTest, TruncatedAndInconsistentMessagesAreRefused)
{
    EncryptionUtil util(u"aes", u"");
    const std::string message = Decoded(util.encrypt(u"truncate me"));
    const uint32_t b = U32(message, 0);
    testsupport::FreshLogCapture log;
    EXPECT_EQ(util.decrypt(u""), u"");  // the empty message is refused at once
    EXPECT_TRUE(log.Lines().empty());
    for (size_t length = 1; length < message.size(); ++length) {
        EXPECT_EQ(util.decrypt(Encoded(message.substr(0, length))), u"") << length;
        // Shorter than its own total length: refused before any key is used.
        EXPECT_GE(log.Count(kCorrupted, 3), 1u) << length;
        log.Clear();
    }

    const std::string rest = message.substr(8);
    const std::string cases[] = {
        Le32(0xFFFFFFFF) + Le32(U32(message, 4)) + rest,
        Le32(0xFFFFFFF8) + Le32(U32(message, 4)) + rest,
        Le32(b) + Le32(b + 7) + rest,
        Le32(b) + Le32(7) + rest,
        Le32(b) + Le32(static_cast<uint32_t>(message.size() + 1)) + rest,
    };
    for (const auto& bad : cases) {
        EXPECT_EQ(util.decrypt(Encoded(bad)), u"");
        EXPECT_GE(log.Count(kCorrupted, 3), 1u);
        log.Clear();
    }

    // Bytes after T are not decrypted: the message still opens.
    EXPECT_EQ(util.decrypt(Encoded(message + std::string(16, '\x41'))), u"truncate me");
    // A ciphertext cut within T, or a changed blob, fails with an error line, not the message.
    std::string shortened = message.substr(0, message.size() - 1);
    shortened.replace(4, 4, Le32(static_cast<uint32_t>(shortened.size())));
    std::string tampered = message;
    tampered[20] = static_cast<char>(tampered[20] ^ 1);
    for (const auto& bad : {shortened, tampered}) {
        EXPECT_EQ(util.decrypt(Encoded(bad)), u"");
        EXPECT_GE(log.Count("doDecriptionWithSessionKey, errorCode=", 3), 1u);
        log.Clear();
    }
    // Not Base64 at all: too few bytes decode.
    EXPECT_EQ(util.decrypt(u"!!!!"), u"");
    EXPECT_GE(log.Count(kCorrupted, 3), 1u);
}

TEST_F(SessionKeyTest, AnUnreadableKeyFileFailsItsAttemptAndStays)
{
    EncryptionUtil util(u"aes", u"");
    const std::u16string message = util.encrypt(u"before");
    ASSERT_FALSE(message.empty());
    const std::string path = KeyPath(SidContainerFile());
    const std::string garbage = "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    WriteFile(path, garbage);

    testsupport::FreshLogCapture log;
    EXPECT_EQ(util.doEncryptionWithSessionKey(u"x", SidContainer(), 0), u"");
    EXPECT_EQ(util.doDecriptionWithSessionKey(message, SidContainer(), 0), u"");
    EXPECT_GE(log.Count("key file unusable, left in place", 3), 2u);
    EXPECT_EQ(ReadFile(path), garbage);

    // The whole operation goes on with the next container (the user name's) and its own pair.
    const std::u16string next = util.encrypt(u"after");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(util.decrypt(next), u"after");
    EXPECT_TRUE(std::filesystem::exists(KeyPath(detail::keyContainerFileName(u"Yarnix_" + getUserNameW()))));
    EXPECT_EQ(ReadFile(path), garbage);
    // The old message's pair is gone from reach, and it is never handed back as its text.
    EXPECT_EQ(util.decrypt(message), u"");
}

TEST_F(SessionKeyTest, DecryptionNeverMakesAPairAndARefusedFolderGivesNothing)
{
    EncryptionUtil maker(u"aes", u"");
    const std::u16string message = maker.encrypt(u"text");
    ASSERT_FALSE(message.empty());
    {
        // Another folder without keys: every attempt fails, no file appears.
        const std::string empty = Root() + "/empty";
        detail::ScopedKeyDirectory other(empty);
        EXPECT_EQ(maker.decrypt(message), u"");
        EXPECT_FALSE(std::filesystem::exists(empty));
    }
    ASSERT_EQ(::chmod(Keys().c_str(), 0750), 0);
    testsupport::FreshLogCapture log;
    EXPECT_EQ(maker.decrypt(message), u"");
    EXPECT_EQ(maker.encrypt(u"text"), u"");
    EXPECT_GE(log.Count("key file refused, path=", 3), 1u);
    EXPECT_NE(log.Find("reason=open to group or others"), "");
    ASSERT_EQ(::chmod(Keys().c_str(), 0700), 0);
    EXPECT_EQ(maker.decrypt(message), u"text");
}

TEST(KeyContainerNameTest, FileNamesEncodeBytesOutsideTheSafeSet)
{
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", "_default.pem"},
        {u"Yarnix", "Yarnix.pem"},
        {u"Yarnix_S-1-22-1-1000", "Yarnix_S-1-22-1-1000.pem"},
        {u"a b/c", "a%20b%2Fc.pem"},
        {u"..", "...pem"},
        {u"%", "%25.pem"},
        {u"\u00fc", "%C3%BC.pem"},
    };
    for (const auto& [name, file] : cases) EXPECT_EQ(detail::keyContainerFileName(name), file);
}

// Threads that make the same container at once end with one pair that opens everything;
// one object's bytes forms stay correct under concurrent use.
TEST_F(SessionKeyTest, ConcurrentUse)
{
    constexpr int kThreads = 4;
    std::vector<std::u16string> messages(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&messages, i] {
            EncryptionUtil util(u"aes", u"");
            messages[static_cast<size_t>(i)] = util.encrypt(u"thread " + std::u16string(1, u'0' + i));
        });
    for (auto& t : threads) t.join();
    threads.clear();
    EncryptionUtil reader(u"aes", u"");
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(reader.decrypt(messages[static_cast<size_t>(i)]), u"thread " + std::u16string(1, u'0' + i));
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Keys())) ++files;
    EXPECT_EQ(files, 1u);

    EncryptionUtil shared(u"aes", u"p4ss");
    const std::string plain(1000, 'q');
    const auto once = shared.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), 1000);
    const std::string expected(reinterpret_cast<const char*>(once.data.get()), once.length);
    std::vector<int> good(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                const auto out = shared.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), 1000);
                const auto back = shared.dencrypt(out.data.get(), static_cast<int>(out.length));
                good[static_cast<size_t>(i)] +=
                    std::string(reinterpret_cast<const char*>(out.data.get()), out.length) == expected &&
                    std::string(reinterpret_cast<const char*>(back.data.get()), back.length) == plain;
            }
        });
    for (auto& t : threads) t.join();
    for (const int n : good) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace dvoutil
