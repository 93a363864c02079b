/*
 * Drives the protected store through real key folders: text is sealed, opened again, and refused
 * once entropy, description, blob bytes, file modes or user differ. Encrypting makes the master
 * key file in the fixture's key folder, and later steps of a test read, spoil or overwrite that
 * same file. Entropy, mask and blob layout are restated here in the test's own terms, so that
 * Python and the detail functions can check the store from outside. Refusals are judged by an
 * empty result together with the log lines captured around the call.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <torvel/dvoutil/encryption_util_dpapi.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dvoutil/base64.h"
#include "support/python_ref.h"
#include "dvoutil/string_util.h"
#include "encryption_support.h"
#include "hostutil/protected_store.h"
#include "support/log_capture.h"

namespace dvoutil {
namespace {

using testing::KeyFolderTest;
using testing::ModeOf;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kDecryptError[] = "dvoutil::EncryptionUtil_DPAPI::decrypt, errorCode=";

// The defaults of the settings: the description, the entropy prefix and mask.
const std::string kDescription = "torvel-store";
// Evaluated once at program start, so it keeps the uid the process began with: uid 0 gives
// "tvle_S-1-22-1-0". A child that switches user has to let its own store build the entropy.
const std::string kEntropy = "tvle_S-1-22-1-" + std::to_string(::geteuid());

// XOR with 0x5c is its own inverse: 't' (0x74) becomes '(' (0x28) and back. The detail functions
// are handed this masked form, while EncryptionUtil_DPAPI takes the plain one.
std::string Masked(const std::string& entropy)
{
    std::string out = entropy;
    for (char& c : out) c = static_cast<char>(c ^ 0x5c);
    return out;
}

SharedBytes Blob(const std::string& base64)
{
    return base64Decode(base64.data(), base64.size());
}

class ProtectedStoreTest : public KeyFolderTest {};

TEST_F(ProtectedStoreTest, RoundTripsWithANewBlobEachTime)
{
    EncryptionUtil_DPAPI store;
    // The Python test feeds kEntropy to a blob the store sealed with its own entropy, so the two
    // must be equal.
    EXPECT_EQ(store.makeEntropy(), kEntropy);
    const std::string a = store.encrypt(std::string("secret text"));
    const std::string b = store.encrypt(std::string("secret text"));
    ASSERT_FALSE(a.empty());
    // Key and text are the same, so the difference comes from the nonce each blob carries; AES-GCM
    // must not see one nonce twice under a key.
    EXPECT_NE(a, b);
    EXPECT_EQ(store.decrypt(a), "secret text");
    EXPECT_EQ(store.decrypt(b), "secret text");
    // Eight UTF-16 units: six for the word and the blank, two surrogates for U+1F511. Cutting
    // units down to bytes would lose both the first letter and the pair.
    const std::u16string wide = u"\u00c4rger \U0001F511";
    EXPECT_EQ(store.decrypt(store.encrypt(wide)), wide);
    // Another object of the same user opens it; the master key was made 0600 in a 0700 folder.
    EXPECT_EQ(EncryptionUtil_DPAPI().decrypt(a), "secret text");
    EXPECT_EQ(ModeOf(Keys()), 0700u);
    EXPECT_EQ(ModeOf(KeyPath(detail::kMasterKeyFile)), 0600u);
    EXPECT_EQ(ReadFile(KeyPath(detail::kMasterKeyFile)).size(), 32u);
}

// Python's AESGCM opens our blob with the master key, the head and the masked entropy.
TEST_F(ProtectedStoreTest, PythonAesGcmOpensOurBlob)
{
    EncryptionUtil_DPAPI store;
    const std::string plain = "opened by an independent implementation \xE2\x9C\x93";
    const SharedBytes blob = Blob(store.encrypt(plain));
    ASSERT_TRUE(blob.data);
    // The description has 12 characters, so n is 12: the head is bytes 0 to 16, the nonce 17 to
    // 28, and the ciphertext with its 16-byte tag starts at 29. AESGCM raises an exception when
    // key, nonce, aad or tag do not fit together, so a layout that differs in any of them yields
    // no plain text.
    const auto out = testsupport::RunPythonReference(
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key, blob, entropy = rd(0), rd(1), rd(2)\n"
        "assert blob[:4] == b'DVP1'\n"
        "n = blob[4]\n"
        "head = blob[:5 + n]\n"
        "nonce = blob[5 + n:17 + n]\n"
        "aad = head + bytes(b ^ 0x5c for b in entropy)\n"
        "wr(0, AESGCM(key).decrypt(nonce, blob[17 + n:], aad))\n"
        "wr(1, head[5:])\n"
        "wr(2, b'')\n",
        {ReadFile(KeyPath(detail::kMasterKeyFile)),
         std::string(reinterpret_cast<const char*>(blob.data.get()), blob.length), kEntropy});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], plain);
    EXPECT_EQ(out[1], kDescription);
}

TEST_F(ProtectedStoreTest, OtherEntropyDescriptionOrBytesAreRefused)
{
    EncryptionUtil_DPAPI store;
    // This form takes the entropy unmasked and returns raw bytes: 17 of head, 12 of nonce, 7 of
    // text and 16 of tag make 52.
    const SharedBytes blob = store.encrypt(kEntropy, "payload");
    ASSERT_TRUE(blob.data);
    const std::string bytes(reinterpret_cast<const char*>(blob.data.get()), blob.length);
    EXPECT_EQ(store.decrypt(kEntropy, blob), "payload");

    testsupport::FreshLogCapture log;
    EXPECT_EQ(store.decrypt(kEntropy + "0", blob), "");
    EXPECT_EQ(store.decrypt("", blob), "");
    EXPECT_EQ(log.Count(kDecryptError, 3), 2u);

    // Opened by the store, yet made under another description: refused all the same.
    int error = 0;
    const SharedBytes other = detail::protect(Masked(kEntropy), "other-desc", "payload", error);
    ASSERT_TRUE(other.data) << error;
    std::string description;
    // The blob carries its description in the head and unprotect hands it back without judging it.
    // Comparing it with the expected one is left to EncryptionUtil_DPAPI::decrypt, which is what
    // the refusal below shows.
    EXPECT_TRUE(detail::unprotect(Masked(kEntropy), other.data.get(), other.length, description, error));
    EXPECT_EQ(description, "other-desc");
    log.Clear();
    EXPECT_EQ(store.decrypt(kEntropy, other), "");
    EXPECT_EQ(log.Count(kDecryptError, 3), 1u);

    // Any changed byte: magic, description (also its length), nonce, ciphertext, tag.
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        // The trip through Base64 gives each changed copy a buffer of its own and leaves the
        // original blob intact.
        SharedBytes tampered = base64Decode(base64Encode(changed).data(), base64Encode(changed).size());
        EXPECT_EQ(store.decrypt(kEntropy, tampered), "") << at;
    }
    // Prefixes of 0 to 51 bytes end inside each part in turn, so the declared description length
    // may point past the end of the input. The parser has to check the length before it reads on.
    for (size_t length = 0; length < bytes.size(); ++length)
        EXPECT_EQ(store.decrypt(base64Encode(bytes.substr(0, length))), "") << length;
}

TEST_F(ProtectedStoreTest, EmptyInputsAndTheBytesForms)
{
    EncryptionUtil_DPAPI store;
    testsupport::FreshLogCapture log;
    EXPECT_EQ(store.encrypt(std::string()), "");
    EXPECT_EQ(store.encrypt(std::u16string()), u"");
    // Encrypting nothing is a quiet no-op, whereas decrypting nothing is logged.
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(store.decrypt(std::string()), "");
    EXPECT_EQ(log.Find("input is empty"),
              "dvoutil::EncryptionUtil_DPAPI::decrypt, \"input is empty\"=input is empty");
    log.Clear();
    EXPECT_EQ(store.decrypt(std::string("not base64 at all")), "");
    EXPECT_EQ(log.Count(kDecryptError, 3), 1u);
    log.Clear();
    const uint8_t byte = 7;
    // The pointer-and-length forms hand back null data and log one line per call, even for valid
    // input.
    EXPECT_EQ(store.encrypt(&byte, 1).data, nullptr);
    EXPECT_EQ(store.dencrypt(&byte, 1).data, nullptr);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"dvoutil::EncryptionUtil_DPAPI::encrypt, NOT IMPLEMENTED",
                                                     "dvoutil::EncryptionUtil_DPAPI::dencrypt, NOT IMPLEMENTED"}));
}

// Folder and file rely on their modes: anything open to others or not ours is refused,
// logged and left exactly as it was.
TEST_F(ProtectedStoreTest, LooseModesAndForeignFilesAreRefused)
{
    EncryptionUtil_DPAPI store;
    // This first encrypt creates the key file that the cases below damage and restore.
    const std::string message = store.encrypt(std::string("guarded"));
    ASSERT_FALSE(message.empty());
    const std::string key = KeyPath(detail::kMasterKeyFile);
    const std::string keyBytes = ReadFile(key);
    // One way to break the key storage: spoil applies it, mend undoes it, reason is the text the
    // log must give. The chown cases are rootOnly, since an ordinary user may not give files away.
    struct Case {
        const char* what;
        std::function<void()> spoil, mend;
        const char* reason;
        bool rootOnly;
    };
    const std::string moved = Root() + "/moved.key";
    // The lambdas capture by reference, so key and moved must outlive the table. An ASSERT inside
    // one leaves just that lambda, not the test.
    const Case cases[] = {
        {"folder open to group", [&] { ::chmod(Keys().c_str(), 0750); }, [&] { ::chmod(Keys().c_str(), 0700); },
         "open to group or others", false},
        {"folder open to others", [&] { ::chmod(Keys().c_str(), 0701); }, [&] { ::chmod(Keys().c_str(), 0700); },
         "open to group or others", false},
        {"file readable by group", [&] { ::chmod(key.c_str(), 0640); }, [&] { ::chmod(key.c_str(), 0600); },
         "open to group or others", false},
        {"file writable by others", [&] { ::chmod(key.c_str(), 0602); }, [&] { ::chmod(key.c_str(), 0600); },
         "open to group or others", false},
        {"file of another user", [&] { ASSERT_EQ(::chown(key.c_str(), 65534, static_cast<gid_t>(-1)), 0); },
         [&] { ::chown(key.c_str(), ::geteuid(), static_cast<gid_t>(-1)); }, "not owned by the user", true},
        {"folder of another user", [&] { ASSERT_EQ(::chown(Keys().c_str(), 65534, static_cast<gid_t>(-1)), 0); },
         [&] { ::chown(Keys().c_str(), ::geteuid(), static_cast<gid_t>(-1)); }, "not owned by the user", true},
        {"file is a link",
         [&] {
             ::rename(key.c_str(), moved.c_str());
             ASSERT_EQ(::symlink(moved.c_str(), key.c_str()), 0);
         },
         [&] {
             ::unlink(key.c_str());
             ::rename(moved.c_str(), key.c_str());
         },
         "a symbolic link", false},
        {"file is a folder",
         [&] {
             ::rename(key.c_str(), moved.c_str());
             ::mkdir(key.c_str(), 0700);
         },
         [&] {
             ::rmdir(key.c_str());
             ::rename(moved.c_str(), key.c_str());
         },
         "not a regular file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && ::geteuid() != 0) continue;
        c.spoil();
        // Taken after the spoiling, so the later comparison shows that a refusal does not repair
        // the folder's mode.
        const mode_t folderMode = ModeOf(Keys());
        testsupport::FreshLogCapture log;
        // The same store object used the key before; an empty result here means the checks run
        // again on each call.
        EXPECT_EQ(store.decrypt(message), "");
        EXPECT_EQ(store.encrypt(std::string("again")), "");
        EXPECT_GE(log.Count(std::string("key file refused, path=") , 3), 2u);
        EXPECT_NE(log.Find(std::string("reason=") + c.reason), "");
        EXPECT_EQ(ModeOf(Keys()), folderMode);
        c.mend();
        // The failed encrypt must not have written a new key: that would leave the earlier message
        // impossible to open.
        EXPECT_EQ(ReadFile(key), keyBytes);
        EXPECT_EQ(store.decrypt(message), "guarded");
    }

    // A master key file of the wrong size is not ours to use or to replace.
    WriteFile(key, "short");
    testsupport::FreshLogCapture log;
    EXPECT_EQ(store.decrypt(message), "");
    EXPECT_EQ(store.encrypt(std::string("again")), "");
    // One line from decrypt and one from encrypt: five bytes are no 32-byte key, and neither call
    // replaces the file.
    EXPECT_EQ(log.Count("key file unusable, left in place", 3), 2u);
    EXPECT_EQ(ReadFile(key), "short");
}

// A blob of another user does not open, nor does ours for them: the child runs as nobody
// with a key folder of its own. It is forked ("fast"), so it shares the paths made here.
class ProtectedStoreUserTest : public KeyFolderTest {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(ProtectedStoreUserTest, AnotherUsersBlobIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // getpwnam returns static storage that a later lookup may overwrite, hence the copies.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    EncryptionUtil_DPAPI store;
    const std::string ours = store.encrypt(std::string("root's secret"));
    ASSERT_FALSE(ours.empty());
    const std::string theirsRoot = testsupport::MakeTempDir("torvel-hostutil-nobody");
    ASSERT_EQ(::chown(theirsRoot.c_str(), uid, gid), 0);
    const std::string theirsFile = theirsRoot + "/blob.txt";
    const std::string ourKeys = Keys();

    // The exit code tells what went wrong: 10 when the ids could not be dropped, otherwise the sum
    // of 1, 2 and 4, so 5 means that our blob opened in both folders. Groups go before the uid, as
    // setuid takes away the right to change them. _exit skips destructors, so the child does not
    // tear down the parent's fixture.
    EXPECT_EXIT(
        {
            int code = 0;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
            {
                // Our folder: not theirs to open.
                detail::ScopedKeyDirectory keys(ourKeys);
                if (!EncryptionUtil_DPAPI().decrypt(ours).empty()) code |= 1;
            }
            detail::ScopedKeyDirectory keys(theirsRoot + "/keys");
            EncryptionUtil_DPAPI theirs;
            // Their own store works, yet our blob does not open under their key and entropy.
            const std::string blob = theirs.encrypt(std::string("nobody's secret"));
            if (blob.empty() || theirs.decrypt(blob) != "nobody's secret") code |= 2;
            if (!theirs.decrypt(ours).empty()) code |= 4;
            WriteFile(theirsFile, blob);
            ::_exit(code);
        },
        ::testing::ExitedWithCode(0), "");
    // The child's memory is its own, so its blob comes back through a file.
    const std::string theirs = ReadFile(theirsFile);
    ASSERT_FALSE(theirs.empty());
    testsupport::FreshLogCapture log;
    EXPECT_EQ(store.decrypt(theirs), "");
    EXPECT_EQ(log.Count(kDecryptError, 3), 1u);
    std::error_code ignored;
    std::filesystem::remove_all(theirsRoot, ignored);
}

}  // namespace
}  // namespace dvoutil
