/*
 * Checks how the key settings are parsed and where the keys end up on disk. Small parsers turn
 * text into values and return nullopt for bad input; the resulting folder and container name
 * decide which key file an object with an empty password makes. Tests that change these settings
 * run in child processes and report through the exit code, while the functions that find the
 * default folder and create and read key files are called directly.
 */
#include <sys/stat.h>
#include <torvel/dvoutil/encryption_util.h>
#include <torvel/dvoutil/encryption_util_dpapi.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dvoutil/base64.h"
#include "encryption_support.h"
#include "hostutil/key_container.h"
#include "hostutil/settings.h"
#include "os/user_key_files.h"

namespace dvoutil {
namespace {

using testing::KeyFolderTest;
using testing::ModeOf;
using testing::ReadFile;

TEST(EncryptionSettingsTest, Parsers)
{
    using namespace settings;
    EXPECT_EQ(parseNonEmptyText("Yarnix"), "Yarnix");
    EXPECT_EQ(parseNonEmptyText("a b"), "a b");
    EXPECT_EQ(parseNonEmptyText(""), std::nullopt);
    // An empty folder is accepted as a value of its own, but a relative one is not; its meaning
    // would change with the working directory.
    EXPECT_EQ(parseKeyDirectory(""), "");
    EXPECT_EQ(parseKeyDirectory("/var/keys"), "/var/keys");
    EXPECT_EQ(parseKeyDirectory("keys"), std::nullopt);
    // Twelve characters is the longest description taken. The entropy prefix below stops at four
    // and, unlike the description, may be empty.
    EXPECT_EQ(parseProtectedDescription("123456789012"), "123456789012");
    EXPECT_EQ(parseProtectedDescription("1234567890123"), std::nullopt);
    EXPECT_EQ(parseProtectedDescription(""), std::nullopt);
    EXPECT_EQ(parseEntropyPrefix(""), "");
    EXPECT_EQ(parseEntropyPrefix("abcd"), "abcd");
    EXPECT_EQ(parseEntropyPrefix("abcde"), std::nullopt);
    // Decimal and 0x-prefixed hex are taken in the range 0 to 255. The whole text must be a
    // number, so a sign, a leading space, a bare 0x or hex digits without the prefix give nullopt.
    const std::pair<const char*, std::optional<uint8_t>> bytes[] = {
        {"0", 0},          {"255", 255},        {"0x5c", 0x5c},       {"0XFF", 0xff},
        {"256", std::nullopt}, {"0x100", std::nullopt}, {"-1", std::nullopt}, {"0x", std::nullopt},
        {"", std::nullopt},    {"5c", std::nullopt},    {" 1", std::nullopt}, {"0x0x1", std::nullopt},
    };
    for (const auto& [text, value] : bytes) EXPECT_EQ(parseByteValue(text), value) << text;
    // The defaults parse.
    EXPECT_TRUE(parseNonEmptyText(kKeyContainer.defaultValue));
    EXPECT_TRUE(parseKeyDirectory(kKeyDirectory.defaultValue));
    EXPECT_TRUE(parseProtectedDescription(kProtectedDescription.defaultValue));
    EXPECT_TRUE(parseEntropyPrefix(kEntropyPrefix.defaultValue));
    EXPECT_TRUE(parseByteValue(kEntropyMask.defaultValue));
}

// The settings are read once, at first use: each case runs in a fresh process.
class EncryptionSettingsProcessTest : public ::testing::Test {
protected:
    // In this style the child starts the test program anew instead of continuing from a fork, so
    // no setting read by an earlier test is carried over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EncryptionSettingsProcessTest, TheVariablesPlaceAndNameTheKeys)
{
    // The exit code has one bit per check: 1 round trip, 2 file and folder modes, 4 the protected
    // blob, 8 the entropy text, so 6 would mean that modes and blob both failed. The variables
    // must be set before the first object is made. The blob starts with DVP1, the byte 3 and the
    // three letters alt. _exit runs no destructors, hence the explicit removal of the folder.
    EXPECT_EXIT(
        {
            const std::string root = testsupport::MakeTempDir("torvel-hostutil-settings");
            ::setenv("TORVEL_DVO_KEY_DIR", (root + "/a/b").c_str(), 1);
            ::setenv("TORVEL_DVO_KEY_CONTAINER", "Other base", 1);
            ::setenv("TORVEL_DVO_PROTECT_DESCRIPTION", "alt", 1);
            ::setenv("TORVEL_DVO_PROTECT_ENTROPY_PREFIX", "", 1);
            int code = 0;
            EncryptionUtil util(u"aes", u"");
            if (util.decrypt(util.encrypt(u"x")) != u"x") code |= 1;
            const std::string pem = root + "/a/b/" + detail::keyContainerFileName(u"Other base_" + getProcessUserSidString());
            if (ModeOf(pem) != 0600 || ModeOf(root + "/a") != 0700 || ModeOf(root + "/a/b") != 0700) code |= 2;
            EncryptionUtil_DPAPI store;
            const std::string blob = base64Decode(store.encrypt(std::string("y")));
            if (blob.substr(0, 8) != std::string("DVP1\x03" "alt", 8) || store.decrypt(base64Encode(blob)) != "y") code |= 4;
            if (store.makeEntropy() != "_S-1-22-1-" + std::to_string(::geteuid())) code |= 8;
            std::filesystem::remove_all(root);
            ::_exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(EncryptionSettingsProcessTest, WithoutTheSettingTheXdgDataFolderHoldsTheKeys)
{
    // A TORVEL_DVO_KEY_DIR inherited from the environment would decide the folder, so it is
    // removed first. Here bit 1 is encryption, 2 the folder mode and 4 the key file, named from
    // the base Yarnix and the SID text.
    EXPECT_EXIT(
        {
            const std::string root = testsupport::MakeTempDir("torvel-hostutil-xdg");
            ::unsetenv("TORVEL_DVO_KEY_DIR");
            ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
            int code = 0;
            EncryptionUtil util(u"aes", u"");
            if (util.encrypt(u"x").empty()) code |= 1;
            if (ModeOf(root + "/data/torvel/keys") != 0700) code |= 2;
            if (!std::filesystem::exists(root + "/data/torvel/keys/" +
                                         detail::keyContainerFileName(u"Yarnix_" + getProcessUserSidString())))
                code |= 4;
            std::filesystem::remove_all(root);
            ::_exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UserKeyFilesTest, DefaultFolderFollowsXdgThenHome)
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // Copies are needed because getenv's pointers may become invalid once setenv runs, and nullopt
    // keeps unset apart from empty for the restore.
    const std::optional<std::string> savedXdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    const std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(dorn::DefaultKeyDirectory(), "/x/data/torvel/keys");
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/h", 1);
    // A relative XDG_DATA_HOME counts as unset, so HOME decides.
    EXPECT_EQ(dorn::DefaultKeyDirectory(), "/h/.local/share/torvel/keys");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(dorn::DefaultKeyDirectory(), "/h/.local/share/torvel/keys");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(dorn::DefaultKeyDirectory(), "");
    if (savedXdg) ::setenv("XDG_DATA_HOME", savedXdg->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1); else ::unsetenv("HOME");
}

class UserKeyFilesFolderTest : public KeyFolderTest {};

TEST_F(UserKeyFilesFolderTest, FilesAreMadeOnceAndNeverReplaced)
{
    using dorn::KeyFileStatus;
    const std::string nested = Keys() + "/deeper";
    EXPECT_EQ(dorn::PrepareKeyDirectory(nested).status, KeyFileStatus::kOk);
    EXPECT_EQ(ModeOf(Keys()), 0700u);
    EXPECT_EQ(ModeOf(nested), 0700u);

    std::string out = "stale";
    // A missing file clears the output, so no stale text is left for the caller to take as a key.
    EXPECT_EQ(dorn::ReadKeyFile(nested, "k", out, 64).status, KeyFileStatus::kAbsent);
    EXPECT_EQ(out, "");
    const mode_t oldMask = ::umask(0077);
    EXPECT_EQ(dorn::CreateKeyFile(nested, "k", "first").status, KeyFileStatus::kOk);
    ::umask(oldMask);
    EXPECT_EQ(dorn::CreateKeyFile(nested, "k", "second").status, KeyFileStatus::kExists);
    EXPECT_EQ(dorn::ReadKeyFile(nested, "k", out, 64).status, KeyFileStatus::kOk);
    EXPECT_EQ(out, "first");
    EXPECT_EQ(ModeOf(nested + "/k"), 0600u);
    // Nothing is left beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(nested)) ++files;
    EXPECT_EQ(files, 1u);

    // The file holds 5 bytes and the limit is 4: that is an error, not a shortened read.
    const auto tooLong = dorn::ReadKeyFile(nested, "k", out, 4);
    EXPECT_EQ(tooLong.status, KeyFileStatus::kFailed);
    EXPECT_EQ(tooLong.error, EFBIG);
    // A name must be a single path component, or a file could land outside the folder.
    for (const char* name : {"", ".", "..", "a/b"})
        EXPECT_EQ(dorn::CreateKeyFile(nested, name, "x").status, KeyFileStatus::kFailed) << name;
    // A file where the folder should be.
    EXPECT_EQ(dorn::PrepareKeyDirectory(nested + "/k").status, KeyFileStatus::kRefused);
}

}  // namespace
}  // namespace dvoutil
